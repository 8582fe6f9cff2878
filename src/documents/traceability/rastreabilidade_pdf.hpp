#pragma once
// The traceability report of the state inspection service ("CONTROLE DE
// RASTREABILIDADE BOVINO / CURRAL" and its twin for each species): one A4
// landscape sheet per page, the establishment's header, the lots in ten
// columns with GTA blocks printed once, and two signature lines. One file per
// species and GTA status, "Rastr_<quantity>_<SPECIES>_<COM|SEM>_GTA.pdf".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/text/json_utils.hpp"
#include "core/text/text_table.hpp"
#include "documents/config_header.hpp"
#include "documents/document_result.hpp"
#include "documents/pdf/pdf_table.hpp"

namespace rastreabilidade_pdf {

namespace fs = std::filesystem;

// Page and sheet geometry, millimetres.
inline constexpr double PAGINA_LARGURA = 297.0, PAGINA_ALTURA = 210.0, MARGEM = 5.0;
inline constexpr double LIMITE_FOLHA = 194.0;  // the 20 cm frame less a 0.6 cm safety margin
inline constexpr double LINHA = 6.5, LINHA_QUEBRADA = 11.0;
inline constexpr double ESPACO_ASSINATURAS = 4.0;
inline constexpr double LARGURAS[10] = {15, 20, 18, 15, 15, 15, 50, 50, 50, 29};

// What the sheet's header block prints.
struct Cabecalho {
    std::string titulo, estabelecimento, sie, endereco, municipio, dia;
    config::LogoSettings logo;
};

// The six heading rows as every sheet prints them: logo, title, establishment
// lines, column headings. The header preview draws the same block.
pdf_table::TableLayout tabela_cabecalho(const Cabecalho& c);

// From the current company's records (every species file, the global file and
// the scale session), filtered by species when one is given. `data_movimento`
// is the printed day when the records carry no "DATA". Files go to
// `output_dir`, else to the reports folder's day folder. Never throws.
DocumentResult gerar_relatorio_rastreabilidade(const std::string& especie_selecionada = "",
                                               const std::string& data_movimento = "",
                                               const std::optional<fs::path>& output_dir = std::nullopt,
                                               bool include_summary_image = true);

// The same from rows handed in (history snapshots, pending records): a JSON
// list of objects, numbers read as the store writes them.
DocumentResult gerar_relatorio_rastreabilidade_por_registros(const Json& rows,
                                                             const std::string& especie_selecionada = "",
                                                             const std::string& data_movimento = "",
                                                             const std::optional<fs::path>& output_dir = std::nullopt);

// The report over a record table whose columns may carry the store's
// normalised names ("GTA", "NOME_DA_FAZENDA", "MUNICIPIO_ORIGEM", "ESPECIE").
DocumentResult _gerar_de_tabela(const TextTable& registros, const std::string& especie_selecionada,
                                const std::string& data_movimento, const std::optional<fs::path>& output_dir);

// Columns under one name each: the normalised names above become the display
// names, and where two columns then share a name, each row takes the first
// non-empty value.
TextTable _unificar_colunas(const TextTable& registros);

}  // namespace rastreabilidade_pdf
