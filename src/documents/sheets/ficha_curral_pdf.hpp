#pragma once
// The corral sheets ("DOCUMENTO 04") as one PDF: four sheets to an A4 page at
// 0.69 of their size, a new page whenever the corral changes, and a sheet with
// photos on a page of its own with its photos beside and below it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/text/json_utils.hpp"
#include "documents/document_result.hpp"
#include "documents/pdf/pdf_canvas.hpp"
#include "documents/sheets/ficha_curral_data.hpp"

namespace ficha_curral_pdf {

namespace fs = std::filesystem;
using ficha_curral_data::FichaPageContext;

// Sheet size in its own millimetres and its scale on the page.
inline constexpr double FICHA_LARGURA_MM = 128.0;
inline constexpr double FICHA_ALTURA_MM = 196.0;
inline constexpr double FICHA_ESCALA = 0.69;

// Top-left corners of the four cells of a page (millimetres from the page's top-left).
struct Celula {
    double left, top;
};
inline constexpr Celula CELULAS[4] = {{6, 6}, {107, 6}, {6, 146}, {107, 146}};

// A rectangle of the page: left, top, width, height in millimetres.
struct Zona {
    double left, top, width, height;
};
inline constexpr Zona ZONA_A{107, 6, 97, 136};   // cell 2
inline constexpr Zona ZONA_B{6, 146, 198, 136};  // the bottom row

// Writes the sheets of the records into one file "<prefix>_%Y%m%d_%H%M%S.pdf"
// ("FICHA_TAVERNIL_GTA" without a usable prefix; "_2", "_3", ... when the name
// is taken) in `output_dir`, else in the records' day folder. Never throws.
DocumentResult gerar_fichas_tavernil_gta(const Records& rows, const std::optional<fs::path>& output_dir = std::nullopt,
                                         const std::string& filename_prefix = "",
                                         const Json& observacoes_por_ferro = Json(),
                                         const Json& imagens_por_ferro = Json());

// Draws one sheet with its bottom-left corner at (ox_pt, oy_pt) of the current
// area, in sheet millimetres. `header` is the effective header of the sheet's
// document; without it, the current company's is read.
void draw_ficha_curral(pdf_canvas::Canvas& canvas, const FichaPageContext& ctx, double ox_pt = 0, double oy_pt = 0,
                       const Json* header = nullptr);

// The header document key and the title of a sheet's species.
std::string _doc_key_da_especie(const std::string& especie_animal);
std::string _titulo_da_ficha(const Json& header, const std::string& especie_animal);

// Page layouts.
void _draw_ficha_grid_page(pdf_canvas::Canvas& canvas, const std::vector<const FichaPageContext*>& run,
                           const std::function<const Json&(const FichaPageContext&)>& header_of);
void _draw_ficha_com_fotos_page(pdf_canvas::Canvas& canvas, const FichaPageContext& ctx, const Json& header);

// Photo layouts of four or more photos: the photo side s in millimetres, a
// zone's capacity at that side, and the cells of one zone.
int _cap_zona(const Zona& zona, double lado_mm);
double _melhor_lado_fotos(int n_fotos);
void _draw_fotos_L(pdf_canvas::Canvas& canvas, const std::vector<std::string>& fotos);

}  // namespace ficha_curral_pdf
