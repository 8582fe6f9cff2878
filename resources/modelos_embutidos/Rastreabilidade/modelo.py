# Controle de rastreabilidade ("Rastr_<quantidade>_<ESPÉCIE>_<COM|SEM>_GTA.pdf"),
# modelo que acompanha o programa.
import tavernil_documentos as td


def executar(dados_csv, empresa, caminho_saida):
    if not dados_csv:
        raise RuntimeError("Não há dados no sistema.")
    return td.gerar_relatorio_rastreabilidade_por_registros(dados_csv, caminho_saida)
