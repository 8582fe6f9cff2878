/*
 * Builds the daily slaughter-frequency sheet as a PDF from a set of records. The records are first
 * grouped by GTA, then turned into printable rows where repeats of a GTA become ditto marks, then
 * divided into pages by measured height, and only then drawn. Pagination and drawing share the
 * same wrapping test, row heights and footer constants, so a row that fits on paper is also drawn
 * at that height. Horizontal and vertical positions are in millimetres, while font sizes and line
 * widths are in points.
 */
#include "documents/sheets/controle_diario.hpp"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "documents/config_header.hpp"
#include "documents/pdf/pdf_table.hpp"
#include "documents/sheets/ficha_curral_data.hpp"
#include "documents/traceability/rastreabilidade_dados.hpp"

namespace controle_diario {

namespace {

using pdf_canvas::Align;
using pdf_canvas::Canvas;
using pdf_canvas::Color;
using pdf_canvas::Font;
using pdf_canvas::mm_to_pt;
using pdf_canvas::pt_to_mm;
using pdf_table::Cell;
using pdf_table::TableLayout;

const Color VERDE_ADAB = pdf_canvas::hex_color("#006432");

constexpr double FONTE_TABELA = 8.4, ENTRELINHA_DOBRADA = 10;
constexpr double FONTE_ROTULO = 8.6;
constexpr double MOLDURA_PT = 1.3, GRADE_PT = 0.8;
// Footer, from the table's bottom edge.
constexpr double RODAPE_ESPACO = 2.4, RODAPE_FAIXA = 5.1, RODAPE_AREA = 17.8;
// Both are in millimetres: from the box's bottom to the signature line, and from that line to the
// caption's baseline. cabe and _draw_tavernil_footer both use them and must stay in step.
constexpr double ASSINATURA_ABAIXO = 12.0, ASSINATURA_ROTULO = 3.6;
// Descent of Helvetica-Bold below the baseline, a share of the font size.
constexpr double DESCIDA_HB = 0.207;

// ---- reading a record ----

std::string valor(const Record& r, std::string_view col) { return text::trim(record_get(r, col)); }

// The first non-empty of the columns, in order.
std::string primeiro(const Record& r, std::initializer_list<std::string_view> cols) {
    for (std::string_view c : cols)
        if (std::string v = valor(r, c); !v.empty()) return v;
    return {};
}

// The spellings are alternative column names for the same value; the first one holding text wins.
std::string _format_gta(const Record& r) { return primeiro(r, {"G.T.A.", "GTA", "G_T_A"}); }

std::string _format_proprietario(const Record& r) {
    std::string v = primeiro(r, {"PROP. (ORIGEM)", "PROP_ORIGEM"});
    // The destination owner stands in only when both origin columns are empty.
    return v.empty() ? primeiro(r, {"PROP. (DESTINO)", "PROP_DESTINO"}) : v;
}

std::string _format_procedencia(const Record& r) {
    return primeiro(r, {"MUNICÍPIO (ORIGEM)", "MUNICIPIO_ORIGEM", "MUNICÍPIO", "MUNICIPIO"});
}

// The brand has priority, and the lot prints only when there is no brand.
std::string _format_ferro_lote(const Record& r) { return primeiro(r, {"FERRO", "LOTE"}); }

// "FÊMEAS" whenever the record has that column (also empty), else "FEMEAS".
std::string femeas(const Record& r) { return r.count("FÊMEAS") ? valor(r, "FÊMEAS") : valor(r, "FEMEAS"); }

// ---- measuring ----

const std::vector<double>& larguras() {
    // Built once on first use; percentages of the table's width become millimetres, in column
    // order.
    static const std::vector<double> w = [] {
        std::vector<double> v;
        for (double pct : COLUNAS_PCT) v.push_back(TABELA_LARGURA * pct / 100.0);
        return v;
    }();
    return w;
}

// Columns 7 to 9 wrap when their text is wider than the column less 1 mm.
bool dobra(const std::string& texto, std::size_t coluna) {
    return !texto.empty() &&
           pdf_canvas::text_width(texto, Font::Helvetica, FONTE_TABELA) > mm_to_pt(larguras()[coluna] - 1.0);
}

bool linha_dobrada(const LinhaTavernil& l) {
    // Indexes count from 0. These must be the same columns that _tabela lets wrap, or a wrapped
    // text would sit in a row of normal height.
    return dobra(l.proprietario, 6) || dobra(l.procedencia, 7) || dobra(l.gta, 8);
}

// One wrapping cell makes the whole row tall. There are only two heights, however many lines the
// text would need.
double altura(const LinhaTavernil& l) { return linha_dobrada(l) ? ALT_ROW_DOBRADA : ALT_ROW_NORMAL; }

// Where the signature captions end (baseline plus descent) below a body of
// `corpo` mm; they must stay inside the frame's inner edge.
bool cabe(double corpo) {
    const double fundo_tabela = TABELA_TOPO + 2 * ALT_CABECALHO + corpo;
    // Everything below the table takes 2.4 + 5.1 + 17.8 + 12.0 + 3.6 = 40.9 mm, plus about 0.6 mm
    // for the descent of 8.6 pt letters.
    const double rotulos = fundo_tabela + RODAPE_ESPACO + RODAPE_FAIXA + RODAPE_AREA + ASSINATURA_ABAIXO +
                           ASSINATURA_ROTULO + pt_to_mm(FONTE_ROTULO * DESCIDA_HB);
    // The frame's stroke is centred on its margin, so half its thickness reaches inwards and is
    // taken off too.
    const double limite = PAGINA_ALTURA - MOLDURA - pt_to_mm(MOLDURA_PT) / 2;
    // The small tolerance keeps rounding in the summed row heights from rejecting a body that fits
    // exactly.
    return rotulos <= limite + 1e-9;
}

void por_proprio(LinhaTavernil& l) {
    // Undoes a ditto: the printed fields take back the record's own texts, which the row carries
    // along for this purpose.
    l.gta = l.gta_proprio;
    l.proprietario = l.proprietario_proprio;
    l.procedencia = l.procedencia_proprio;
}

// ---- drawing ----

struct Cabecalho {
    std::string titulo, estabelecimento, sie, data;
    std::string especie;  // the box marked with "X", empty for none
};

std::string texto_cabecalho(const Json& h, const char* chave) {
    // Settings that are not a JSON object read as empty text, so the caller's defaults apply.
    return h.is_object() ? text::trim(json_utils::get_text(h, chave)) : std::string();
}

void _draw_adab_logo(Canvas& c) {
    // All offsets are relative to this centre, so the emblem moves as a whole when X or T changes.
    constexpr double X = 14.25, T = 14.25;
    c.circle(X, T, 9.85, 1.4, VERDE_ADAB);
    c.text(X, T - 5.35, "DEFESA", Font::HelveticaBold, 4.6, VERDE_ADAB, Align::Center);
    c.text(X, T - 2.05, "AGROPECUÁRIA", Font::HelveticaBold, 4.6, VERDE_ADAB, Align::Center);
    c.line(X - 6.5, T - 1.6, X + 6.5, T - 1.6, 0.5, VERDE_ADAB);
    c.line(X - 6.5, T + 2.6, X + 6.5, T + 2.6, 0.5, VERDE_ADAB);
    c.text(X, T + 1.3, "ADAB", Font::HelveticaBold, 9.5, VERDE_ADAB, Align::Center);
    c.text(X, T + 6.85, "ESTADO DA BAHIA", Font::HelveticaBold, 4.2, VERDE_ADAB, Align::Center);
}

// A label and its value; answers where the pair ends.
double par(Canvas& c, double x, double t, const char* rotulo, const std::string& valor_) {
    constexpr double T = FONTE_ROTULO;
    c.text(x, t, rotulo, Font::HelveticaBold, T);
    // text_width answers in points and positions are in millimetres, hence the conversion; 1.6 mm
    // separates label and value.
    const double vx = x + pt_to_mm(pdf_canvas::text_width(rotulo, Font::HelveticaBold, T)) + 1.6;
    c.text(vx, t, valor_, Font::Helvetica, T);
    return vx + pt_to_mm(pdf_canvas::text_width(valor_, Font::Helvetica, T));
}

void _draw_tavernil_header(Canvas& c, const Cabecalho& h) {
    _draw_adab_logo(c);
    constexpr double CX = 158.5;
    c.text(CX, 10.2, "AGÊNCIA ESTADUAL DE DEFESA AGROPECUÁRIA DA BAHIA", Font::HelveticaBold, 13, pdf_canvas::BLACK,
           Align::Center);
    c.text(CX, 15.0, "DIRETORIA DE INSPEÇÃO DE PRODUTOS DE ORIGEM AGROPECUÁRIA", Font::HelveticaBold, 9,
           pdf_canvas::BLACK, Align::Center);
    c.text(CX, 20.7, h.titulo, Font::HelveticaBold, 13, pdf_canvas::BLACK, Align::Center);
    c.text(CX, 24.1, "FREQUÊNCIA DIÁRIA", Font::HelveticaBold, 9, pdf_canvas::BLACK, Align::Center);

    const double fim1 = par(c, TABELA_X0, 30.5, "ESTABELECIMENTO:", h.estabelecimento);
    // SIE has a fixed place at 147.7 mm unless the establishment's name runs long: a name ending
    // at 150 mm pushes it to 160. DATA yields to SIE in the same way.
    const double fim2 = par(c, std::max(fim1 + 10, 147.7), 30.5, "SIE:", h.sie);
    par(c, std::max(fim2 + 10, 183.7), 30.5, "DATA:", h.data);

    constexpr double T = 37.5, LADO = 3.6;
    c.text(TABELA_X0, T, "ESPÉCIE:", Font::HelveticaBold, FONTE_ROTULO);
    const std::pair<double, const char*> caixas[] = {{15, "BOVINO"}, {48, "SUÍNO"}, {75, "CAPRINO"}, {108, "OVINO"}};
    // Paired by index with the boxes above. These are the unaccented forms that _normalize_species
    // answers, while the boxes show the accented labels.
    const char* chaves[] = {"BOVINO", "SUINO", "CAPRINO", "OVINO"};
    for (std::size_t i = 0; i < 4; ++i) {
        const double x = TABELA_X0 + caixas[i].first;
        // The box spans from 35.0 to 38.6 mm, so the text baseline at 37.5 falls inside it and the
        // "X" lands in the box.
        const double topo = T + 1.1 - LADO;
        c.rect(x, topo, LADO, LADO, 0.8);
        c.text(x + LADO + 1.6, T, caixas[i].second, Font::HelveticaBold, FONTE_ROTULO);
        // An empty species equals none of the keys, so no box is marked.
        if (h.especie == chaves[i])
            c.text(x + LADO / 2, T, "X", Font::HelveticaBold, 8, pdf_canvas::BLACK, Align::Center);
    }
}

pdf_table::TableStyle estilo() {
    pdf_table::TableStyle s;
    s.font = Font::Helvetica;
    s.size_pt = FONTE_TABELA;
    s.align = Align::Center;
    s.valign = pdf_table::VAlign::Middle;
    s.grid_pt = GRADE_PT;
    // The wrapping width is the column less 1 mm; rows keep their fixed heights.
    s.pad_left_pt = s.pad_right_pt = mm_to_pt(0.5);
    s.pad_top_pt = s.pad_bottom_pt = 1;
    return s;
}

Cell celula(const std::string& texto, bool dobrar) {
    if (texto.empty()) return Cell::empty();
    if (!dobrar) return Cell::plain(texto);
    // Breaking at any character lets a long word without blanks wrap too.
    return Cell::paragraph(texto, pdf_canvas::WrapMode::AnyCharacter)
        .with_font(Font::Helvetica, FONTE_TABELA)
        .with_leading(ENTRELINHA_DOBRADA);
}

// Heading rows, the page's records, then empty rows up to twelve while the
// footer still fits.
TableLayout _tabela(const std::vector<LinhaTavernil>& pagina) {
    TableLayout t(larguras(), estilo());
    auto cab = [](const char* s) { return Cell::plain(s).with_font(Font::HelveticaBold, FONTE_TABELA); };
    t.add_row({cab("HORA"), cab("CURRAL"), cab("FERRO / LOTE"), cab("ANIMAIS"), Cell::empty(), Cell::empty(),
               cab("PROPRIETÁRIO"), cab("PROCEDÊNCIA"), cab("G.T.A.")},
              ALT_CABECALHO);
    // The last three cells are left out because the spans below cover them with the first heading
    // row.
    t.add_row({Cell::empty(), Cell::empty(), Cell::empty(), cab("MACHO"), cab("FÊMEA"), cab("TOTAL")}, ALT_CABECALHO);
    // These columns have no subdivision, so their heading joins both rows; the animals heading
    // instead runs across its three sub-columns.
    for (std::size_t c : {0, 1, 2, 6, 7, 8}) t.span(c, 0, c, 1);
    t.span(3, 0, 5, 0);

    double corpo = 0;
    for (const LinhaTavernil& l : pagina) {
        // Wrapping is decided for each cell, the height for the row: a short owner name stays
        // plain in a row made tall by its origin.
        t.add_row({celula(l.hora, false), celula(l.curral, false), celula(l.ferro, false), celula(l.machos, false),
                   celula(l.femeas, false), celula(l.total, false), celula(l.proprietario, dobra(l.proprietario, 6)),
                   celula(l.procedencia, dobra(l.procedencia, 7)), celula(l.gta, dobra(l.gta, 8))},
                  altura(l));
        corpo += altura(l);
    }
    // The test includes the row about to be added, so filling stops before the signatures would
    // leave the frame.
    for (std::size_t n = pagina.size(); n < MAX_LINHAS_POR_PAGINA && cabe(corpo + ALT_ROW_NORMAL); ++n) {
        t.add_row({}, ALT_ROW_NORMAL);
        corpo += ALT_ROW_NORMAL;
    }
    return t;
}

void _draw_tavernil_footer(Canvas& c, double fundo_tabela) {
    // Repeats the vertical sums of cabe; a change to one needs the same change in the other.
    const double topo = fundo_tabela + RODAPE_ESPACO;
    const double altura_caixa = RODAPE_FAIXA + RODAPE_AREA;
    const double centro = TABELA_X0 + TABELA_LARGURA / 2;
    c.rect(TABELA_X0, topo, TABELA_LARGURA, altura_caixa, GRADE_PT);
    c.line(TABELA_X0, topo + RODAPE_FAIXA, TABELA_X0 + TABELA_LARGURA, topo + RODAPE_FAIXA, GRADE_PT);
    c.text(centro, topo + RODAPE_FAIXA - 1.6, "NÃO CONFORMIDADES E AÇÕES FISCAIS", Font::HelveticaBold, FONTE_ROTULO,
           pdf_canvas::BLACK, Align::Center);
    const double linha = topo + altura_caixa + ASSINATURA_ABAIXO;
    // Each signature line is 40% of the table's width, centred on its quarter points, so the two
    // run from 5% to 45% and from 55% to 95%.
    const double meia = TABELA_LARGURA * 0.4 / 2;
    const std::pair<double, const char*> assinaturas[] = {
        {TABELA_X0 + TABELA_LARGURA / 4, "AUXILIAR DE INSPEÇÃO"},
        {TABELA_X0 + TABELA_LARGURA * 3 / 4, "MÉDICO VETERINÁRIO OFICIAL"}};
    for (const auto& [x, rotulo] : assinaturas) {
        c.line(x - meia, linha, x + meia, linha, GRADE_PT);
        c.text(x, linha + ASSINATURA_ROTULO, rotulo, Font::HelveticaBold, FONTE_ROTULO, pdf_canvas::BLACK,
               Align::Center);
    }
}

}  // namespace

// ---- the rules ----

std::string _format_num(std::string_view raw) {
    const std::string v = text::trim(raw);
    if (v.empty()) return {};
    // A decimal comma reads as a point and the fraction is then dropped: "12,5" prints as "12".
    const auto d = text::parse_double(text::replace_all(v, ",", "."));
    // Text that is no finite number prints as typed, so nothing the record holds is lost from the
    // sheet.
    if (!d || !std::isfinite(*d)) return v;
    const double inteiro = std::trunc(*d);
    // Also catches negative fractions: -0.4 truncates to negative zero, which would otherwise
    // print as "-0".
    if (inteiro == 0) return "0";
    // Printed in full from the double itself: no integer type limits a count.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", inteiro);
    return buf;
}

std::string _normalize_species(std::string_view especie) {
    std::string s = text::upper(text::trim(especie));
    // Accents go first, so that "SUÍNO" matches the plain "SUI" below.
    for (const auto& [de, para] :
         {std::pair{"Í", "I"}, {"Ó", "O"}, {"Ã", "A"}, {"Õ", "O"}, {"Ê", "E"}, {"É", "E"}, {"Á", "A"}})
        s = text::replace_all(std::move(s), de, para);
    if (s.empty()) return "BOVINO";
    // Must come before the "OVI" test, because "BOVINO" contains "OVI" as well.
    if (text::contains(s, "BOV")) return "BOVINO";
    if (text::contains(s, "SUI")) return "SUINO";
    if (text::contains(s, "CAP")) return "CAPRINO";
    if (text::contains(s, "OVI")) return "OVINO";
    // An unknown species is answered as it stands: it can appear in the file name but marks no
    // box.
    return s;
}

std::string _resolve_date_text(const Records& rows) {
    for (const Record& r : rows) {
        const std::string data = valor(r, "DATA");
        if (data.empty()) continue;
        // Unreadable dates are passed over, so the first row with a readable one dates all pages;
        // with none the date stays blank.
        if (auto d = ficha_curral_data::_ler_dia(data)) {
            auto [y, m, dd] = *d;
            char buf[16];
            std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", dd, m, y);
            return buf;
        }
    }
    return {};
}

Records _agrupar_por_gta(const Records& rows) {
    // Later rows overwrite earlier ones, leaving the last position of each GTA. For rows A, B, A
    // and one without GTA, A gets 2 and B gets 1, so the order becomes B, A, A and then the row
    // without.
    std::map<std::string, std::size_t> ultima;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::string g = _format_gta(rows[i]); !g.empty()) ultima[g] = i;
    std::vector<std::pair<std::size_t, std::size_t>> chaves;  // (sort key, position)
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string g = _format_gta(rows[i]);
        // rows.size() is above every real position, which sends rows without a GTA to the end.
        chaves.emplace_back(g.empty() ? rows.size() : ultima[g], i);
    }
    // Stability keeps the rows of one GTA in their incoming order, side by side as the ditto rule
    // needs.
    std::stable_sort(chaves.begin(), chaves.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Records out;
    out.reserve(rows.size());
    for (const auto& [k, i] : chaves) out.push_back(rows[i]);
    return out;
}

