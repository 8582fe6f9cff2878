# Controle diário dos currais ("TAVERNIL_<ESPÉCIE>_..."), modelo que acompanha
# o programa: um arquivo por espécie presente nos registros.
import unicodedata

import tavernil_documentos as td


def _especie(registro):
    texto = str(registro.get("ESPECIE") or registro.get("ESPÉCIE") or "")
    return unicodedata.normalize("NFKD", texto).encode("ascii", "ignore").decode().upper().strip()


def executar(dados_csv, empresa, caminho_saida):
    if not dados_csv:
        raise RuntimeError("Não há dados no sistema.")
    grupos = {}
    for registro in dados_csv:
        grupos.setdefault(_especie(registro) or "BOVINO", []).append(registro)
    arquivos = []
    for especie in sorted(grupos):
        arquivos += td.gerar_tavernil_pdf(grupos[especie], caminho_saida)
    return arquivos
