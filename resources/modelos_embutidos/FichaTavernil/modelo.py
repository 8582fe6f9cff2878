# Fichas de curral ("FICHA_TAVERNIL_GTA_..."), modelo que acompanha o programa:
# quatro fichas por página, com as observações e as fotos anexadas a cada uma.
import tavernil_documentos as td


def executar(dados_csv, empresa, caminho_saida, imagens_por_ferro=None, observacoes_por_ferro=None):
    return td.gerar_fichas_tavernil_gta(dados_csv, caminho_saida, "", observacoes_por_ferro or {},
                                        imagens_por_ferro or {})