std::string _limpar_nome(std::string_view nome) {
    // Working on code points keeps accented letters whole, where a byte-wise test would split
    // them.
    const std::u32string cps = text::to_u32(text::trim(nome));
    std::u32string out;
    bool em_troca = false;
    for (char32_t c : cps) {
        const bool fica = text::is_letter_or_digit(c) || c == U'_' || c == U'-' || c == U'.' || c == U' ';
        if (fica) {
            if (c == U' ' && !out.empty() && out.back() == U' ') continue;  // blanks single
            out.push_back(c);
            // A kept character ends the run of replaced ones, and a run gives a single underscore:
            // "Lote 5/6: A" becomes "Lote 5_6_ A".
            em_troca = false;
        } else if (!em_troca) {
            out.push_back(U'_');
            em_troca = true;
        }
    }
    std::string s = text::trim(text::from_u32(out));
    return s.empty() ? "arquivo" : s;
}

std::vector<LinhaTavernil> _prepare_rows_with_gta_rules(const Records& ordered) {
    std::vector<LinhaTavernil> out;
    out.reserve(ordered.size());
    // The GTA of the row above, empty when that row had none. Dittos depend on it, so the input
    // must already be grouped by GTA.
    std::string lembrada;
    for (const Record& r : ordered) {
        LinhaTavernil l;
        // "HH:MM" as the other sheets print it; a text that reads as no hour is
        // cut to its cell rather than printed over the corral.
        l.hora = pdf_canvas::fit_text(rastreabilidade_dados::hora_impressa(valor(r, "HORA")), Font::Helvetica,
                                      FONTE_TABELA, mm_to_pt(larguras()[0] - 1.0));
        l.curral = valor(r, "CURRAL");
        l.ferro = _format_ferro_lote(r);
        l.machos = _format_num(valor(r, "MACHOS"));
        l.femeas = _format_num(femeas(r));
        l.total = _format_num(valor(r, "TOTAL"));
        l.gta_proprio = _format_gta(r);
        l.proprietario_proprio = _format_proprietario(r);
        l.procedencia_proprio = _format_procedencia(r);
        l.tem_gta = !l.gta_proprio.empty();
        if (!l.tem_gta) {
            por_proprio(l);
            lembrada.clear();
        } else if (l.gta_proprio == lembrada) {
            // Only the printed fields are replaced; the row's own texts remain for _paginas to
            // restore at the top of a page.
            l.gta = l.proprietario = l.procedencia = DITTO;
        } else {
            por_proprio(l);
            lembrada = l.gta_proprio;
        }
        out.push_back(std::move(l));
    }
    return out;
}

