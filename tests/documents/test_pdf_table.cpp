// The table engine: heights measured as drawn, joined cells, fixed rows that
// cut their text, flowing over pages with or without the heading.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "artifacts.hpp"
#include "documents/pdf/pdf_table.hpp"
#include "support/pdf_probe.hpp"
#include "support/test_env.hpp"

using namespace pdf_table;
namespace fs = std::filesystem;
using pdf_canvas::Canvas;
using pdf_canvas::pt_to_mm;
using test_support::pdf_text;
using test_support::pdf_words;

namespace {

constexpr double MM = pdf_canvas::PT_PER_MM;

struct Tabela : ::testing::Test {
    fs::path dir = test_support::make_temp_dir();
    ~Tabela() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path salvar(Canvas& c, const std::string& nome) {
        const fs::path p = dir / nome;
        c.save(p);
        test_artifacts::guardar(p);
        return p;
    }
};

int contar(const std::string& texto, const std::string& parte) {
    int n = 0;
    for (size_t p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + 1)) ++n;
    return n;
}

bool escuro(test_support::Raster::Pixel p) { return p.r < 110 && p.g < 110 && p.b < 110; }

}  // namespace

// The defaults every document relies on: 6 pt side and 3 pt top/bottom padding,
// leading 1.2 x the size, the light grey #D3D3D3, a 0.5 pt grid. An 8 pt text row is
// 15.6 pt high; the traceability sheet's 22 rows of 0.65 cm rest on these.
TEST_F(Tabela, FrozenDefaults) {
    const TableStyle s;
    EXPECT_EQ(s.pad_left_pt, 6);
    EXPECT_EQ(s.pad_right_pt, 6);
    EXPECT_EQ(s.pad_top_pt, 3);
    EXPECT_EQ(s.pad_bottom_pt, 3);
    EXPECT_EQ(s.grid_pt, 0.5);
    EXPECT_EQ(s.valign, VAlign::Middle);
    EXPECT_DOUBLE_EQ(LEADING_FACTOR, 1.2);
    EXPECT_NEAR(LIGHT_GREY.r * 255, 211, 1e-9);

    TableStyle oito;
    oito.size_pt = 8;
    TableLayout t({20, 30}, oito);
    t.add_row({Cell::plain("HORA"), Cell::plain("")});
    t.add_row({Cell::plain("DUAS\nLINHAS"), Cell::empty()});
    t.add_row({Cell::plain("X")}, 6.5);
    const auto h = t.row_heights_mm();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_NEAR(h[0], pt_to_mm(15.6), 1e-9);
    EXPECT_NEAR(h[1], pt_to_mm(2 * 9.6 + 6), 1e-9);
    EXPECT_DOUBLE_EQ(h[2], 6.5);
    EXPECT_NEAR(t.height_mm(), h[0] + h[1] + h[2], 1e-9);
}

// What `draw` takes is what was measured: the bottom grid line lies there, and
// a joined cell is centred over its columns and its rows.
TEST_F(Tabela, MeasuredHeightIsDrawnAndSpansJoinCells) {
    TableStyle s;
    s.size_pt = 8;
    s.align = pdf_canvas::Align::Center;
    TableLayout t({40, 40, 40}, s);
    t.add_row({Cell::plain("JUNTAS"), Cell::empty(), Cell::plain("C")});
    t.add_row({Cell::plain("A"), Cell::plain("B"), Cell::empty()});
    t.add_row({Cell::plain("ALTA").with_font(pdf_canvas::Font::Helvetica, 30), Cell::plain("D"), Cell::plain("E")});
    t.span(0, 0, 1, 0);
    t.span(2, 0, 2, 1);  // "C" over two rows
    t.fill_row(1, LIGHT_GREY);
    const double medido = t.height_mm();
    EXPECT_NEAR(t.row_heights_mm()[2], pt_to_mm(36 + 6), 1e-9);

    Canvas c;
    c.begin_page();
    EXPECT_NEAR(t.draw(c, 20, 30), medido, 1e-9);
    const fs::path pdf = salvar(c, "tabela.pdf");

    const auto r = test_support::render_page(pdf, 1, 150);
    const double fundo = 30 + medido;
    EXPECT_TRUE(escuro(r.at_mm(50, fundo, 150))) << "grid at the measured bottom";
    EXPECT_FALSE(escuro(r.at_mm(50, fundo + 1.5, 150)));
    // Inside the grey row, away from the text.
    const auto cinza = r.at_mm(22, 30 + t.row_heights_mm()[0] + 1, 150);
    EXPECT_NEAR(cinza.r, 211, 12);
    // No line between the two joined columns of row 0.
    EXPECT_FALSE(escuro(r.at_mm(60, 30 + 1, 150)));

    const double h0 = t.row_heights_mm()[0], h1 = t.row_heights_mm()[1];
    for (const auto& w : pdf_words(pdf)) {
        const double cx = (w.x_min + w.x_max) / 2 / MM, cy = (w.y_min + w.y_max) / 2 / MM;
        if (w.text == "JUNTAS") {
            EXPECT_NEAR(cx, 60, 0.5);
        }
        if (w.text == "C") {
            EXPECT_NEAR(cx, 120, 0.5);
            EXPECT_NEAR(cy, 30 + (h0 + h1) / 2, 1.0);
        }
    }
}

