/*
 * Builds the pig "subida" sheet: a titled, dated table of items with a grand total and a logo,
 * saved as a PDF. gerar_ficha_subida first finds a reference day from the pig record file, which
 * names the folder and the file, while the printed date is the day after. Columns come from the
 * header configuration and are scaled to the page width. The whole table is laid out once to
 * measure its rows, then built again in two parts, one under the title and one for the pages that
 * follow, both with the same column widths.
 */
#include "documents/sheets/ficha_subida.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>

#include "core/logging_config.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "core/utils.hpp"
#include "documents/pdf/pdf_table.hpp"
#include "documents/pdf/photo_cache.hpp"
#include "store/database.hpp"

namespace ficha_subida {

namespace {

using pdf_canvas::Align;
using pdf_canvas::Canvas;
using pdf_canvas::Font;
using pdf_table::Cell;
using pdf_table::TableLayout;
namespace chr = std::chrono;

constexpr double MARGEM_LADO = 5, MARGEM_TOPO = 15, MARGEM_BASE = 5;
constexpr double TOPO_LOGO = 2, LINHA_TOTAL = 20;
// Where the table continues on later pages: below the total's line and the logo's box.
constexpr double TOPO_CONTINUACAO_MINIMO = 22, TOPO_CONTINUACAO_MAXIMO = 60;
constexpr double LARGURA_UTIL = pdf_canvas::A4_WIDTH_MM - 2 * MARGEM_LADO;
constexpr const char* TITULO_PADRAO = "FICHA DE SUBIDA - SUÍNOS";

std::shared_ptr<spdlog::logger> log() { return logging_config::get_logger("reports"); }

// Compares ASCII directly, so the result does not depend on the locale and bytes of accented
// letters are simply not digits.
bool digito(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at `pos` (strptime's fields are read here at their full width).
std::optional<int> campo(std::string_view s, std::size_t pos, std::size_t n) {
    // Text that ends too early fails like a wrong character does. Signs and blanks are refused
    // too: position 5, width 2 of "2024-03-07" gives 3, but " 3" gives nothing.
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!digito(s[i])) return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

std::optional<chr::year_month_day> dia(int y, int m, int d) {
    const chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(m)),
                                  chr::day(static_cast<unsigned>(d))};
    // The fields may be digits and still be no day: 31 April, month 0 or 29 February of a common
    // year end here.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// "%Y-%m-%d" and "%d/%m/%Y" of exactly ten characters.
std::optional<chr::year_month_day> ler_iso(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto y = campo(s, 0, 4), m = campo(s, 5, 2), d = campo(s, 8, 2);
    if (!y || !m || !d) return std::nullopt;
    return dia(*y, *m, *d);
}

std::optional<chr::year_month_day> ler_dia_primeiro(std::string_view s) {
    if (s.size() != 10 || s[2] != '/' || s[5] != '/') return std::nullopt;
    auto d = campo(s, 0, 2), m = campo(s, 3, 2), y = campo(s, 6, 4);
    if (!y || !m || !d) return std::nullopt;
    return dia(*y, *m, *d);
}

// A moment to compare: the day and the time of day in microseconds.
struct Momento {
    chr::year_month_day dia;
    long long micros = 0;
    bool operator<(const Momento& o) const {
        return chr::sys_days(dia) < chr::sys_days(o.dia) ||
               (chr::sys_days(dia) == chr::sys_days(o.dia) && micros < o.micros);
    }
};

// "%Y-%m-%d %H:%M:%S", optionally followed by "." and one to six digits.
std::optional<Momento> ler_carimbo(std::string_view s) {
    if (s.size() < 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
    auto d = ler_iso(s.substr(0, 10));
    auto h = campo(s, 11, 2), mi = campo(s, 14, 2), se = campo(s, 17, 2);
    // Seconds up to 61 are accepted, the range strptime gives %S. Such a value may run into the
    // next minute, which does no harm because micros only serves for ordering.
    if (!d || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 61) return std::nullopt;
    long long frac = 0;
    if (s.size() > 19) {
        const std::string_view f = s.substr(20);
        if (s[19] != '.' || f.empty() || f.size() > 6 || !std::all_of(f.begin(), f.end(), digito)) return std::nullopt;
        // Short fractions are padded on the right to six digits, so ".5" counts as 500000
        // microseconds, not 5.
        for (std::size_t i = 0; i < 6; ++i) frac = frac * 10 + (i < f.size() ? f[i] - '0' : 0);
    }
    return Momento{*d, ((*h * 60LL + *mi) * 60 + *se) * 1000000 + frac};
}

chr::year_month_day hoje() {
    const std::tm tm = time_utils::local_tm();
    return chr::year_month_day{chr::year(tm.tm_year + 1900), chr::month(static_cast<unsigned>(tm.tm_mon + 1)),
                               chr::day(static_cast<unsigned>(tm.tm_mday))};
}

// fmt is a selector, not a printf format: for 7 March 2024 "iso" gives 2024-03-07, "_" gives
// 07_03_2024 and anything else 07/03/2024.
std::string formatar(const chr::year_month_day& d, const char* fmt) {
    char buf[32];
    const int y = static_cast<int>(d.year()), m = static_cast<int>(static_cast<unsigned>(d.month())),
              dd = static_cast<int>(static_cast<unsigned>(d.day()));
    if (std::string_view(fmt) == "iso") std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, dd);
    else if (std::string_view(fmt) == "_") std::snprintf(buf, sizeof buf, "%02d_%02d_%04d", dd, m, y);
    else std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", dd, m, y);
    return buf;
}

// The pig record file as a table; nothing when it is missing or cannot be read.
std::optional<TextTable> arquivo_suinos() {
    try {
        const std::optional<fs::path> p = config::get_csv_path("Suíno");
        std::error_code ec;
        if (!p || !fs::is_regular_file(*p, ec)) return std::nullopt;
        database::ReadResult r = database::safe_read_csv(*p);
        if (!r.ok) return std::nullopt;
        // A member of a local is not moved implicitly on return, so without std::move the whole
        // table would be copied.
        return std::move(r.table);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return std::nullopt;
    }
}

// Treats each item's id as a zero-based row of the file and returns the day of the earliest change
// among those rows. With stamps of 8 March 09:00 and 7 March 18:30 the result is 7 March. Without
// a usable id, column or stamp there is no result.
std::optional<chr::year_month_day> data_pelos_ids(const std::vector<SubidaItem>& dados, const TextTable& t) {
    std::vector<long long> ids;
    for (const SubidaItem& item : dados)
        if (auto v = text::parse_int(record_get(item, "id")); v && *v >= 0) ids.push_back(*v);
    const auto c = t.column_index("TIMESTAMP_MODIFICACAO");
    if (ids.empty() || !c) return std::nullopt;
    std::optional<Momento> menor;
    for (long long id : ids) {
        // Negative ids were dropped above, so the cast cannot wrap. Ids past the table's end are
        // skipped, not treated as errors.
        if (static_cast<unsigned long long>(id) >= t.row_count()) continue;
        auto m = ler_carimbo(text::trim(t.cell(static_cast<std::size_t>(id), *c)));
        if (m && (!menor || *m < *menor)) menor = m;
    }
    if (!menor) return std::nullopt;
    return menor->dia;
}

std::optional<chr::year_month_day> data_da_primeira_linha(const TextTable& t) {
    const auto c = t.column_index("DATA");
    if (!c || t.row_count() == 0) return std::nullopt;
    const std::string v = t.cell(0, *c);
    // Only the first ten characters are read, so a time after the date does no harm. The value is
    // not trimmed: a leading blank makes the reading fail.
    if (v.size() < 10) return std::nullopt;
    if (text::contains(v, "-")) return ler_iso(std::string_view(v).substr(0, 10));
    if (text::contains(v, "/")) return ler_dia_primeiro(std::string_view(v).substr(0, 10));
    return std::nullopt;
}

// A day folder's name: four digits, "-", two digits, "-", two digits.
bool nome_de_dia(const std::string& s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    // Only the shape is checked, so "2024-99-99" also counts as a day folder.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!digito(s[i])) return false;
    return true;
}

fs::path pasta_de_saida(const std::optional<fs::path>& output_dir, const chr::year_month_day& ref) {
    fs::path pasta;
    if (output_dir && !output_dir->empty()) {
        fs::path dado = *output_dir;
        if (!dado.has_filename()) dado = dado.parent_path();  // a trailing separator
        // A path that already ends in a day folder is used as it is, whatever day it names;
        // otherwise a folder for ref is added, such as "out/2024-03-07" for "out". A failure to
        // create it throws and becomes the caller's failure result.
        pasta = nome_de_dia(dado.filename().string()) ? dado : dado / formatar(ref, "iso");
    } else {
        pasta = config::globals().RELATORIOS_SALVOS_DIR / formatar(ref, "iso");
    }
    fs::create_directories(pasta);
    return pasta;
}

long long soma_saturada(long long a, long long b) {
    // The limits are tested before adding because signed overflow is undefined. LLONG_MAX - 1 plus
    // 5 therefore gives LLONG_MAX.
    if (b > 0 && a > LLONG_MAX - b) return LLONG_MAX;
    if (b < 0 && a < LLONG_MIN - b) return LLONG_MIN;
    return a + b;
}

long long quantidade(std::string_view raw) {
    const std::string s = text::trim(raw);
    if (s.empty()) return 0;
    if (auto d = text::parse_double(s); d && std::isfinite(*d)) {
        const double inteiro = std::trunc(*d);
        // 9.2e18 lies just below LLONG_MAX, so the values that reach the cast fit in a long long.
        // Fractions are cut towards zero: 12.7 counts 12 and -3.9 counts -3.
        if (inteiro >= 9.2e18) return LLONG_MAX;
        if (inteiro <= -9.2e18) return LLONG_MIN;
        return static_cast<long long>(inteiro);
    }
    // The first run of digits ("12 cab" counts 12).
    auto it = std::find_if(s.begin(), s.end(), digito);
    // Text without a digit gives 0, and a sign before the run is ignored. The division tests for
    // overflow before multiplying; once v is LLONG_MAX, further digits leave it there.
    long long v = 0;
    for (; it != s.end() && digito(*it); ++it)
        v = v > (LLONG_MAX - (*it - '0')) / 10 ? LLONG_MAX : v * 10 + (*it - '0');
    return v;
}

// ---- the table ----

struct Tamanho {
    double fonte, entrelinha;
};

// A sized paragraph's font by its length in characters.
Tamanho tamanho_por_comprimento(std::size_t n) {
    if (n <= 10) return {14, 16};
    if (n <= 15) return {12, 14};
    if (n <= 20) return {10, 12};
    if (n <= 30) return {8, 10};
    return {6, 7};
}

Cell paragrafo_dimensionado(const std::string& texto) {
    if (texto.empty()) return Cell::empty();
    // Length is counted in characters, not bytes: "CONCEIÇÃO" has 9 characters in 11 bytes and
    // gets 14 pt, where a byte count would give 12.
    const Tamanho t = tamanho_por_comprimento(text::utf8_length(texto));
    return Cell::paragraph(texto).with_font(Font::Helvetica, t.fonte).with_leading(t.entrelinha);
}

// Paragrafo sizes its font by the text's length, Texto prints at the table's own size, and Vazio
// stays blank whatever the record holds.
enum class Tipo { Paragrafo, Texto, Vazio };

struct Conteudo {
    std::string entrada;
    Tipo tipo;
};

// Maps a column to the record field it reads, the label in lower case. An unknown label is still
// read that way, as plain text.
Conteudo conteudo_da_coluna(const std::string& label) {
    if (label == "CURRAL" || label == "FERRO" || label == "MARCA" || label == "P_DESTINO")
        return {text::lower(label), Tipo::Paragrafo};
    if (label == "QUANTIDADE") return {"quantidade", Tipo::Texto};
    if (label == "OBSERVACAO" || label == "OBS") return {"", Tipo::Vazio};
    return {text::lower(label), Tipo::Texto};
}

// Widths in centimetres that act as proportions, since tabela_itens scales their sum to the page.
// The six fallback columns add up to 20 cm, the usable width of an A4 page; unlisted labels count
// 3.
double largura_base(const std::string& label) {
    static const std::pair<std::string_view, double> bases[] = {
        {"CURRAL", 2.5},    {"FERRO", 2.0},      {"MARCA", 2.5}, {"QUANTIDADE", 2.0},
        {"P_DESTINO", 5.0}, {"OBSERVACAO", 6.0}, {"OBS", 3.0}};
    for (const auto& [l, w] : bases)
        if (l == label) return w;
    return 3.0;
}

pdf_table::TableStyle estilo_tabela() {
    pdf_table::TableStyle s;
    s.font = Font::Helvetica;
    s.size_pt = 14;
    s.leading_pt = 19;
    s.align = Align::Center;
    s.valign = pdf_table::VAlign::Middle;
    s.pad_top_pt = s.pad_bottom_pt = 3;
    s.grid_pt = 0.5;
    return s;
}

// A heading in bold 10 pt inside its column: a wider one ("QUANTIDADE" in a
// narrow column) is printed smaller, down to 6 pt, and only then cut.
Cell cabecalho_que_cabe(const std::string& titulo, double largura_pt) {
    constexpr double TAMANHO = 10, MINIMO = 6;
    double tamanho = TAMANHO;
    const double w = pdf_canvas::text_width(titulo, Font::HelveticaBold, TAMANHO);
    // Text width grows in step with font size, so a heading 80 pt wide in a 60 pt column gets 7.5
    // pt. At 40 pt it would need 5, stays at 6 and is cut.
    if (w > largura_pt && largura_pt > 0) tamanho = std::max(MINIMO, TAMANHO * largura_pt / w);
    return Cell::plain(pdf_canvas::fit_text(titulo, Font::HelveticaBold, tamanho, std::max(0.0, largura_pt)))
        .with_font(Font::HelveticaBold, tamanho);
}

std::size_t linhas_da_tabela(const std::vector<SubidaItem>& dados) {
    return std::max(dados.size(), static_cast<std::size_t>(LINHAS_MINIMAS));
}

// The heading row (when asked) and the table's rows [primeira, ultima): the
// items, then ruled empty rows up to LINHAS_MINIMAS.
TableLayout tabela_itens(const std::vector<SubidaItem>& dados, const std::vector<Coluna>& colunas, std::size_t primeira,
                         std::size_t ultima, bool com_cabecalho) {
    double soma = 0;
    for (const Coluna& c : colunas) soma += c.largura_cm;
    // Stretches or shrinks the columns to fill the usable width. Columns adding up to 14 cm on 200
    // mm are scaled by about 1.43; a sum of zero skips the division.
    const double escala = soma > 0 ? LARGURA_UTIL / pdf_table::cm(soma) : 1.0;
    std::vector<double> larguras;
    for (const Coluna& c : colunas) larguras.push_back(pdf_table::cm(c.largura_cm) * escala);

    const pdf_table::TableStyle estilo = estilo_tabela();
    TableLayout t(larguras, estilo);
    if (com_cabecalho) {
        std::vector<Cell> cabecalho;
        for (std::size_t i = 0; i < colunas.size(); ++i)
            cabecalho.push_back(cabecalho_que_cabe(
                colunas[i].titulo, pdf_canvas::mm_to_pt(larguras[i]) - estilo.pad_left_pt - estilo.pad_right_pt));
        t.fill_row(t.add_row(std::move(cabecalho)), pdf_table::LIGHT_GREY);
    }
    std::vector<Conteudo> conteudos;
    for (const Coluna& c : colunas) conteudos.push_back(conteudo_da_coluna(c.label));
    for (std::size_t n = primeira; n < ultima; ++n) {
        // Rows past the items are filler with a fixed height. The last index may exceed
        // dados.size(), so this test must precede the access below.
        if (n >= dados.size()) {
            t.add_row({}, ALTURA_LINHA_VAZIA);
            continue;
        }
        const SubidaItem& item = dados[n];
        std::vector<Cell> linha;
        for (const Conteudo& c : conteudos) {
            const std::string v = c.tipo == Tipo::Vazio ? std::string() : text::upper(record_get(item, c.entrada));
            if (c.tipo == Tipo::Paragrafo) linha.push_back(paragrafo_dimensionado(v));
            else linha.push_back(v.empty() ? Cell::empty() : Cell::plain(v));
        }
        const std::size_t r = t.add_row(std::move(linha));
        // The colour depends on the item's mark even when no MARCA column is shown. An empty
        // colour leaves the row unfilled.
        if (const std::string cor = _cor_da_linha(record_get(item, "marca")); !cor.empty())
            t.fill_row(r, pdf_canvas::hex_color(cor));
    }
    return t;
}

// A centred line (or lines) of text without a grid.
TableLayout linha_centrada(const std::string& texto, Font fonte, double tamanho, double entrelinha) {
    pdf_table::TableStyle s;
    s.grid_pt = 0;
    s.pad_left_pt = s.pad_right_pt = s.pad_top_pt = s.pad_bottom_pt = 0;
    s.align = Align::Center;
    TableLayout t({LARGURA_UTIL}, s);
    t.add_row({Cell::paragraph(texto).with_font(fonte, tamanho).with_leading(entrelinha)});
    return t;
}

// The logo from the process's prepared copy (an RGB JPEG made once, flattened
// on white): the PNG is not decoded and compressed again for every sheet, and
// the page under the logo is white, so it prints the same.
config::LogoSettings logo_preparado() {
    config::LogoSettings logo = config::get_logo_settings();
    std::error_code ec;
    // When the file is missing or no copy can be made, the configured path is kept and
    // add_header_logo decides.
    if (fs::is_regular_file(logo.path, ec))
        if (auto copia = photo_cache::_normalize_foto_para_draw(logo.path)) logo.path = *copia;
    return logo;
}

void desenhar_total(Canvas& canvas, long long total) {
    try {
        canvas.text(pdf_canvas::A4_WIDTH_MM - 12, LINHA_TOTAL, "TOTAL: " + std::to_string(total), Font::HelveticaBold,
                    14, pdf_canvas::BLACK, Align::Right);
    } catch (const std::exception& e) {
        log()->warn("Erro ao desenhar total: {}", e.what());
    }
}

}  // namespace

// ---- the rules ----

chr::year_month_day _data_referencia(const std::vector<SubidaItem>& dados) {
    try {
        // Sources are tried in order: the items' own rows, then the file's first row, then today.
        // A read error also ends in today, so there is a date in each case.
        if (const std::optional<TextTable> t = arquivo_suinos()) {
            if (auto d = data_pelos_ids(dados, *t)) return *d;
            if (auto d = data_da_primeira_linha(*t)) return *d;
        }
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return hoje();
}

long long _total(const std::vector<SubidaItem>& dados) {
    long long total = 0;
    for (const SubidaItem& item : dados) total = soma_saturada(total, quantidade(record_get(item, "quantidade")));
    return total;
}

std::vector<Coluna> _colunas(const Json& header) {
    std::vector<config::CampoSubida> campos = config::campos_subida_padrao();
    // A configured list replaces the defaults as a whole rather than merging with them. Inactive
    // fields are dropped below and the order of the rest sets the column order.
    if (header.is_object())
        if (const auto it = header.find("formulario_subida_fields"); it != header.end())
            campos = config::ler_lista_campos_subida(*it);
    std::vector<Coluna> out;
    for (const config::CampoSubida& c : campos)
        if (c.ativo) out.push_back({c.id, c.titulo, largura_base(c.id)});
    if (out.empty()) {
        // No configured column: the sheet's own list.
        for (const auto& [label, titulo] : {std::pair{"CURRAL", "CURRAL"},
                                            {"FERRO", "FERRO"},
                                            {"MARCA", "MARCA"},
                                            {"QUANTIDADE", "QTD"},
                                            {"P_DESTINO", "DESTINO"},
                                            {"OBSERVACAO", "OBS"}})
            out.push_back({label, titulo, largura_base(label)});
    }
    return out;
}

std::string _cor_da_linha(std::string_view marca) {
    std::string cor = utils::color_for_mark(marca);
    // The mark's own colour wins; COR_MATRIZ applies only when there is none and the text contains
    // MATRIZ in either case.
    if (cor.empty() && text::contains(text::upper(marca), "MATRIZ")) cor = COR_MATRIZ;
    return cor;
}

double _topo_continuacao(const config::LogoSettings& logo) {
    const double abaixo_do_logo = TOPO_LOGO + logo.height_cm * 10 + 2;
    // A logo 2.5 cm high gives 2 + 25 + 2 = 29 mm, 1 cm is raised to 22 and 10 cm is held at 60. A
    // NaN would pass through std::clamp, so values that are not finite become 0 first and end at
    // 22.
    return std::clamp(std::isfinite(abaixo_do_logo) ? abaixo_do_logo : 0.0, TOPO_CONTINUACAO_MINIMO,
                      TOPO_CONTINUACAO_MAXIMO);
}

void add_header_logo(Canvas& canvas, const config::LogoSettings& logo) {
    try {
        std::error_code ec;
        if (logo.path.empty() || !fs::is_regular_file(logo.path, ec)) return;
        canvas.image_fit(logo.path, MARGEM_LADO, TOPO_LOGO, logo.width_cm * 10, logo.height_cm * 10);
    } catch (const std::exception& e) {
        log()->warn("Erro ao adicionar logo: {}", e.what());
    }
}

DocumentResult gerar_ficha_subida(const std::vector<SubidaItem>& dados, const std::optional<fs::path>& output_dir) {
    try {
        const chr::year_month_day ref = _data_referencia(dados);
        // Adding through sys_days carries over month and year ends: 31 January becomes 1 February.
        // This day is only printed; folder and file name use ref.
        const chr::year_month_day dia_da_folha{chr::sys_days(ref) + chr::days(1)};
        const long long total = _total(dados);
        const fs::path pasta = pasta_de_saida(output_dir, ref);
        const fs::path alvo =
            pasta / ("Subida_Suinos_" + formatar(ref, "_") + "_" + time_utils::format_local("%H%M%S") + ".pdf");

        const Json header = config::load_header_config(std::nullopt, std::nullopt, "__doc_subida__");
        std::string titulo = header.is_object() ? text::trim(json_utils::get_text(header, "titulo_subida")) : "";
        if (titulo.empty()) titulo = TITULO_PADRAO;
        const config::LogoSettings logo = logo_preparado();
        const std::vector<Coluna> colunas = _colunas(header);
        const std::size_t n_linhas = linhas_da_tabela(dados);

        Canvas canvas;
        canvas.set_title(titulo);
        // Captures logo and total by reference, so both must outlive the two flows that receive
        // this callback.
        const auto decorar = [&](Canvas& c, int) {
            add_header_logo(c, logo);
            desenhar_total(c, total);
        };
        pdf_table::PageFrame pagina{
            pdf_canvas::A4_WIDTH_MM, pdf_canvas::A4_HEIGHT_MM, MARGEM_LADO, MARGEM_TOPO, MARGEM_LADO, MARGEM_BASE};
        pdf_table::PageFlow fluxo(canvas, pagina, decorar);
        fluxo.table(linha_centrada(titulo, Font::HelveticaBold, 18, 22));
        fluxo.space(5);
        fluxo.table(linha_centrada("Data: " + formatar(dia_da_folha, "/"), Font::Helvetica, 11, 13.2));
        fluxo.space(3);

        // The rows that fit under the title go on the first page; the rest continue
        // on pages whose table begins below the logo and the total, which the
        // first page's title leaves room for beside it.
        const std::vector<double> alturas = tabela_itens(dados, colunas, 0, n_linhas, true).row_heights_mm();
        // Index 0 is the heading, so item row k has height alturas[k + 1]. With a heading of 8 mm,
        // rows of 10 and 250 mm left, 24 rows reach 248 and the next would not fit, so cabem is
        // 24. The small tolerance admits an exact fit.
        double usado = alturas.front();
        std::size_t cabem = 0;
        while (cabem < n_linhas && usado + alturas[cabem + 1] <= fluxo.room_mm() + 1e-6) usado += alturas[++cabem];
        fluxo.table(tabela_itens(dados, colunas, 0, cabem, true));
        if (cabem < n_linhas) {
            // The new top must be set before the second flow is built from the frame. This part
            // starts at row cabem and has no heading row.
            pagina.top_mm = _topo_continuacao(logo);
            pdf_table::PageFlow seguinte(canvas, pagina, decorar);
            seguinte.table(tabela_itens(dados, colunas, cabem, n_linhas, false));
        }
        return DocumentResult::success(canvas.save_new(alvo));
    } catch (const std::exception& e) {
        // Errors from folder creation, layout or saving arrive here, so callers get a failure
        // result instead of an exception.
        return DocumentResult::failure(e.what());
    } catch (...) {
        return DocumentResult::failure("erro desconhecido ao gerar a ficha de subida");
    }
}

}  // namespace ficha_subida
