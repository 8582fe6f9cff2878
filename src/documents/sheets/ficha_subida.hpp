#pragma once
// The pig lift sheet ("FICHA DE SUBIDA - SUÍNOS"): the pig batches that go up
// to slaughter, in the caller's order, one row per batch with the company's
// chosen columns, ruled rows for hand-written additions up to 26, and the logo
// and the total number of pigs on every page. A4 portrait.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "documents/config_header.hpp"
#include "documents/document_result.hpp"
#include "documents/pdf/pdf_canvas.hpp"

namespace ficha_subida {

namespace fs = std::filesystem;

// One row: "curral", "ferro", "marca", "quantidade", "p_destino", "observacao"
// and, to date the sheet, "id" (the batch's row in the pig record file). A
// missing entry prints empty.
using SubidaItem = Record;

inline constexpr int LINHAS_MINIMAS = 26;  // item rows, ruled empty ones included
inline constexpr double ALTURA_LINHA_VAZIA = 7.5;
inline constexpr const char* COR_MATRIZ = "#FFF9C4";

// Writes "Subida_Suinos_<reference day %d_%m_%Y>_<%H%M%S>.pdf" ("_2", ... when
// the name is taken). The folder: `output_dir` itself when its last component
// is a day "YYYY-MM-DD", else its sub-folder of the reference day; without
// `output_dir`, that sub-folder of the saved-reports folder. Never throws.
DocumentResult gerar_ficha_subida(const std::vector<SubidaItem>& dados, const std::optional<fs::path>& output_dir = {});

// Draws the logo, when its file exists, fitted into its configured box at the
// page's top left; a failure is logged ("Erro ao adicionar logo: ...").
void add_header_logo(pdf_canvas::Canvas& canvas, const config::LogoSettings& logo);

// ---- the rules, for tests ----

// The day the sheet is about: the earliest modification time of the items'
// rows in the pig record file, else the file's first "DATA", else today.
std::chrono::year_month_day _data_referencia(const std::vector<SubidaItem>& dados);
// Sum of the items' "quantidade" as whole numbers ("12 cab" 12, "7.9" 7, "" 0); saturating.
long long _total(const std::vector<SubidaItem>& dados);
// A printed column: its label (which item value it prints), heading and base width.
struct Coluna {
    std::string label, titulo;
    double largura_cm = 3.0;
};
// The enabled columns of a header, else the sheet's own list.
std::vector<Coluna> _colunas(const Json& header);
// Top of the table on the pages after the first, in mm: below the total's line
// and the logo's box (22 to 60 mm).
double _topo_continuacao(const config::LogoSettings& logo);
// Row colour of a mark ("" for none).
std::string _cor_da_linha(std::string_view marca);

}  // namespace ficha_subida