std::vector<std::vector<LinhaTavernil>> _paginas(const std::vector<LinhaTavernil>& linhas) {
    std::vector<std::vector<LinhaTavernil>> paginas;
    // Two passes keep the rows without a GTA off the pages of the others: they start on a fresh
    // page even if the last one has room.
    for (const bool com_gta : {true, false}) {
        std::vector<const LinhaTavernil*> bloco;
        for (const LinhaTavernil& l : linhas)
            if (l.tem_gta == com_gta) bloco.push_back(&l);
        std::size_t i = 0;
        while (i < bloco.size()) {
            std::vector<LinhaTavernil> pagina;
            double corpo = 0;
            while (i < bloco.size() && pagina.size() < static_cast<std::size_t>(MAX_LINHAS_POR_PAGINA)) {
                // A copy, because the first row of a page may be rewritten while `linhas` stays as
                // given.
                LinhaTavernil l = *bloco[i];
                if (pagina.empty() && l.gta == DITTO) por_proprio(l);  // a page's first row is written in full
                // Measured after the ditto is undone, since the full texts may wrap and need the
                // taller row.
                const double a = altura(l);
                // An empty page takes its row without this test, so each page advances by at least
                // one record and the loop ends.
                if (!pagina.empty() && !cabe(corpo + a)) break;  // the record starts the next page
                corpo += a;
                pagina.push_back(std::move(l));
                ++i;
            }
            paginas.push_back(std::move(pagina));
        }
    }
    return paginas;
}

