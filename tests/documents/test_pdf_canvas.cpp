#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "documents/pdf/pdf_canvas.hpp"
#include "photo_fixtures.hpp"
#include "support/pdf_probe.hpp"
#include "support/test_env.hpp"

using namespace pdf_canvas;
namespace fs = std::filesystem;
using test_support::pdf_words;
using test_support::PdfWord;

namespace {

const PdfWord* find_word(const std::vector<PdfWord>& words, const std::string& text, int page = 1) {
    for (const auto& w : words)
        if (w.text == text && w.page == page) return &w;
    return nullptr;
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(PdfCanvas, TextBecomesWinAnsi) {
    struct Case {
        const char* utf8;
        const char* winansi;
    };
    const Case cases[] = {
        {"Ação São João", "A\xE7\xE3o S\xE3o Jo\xE3o"},
        {"Nº 5ª", "N\xBA 5\xAA"},
        {"€ – — “x” …", "\x80 \x96 \x97 \x93x\x94 \x85"},
        {"Mun\x69\xCC\x81\x63ipio", "Mun\xED\x63ipio"},  // decomposed í composes
        {"Ăn Łódź", "An ?\xF3\x64z"},  // outside WinAnsi: the unaccented letter, else "?"
        {"✓ 😀 日", "? ? ?"},
        {"a\tb\nc\x01", "a b c"},
        {"\xFF\xFE", "\xFF\xFE"},  // invalid UTF-8 bytes read as Latin-1
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_winansi(c.utf8), c.winansi) << c.utf8;
}

TEST(PdfCanvas, WidthsComeFromTheFontMetrics) {
    EXPECT_DOUBLE_EQ(text_width("ABC", Font::Courier, 10), 18.0);  // 600 units a glyph
    EXPECT_DOUBLE_EQ(text_width("ABC", Font::CourierBold, 10), 18.0);
    EXPECT_NEAR(text_width("A", Font::Helvetica, 10), 6.67, 1e-9);
    EXPECT_NEAR(text_width("A", Font::HelveticaBold, 10), 7.22, 1e-9);
    // Accented letters are measured as their own glyphs (not as nothing).
    EXPECT_NEAR(text_width("ação", Font::Helvetica, 10), text_width("acao", Font::Helvetica, 10), 1e-9);
    EXPECT_GT(text_width("Nº", Font::HelveticaBold, 10), text_width("N", Font::HelveticaBold, 10));
    EXPECT_EQ(text_width("", Font::Helvetica, 10), 0.0);
}

TEST(PdfCanvas, FitTextCutsByMeasuredWidth) {
    const double w10 = text_width("MMMMMMMMMM", Font::Helvetica, 10);
    EXPECT_EQ(fit_text("MMMMMMMMMM", Font::Helvetica, 10, w10), "MMMMMMMMMM");  // exactly fits
    const std::string cut = fit_text("MMMMMMMMMM", Font::Helvetica, 10, w10 - 0.01);
    EXPECT_EQ(cut, "MMMMMMMM...");
    EXPECT_LE(text_width(cut, Font::Helvetica, 10), w10 - 0.01);
    // Narrow letters fit where wide ones do not: the cut is by width, not by count.
    EXPECT_EQ(fit_text(std::string(30, 'i'), Font::Helvetica, 10, w10), std::string(30, 'i'));
    // Blanks before the ellipsis are dropped; accents survive the cut.
    const double room = text_width("São João...", Font::Helvetica, 10) + 0.5;
    EXPECT_EQ(fit_text("São João da Barra", Font::Helvetica, 10, room), "São João...");
    EXPECT_EQ(fit_text("São Paulo", Font::Helvetica, 10, 1.0), "...");
}

TEST(PdfCanvas, WrapTextKeepsEveryLineInsideTheWidth) {
    const double width = text_width("FAZENDA BOA", Font::Helvetica, 9);
    auto lines = wrap_text("FAZENDA BOA VISTA DO\nRIO  SUPERCALIFRAGILISTICO", Font::Helvetica, 9, width);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "FAZENDA BOA");
    EXPECT_EQ(lines[1], "VISTA DO");
    EXPECT_EQ(lines[2], "RIO");
    std::string rejoined;
    for (size_t i = 3; i < lines.size(); ++i) rejoined += lines[i];
    EXPECT_EQ(rejoined, "SUPERCALIFRAGILISTICO");  // broken between characters
    for (const auto& l : lines) EXPECT_LE(text_width(l, Font::Helvetica, 9), width + 1e-9) << l;
    EXPECT_TRUE(wrap_text("", Font::Helvetica, 9, width).empty());

    // A broken value of a hundred thousand letters wraps at once, not in minutes.
    const auto start = std::chrono::steady_clock::now();
    auto endless = wrap_text(std::string(100000, 'x'), Font::Helvetica, 8, 100);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    size_t letters = 0;
    for (const auto& l : endless) {
        EXPECT_LE(text_width(l, Font::Helvetica, 8), 100 + 1e-9);
        letters += l.size();
    }
    EXPECT_EQ(letters, 100000u);
}

// Texts land where the forms measure them: x from the left, baselines from the
// top, in millimetres; a scaled area moves and shrinks everything inside it.
TEST(PdfCanvas, PositionsReadBackFromThePdf) {
    test_support::TestEnv env;
    const fs::path pdf = env.root() / "pos.pdf";
    {
        Canvas c;
        c.begin_page();
        c.text(10, 20, "Esquerda", Font::Helvetica, 10);
        c.text(105, 40, "Centro", Font::Helvetica, 10, BLACK, Align::Center);
        c.text(200, 60, "Direita", Font::Helvetica, 10, BLACK, Align::Right);
        {
            AreaScope area(c, 107, 146, 196, 0.69);
            c.text(0, 10, "Dentro", Font::Helvetica, 10);
            AreaScope inner(c, 20, 100, 50, 0.5);  // nested: 0.69 x 0.5
            c.text(0, 0, "Fundo", Font::Helvetica, 10);
        }
        c.text(10, 80, "Depois", Font::Helvetica, 10);  // the area is gone again
        c.begin_page(100, 50);
        c.text(5, 45, "Pequena", Font::Courier, 12);
        c.save(pdf);
    }
    auto words = pdf_words(pdf);
    const PdfWord* left = find_word(words, "Esquerda");
    ASSERT_NE(left, nullptr);
    const double mm = PT_PER_MM;
    // Calibrate how far below the baseline poppler puts a Helvetica box's bottom.
    const double below = (left->y_max - 20 * mm) / 10;
    EXPECT_NEAR(left->x_min, 10 * mm, 0.05);
    EXPECT_GT(below, 0.1);
    EXPECT_LT(below, 0.3);

    const PdfWord* centre = find_word(words, "Centro");
    ASSERT_NE(centre, nullptr);
    EXPECT_NEAR((centre->x_min + centre->x_max) / 2, 105 * mm, 0.05);
    EXPECT_NEAR(centre->x_max - centre->x_min, text_width("Centro", Font::Helvetica, 10), 0.05);
    const PdfWord* right = find_word(words, "Direita");
    ASSERT_NE(right, nullptr);
    EXPECT_NEAR(right->x_max, 200 * mm, 0.05);
    EXPECT_NEAR(right->y_max, 60 * mm + below * 10, 0.05);

    const PdfWord* inside = find_word(words, "Dentro");
    ASSERT_NE(inside, nullptr);
    EXPECT_NEAR(inside->x_min, 107 * mm, 0.05);
    EXPECT_NEAR(inside->y_max, (146 + 10 * 0.69) * mm + below * 6.9, 0.05);
    EXPECT_NEAR(inside->x_max - inside->x_min, text_width("Dentro", Font::Helvetica, 10) * 0.69, 0.05);

    // The nested area's top-left corner lies at (20, 100) sheet mm, its own t 0 at its top.
    const PdfWord* deep = find_word(words, "Fundo");
    ASSERT_NE(deep, nullptr);
    EXPECT_NEAR(deep->x_min, (107 + 20 * 0.69) * mm, 0.05);
    EXPECT_NEAR(deep->y_max, (146 + 100 * 0.69) * mm + below * 10 * 0.345, 0.05);

    const PdfWord* after = find_word(words, "Depois");
    ASSERT_NE(after, nullptr);
    EXPECT_NEAR(after->x_min, 10 * mm, 0.05);

    auto info = test_support::pdf_info(pdf);
    EXPECT_EQ(info.pages, 2);
    EXPECT_NEAR(info.width_pt, 595.276, 0.01);
    EXPECT_NEAR(info.height_pt, 841.89, 0.01);
    const PdfWord* small = find_word(words, "Pequena", 2);
    ASSERT_NE(small, nullptr);
    EXPECT_NEAR(small->x_min, 5 * mm, 0.05);
}

TEST(PdfCanvas, AccentsAndOrdinalsReadBack) {
    test_support::TestEnv env;
    const fs::path pdf = env.root() / "acentos.pdf";
    Canvas c;
    c.begin_page();
    c.text(10, 20, "CURRAL Nº 5ª Espécie Fêmeas Inspeção Município € ✓", Font::HelveticaBold, 10);
    c.text(10, 30, "Proprietário João", Font::Courier, 10);
    c.save(pdf);
    const std::string text = test_support::pdf_text(pdf);
    EXPECT_NE(text.find("CURRAL Nº 5ª Espécie Fêmeas Inspeção Município € ?"), std::string::npos) << text;
    EXPECT_NE(text.find("Proprietário João"), std::string::npos) << text;
}

// Lines, rectangles, dashes and colours as the printed page shows them.
TEST(PdfCanvas, ShapesAndColoursOnTheRenderedPage) {
    test_support::TestEnv env;
    const fs::path pdf = env.root() / "formas.pdf";
    const Color red = hex_color("#d32f2f");
    EXPECT_EQ(hex_color("d32f2f"), red);
    EXPECT_EQ(hex_color("#zzzzzz"), BLACK);
    {
        Canvas c;
        c.begin_page();
        c.rect(10, 10, 40, 30, 1, std::nullopt, red);        // filled
        c.rect(60, 10, 40, 30, 2, hex_color("#0000ff"));     // frame only
        c.line(10, 60, 190, 60, 2, BLACK, Dash{6, 6});       // dashed
        c.line(10, 70, 190, 70, 2, BLACK);                    // solid after a dash
        AreaScope area(c, 100, 100, 100, 0.5);
        c.rect(0, 0, 20, 20, 1, std::nullopt, BLACK);  // at (100,100) mm, 10 x 10 mm on the page
        c.save(pdf);
    }
    const int dpi = 144;
    auto r = test_support::render_page(pdf, 1, dpi);
    auto is = [](auto p, int R, int G, int B) {
        return std::abs(p.r - R) < 12 && std::abs(p.g - G) < 12 && std::abs(p.b - B) < 12;
    };
    EXPECT_TRUE(is(r.at_mm(30, 25, dpi), 0xd3, 0x2f, 0x2f));
    EXPECT_TRUE(is(r.at_mm(9, 25, dpi), 255, 255, 255));   // just left of it
    EXPECT_TRUE(is(r.at_mm(80, 25, dpi), 255, 255, 255));  // inside the frame
    EXPECT_TRUE(is(r.at_mm(60, 25, dpi), 0, 0, 255));      // on the frame
    EXPECT_TRUE(is(r.at_mm(105, 105, dpi), 0, 0, 0));      // scaled area
    EXPECT_TRUE(is(r.at_mm(112, 112, dpi), 255, 255, 255));

    int dark = 0, light = 0, solid_dark = 0;
    for (double x = 12; x < 188; x += 0.25) {
        (is(r.at_mm(x, 60, dpi), 0, 0, 0) ? dark : light)++;
        solid_dark += is(r.at_mm(x, 70, dpi), 0, 0, 0);
    }
    EXPECT_GT(dark, 200);
    EXPECT_GT(light, 200);
    EXPECT_EQ(solid_dark, 704);
}

// A colour or width set again after an area's state was restored, or on a new
// page, is really set again: filled boxes of the same colour inside an area,
// after it, and on the next page all print in it.
TEST(PdfCanvas, ThePenIsSetAgainAfterAnAreaAndOnANewPage) {
    test_support::TestEnv env;
    const fs::path pdf = env.root() / "caneta.pdf";
    const Color red = hex_color("#d32f2f");
    {
        Canvas c;
        c.begin_page();
        {
            AreaScope area(c, 0, 0, 297);
            c.rect(10, 10, 20, 20, 1, std::nullopt, red);
            c.line(10, 50, 100, 50, 4, red);
        }
        c.rect(50, 10, 20, 20, 1, std::nullopt, red);  // after the area
        c.line(10, 60, 100, 60, 4, red);
        c.begin_page();
        c.rect(10, 10, 20, 20, 1, std::nullopt, red);  // on a new page
        c.save(pdf);
    }
    const int dpi = 72;
    auto is_red = [](test_support::Raster::Pixel p) {
        return std::abs(p.r - 0xd3) < 12 && std::abs(p.g - 0x2f) < 12 && std::abs(p.b - 0x2f) < 12;
    };
    const auto p1 = test_support::render_page(pdf, 1, dpi);
    EXPECT_TRUE(is_red(p1.at_mm(20, 20, dpi)));
    EXPECT_TRUE(is_red(p1.at_mm(60, 20, dpi)));
    EXPECT_TRUE(is_red(p1.at_mm(50, 50, dpi)));
    EXPECT_TRUE(is_red(p1.at_mm(50, 60, dpi)));
    EXPECT_TRUE(is_red(test_support::render_page(pdf, 2, dpi).at_mm(20, 20, dpi)));
}

TEST(PdfCanvas, ImagesAreEmbeddedOncePerDocument) {
    test_support::TestEnv env;
    const fs::path png = env.root() / "foto.png", jpg = env.root() / "foto.jpg", txt = env.root() / "nota.jpg";
    photo_fixtures::solid(png, 300, 100, {0, 200, 0});
    photo_fixtures::solid(jpg, 120, 240, {0, 0, 200});
    test_support::write_file(txt, "não é imagem");
    const fs::path pdf = env.root() / "imagens.pdf";
    {
        Canvas c;
        c.begin_page();
        EXPECT_EQ(c.image_size(png), std::make_pair(300, 100));
        c.image_fit(png, 10, 10, 100, 100);  // 100 x 33.3 mm, centred vertically
        c.image_fit(png, 10, 150, 50, 50);
        c.image(jpg, 150, 10, 40, 80);
        EXPECT_THROW(c.image(txt, 10, 200, 10, 10), PdfError);
        EXPECT_THROW(c.image(env.root() / "nao_existe.png", 10, 200, 10, 10), PdfError);
        c.save(pdf);
    }
    auto images = test_support::pdf_images(pdf);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].object, images[1].object);  // the same PNG once
    EXPECT_EQ(images[2].encoding, "jpeg");          // a JPEG is embedded as it is
    EXPECT_EQ(images[2].width, 120);

    const int dpi = 72;
    auto r = test_support::render_page(pdf, 1, dpi);
    auto p = r.at_mm(60, 60, dpi);  // middle of the fitted strip (43.3 .. 76.6 mm)
    EXPECT_LT(p.r, 40);
    EXPECT_GT(p.g, 150);
    auto above = r.at_mm(60, 30, dpi);  // the box above the strip stays blank
    EXPECT_GT(above.r, 240);
}