// A fixed-height row keeps the lines of a paragraph that fit; the last one
// ends in "...". Between any two characters, a long name breaks inside words.
TEST_F(Tabela, FixedRowCutsParagraphAndAnyCharacterWrap) {
    const std::string dono = "JOSE DA SILVA SANTOS DE OLIVEIRA FILHO NETO PEREIRA CARVALHO SOBRINHO";
    const auto linhas = pdf_canvas::wrap_text(dono, pdf_canvas::Font::Helvetica, 8, 130, WrapMode::AnyCharacter);
    ASSERT_EQ(linhas.size(), 3u);
    for (const auto& l : linhas) EXPECT_LE(pdf_canvas::text_width(l, pdf_canvas::Font::Helvetica, 8), 130 + 1e-9);
    // Broken inside a word, with no blank at either side of a break.
    EXPECT_NE(linhas[0].back(), ' ');
    EXPECT_NE(linhas[1].front(), ' ');
    const auto palavras =
        pdf_canvas::wrap_text("ABCDEFGHIJKLMNOP QRS", pdf_canvas::Font::Helvetica, 8, 40, WrapMode::AnyCharacter);
    EXPECT_EQ(palavras.front().rfind("ABC", 0), 0u);
    EXPECT_GT(palavras.size(), 1u);

    TableStyle s;
    s.size_pt = 8;
    TableLayout t({pdf_canvas::pt_to_mm(130 + 12)}, s);
    t.add_row({Cell::paragraph(dono, WrapMode::AnyCharacter).with_leading(9)}, 11.0);
    EXPECT_DOUBLE_EQ(t.height_mm(), 11.0);
    Canvas c;
    c.begin_page();
    t.draw(c, 10, 10);
    const std::string texto = pdf_text(salvar(c, "corte.pdf"));
    EXPECT_NE(texto.find("..."), std::string::npos) << texto;
    EXPECT_EQ(texto.find("SOBRINHO"), std::string::npos);
    EXPECT_NE(texto.find(linhas[0]), std::string::npos);

    // Natural height: all three lines.
    TableLayout natural({pdf_canvas::pt_to_mm(142)}, s);
    natural.add_row({Cell::paragraph(dono, WrapMode::AnyCharacter).with_leading(9)});
    EXPECT_NEAR(natural.height_mm(), pt_to_mm(3 * 9 + 6), 1e-9);
}

// A long table over pages: the callback runs once per page begun, under the
// content; the heading prints again only when asked.
TEST_F(Tabela, FlowsOverPagesWithOrWithoutHeading) {
    for (const bool repetir : {false, true}) {
        SCOPED_TRACE(repetir ? "heading repeated" : "heading once");
        TableStyle s;
        s.size_pt = 10;
        TableLayout t({60, 60}, s);
        t.add_row({Cell::plain("CABECA"), Cell::plain("TITULO")});
        t.fill_row(0, LIGHT_GREY);
        for (int i = 0; i < 80; ++i) t.add_row({Cell::plain("L" + std::to_string(i)), Cell::plain("x")});
        if (repetir) t.repeat_rows(1);

        Canvas c;
        std::vector<int> chamadas;
        PageFlow fluxo(c, {210, 297, 10, 15, 10, 10}, [&](Canvas& cv, int pagina) {
            chamadas.push_back(pagina);
            cv.rect(0, 0, 210, 297, 0, std::nullopt, pdf_canvas::Color{1, 1, 0.8});
            cv.text(150, 8, "TOTAL: 80", pdf_canvas::Font::HelveticaBold, 12);
        });
        fluxo.table(t, pdf_canvas::Align::Center);
        const fs::path pdf = salvar(c, repetir ? "com_cabeca.pdf" : "sem_cabeca.pdf");
        const int paginas = test_support::pdf_info(pdf).pages;
        ASSERT_GE(paginas, 2);
        EXPECT_EQ(static_cast<int>(chamadas.size()), paginas);
        for (int p = 1; p <= paginas; ++p) {
            const std::string texto = pdf_text(pdf, p);
            EXPECT_EQ(contar(texto, "TOTAL: 80"), 1);
            EXPECT_EQ(contar(texto, "CABECA"), (p == 1 || repetir) ? 1 : 0) << "page " << p;
        }
        std::map<std::string, int> vistas;
        for (const auto& w : pdf_words(pdf)) ++vistas[w.text];
        for (int i = 0; i < 80; ++i) EXPECT_EQ(vistas["L" + std::to_string(i)], 1) << i;
        // The table's grid lies over the page's background.
        const auto r = test_support::render_page(pdf, 1, 100);
        EXPECT_TRUE(escuro(r.at_mm(45, 15, 100)));
    }
}
