# Relatório dos currais ("CURRAIS.pdf"), modelo que acompanha o programa.
import tavernil_documentos as td


def executar(dados_csv, empresa, caminho_saida):
    return td.gerar_relatorio_currais(dados_csv, caminho_saida)