TEST(PdfCanvas, SaveNewNeverReplacesAFile) {
    test_support::TestEnv env;
    const fs::path dir = env.root() / "dia";
    fs::create_directories(dir);
    auto make = [] {
        auto c = std::make_unique<Canvas>();
        c->begin_page();
        c->text(10, 10, "x", Font::Helvetica, 10);
        return c;
    };
    EXPECT_EQ(make()->save_new(dir / "FICHA.pdf"), dir / "FICHA.pdf");
    EXPECT_EQ(make()->save_new(dir / "FICHA.pdf"), dir / "FICHA_2.pdf");
    EXPECT_EQ(make()->save_new(dir / "FICHA.pdf"), dir / "FICHA_3.pdf");
    // save() replaces in place; nothing temporary is left behind.
    test_support::write_file(dir / "FIXO.pdf", "antigo");
    make()->save(dir / "FIXO.pdf");
    EXPECT_EQ(test_support::read_file(dir / "FIXO.pdf").rfind("%PDF-", 0), 0u);
    EXPECT_EQ(files_in(dir), (std::vector<fs::path>{"FICHA.pdf", "FICHA_2.pdf", "FICHA_3.pdf", "FIXO.pdf"}));
    // An unwritable place is an error, not a crash, and leaves nothing.
    EXPECT_THROW(make()->save(dir / "FIXO.pdf" / "dentro.pdf"), PdfError);
    EXPECT_THROW(make()->save_new(dir / "falta" / "x.pdf"), PdfError);
}

TEST(PdfCanvas, DrawingWithoutAPageIsAnError) {
    Canvas c;
    EXPECT_THROW(c.text(0, 0, "x", Font::Helvetica, 10), PdfError);
    EXPECT_EQ(c.page_count(), 0);
    c.begin_page();
    c.pop_area();  // nothing to pop: harmless
    EXPECT_EQ(c.page_count(), 1);
    EXPECT_DOUBLE_EQ(c.area_height_mm(), A4_HEIGHT_MM);
}