DocumentResult gerar_tavernil_pdf(const Records& rows, const std::optional<fs::path>& output_dir,
                                  const std::string& filename_prefix) {
    try {
        // Must precede the use of rows.front() below, which needs at least one record.
        if (rows.empty()) return DocumentResult::failure("Nenhum registro selecionado para gerar o Tavernil.");
        const fs::path pasta = ficha_curral_data::_resolve_output_dir(rows, output_dir);

        Cabecalho cab;
        const Record& primeiro_registro = rows.front();
        const std::string especie = _normalize_species(primeiro(primeiro_registro, {"ESPÉCIE", "ESPECIE", "especie"}));
        // Only the four species with a box are passed on; for others the field stays empty.
        for (const char* marcada : {"BOVINO", "SUINO", "CAPRINO", "OVINO"})
            if (especie == marcada) cab.especie = especie;
        cab.data = _resolve_date_text(rows);
        const Json h = config::load_header_config(std::nullopt, std::nullopt, "__doc_tavernil__");
        cab.titulo = texto_cabecalho(h, "titulo_tavernil");
        if (cab.titulo.empty()) cab.titulo = "TAVERNIL";
        cab.estabelecimento = texto_cabecalho(h, "estabelecimento");
        cab.sie = texto_cabecalho(h, "sie");

        // A prefix of blanks counts as none. Either choice goes through _limpar_nome before it
        // becomes part of the path.
        const std::string prefixo = text::trim(filename_prefix).empty() ? "TAVERNIL_" + especie : filename_prefix;
        const fs::path alvo =
            pasta / (_limpar_nome(prefixo) + "_" + time_utils::format_local("%Y%m%d_%H%M%S") + ".pdf");

        Canvas canvas;
        canvas.set_title(cab.titulo);
        // The pages hold copies of their rows, so the temporary lists of the inner calls may end
        // before the loop runs.
        for (const auto& pagina : _paginas(_prepare_rows_with_gta_rules(_agrupar_por_gta(rows)))) {
            canvas.begin_page(PAGINA_LARGURA, PAGINA_ALTURA);
            canvas.rect(MOLDURA, MOLDURA, PAGINA_LARGURA - 2 * MOLDURA, PAGINA_ALTURA - 2 * MOLDURA, MOLDURA_PT);
            _draw_tavernil_header(canvas, cab);
            const TableLayout tabela = _tabela(pagina);
            // The drawn height places the footer, so it follows the last row, filler rows
            // included.
            const double altura_tabela = tabela.draw(canvas, TABELA_X0, TABELA_TOPO);
            _draw_tavernil_footer(canvas, TABELA_TOPO + altura_tabela);
        }
        // From here on the path answered by the save is used, not the one requested.
        const fs::path escrito = canvas.save_new(alvo);
        std::error_code ec;
        if (!fs::exists(escrito, ec)) return DocumentResult::failure("Falha ao gerar o PDF do Tavernil.");
        return DocumentResult::success(escrito);
    } catch (const std::exception& e) {
        // Failures in choosing the folder, drawing or saving reach the caller as a result with a
        // message, not as an exception.
        return DocumentResult::failure(std::string("Erro ao gerar Tavernil: ") + e.what());
    } catch (...) {
        return DocumentResult::failure("Erro ao gerar Tavernil: erro desconhecido");
    }
}

}  // namespace controle_diario
