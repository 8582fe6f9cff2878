/*
 * Turns a table of animal records into PDF fichas, one page per GTA text and one file per species.
 * The control path is table, species groups, sub-table per species, one map of printed values per
 * GTA, then a page template that draws each map over the form picture. Field names tie the stages
 * together: the maps are filled under the same names that the coordinate list looks up. Files are
 * written one after another, so a species that fails to save is logged and the rest continue.
 * Exceptions end at the generating functions, which answer with an error result instead.
 */
#include "documents/sheets/fichas_gta.hpp"

#include <climits>
#include <cmath>
#include <exception>
#include <set>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "core/utils.hpp"
#include "documents/pdf/pdf_canvas.hpp"
#include "documents/pdf/photo_cache.hpp"
#include "documents/record_rules.hpp"
#include "documents/sheets/ficha_curral_data.hpp"
#include "documents/traceability/rastreabilidade_dados.hpp"
#include "store/database.hpp"
#include "store/registers/registro_ferros.hpp"

namespace fichas_gta {

namespace {

using pdf_canvas::Canvas;
using pdf_canvas::Font;
using pdf_canvas::pt_to_mm;

// Form positions are measured from the bottom edge but the canvas measures from the top, so this
// height flips them: CURRAL at y 708 lands 841.89 - 708 = 133.89 pt, about 47.2 mm, below the top.
constexpr double PAGINA_ALTURA_PT = 841.89;
// The 11 to 9 ratio between line step and font size is kept when the text shrinks, so 6 pt text
// advances about 7.33 pt per line.
constexpr double LARGURA_OBSERVACAO_PT = 400, FONTE_OBSERVACAO = 9, ENTRELINHA_OBSERVACAO = 11;
// The form's observation box ends in a line 55 pt above the bottom edge: the
// lowest baseline leaves the descenders above it. A text too long for the box
// is printed smaller, down to 6 pt, and then cut.
constexpr double BASE_MINIMA_OBSERVACAO_PT = 58, FONTE_MINIMA_OBSERVACAO = 6;
constexpr pdf_canvas::Color VERMELHO{1, 0, 0};

std::shared_ptr<spdlog::logger> log() { return logging_config::get_logger("reports"); }

// A value as the fichas read it: trimmed; "nan" and "none" in any case are blank.
std::string valor(std::string_view v) {
    // The lower-case copy serves only the comparison; the text goes back in its own case.
    std::string t = text::trim(v);
    const std::string l = text::lower(t);
    return l == "nan" || l == "none" ? std::string() : t;
}

// Accents are removed for grouping only, so "suíno" and " SUINO " share a key. A blank species
// gives the empty key, which is a valid group of its own.
std::string chave_especie(std::string_view especie) { return text::remove_accents(text::upper(text::trim(especie))); }

// A whole count held by a double, clamped to what a count can hold.
long long inteiro_saturado(double v) {
    // Converting a NaN, an infinity or an out-of-range double to an integer is undefined in C++,
    // so those cases are settled before the cast. The limit 9.2e18 sits just below 2^63 (about
    // 9.223e18), which leaves values that reach the cast representable; fractions are cut toward
    // zero.
    if (!std::isfinite(v)) return 0;
    if (v >= 9.2e18) return LLONG_MAX;
    if (v <= -9.2e18) return LLONG_MIN;
    return static_cast<long long>(v);
}

// The distinct printed values of a column: one gives it, more give "VARIOS".
std::string distintos(const TextTable& t, const std::vector<std::size_t>& linhas, std::string_view coluna,
                      std::vector<std::string>* todos = nullptr) {
    // A column the table lacks leaves the list empty and prints as blank, just like a column with
    // no values.
    const auto c = t.column_index(coluna);
    std::vector<std::string> vistos;
    if (c)
        for (std::size_t r : linhas) {
            // Values are compared in their printed form, so two raw texts that print alike count
            // as one.
            const std::string v = utils::formatar_para_impressao(valor(t.cell(r, *c)));
            if (!v.empty() && std::find(vistos.begin(), vistos.end(), v) == vistos.end()) vistos.push_back(v);
        }
    // The full list goes out before it is reduced to one text, because the caller needs the real
    // brand and not "VARIOS" to look up a city.
    if (todos) *todos = vistos;
    if (vistos.empty()) return "";
    return vistos.size() == 1 ? vistos.front() : "VARIOS";
}

// Rows are the outer loop: an earlier row wins even when only its second-choice column is filled,
// and the column order decides only within one row.
std::string primeiro(const TextTable& t, const std::vector<std::size_t>& linhas,
                     std::initializer_list<const char*> colunas) {
    for (std::size_t r : linhas)
        for (const char* nome : colunas)
            if (auto c = t.column_index(nome))
                if (std::string v = valor(t.cell(r, *c)); !v.empty()) return v;
    return "";
}

// Tries the brand as given, then its normalised text. An entry whose city is blank counts as not
// found, so the second key still gets its chance.
std::string cidade_do_ferro(const std::map<std::string, std::string>& mapa, const std::string& ferro) {
    for (const std::string& chave : {ferro, registro_ferros::texto_do_ferro(ferro)})
        if (auto it = mapa.find(chave); it != mapa.end() && !text::trim(it->second).empty()) return it->second;
    return "";
}

// When both headings exist, "G.T.A." wins over "GTA".
std::optional<std::size_t> coluna_gta(const TextTable& t) {
    for (const char* nome : {"G.T.A.", "GTA"})
        if (auto c = t.column_index(nome)) return c;
    return std::nullopt;
}

// Accepts ASCII letters and the Latin-1 range from U+00C0, minus the multiplication sign (D7) and
// division sign (F7) that sit among its letters. Code points from U+0080 to U+00BF, such as "º",
// are refused, and those above U+00FF are all kept.
bool letra(char32_t c) {
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
    if (c >= 0xC0 && c <= 0xFF) return c != 0xD7 && c != 0xF7;
    return c > 0xFF;
}

// A laid-out observation: the font size and line step, both in points, that its lines were wrapped
// for. They must be drawn with these same values to stay inside the box.
struct Observacao {
    double tamanho, entrelinha;
    std::vector<std::string> linhas;
};

// The observation's lines in a box `altura` points high (from its top to the
// lowest baseline): at 9 pt when they fit, else at the largest size down to 6 pt
// that fits, else the lines that fit at 6 pt, the last one ending in "...".
Observacao observacao_na_caixa(const std::string& obs, double altura) {
    // The first line needs one font size of height and each further line one step. For a 53 pt
    // box, 9 pt gives floor(44 / 11) + 1 = 5 lines and 6 pt gives floor(47 / 7.33) + 1 = 7. The
    // result is at least 1, which keeps the index n - 1 below valid.
    auto cabem = [&](double tamanho) {
        const double entrelinha = tamanho * ENTRELINHA_OBSERVACAO / FONTE_OBSERVACAO;
        return static_cast<std::size_t>(std::max(0.0, std::floor((altura - tamanho) / entrelinha))) + 1;
    };
    // Text is wrapped again at each size because narrower letters move the line breaks. Steps of
    // 0.5 are exact in binary, so the loop reaches 6 exactly.
    for (double tamanho = FONTE_OBSERVACAO; tamanho >= FONTE_MINIMA_OBSERVACAO; tamanho -= 0.5) {
        auto linhas = pdf_canvas::wrap_text(obs, Font::Helvetica, tamanho, LARGURA_OBSERVACAO_PT);
        // The second condition accepts the smallest size whether or not the text fits, leaving the
        // cut to the lines below.
        if (linhas.size() <= cabem(tamanho) || tamanho - 0.5 < FONTE_MINIMA_OBSERVACAO) {
            const std::size_t n = cabem(tamanho);
            if (linhas.size() > n) {
                // The last line that fits is joined with the first one dropped, so the text is too
                // wide for the box and gets shortened with its cut mark, instead of ending as if
                // complete.
                linhas[n - 1] = pdf_canvas::fit_text(linhas[n - 1] + " " + linhas[n], Font::Helvetica, tamanho,
                                                     LARGURA_OBSERVACAO_PT);
                linhas.resize(n);
            }
            return {tamanho, tamanho * ENTRELINHA_OBSERVACAO / FONTE_OBSERVACAO, std::move(linhas)};
        }
    }
    return {FONTE_OBSERVACAO, ENTRELINHA_OBSERVACAO, {}};
}

// The day folder of the first record with GTA whose "DATA" reads, else of today.
std::optional<fs::path> pasta_padrao(const TextTable& t, const std::vector<std::size_t>& com_gta) {
    // Without a reports folder there is nowhere to write; the empty answer becomes the "Empresa
    // não identificada" error in the caller.
    const std::optional<fs::path> base = config::get_company_reports_dir();
    if (!base) return std::nullopt;
    std::string dia;
    if (auto c = t.column_index("DATA"))
        for (std::size_t r : com_gta)
            if (auto d = ficha_curral_data::_ler_dia(t.cell(r, *c))) {
                char buf[16];
                // Zero padding gives the folder's fixed form, for example 2024-05-03, which the
                // comparison with the base folder's name relies on.
                std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", std::get<0>(*d), std::get<1>(*d), std::get<2>(*d));
                dia = buf;
                break;
            }
    if (dia.empty()) dia = time_utils::format_local("%Y-%m-%d");
    // A base folder already named after that day is used as it is, to avoid nesting the day inside
    // itself.
    return base->filename() == dia ? *base : *base / dia;
}

}  // namespace

const std::vector<Coordenada>& get_coordinates_map() {
    // Built once on the first call, so the returned reference stays valid for the whole run. The
    // second text of each entry must equal a key filled by montar_fichas, since an unmatched name
    // prints nothing; the first matters only for "observacoes", which selects wrapped drawing.
    static const std::vector<Coordenada> mapa = {
        {"curral", "CURRAL", 474, 708},
        {"ferro", "FERRO", 391, 683},
        {"ESPECIE_ANIMAL", "ESPECIE_ANIMAL", 187, 684},
        {"gta", "G.T.A.", 137, 660},
        {"machos", "MACHOS", 170, 638},
        {"femeas", "FÊMEAS", 311, 638},
        {"total", "TOTAL", 471, 638},
        {"municipio", "MUNICÍPIO (ORIGEM)", 287, 616},
        {"fazenda", "NOME DA FAZENDA", 194, 593},
        {"proprietario_origem", "PROP. (ORIGEM)", 207, 572},
        {"data", "DATA", 191, 546},
        {"hora", "HORA", 465, 546},
        {"observacoes", "OBSERVAÇÕES", 101, 111},
    };
    return mapa;
}

// Works on code points, so an accented letter is kept or replaced as one character. "ovino 2"
// gives "OVINO_2", and a slash becomes "_", which stops a species text from adding a folder level
// to the path.
std::string parte_do_nome(const std::string& especie) {
    const std::string t = text::upper(text::trim(especie));
    if (t.empty()) return "GERAL";
    std::u32string out;
    for (char32_t c : text::to_u32(t))
        out.push_back(letra(c) || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-' ? c : U'_');
    return text::from_u32(out);
}

FichaPageTemplate::FichaPageTemplate(fs::path image_path, std::vector<Coordenada> coordinates)
    : image_path_(std::move(image_path)), coordinates_(std::move(coordinates)) {
    // With the error code overload a path that can't be examined does not throw; drawable_ just
    // stays empty and the pages carry the warning text.
    std::error_code ec;
    // Drawn from the process's prepared copy (decoded and compressed once), so a
    // run of many pages embeds one small JPEG.
    if (!image_path_.empty() && fs::is_regular_file(image_path_, ec))
        drawable_ = photo_cache::_normalize_foto_para_draw(image_path_);
}

// The picture goes down first because later drawing covers earlier drawing. Losing it does not
// stop the page: the warning, the page counter and the fields are still printed.
void FichaPageTemplate::operator()(Canvas& canvas, int pagina, const std::vector<Ficha>& fichas) const {
    bool fundo = false;
    if (drawable_) {
        try {
            canvas.image(*drawable_, 0, 0, pdf_canvas::A4_WIDTH_MM, pdf_canvas::A4_HEIGHT_MM);
            fundo = true;
        } catch (const pdf_canvas::PdfError& e) {
            log()->warn("Imagem de fundo ilegível ({}): {}", image_path_.string(), e.what());
        }
    }
    if (!fundo)
        canvas.text(10, 10, "AVISO: IMAGEM DE FUNDO '" + image_path_.string() + "' NÃO ENCONTRADA.",
                    Font::HelveticaBold, 12, VERMELHO);
    canvas.text(pdf_canvas::A4_WIDTH_MM - 25, 15,
                "FICHA " + std::to_string(pagina) + "/" + std::to_string(fichas.size()), Font::HelveticaBold, 9);
    // Testing for values below 1 first keeps a negative number out of the unsigned cast. A page
    // outside the list keeps its background and counter but gets no fields.
    if (pagina < 1 || static_cast<std::size_t>(pagina) > fichas.size()) return;
    const Ficha& f = fichas[static_cast<std::size_t>(pagina - 1)];
    auto campo = [&](const std::string& nome) -> std::string {
        auto it = f.find(nome);
        return it == f.end() ? std::string() : it->second;
    };
    for (const Coordenada& c : coordinates_) {
        const double x = pt_to_mm(c.x_pt), topo = pt_to_mm(PAGINA_ALTURA_PT - c.y_pt);
        if (c.chave == "observacoes") {
            const std::string obs = text::upper(campo(c.campo));
            if (text::trim(obs).empty()) continue;
            // The box runs from the field's y down to the lowest baseline, 111 - 58 = 53 pt with
            // the form's own position.
            const Observacao o = observacao_na_caixa(obs, c.y_pt - BASE_MINIMA_OBSERVACAO_PT);
            // Text is placed by its baseline, so the first line starts one font size below the
            // top. At 9 pt the five baselines run from 102 down to 58 pt above the page's bottom
            // edge, ending exactly on the limit.
            double t = topo + pt_to_mm(o.tamanho);
            for (const std::string& linha : o.linhas) {
                canvas.text(x, t, linha, Font::Helvetica, o.tamanho);
                t += pt_to_mm(o.entrelinha);
            }
            continue;
        }
        // These fields are single lines at a fixed 11 pt, neither wrapped nor shrunk, so a long
        // value runs on to the right.
        const std::string v = text::upper(campo(c.campo));
        if (!v.empty()) canvas.text(x, topo, v, Font::HelveticaBold, 11);
    }
}

DocumentResult _gerar_arquivo_consolidado(const std::vector<Ficha>& fichas, const fs::path& path,
                                          const std::optional<fs::path>& background) {
    try {
        // The template is made once, outside the page loop, so the picture is prepared a single
        // time for the document.
        const FichaPageTemplate pagina(background ? *background : config::globals().BACKGROUND_IMAGE_PATH,
                                       get_coordinates_map());
        Canvas canvas;
        canvas.set_title("Fichas GTA");
        for (std::size_t i = 0; i < fichas.size(); ++i) {
            canvas.begin_page();
            pagina(canvas, static_cast<int>(i + 1), fichas);
        }
        // The path answered is the one really written, which can differ from the requested one
        // when that name was taken.
        return DocumentResult::success(canvas.save_new(path));
    } catch (const std::exception& e) {
        return DocumentResult::failure(e.what());
    }
}

// Works in two passes: rows are first gathered by trimmed GTA text, then each group is folded into
// one ficha. A table without the named column gives an empty list.
std::vector<Ficha> montar_fichas(const TextTable& t, const std::string& coluna, const std::string& especie,
                                 const std::string& observacoes, const std::map<std::string, std::string>& mapa) {
    std::vector<Ficha> fichas;
    const auto c_gta = t.column_index(coluna);
    if (!c_gta) return fichas;
    // The map sorts its keys by text, so the order of first appearance is kept in this separate
    // list.
    std::vector<std::string> ordem;
    std::map<std::string, std::vector<std::size_t>> grupos;
    for (std::size_t r = 0; r < t.row_count(); ++r) {
        const std::string gta = text::trim(t.cell(r, *c_gta));
        if (gta.empty()) continue;
        auto& linhas = grupos[gta];
        // An empty row list means the map has just created the group, which makes this the moment
        // to record its place in the order.
        if (linhas.empty()) ordem.push_back(gta);
        linhas.push_back(r);
    }
    const auto c_machos = t.column_index("MACHOS"), c_femeas = t.column_index("FÊMEAS"),
               c_total = t.column_index("TOTAL");
    for (const std::string& gta : ordem) {
        const std::vector<std::size_t>& linhas = grupos[gta];
        Ficha f;
        f["G.T.A."] = gta;
        f["CURRAL"] = distintos(t, linhas, "CURRAL");
        std::vector<std::string> ferros;
        f["FERRO"] = distintos(t, linhas, "FERRO", &ferros);
        long long machos = 0, femeas = 0, total = 0;
        for (std::size_t r : linhas) {
            const long long m = c_machos ? ficha_curral_data::_contar(t.cell(r, *c_machos)) : 0;
            const long long fe = c_femeas ? ficha_curral_data::_contar(t.cell(r, *c_femeas)) : 0;
            machos = ficha_curral_data::_somar(machos, m);
            femeas = ficha_curral_data::_somar(femeas, fe);
            // The choice is made per row: males plus females when either is not zero, otherwise
            // the row's own TOTAL. Rows of 10 and 5, then 0 and 0 with a TOTAL reading 8, give
            // MACHOS 10, FÊMEAS 5 and TOTAL 15 + 8 = 23, so the printed total can exceed the sum
            // of the two sexes.
            const long long lote =
                m != 0 || fe != 0 ? ficha_curral_data::_somar(m, fe)
                                  : inteiro_saturado(record_rules::total_animais(
                                        0, 0, c_total ? std::string_view(t.cell(r, *c_total)) : std::string_view()));
            total = ficha_curral_data::_somar(total, lote);
        }
        f["MACHOS"] = std::to_string(machos);
        f["FÊMEAS"] = std::to_string(femeas);
        f["TOTAL"] = std::to_string(total);
        // The brand map is asked only when the group has a single brand, as several could point to
        // different cities. Otherwise, or when no city is found, the municipality of the group's
        // first row is used.
        std::string municipio = ferros.size() == 1 ? cidade_do_ferro(mapa, ferros.front()) : "";
        if (municipio.empty()) municipio = text::trim(t.get(linhas.front(), "MUNICÍPIO (ORIGEM)"));
        f["MUNICÍPIO (ORIGEM)"] = municipio;
        f["NOME DA FAZENDA"] = primeiro(t, linhas, {"NOME DA FAZENDA", "NOME_DA_FAZENDA"});
        f["PROP. (ORIGEM)"] = primeiro(t, linhas, {"PROP. (ORIGEM)"});
        f["DATA"] = primeiro(t, linhas, {"DATA"});
        f["HORA"] = primeiro(t, linhas, {"HORA"});
        f["ESPECIE_ANIMAL"] = text::trim(especie);
        // A record's own observation wins over the text given for the whole run.
        std::string obs = primeiro(t, linhas, {"OBSERVAÇÕES"});
        f["OBSERVAÇÕES"] = obs.empty() ? text::trim(observacoes) : obs;
        fichas.push_back(std::move(f));
    }
    return fichas;
}

DocumentResult gerar_fichas_de_tabela(const TextTable& registros, const std::string& observacoes,
                                      const std::optional<fs::path>& output_dir,
                                      const std::optional<fs::path>& background) {
    try {
        if (registros.empty()) return DocumentResult::failure(SEM_DADOS);
        const auto c_gta = coluna_gta(registros);
        if (!c_gta) return DocumentResult::failure(SEM_COLUNA_GTA);
        // The heading found here is passed on, so montar_fichas groups by the same column that
        // selected the rows.
        const std::string nome_gta = registros.columns()[*c_gta];
        std::vector<std::size_t> com_gta;
        for (std::size_t r = 0; r < registros.row_count(); ++r)
            if (!text::trim(registros.cell(r, *c_gta)).empty()) com_gta.push_back(r);
        if (com_gta.empty()) return DocumentResult::failure(SEM_REGISTROS_GTA);

        // Brand cities are an extra: if loading fails the map stays empty and the municipality
        // comes from the records.
        std::map<std::string, std::string> mapa;
        try {
            mapa = rastreabilidade_dados::carregar_mapa_ferros().ferro_cidade;
        } catch (const std::exception& e) {
            log()->warn("Mapa de ferros indisponível para as fichas: {}", e.what());
        }

        // Species by key in order of first appearance, each named by its first spelling;
        // records without a species form the unnamed group (its own file when others have one).
        const auto c_especie = registros.column_index("ESPÉCIE");
        std::vector<std::string> chaves;
        std::map<std::string, std::pair<std::string, std::vector<std::size_t>>> grupos;
        for (std::size_t r : com_gta) {
            const std::string especie = c_especie ? text::trim(registros.cell(r, *c_especie)) : std::string();
            const std::string chave = chave_especie(especie);
            // try_emplace leaves an existing group untouched, so the first spelling remains its
            // name: "Bovino" followed by "BOVINO" adds a row but keeps "Bovino".
            auto [it, novo] = grupos.try_emplace(chave, especie, std::vector<std::size_t>{});
            if (novo) chaves.push_back(chave);
            it->second.second.push_back(r);
        }

        // Taken once before the loop, so the files of one run share the same stamp.
        const std::string carimbo = time_utils::format_local("%Y%m%d_%H%M%S");
        const std::optional<fs::path> pasta =
            output_dir && !output_dir->empty() ? output_dir : pasta_padrao(registros, com_gta);
        if (!pasta) return DocumentResult::failure("Erro: Empresa não identificada.");
        fs::create_directories(*pasta);

        DocumentResult resultado;
        for (const std::string& chave : chaves) {
            const auto& [especie, linhas] = grupos[chave];
            // The sub-table keeps all the original headings, so the GTA column name still applies;
            // its row numbers start again from zero.
            TextTable tabela = registros.header_only();
            tabela.reserve_rows(linhas.size());
            for (std::size_t r : linhas) tabela.add_row(registros.row(r));
            const std::vector<Ficha> fichas = montar_fichas(tabela, nome_gta, especie, observacoes, mapa);
            const fs::path alvo = *pasta / ("FICHAS_GTA_" + parte_do_nome(especie) + "_" + carimbo + ".pdf");
            DocumentResult um = _gerar_arquivo_consolidado(fichas, alvo, background);
            if (um.ok()) {
                resultado.paths.push_back(um.path());
            } else {
                log()->warn("Erro ao gerar {}: {}", alvo.filename().string(), um.error);
                // Only the first error is returned; later ones are found in the log.
                if (resultado.error.empty()) resultado.error = um.error;
            }
        }
        return resultado;
    } catch (const std::exception& e) {
        return DocumentResult::failure(e.what());
    } catch (...) {
        return DocumentResult::failure("Erro: falha desconhecida.");
    }
}

DocumentResult gerar_fichas_curral(const std::string& observacoes, const std::optional<fs::path>& output_dir) {
    try {
        // Loading the records happens before the inner function's own handlers are active, so this
        // outer try is what turns a read failure into an error result.
        return gerar_fichas_de_tabela(database::ler_csv({}, true), observacoes, output_dir);
    } catch (const std::exception& e) {
        return DocumentResult::failure(e.what());
    } catch (...) {
        return DocumentResult::failure("Erro: falha desconhecida.");
    }
}

}  // namespace fichas_gta
