/*
 * Draws one placed box on a canvas. draw_layout_item prints the frame, sets a cursor on the first
 * text line and hands both to the function for the box's kind, which prints a line and steps the
 * cursor down. Those steps must match the line counts used in the layout, or text would run past
 * the frame. Pontos turns layout points into canvas millimetres, and small helpers pick colours
 * and shrink or cut texts to their room.
 */
#include "documents/slaughter_order/descida_draw.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "core/text/text_utils.hpp"

namespace descida {

namespace {

using pdf_canvas::Align;
using pdf_canvas::BLACK;
using pdf_canvas::Canvas;
using pdf_canvas::Color;
using pdf_canvas::Font;
using pdf_canvas::PT_PER_MM;

// The canvas in the layout's points: x from the left, y up from the bottom.
class Pontos {
public:
    // The height is read once, so a Pontos fits just the canvas area it was made for. It keeps a
    // reference to the canvas and must not outlive it.
    explicit Pontos(Canvas& c) : c_(c), altura_mm_(c.area_height_mm()) {}

    void texto(double x, double y, std::string_view s, Font f, double tamanho, Color cor = BLACK,
               Align a = Align::Left) {
        // The canvas measures y downwards from the top, so the converted height is subtracted from
        // the area's: a y equal to the full height gives 0.
        c_.text(x / PT_PER_MM, altura_mm_ - y / PT_PER_MM, s, f, tamanho, cor, a);
    }
    void linha(double x1, double y1, double x2, double y2, double largura, Color cor = BLACK) {
        c_.line(x1 / PT_PER_MM, altura_mm_ - y1 / PT_PER_MM, x2 / PT_PER_MM, altura_mm_ - y2 / PT_PER_MM, largura, cor);
    }
    // Frame whose top-left corner lies at (x, y).
    void moldura(double x, double y, double w, double h) {
        c_.rect(x / PT_PER_MM, altura_mm_ - y / PT_PER_MM, w / PT_PER_MM, h / PT_PER_MM, 0.5, BLACK);
    }

private:
    Canvas& c_;
    double altura_mm_;
};

// The first `n` code points.
std::string corte(std::string_view s, std::size_t n) {
    // Cutting by code points keeps an accented letter from being split into invalid bytes.
    const std::u32string u = text::to_u32(s);
    return u.size() <= n ? std::string(s) : text::from_u32(u.substr(0, n));
}

std::string inteiro(double v) {
    char buf[32];
    // The format rounds, so the value is truncated first: 2.7 prints "2", not "3".
    std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
    return buf;
}

std::string titulo(std::string base, const DescidaBlock& b) { return b.continuacao ? base + SUFIXO_CONTINUACAO : base; }

// Colours of one row's brand, male figure, female figure and total.
struct CoresLinha {
    Color ferro = BLACK, machos = BLACK, femeas = BLACK, total = BLACK;
};
// A missing GTA overrides the sexes and turns the whole row red. A row of one sex takes that sex's
// colour throughout; a mixed row colours the two figures and leaves brand and total black. With no
// animals everything is black.
CoresLinha cores_do_sexo(long m, long f, bool sem_gta) {
    if (sem_gta) return {VERMELHO, VERMELHO, VERMELHO, VERMELHO};
    if (f > 0 && m <= 0) return {ROSA, ROSA, ROSA, ROSA};
    if (m > 0 && f <= 0) return {AZUL_MACHO, AZUL_MACHO, AZUL_MACHO, AZUL_MACHO};
    if (m > 0 && f > 0) return {BLACK, AZUL_MACHO, ROSA, BLACK};
    return {};
}

// The size at which a text fits `largura`: its own when it does, else shrunk
// (never cut) with a little room to spare.
double tamanho_que_cabe(std::string_view s, Font f, double tamanho, double largura) {
    // A text 150 points wide at size 10 with 120 to fill gets 10 * 0.8 * 0.95 = 7.6. The size
    // never drops below 1, and a room of zero or less leaves it unchanged.
    const double w = pdf_canvas::text_width(s, f, tamanho);
    return w > largura && w > 0 && largura > 0 ? std::max(1.0, tamanho * (largura / w) * 0.95) : tamanho;
}

// The smallest size a cell's text is shrunk to before it is cut.
constexpr double FONTE_MINIMA_CELULA = 6;

// A box's title in bold, shrunk to the box's inner width.
void texto_titulo(Pontos& p, const ItemLayout& it, double y, const std::string& t, double tamanho, Color cor) {
    p.texto(it.x + it.padding, y, t, Font::HelveticaBold,
            tamanho_que_cabe(t, Font::HelveticaBold, tamanho, it.w - 2 * it.padding), cor);
}

// y is the bottom of the current line and lh the step to the next. base() lifts the baseline by a
// fraction of the line, leaving space for letters that hang below it: 12 points at 0.2 lift it by
// 2.4.
struct Cursor {
    double y, lh, subida;
    double base() const { return y + subida * lh; }
    void descer() { y -= lh; }
};

void lista_de_cidades(Pontos& p, const ItemLayout& it, Cursor& cur) {
    const double x = it.x + it.padding;
    texto_titulo(p, it, cur.base(), titulo("ORDEM DAS CIDADES", it.data), it.font_size, AZUL);
    cur.descer();
    // Continues from the cities printed in earlier parts; it is 0 for a box that was not split.
    int n = it.data.deslocamento;
    for (const auto& nome : it.data.cities) {
        p.texto(x, cur.base(), std::to_string(++n) + "º - " + nome, Font::Helvetica, it.font_size);
        cur.descer();
    }
}

void carros_fechados(Pontos& p, const ItemLayout& it, Cursor& cur) {
    const double x = it.x + it.padding, fs = it.font_size;
    texto_titulo(p, it, cur.base(), titulo("CARROS FECHADOS", it.data), fs, AZUL);
    cur.descer();
    // The inner width in sevenths, about 18.2 points each on A4. The corral starts at 0 and the
    // brand at 2.4, while the figures end at 4.9, 5.9 and 6.9, being right-aligned.
    const double u = (it.w - 4) / 7, x0 = it.x + 2;
    p.texto(x0, cur.base(), "C:", Font::HelveticaBold, fs);
    p.texto(x0 + 2.4 * u, cur.base(), "Fe:", Font::HelveticaBold, fs);
    p.texto(x0 + 4.9 * u, cur.base(), "M", Font::HelveticaBold, fs, BLACK, Align::Right);
    p.texto(x0 + 5.9 * u, cur.base(), "F", Font::HelveticaBold, fs, BLACK, Align::Right);
    p.texto(x0 + 6.9 * u, cur.base(), "T", Font::HelveticaBold, fs, BLACK, Align::Right);
    cur.descer();
    // This message fills the third line that the layout reserves for an empty list.
    if (it.data.carros.empty()) {
        p.texto(x, cur.base(), "Nenhum carro fechado.", Font::Helvetica, fs);
        return;
    }
    for (const auto& r : it.data.carros) {
        const std::string curral = r.curral.empty() ? "-" : text::upper(r.curral);
        // These cells are cut by character count, not by measured width, unlike those of a city
        // box.
        p.texto(x0, cur.base(), corte(curral, 14), Font::Helvetica, fs);
        p.texto(x0 + 2.4 * u, cur.base(), corte(text::upper(r.ferro), 10), Font::Helvetica, fs);
        p.texto(x0 + 4.9 * u, cur.base(), numero_ou_traco(r.machos), Font::Helvetica, fs, BLACK, Align::Right);
        p.texto(x0 + 5.9 * u, cur.base(), numero_ou_traco(r.femeas), Font::Helvetica, fs, BLACK, Align::Right);
        p.texto(x0 + 6.9 * u, cur.base(), numero_ou_traco(r.total), Font::Helvetica, fs, BLACK, Align::Right);
        cur.descer();
        // The second line is charged by linhas_do_bloco for the same flag, so both must change
        // together.
        if (r.is_matriz) {
            p.texto(x, cur.base(), "MATRIZ", Font::HelveticaBold, fs);
            cur.descer();
        }
    }
}

void observacao(Pontos& p, const ItemLayout& it, Cursor& cur) {
    const double x = it.x + it.padding;
    texto_titulo(p, it, cur.base(), titulo("OBSERVAÇÕES", it.data), it.font_size, VERDE);
    cur.descer();
    // A missing or malformed colour falls back to red, so the observation is still printed.
    const Color cor = cor_da_observacao(it.data.color).value_or(VERMELHO);
    for (const auto& l : it.data.wrapped_lines) {
        p.texto(x, cur.base(), l, Font::Helvetica, it.font_size, cor);
        cur.descer();
    }
}

void curral(Pontos& p, const ItemLayout& it, Cursor& cur) {
    const auto& b = it.data;
    const double fs = it.font_size, u = (it.w - 4) / 5, x0 = it.x + 2;
    // The first position is a left edge; the other three are right edges, used with right
    // alignment.
    const double pos[4] = {x0, x0 + 2.9 * u, x0 + 3.9 * u, x0 + 4.9 * u};
    const std::string t = b.title.empty() ? "CURRAL " + b.curral : b.title;
    // The title is one point larger than the rows but keeps their line height.
    texto_titulo(p, it, cur.base(), titulo(t, b), fs + 1, AZUL);
    cur.descer();
    for (const auto& r : b.curral_records) {
        if (!r.city.empty()) {
            p.texto(x0, cur.base(), text::upper(r.city), Font::HelveticaBold, fs, VERDE);
            p.texto(it.x + it.w - it.padding, cur.base(), "QTD: " + std::to_string(r.total), Font::HelveticaBold, fs,
                    AZUL, Align::Right);
            cur.descer();
        }
        p.texto(pos[0], cur.base(), "Fe:", Font::HelveticaBold, fs);
        p.texto(pos[1], cur.base(), "M", Font::HelveticaBold, fs, BLACK, Align::Right);
        p.texto(pos[2], cur.base(), "F", Font::HelveticaBold, fs, BLACK, Align::Right);
        p.texto(pos[3], cur.base(), "Tot", Font::HelveticaBold, fs, BLACK, Align::Right);
        cur.descer();
        // The dash keeps a record without rows at the one row the layout counts for it.
        if (r.rows.empty()) {
            p.texto(pos[0], cur.base(), "-", Font::Helvetica, fs);
            cur.descer();
        }
        for (const auto& l : r.rows) {
            const CoresLinha cor = cores_do_sexo(l.machos, l.femeas, false);
            // A total of 0 is taken as not given and replaced by the sum, so 2 males and 3 females
            // print 5.
            const long total = l.total != 0 ? l.total : l.machos + l.femeas;
            p.texto(pos[0], cur.base(), corte(text::upper(l.ferro), 12), Font::Helvetica, fs, cor.ferro);
            p.texto(pos[1], cur.base(), numero_ou_traco(l.machos), Font::Helvetica, fs, cor.machos, Align::Right);
            p.texto(pos[2], cur.base(), numero_ou_traco(l.femeas), Font::Helvetica, fs, cor.femeas, Align::Right);
            p.texto(pos[3], cur.base(), std::to_string(total), Font::HelveticaBold, fs, cor.total, Align::Right);
            cur.descer();
        }
    }
}

// Texts use fixed sizes of 10 and 8 points, while the line step comes from the box's larger font,
// which leaves air between rows.
void cidade(Pontos& p, const ItemLayout& it, Cursor& cur) {
    const auto& b = it.data;
    const double u = (it.w - 4) / 6, x0 = it.x + 2;
    const double pos[5] = {x0, x0 + 1.5 * u, x0 + 3.8 * u, x0 + 4.8 * u, x0 + 5.8 * u};
    if (b.city_rank > 0) {
        p.texto(it.x + it.w / 2, cur.base(), std::to_string(b.city_rank) + "º", Font::HelveticaBold, 10, BLACK,
                Align::Center);
        p.linha(it.x + it.padding, cur.y - 0.2 * cur.lh, it.x + it.w - it.padding, cur.y - 0.2 * cur.lh, 0.5);
    }
    // The line is used up even when no rank is printed, because the layout counts three lines
    // above the rows for every city box.
    cur.descer();

    // The city's name is shrunk to its room beside the count, never cut.
    const std::string qtd = "QTD: " + std::to_string(b.city_total);
    const std::string nome = titulo(b.city, b);
    // Room left of the right-aligned count, with a 5 point gap. On A4 a count 40 points wide
    // leaves about 82.
    const double livre = it.w - 2 * it.padding - pdf_canvas::text_width(qtd, Font::HelveticaBold, 10) - 5;
    p.texto(x0, cur.base(), nome, Font::HelveticaBold, tamanho_que_cabe(nome, Font::HelveticaBold, 10, livre), VERDE);
    p.texto(it.x + it.w - it.padding, cur.base(), qtd, Font::HelveticaBold, 10, AZUL, Align::Right);
    cur.descer();

    p.texto(pos[0], cur.base(), "C:", Font::HelveticaBold, 8);
    p.texto(pos[1], cur.base(), "Fe:", Font::HelveticaBold, 8);
    p.texto(pos[2], cur.base(), "M", Font::HelveticaBold, 8, BLACK, Align::Right);
    p.texto(pos[3], cur.base(), "F", Font::HelveticaBold, 8, BLACK, Align::Right);
    p.texto(pos[4], cur.base(), "Tot", Font::HelveticaBold, 8, BLACK, Align::Right);
    cur.descer();

    for (std::size_t i = 0; i < b.records.size(); ++i) {
        const auto& l = b.records[i];
        // The "#" is the mark bloco_da_cidade sets for a group without a GTA. It also goes in
        // front of the corral, so the warning does not depend on colour alone.
        const bool sem_gta = l.gta == "#";
        const CoresLinha cor = cores_do_sexo(l.machos, l.femeas, sem_gta);
        const std::string c = (sem_gta ? "# " : "") + l.curral;
        const double wc = pdf_canvas::text_width(c, Font::Helvetica, 10);
        // The corral may fill 1.4 units, and the brand starts at 1.5. On A4 that is about 29.7
        // points, so a text 40 wide drops to about 7.4. No smallest size applies here.
        const double tc = wc > 1.4 * u && wc > 0 ? 10 * (1.4 * u / wc) : 10;
        p.texto(pos[0], cur.base(), c, Font::Helvetica, tc, sem_gta ? VERMELHO : BLACK);
        // The brand ends before the males' figure begins: shrunk like the corral,
        // down to 6 pt, and only then cut.
        const std::string machos = numero_ou_traco(l.machos);
        // Measured from the actual figure, because it is right-aligned and grows towards the
        // brand. On A4 a two-digit count leaves about 35.6 points.
        const double sala = pos[2] - pdf_canvas::text_width(machos, Font::Helvetica, 10) - 2 - pos[1];
        const double tf = std::max(FONTE_MINIMA_CELULA, tamanho_que_cabe(l.ferro, Font::Helvetica, 10, sala));
        p.texto(pos[1], cur.base(), pdf_canvas::fit_text(l.ferro, Font::Helvetica, tf, sala), Font::Helvetica, tf,
                cor.ferro);
        p.texto(pos[2], cur.base(), machos, Font::Helvetica, 10, cor.machos, Align::Right);
        p.texto(pos[3], cur.base(), numero_ou_traco(l.femeas), Font::Helvetica, 10, cor.femeas, Align::Right);
        p.texto(pos[4], cur.base(), std::to_string(l.total), Font::HelveticaBold, 10, cor.total, Align::Right);
        // Rules separate rows, so none follows the last one, where the frame closes the box.
        if (i + 1 < b.records.size()) p.linha(x0, cur.y - 0.1 * cur.lh, x0 + it.w - 4, cur.y - 0.1 * cur.lh, 0.3);
        cur.descer();
    }
}

}  // namespace

// Accepts "#" and six hex digits, with spaces around them allowed. Anything else gives no value,
// and the caller chooses the fallback.
std::optional<Color> cor_da_observacao(const std::optional<std::string>& cor) {
    if (!cor) return std::nullopt;
    const std::string t = text::trim(*cor);
    if (t.size() != 7 || t[0] != '#') return std::nullopt;
    // The cast is needed because isxdigit is undefined for negative values, which the bytes of
    // accented letters have where char is signed.
    for (std::size_t i = 1; i < 7; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    return pdf_canvas::hex_color(t);
}

// NaN, infinities, zero, negatives and fractions below 1 print a dash: 0.4 truncates to 0, while
// 2.7 prints "2".
std::string numero_ou_traco(double valor) {
    return !std::isfinite(valor) || std::trunc(valor) <= 0 ? "-" : inteiro(valor);
}

void draw_layout_item(Canvas& c, const ItemLayout& item) {
    Pontos p(c);
    p.moldura(item.x, item.y, item.w, item.h);
    // Starts one line below the padding. A city box with its top at 728.5 and lines of 15.6 gets y
    // = 710.9 and a first baseline near 715.6. City boxes lift the baseline more because their
    // text is small for the line height.
    Cursor cur{item.y - item.padding - item.line_height, item.line_height, item.type() == TipoBloco::City ? 0.3 : 0.2};
    switch (item.type()) {
        case TipoBloco::CityOrderList: lista_de_cidades(p, item, cur); break;
        case TipoBloco::CarrosFechados: carros_fechados(p, item, cur); break;
        case TipoBloco::Observation: observacao(p, item, cur); break;
        case TipoBloco::Curral: curral(p, item, cur); break;
        case TipoBloco::City: cidade(p, item, cur); break;
    }
}

}  // namespace descida
