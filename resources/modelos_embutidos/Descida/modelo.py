# Ordem de descida do dia, modelo que acompanha o programa.
# Bovinos: antes de desenhar, pergunta a ordem das cidades (reorder_callback).
# Suínos: a mesma ordem por cidade, sem a pergunta.
import unicodedata

import tavernil_documentos as td


def _especie(registro):
    texto = str(registro.get("ESPECIE") or registro.get("ESPÉCIE") or "")
    texto = unicodedata.normalize("NFKD", texto).encode("ascii", "ignore").decode().upper()
    return texto.strip()


def executar(dados_csv, empresa, caminho_saida):
    bovinos = [r for r in dados_csv if "BOV" in _especie(r)]
    suinos = [r for r in dados_csv if "SUI" in _especie(r)]
    if not bovinos and not suinos:
        raise RuntimeError("Não há dados no sistema.")
    observacao = empresa.get("observacoes_descida") or ""
    cor = empresa.get("observacoes_descida_cor")
    arquivos = []
    if bovinos:
        arquivos += td.gerar_relatorio_descida(bovinos, "Bovino", caminho_saida, observacao, cor,
                                               empresa.get("reorder_callback"))
    if suinos:
        arquivos += td.gerar_relatorio_descida(suinos, "Suíno", caminho_saida, observacao, cor, None)
    return arquivos
