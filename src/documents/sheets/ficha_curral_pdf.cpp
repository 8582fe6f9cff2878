/*
 * Draws corral sheets with their photos on A4 pages and writes them to one PDF.
 * gerar_fichas_tavernil_gta turns the records into sheet contexts, loads one header per species
 * document, has the photos converted ahead, then walks the sheets in order, collecting those
 * without photos in a batch that is flushed as pages of four. Both page layouts place a sheet
 * through _draw_in_cell, which opens a scaled area and lets draw_ficha_curral work in unscaled
 * sheet millimetres. Positions are millimetres but font sizes are points, so text widths need
 * converting.
 */
#include "documents/sheets/ficha_curral_pdf.hpp"

#include <cmath>
#include <ctime>
#include <functional>
#include <map>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "documents/config_header.hpp"
#include "documents/pdf/photo_cache.hpp"

namespace ficha_curral_pdf {

using namespace pdf_canvas;

namespace {

const Color VERMELHO = hex_color("#d32f2f");
const Color AZUL = hex_color("#0000ff");

// Sheet positions use its own unscaled millimetres. The FOTO_BOX sizes are page millimetres after
// scaling, so a photo box is exactly as large as a drawn sheet.
constexpr double CENTRO = FICHA_LARGURA_MM / 2;  // 64
constexpr double LABEL_SIZE = 8.2;
constexpr double VALUE_SIZE = LABEL_SIZE + 0.3;
constexpr double LINHA_PT = 0.7;
constexpr double SOB_BASE_PT = 1.6;  // a label row's line lies this far below the baseline
constexpr double FOTO_BOX_W = FICHA_LARGURA_MM * FICHA_ESCALA;  // 88.32
constexpr double FOTO_BOX_H = FICHA_ALTURA_MM * FICHA_ESCALA;   // 135.24

std::shared_ptr<spdlog::logger> log() { return logging_config::get_logger("reports"); }

// Reads a header entry as trimmed text. A missing or null entry gives an empty string; a value
// that is not a string is written as JSON, so the number 12 becomes "12".
std::string header_text(const Json& header, const char* key) {
    auto it = header.find(key);
    if (it == header.end() || it->is_null()) return {};
    return text::trim(it->is_string() ? it->get<std::string>() : it->dump());
}

// A label in red bold on its baseline, the red line it is filled in on, and the
// value in black on the line (cut to the line, so it never runs into the next label).
void _draw_label_line_row(Canvas& c, double x, double t, const std::string& label, const std::string& value,
                          double label_w, double line_len, double size = LABEL_SIZE) {
    c.text(x, t, label, Font::HelveticaBold, size, VERMELHO);
    // With x 0, label_w 26 and line_len 47 the line runs from 26 to 73 mm. The label is not
    // measured, so label_w has to leave room for its printed width.
    const double from = label_w > 0 ? x + label_w : x;
    const double to = x + label_w + line_len;
    c.line(from, t + pt_to_mm(SOB_BASE_PT), to, t + pt_to_mm(SOB_BASE_PT), LINHA_PT, VERMELHO);
    const std::string v = text::trim(value);
    if (v.empty()) return;
    const double room_pt = mm_to_pt(to - from - 1.4);
    c.text(from + 1.4, t, fit_text(v, Font::Helvetica, size + 0.3, room_pt), Font::Helvetica, size + 0.3, BLACK);
}

// A separator (":" or "hs.") followed by its own fill-in line on a label row.
void _draw_mark_line(Canvas& c, double x, double t, const char* mark, double from, double to) {
    c.text(x, t, mark, Font::HelveticaBold, LABEL_SIZE, VERMELHO);
    c.line(from, t + pt_to_mm(SOB_BASE_PT), to, t + pt_to_mm(SOB_BASE_PT), LINHA_PT, VERMELHO);
}

void _draw_dashed_line(Canvas& c, double x1, double x2, double t) {
    c.line(x1, t, x2, t, 0.6, VERMELHO, Dash{3, 2});
}

// The signature line of a block, 0.075 to 0.925 of the sheet's width, with its caption.
void _draw_assinatura(Canvas& c, double t_line, double t_caption, const char* caption) {
    _draw_dashed_line(c, FICHA_LARGURA_MM * 0.075, FICHA_LARGURA_MM * 0.925, t_line);
    c.text(CENTRO, t_caption, caption, Font::HelveticaBold, 8, VERMELHO, Align::Center);
}

// Centres label and number as one piece. Their fonts and sizes differ, so both are measured in
// points and half of the sum is taken off the centre.
void _draw_corral_line(Canvas& c, const std::string& curral) {
    const std::string label = "CURRAL Nº";
    const double label_w = text_width(label + "  ", Font::HelveticaBold, 10.5);
    const double total = label_w + text_width(curral, Font::CourierBold, 12);
    const double start = mm_to_pt(CENTRO) - total / 2;
    c.text(pt_to_mm(start), 21, label, Font::HelveticaBold, 10.5, VERMELHO);
    c.text(pt_to_mm(start + label_w), 21 + pt_to_mm(0.5), curral, Font::CourierBold, 12, AZUL);
}

void _draw_ferros(Canvas& c, const std::string& ferros) {
    c.text(FICHA_LARGURA_MM, 3.2, "FERROS:", Font::HelveticaBold, 6.4, BLACK, Align::Right);
    int i = 0;
    for (const std::string& line : text::split(ferros, "\n")) {
        const std::string l = text::trim(line);
        c.text(FICHA_LARGURA_MM, 6.2 + 2.6 * i, l, Font::Courier, 6.4, BLACK, Align::Right);
        ++i;
    }
}

// One inspection block, placed wholly by base: with 96.5 the rows stand at 96.5 and 101.9, the
// signature line at 113.1 and its caption at 115.7, above the second block at 121.9.
void _draw_inspecao(Canvas& c, double base, const std::string& data, const std::string& hora) {
    _draw_label_line_row(c, 0, base, "Data de Inspeção ante-mortem:", data, 45, 24);
    _draw_mark_line(c, 72, base, ":", 75, FICHA_LARGURA_MM);
    _draw_label_line_row(c, 0, base + 5.4, "Horário de Inspeção ante-mortem:", hora, 48, 20);
    _draw_mark_line(c, 71, base + 5.4, "hs.", 76, FICHA_LARGURA_MM);
    _draw_assinatura(c, base + 16.6, base + 19.2, "Assinatura do responsável - SIE");
}

// Four ruled rows of at most 78 characters each; a row still wider than the box
// is cut by its width and ends in "...".
void _draw_observacoes(Canvas& c, const std::string& conteudo) {
    // ROW_H is 23.5 / 4 = 5.875 mm. A baseline sits 28 percent of a row above the row's bottom, so
    // the first is at 154.23.
    constexpr double TOP = 150.0, HEIGHT = 23.5, ROWS = 4, ROW_H = HEIGHT / ROWS, PAD = 1.4;
    constexpr size_t MAX_CHARS = 78;
    c.text(0, 147.7, "OBSERVAÇÕES:", Font::HelveticaBold, 8.6, VERMELHO);
    c.rect(0, TOP, FICHA_LARGURA_MM, HEIGHT, LINHA_PT, VERMELHO);
    for (int k = 1; k < ROWS; ++k) c.line(0, TOP + k * ROW_H, FICHA_LARGURA_MM, TOP + k * ROW_H, LINHA_PT, VERMELHO);
    if (conteudo.empty()) return;
    const auto lines = text::split(conteudo, "\n");
    const double room_pt = mm_to_pt(FICHA_LARGURA_MM - 2 * PAD);
    for (size_t i = 0; i < lines.size() && i < ROWS; ++i) {
        const double baseline = TOP + (i + 1) * ROW_H - 0.28 * ROW_H;
        // The cut to 78 counts code points, not bytes, so an accented letter is not split. The
        // second trim removes a blank left at the cut.
        std::u32string row = text::to_u32(text::trim(lines[i]));
        if (row.size() > MAX_CHARS) row.resize(MAX_CHARS);
        c.text(PAD, baseline, fit_text(text::trim(text::from_u32(row)), Font::Helvetica, 8.6, room_pt), Font::Helvetica,
               8.6, BLACK);
    }
}

// A photo fitted into a box; an unreadable photo leaves the box empty.
void _draw_foto(Canvas& c, const std::string& source, double x, double t, double w, double h) {
    try {
        auto copy = photo_cache::_normalize_foto_para_draw(source);
        // A null result takes the same path as an exception: it is logged and the document goes on
        // without this photo.
        if (!copy) throw std::runtime_error("a imagem não pôde ser lida");
        c.image_fit(*copy, x, t, w, h);
    } catch (const std::exception& e) {
        log()->warn("Falha ao desenhar foto na ficha ({}): {}", source, e.what());
    }
}

void _draw_foto_no_cell(Canvas& c, const std::string& source, const Celula& cell) {
    _draw_foto(c, source, cell.left, cell.top, FOTO_BOX_W, FOTO_BOX_H);
    // The frame comes after the photo so that it lies on top, and it is drawn even when the photo
    // failed.
    c.rect(cell.left, cell.top, FOTO_BOX_W, FOTO_BOX_H, 0.6, BLACK);
}

// The sheet in a cell of the page, at 0.69.
void _draw_in_cell(Canvas& c, const FichaPageContext& ctx, const Celula& cell, const Json& header) {
    // The scope must live through the call below, which draws at 0, 0 of the area it opens. Cell 0
    // then ends at 94.32 mm across and 141.24 mm down, clear of its neighbours.
    AreaScope area(c, cell.left, cell.top, FICHA_ALTURA_MM, FICHA_ESCALA);
    draw_ficha_curral(c, ctx, 0, 0, &header);
}

// Photos of a zone in a grid of `lado` millimetres, cells stretched to fill the zone.
// Photos beyond the zone's rows would fall off the page and are not drawn.
void _desenha_grid_zona(Canvas& c, const Zona& z, const std::vector<std::string>& fotos, double lado) {
    // The 1e-9 keeps a whole quotient from being floored one lower by rounding. At 68 mm the zone
    // of 198 by 136 gives 2 columns and 2 rows, cells of 99 by 68 and, after padding, photo boxes
    // of 95 by 64.
    const int cols = static_cast<int>(std::floor(z.width / lado + 1e-9));
    const int rows = static_cast<int>(std::floor(z.height / lado + 1e-9));
    if (cols < 1 || rows < 1) return;
    const double cw = z.width / cols, ch = z.height / rows, pad = 2.0;
    for (size_t k = 0; k < fotos.size(); ++k) {
        const int row = static_cast<int>(k) / cols, col = static_cast<int>(k) % cols;
        if (row >= rows) {
            log()->warn("Fotos demais para uma ficha: {} de {} não cabem na página", fotos.size() - k,
                        fotos.size());
            break;
        }
        const double x = z.left + col * cw + pad, t = z.top + row * ch + pad;
        _draw_foto(c, fotos[k], x, t, cw - 2 * pad, ch - 2 * pad);
        c.rect(x, t, cw - 2 * pad, ch - 2 * pad, 0.5, BLACK);
    }
}

std::string local_stamp() { return time_utils::format_local("%Y%m%d_%H%M%S"); }

}  // namespace

std::string _doc_key_da_especie(const std::string& especie_animal) {
    // Accents go before the comparison, so SUÍNO matches as SUINO. Only the SUI prefix selects the
    // pig document; other species, an empty one included, get the cattle document.
    const std::string e = text::remove_accents(text::upper(especie_animal));
    return e.rfind("SUI", 0) == 0 ? "__doc_ficha_curral_suino__" : "__doc_ficha_curral_bovino__";
}

std::string _titulo_da_ficha(const Json& header, const std::string& especie_animal) {
    const std::string e = text::remove_accents(text::upper(especie_animal));
    // A species that is neither BOV nor SUI takes the general title key, although
    // _doc_key_da_especie gives it the cattle document. An empty species title falls back to the
    // general one, then to the fixed text.
    const char* key = e.rfind("BOV", 0) == 0   ? "titulo_ficha_curral_bovino"
                      : e.rfind("SUI", 0) == 0 ? "titulo_ficha_curral_suino"
                                               : "titulo_ficha_tavernil";
    std::string titulo = header_text(header, key);
    if (titulo.empty()) titulo = header_text(header, "titulo_ficha_tavernil");
    return titulo.empty() ? "FICHA DE TAVERNIL" : titulo;
}

void draw_ficha_curral(Canvas& c, const FichaPageContext& ctx, double ox_pt, double oy_pt, const Json* header) {
    // Holds the header read here and must outlive the uses of the pointer set to it.
    Json loaded;
    if (!header) {
        loaded = config::load_header_config(std::nullopt, std::nullopt, _doc_key_da_especie(ctx.especie_animal));
        header = &loaded;
    }
    c.push_area_pt(ox_pt, oy_pt, FICHA_ALTURA_MM);
    // Gives the area back on leaving the function, also when a drawing call throws, so push and
    // pop stay paired.
    struct Pop {
        Canvas& c;
        ~Pop() { c.pop_area(); }
    } pop{c};
    // A long brand list or corral stays on its own sheet instead of running over the
    // next one; the 1 mm border keeps the strokes of the frames on the edges whole.
    c.clip(-1, -1, FICHA_LARGURA_MM + 2, FICHA_ALTURA_MM + 2);

    const double largura_pt = mm_to_pt(FICHA_LARGURA_MM);
    c.text(CENTRO, 10, "DOCUMENTO 04", Font::HelveticaBold, 10.5, VERMELHO, Align::Center);
    c.text(CENTRO, 15.3, fit_text(_titulo_da_ficha(*header, ctx.especie_animal), Font::HelveticaBold, 10.5, largura_pt),
           Font::HelveticaBold, 10.5, VERMELHO, Align::Center);
    _draw_corral_line(c, ctx.curral_numero);
    _draw_ferros(c, ctx.ferros_cabecalho);

    // Columns are fixed: on the row at 40.8 the three parts span 0 to 33, 39 to 76 and 82 to 128
    // mm. A changed label width must still clear the next part.
    _draw_label_line_row(c, 0, 30.0, "Espécie animal:", ctx.especie_animal, 26, 47);
    _draw_label_line_row(c, 73, 30.0, "Nº do Lote:", ctx.numero_lote, 20, 33);
    _draw_label_line_row(c, 0, 35.4, "GTA Nº:", ctx.gta_numero, 13, 111);
    _draw_label_line_row(c, 0, 40.8, "Nº Machos:", ctx.qtd_machos, 18, 15);
    _draw_label_line_row(c, 39, 40.8, "Nº de Fêmeas:", ctx.qtd_femeas, 22, 15);
    _draw_label_line_row(c, 82, 40.8, "Total de Animais:", ctx.total_animais, 27, 19);
    _draw_label_line_row(c, 0, 46.2, "Município e Estado de Procedência:", ctx.procedencia_destino, 51, 60);
    _draw_label_line_row(c, 0, 51.6, "Nome da Fazenda:", ctx.nome_fazenda, 26, 85);
    _draw_label_line_row(c, 0, 57.0, "Nome do Proprietário:", ctx.nome_proprietario, 30, 81);
    _draw_label_line_row(c, 0, 62.4, "Data de Chegada:", ctx.data_chegada, 25, 22);
    _draw_label_line_row(c, 0, 67.8, "Hora de Chegada:", ctx.hora_chegada, 25, 12.5);
    _draw_mark_line(c, 50, 62.4, ":", 53, FICHA_LARGURA_MM);
    _draw_mark_line(c, 40, 67.8, "hs.", 46, 55);
    _draw_mark_line(c, 57, 67.8, ":", 60, FICHA_LARGURA_MM);

    // The name stands 3.1 mm above the signature line and is cut to 108.8 mm, that line's length.
    // A blank name leaves the line free.
    if (const std::string r = text::trim(ctx.assinatura_responsavel_recebimento); !r.empty())
        c.text(CENTRO, 77.5, fit_text(r, Font::Helvetica, 10, mm_to_pt(FICHA_LARGURA_MM * 0.85)), Font::Helvetica, 10,
               BLACK, Align::Center);
    _draw_assinatura(c, 80.6, 83.2, "Assinatura do responsável recebimento");

    if (const std::string sie = header_text(*header, "sie"); !sie.empty())
        c.text(CENTRO, 91.2, fit_text("SERVIÇO DE INSPEÇÃO ESTADUAL - SIE Nº " + sie, Font::HelveticaBold, 10, largura_pt),
               Font::HelveticaBold, 10, VERMELHO, Align::Center);

    _draw_inspecao(c, 96.5, ctx.data_inspecao_1, ctx.hora_inspecao_1);
    _draw_inspecao(c, 121.9, ctx.data_inspecao_2, ctx.hora_inspecao_2);
    _draw_observacoes(c, ctx.observacao_conteudo);
}

// Draws at most four sheets, so the caller slices its batch. The header is asked for per sheet
// because sheets on one page may differ in species.
void _draw_ficha_grid_page(Canvas& c, const std::vector<const FichaPageContext*>& run,
                           const std::function<const Json&(const FichaPageContext&)>& header_of) {
    c.begin_page(A4_WIDTH_MM, A4_HEIGHT_MM);
    for (size_t i = 0; i < run.size() && i < 4; ++i) _draw_in_cell(c, *run[i], CELULAS[i], header_of(*run[i]));
}

void _draw_ficha_com_fotos_page(Canvas& c, const FichaPageContext& ctx, const Json& header) {
    c.begin_page(A4_WIDTH_MM, A4_HEIGHT_MM);
    _draw_in_cell(c, ctx, CELULAS[0], header);
    const auto& fotos = ctx._imagens;
    // Up to three photos get sheet-sized boxes in the cells left free. From four on, those cells
    // are treated as two zones with a grid each.
    if (fotos.size() <= 3) {
        // Photo 1 beside the sheet, photo 2 below it on the right, photo 3 below the sheet.
        static constexpr int CELL_OF_PHOTO[3] = {1, 3, 2};
        for (size_t i = 0; i < fotos.size(); ++i) _draw_foto_no_cell(c, fotos[i], CELULAS[CELL_OF_PHOTO[i]]);
    } else {
        _draw_fotos_L(c, fotos);
    }
}

int _cap_zona(const Zona& z, double lado) {
    // A side of zero or less holds nothing and would break the division. At 66 mm ZONA_B holds 3
    // by 2 photos and ZONA_A 1 by 2.
    if (lado <= 0) return 0;
    return static_cast<int>(std::floor(z.width / lado + 1e-9)) * static_cast<int>(std::floor(z.height / lado + 1e-9));
}

// Tries whole sides from the largest down, so the first that holds n wins. Four photos get 68 mm,
// where the zones hold 2 + 4; at 69 mm they hold 1 + 2. Above 264 photos it still returns 12 and
// the grid drops the excess.
double _melhor_lado_fotos(int n) {
    for (int s = 140; s >= 12; --s)
        if (_cap_zona(ZONA_A, s) + _cap_zona(ZONA_B, s) >= n) return s;
    return 12;
}

void _draw_fotos_L(Canvas& c, const std::vector<std::string>& fotos) {
    const double s = _melhor_lado_fotos(static_cast<int>(fotos.size()));
    const bool a_has_column = std::floor(ZONA_A.width / s + 1e-9) >= 1;
    // Zone A is filled up to its capacity and the rest go to B: 4 photos at 68 mm split 2 and 2.
    const size_t in_a = a_has_column ? std::min<size_t>(fotos.size(), _cap_zona(ZONA_A, s)) : 0;
    std::vector<std::string> a(fotos.begin(), fotos.begin() + static_cast<long>(in_a));
    std::vector<std::string> b(fotos.begin() + static_cast<long>(in_a), fotos.end());
    if (!a.empty()) _desenha_grid_zona(c, ZONA_A, a, s);
    if (!b.empty()) _desenha_grid_zona(c, ZONA_B, b, s);
}

DocumentResult gerar_fichas_tavernil_gta(const Records& rows, const std::optional<fs::path>& output_dir,
                                         const std::string& filename_prefix, const Json& observacoes_por_ferro,
                                         const Json& imagens_por_ferro) {
    try {
        if (rows.empty()) return DocumentResult::failure("Não há dados para gerar a ficha de tavernil.");
        // The page loop below relies on the order of these sheets: it compares neighbours, so
        // sheets of one corral share pages only when they come together.
        const auto fichas = ficha_curral_data::build_fichas(rows, observacoes_por_ferro, imagens_por_ferro);
        const fs::path folder = ficha_curral_data::_resolve_output_dir(rows, output_dir);
        std::string prefix = ficha_curral_data::_limpar_prefixo(filename_prefix);
        if (prefix.empty()) prefix = "FICHA_TAVERNIL_GTA";
        const fs::path wanted = folder / (prefix + "_" + local_stamp() + ".pdf");

        // One header per document key for the whole run.
        std::map<std::string, Json> headers;
        // Returns a reference into the map. Inserting into a std::map leaves existing elements in
        // place, so earlier references stay valid when another species adds its header.
        auto header_of = [&](const FichaPageContext& f) -> const Json& {
            const std::string key = _doc_key_da_especie(f.especie_animal);
            auto it = headers.find(key);
            if (it == headers.end())
                it = headers.emplace(key, config::load_header_config(std::nullopt, std::nullopt, key)).first;
            return it->second;
        };

        // New photos convert several at a time before drawing; drawing then finds them in the cache.
        std::vector<fs::path> fotos;
        for (const FichaPageContext& f : fichas) fotos.insert(fotos.end(), f._imagens.begin(), f._imagens.end());
        photo_cache::prepare(fotos);

        Canvas canvas;
        canvas.set_title("Fichas de curral");
        std::vector<const FichaPageContext*> batch;
        // Six waiting sheets give a page of four and one of two. An empty batch gives no page, so
        // repeated flushes add no blank pages.
        auto flush = [&] {
            for (size_t i = 0; i < batch.size(); i += 4)
                _draw_ficha_grid_page(canvas, std::vector<const FichaPageContext*>(
                                                  batch.begin() + static_cast<long>(i),
                                                  batch.begin() + static_cast<long>(std::min(i + 4, batch.size()))),
                                      header_of);
            batch.clear();
        };
        std::optional<std::string> current;
        for (const FichaPageContext& f : fichas) {
            // A set _sort_curral takes precedence over the printed number. On the first sheet
            // current is still empty, which counts as a change and flushes an empty batch.
            const std::string corral = f._sort_curral.empty() ? f.curral_numero : f._sort_curral;
            if (!current || corral != *current) {
                flush();
                current = corral;
            }
            if (!f._imagens.empty()) {
                // Waiting sheets go out first so that pages keep the sheet order. A later sheet
                // without photos then starts a new page, even in the same corral.
                flush();
                _draw_ficha_com_fotos_page(canvas, f, header_of(f));
            } else {
                batch.push_back(&f);
            }
        }
        flush();

        // The returned path is the one reported, as it can differ from wanted when that name is
        // taken.
        const fs::path written = canvas.save_new(wanted);
        std::error_code ec;
        if (!fs::exists(written, ec)) return DocumentResult::failure("Falha ao gerar o PDF da ficha de tavernil.");
        return DocumentResult::success(written);
    } catch (const std::exception& e) {
        return DocumentResult::failure(std::string("Erro ao gerar ficha de tavernil: ") + e.what());
    } catch (...) {
        return DocumentResult::failure("Erro ao gerar ficha de tavernil: erro desconhecido");
    }
}

}  // namespace ficha_curral_pdf
