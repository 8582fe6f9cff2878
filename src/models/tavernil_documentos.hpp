#pragma once
// The Python module "tavernil_documentos": the program's own document
// generators as the shipped script models call them. It is built into the
// interpreter (python_runtime registers it before the interpreter starts).
//
//     import tavernil_documentos as td
//     td.gerar_relatorio_descida(dados, especie, caminho_saida, observacoes="", obs_color=None,
//                                reorder_callback=None)                      -> [path]
//     td.gerar_relatorio_currais(dados, caminho_saida, especie="")          -> [path]
//     td.gerar_fichas_tavernil_gta(dados, caminho_saida, prefixo="",
//                                  observacoes_por_ferro=None, imagens_por_ferro=None) -> [path]
//     td.gerar_tavernil_pdf(dados, caminho_saida, prefixo="")               -> [path]
//     td.gerar_relatorio_rastreabilidade_por_registros(dados, caminho_saida, especie="",
//                                                      data_movimento="")   -> [paths]
//
// `dados` is the list of record dicts a model receives (normalised column
// names such as "G_T_A"); the module gives them back their display names
// ("G.T.A.") before drawing. Each function answers the written paths, or raises
// RuntimeError with the generator's Portuguese text when nothing was written.
// The interpreter lock is released while a document is drawn, so other runs go
// on meanwhile; a reorder callback is called back with the lock taken again.

#include <string>
#include <string_view>

#include "core/record.hpp"

struct _object;
typedef _object PyObject;

namespace tavernil_documentos {

inline constexpr const char* MODULE_NAME = "tavernil_documentos";

// The module's init function, for PyImport_AppendInittab.
PyObject* init_module();

// The display name of a normalised record column ("G_T_A" -> "G.T.A."); any
// other name unchanged.
std::string nome_de_exibicao(std::string_view coluna);
// A record under display names (a display name already present wins).
Record com_nomes_de_exibicao(const Record& r);

}  // namespace tavernil_documentos
