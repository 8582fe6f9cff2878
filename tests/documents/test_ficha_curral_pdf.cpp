/*
 * Runs the corral sheet generator on small hand-made records and checks the PDF it writes by
 * reading it back: page count, words with their positions, embedded images and the colour of
 * rendered pixels. The usual path is to build records with ficha(), generate the document, stop if
 * the result is not ok, and compare what was printed with places worked out in millimetres.
 * Helpers reduce word positions to page cells, so that order and layout are compared as plain
 * lists such as "1:G1". Two tests also go beneath the generator, to the photo size rules and to
 * drawing sheets straight on a canvas.
 */
#include <gtest/gtest.h>

#include <regex>

#include "artifacts.hpp"
#include "core/config/config.hpp"
#include "documents/config_header.hpp"
#include "documents/sheets/ficha_curral_pdf.hpp"
#include "log_capture.hpp"
#include "photo_fixtures.hpp"
#include "support/pdf_probe.hpp"
#include "support/test_env.hpp"

using namespace ficha_curral_pdf;
namespace fs = std::filesystem;
using test_support::pdf_info;
using test_support::pdf_text;
using test_support::pdf_words;
using test_support::PdfWord;

namespace {

// Word positions are read in points while the layout is reckoned in millimetres, so expected
// places are multiplied by this before they are compared with a word's edges.
constexpr double MM = pdf_canvas::PT_PER_MM;

// Only the corral, the GTA and the brand vary, as the tests use them to order sheets and to attach
// photos or observations. The fixed values carry expectations too: DATA 05/03/2025 leads to the
// folder 2025-03-05, and "745" is the key under which the observation tests store their text.
Record ficha(std::string curral, std::string gta, std::string ferro = "745") {
    return {{"CURRAL", curral},
            {"G.T.A.", gta},
            {"FERRO", ferro},
            {"ESPÉCIE", "Bovino"},
            {"MACHOS", "10"},
            {"FÊMEAS", "5"},
            {"TOTAL", "15"},
            {"MUNICÍPIO (ORIGEM)", "Conceição do Jacuípe - BA"},
            {"NOME DA FAZENDA", "Fazenda São João"},
            {"PROP. (ORIGEM)", "José Araújo"},
            {"DATA", "05/03/2025"},
            {"HORA", "14:30:00"},
            {"RESP. RECEBIMENTO", "Antônio Conceição"}};
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// The cell (1..4) a word lies in, from its position on the page.
int cell_of(const PdfWord& w) {
    // An A4 page is 210 by 297 mm, so its halves meet at 105 and 148.5 mm. A word starting at x
    // 110 mm and y 160 mm gives 1 + 1 + 2 = cell 4. The left and upper edges decide, so a word
    // that begins in cell 1 and runs past the middle still counts for cell 1.
    const bool right = w.x_min > 105 * MM, bottom = w.y_min > 148.5 * MM;
    return 1 + (right ? 1 : 0) + (bottom ? 2 : 0);
}

// GTA labels printed on each page, as "cell:label".
std::vector<std::vector<std::string>> gtas_by_page(const fs::path& pdf, int pages) {
    // The page count passed in must reach the last page that carries a label, because w.page - 1
    // indexes this vector directly. A page without labels keeps an empty list, so a missing sheet
    // shows in the comparison.
    std::vector<std::vector<std::string>> out(pages);
    for (const auto& w : pdf_words(pdf))
        if (std::regex_match(w.text, std::regex("G[0-9]+"))) out[w.page - 1].push_back(std::to_string(cell_of(w)) + ":" + w.text);
    // Sorting makes the result independent of the order in which words are read from the page. The
    // cell digit leads each entry, so the lists come out in cell order.
    for (auto& p : out) std::sort(p.begin(), p.end());
    return out;
}

// Each channel may be off by up to 29, which leaves room for JPEG loss and rendering while the
// test colours stay far enough apart to be told from one another.
bool near_colour(test_support::Raster::Pixel p, int r, int g, int b) {
    return std::abs(p.r - r) < 30 && std::abs(p.g - g) < 30 && std::abs(p.b - b) < 30;
}

}  // namespace

TEST(FichaCurralPdf, SheetsOfTwoCorralsFourToAPage) {
    test_support::TestEnv env;
    // The configuration is reloaded once the test environment exists and before the generator asks
    // it for the default output folder.
    config::reload();
    Records rows;
    // The rows go in backwards, G5 down to G1 and then G7 before G6, so the ascending order
    // expected below can only come from the generator's own sorting.
    for (int i = 5; i >= 1; --i) rows.push_back(ficha("C01", "G" + std::to_string(i)));
    rows.push_back(ficha("C02", "G7"));
    rows.push_back(ficha("C02", "G6"));
    // No folder is passed, so the file must land under RELATORIOS_SALVOS_DIR, in a day folder
    // named after the records' DATA and not after the day of the run.
    const DocumentResult r = gerar_fichas_tavernil_gta(rows);
    ASSERT_TRUE(r.ok()) << r.error;
    test_artifacts::guardar(r);
    ASSERT_EQ(r.paths.size(), 1u);
    const fs::path pdf = r.path();
    EXPECT_EQ(pdf.parent_path(), config::globals().RELATORIOS_SALVOS_DIR / "2025-03-05");
    EXPECT_TRUE(std::regex_match(pdf.filename().string(), std::regex(R"(FICHA_TAVERNIL_GTA_\d{8}_\d{6}\.pdf)")))
        << pdf;

    const auto info = pdf_info(pdf);
    EXPECT_EQ(info.pages, 3);
    // A4 in points: 210 / 25.4 x 72 = 595.276 and 297 / 25.4 x 72 = 841.89.
    EXPECT_NEAR(info.width_pt, 595.276, 0.01);
    EXPECT_NEAR(info.height_pt, 841.89, 0.01);

    // C01's first four in cells 1 to 4, its fifth alone, then C02's two.
    EXPECT_EQ(gtas_by_page(pdf, 3), (std::vector<std::vector<std::string>>{
                                        {"1:G1", "2:G2", "3:G3", "4:G4"}, {"1:G5"}, {"1:G6", "2:G7"}}));
    const std::string page1 = pdf_text(pdf, 1), page3 = pdf_text(pdf, 3);
    // Page 1 holds four sheets, so text printed once a sheet is found four times. The SIE
    // signature line appears twice on each sheet, hence 8 further down.
    EXPECT_EQ(count(page1, "DOCUMENTO 04"), 4);
    EXPECT_EQ(count(page1, "FICHA DE CURRAL - BOVINO"), 4);
    EXPECT_EQ(count(page1, "CURRAL Nº"), 4);
    EXPECT_EQ(count(page1, "C01"), 4);
    EXPECT_EQ(count(page3, "C02"), 2);
    EXPECT_EQ(count(page1, "Assinatura do responsável recebimento"), 4);
    EXPECT_EQ(count(page1, "Assinatura do responsável - SIE"), 8);
    for (const char* t : {"Espécie animal:", "Nº do Lote:", "Nº de Fêmeas:", "Município e Estado de Procedência:",
                          "Nome do Proprietário:", "Data de Inspeção ante-mortem:", "Horário de Inspeção ante-mortem:",
                          "OBSERVAÇÕES:", "Conceição do Jacuípe - BA", "Fazenda São João", "José Araújo",
                          "Antônio Conceição", "05/03/2025", "14:30"})
        EXPECT_NE(page3.find(t), std::string::npos) << t;
    EXPECT_EQ(page1.find("SERVIÇO DE INSPEÇÃO"), std::string::npos);  // no "sie" in the header

    // Cell 1's sheet at 0.69: "DOCUMENTO 04" centred on the sheet, baseline 10 mm down.
    for (const auto& w : pdf_words(pdf)) {
        if (w.page != 1 || w.text != "DOCUMENTO" || cell_of(w) != 1) continue;
        // The sheet is 128 mm wide, so its centre lies at 6 + 64 x 0.69 = 50.16 mm, and the title
        // starts half its scaled width to the left. Only "DOCUMENTO" is measured, as its left edge
        // is also that of the whole title. The lower edge is the baseline at 12.9 mm plus a
        // descent of 0.207 of the scaled font size, about 1.5 points.
        const double full = pdf_canvas::text_width("DOCUMENTO 04", pdf_canvas::Font::HelveticaBold, 10.5) * 0.69;
        EXPECT_NEAR(w.x_min, (6 + 64 * 0.69) * MM - full / 2, 0.1);
        EXPECT_NEAR(w.y_max, (6 + 10 * 0.69) * MM + 0.207 * 10.5 * 0.69, 0.15);
    }
}

TEST(FichaCurralPdf, FailuresAreResultsNotExceptions) {
    test_support::TestEnv env;
    const fs::path out = env.root() / "saida";
    // With no records the generator must stop before it touches the disk: the output folder is
    // checked afterwards and must not have been created.
    DocumentResult empty = gerar_fichas_tavernil_gta({}, out);
    EXPECT_FALSE(empty.ok());
    EXPECT_TRUE(empty.paths.empty());
    EXPECT_EQ(empty.error, "Não há dados para gerar a ficha de tavernil.");
    EXPECT_FALSE(fs::exists(out));

    // A plain file stands where a parent folder is needed, so "dia" cannot be created beneath it
    // and the disk error has to come back as a result.
    test_support::write_file(env.root() / "arquivo", "x");
    DocumentResult blocked = gerar_fichas_tavernil_gta({ficha("C01", "1")}, env.root() / "arquivo" / "dia");
    EXPECT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.paths.empty());
    // rfind with position 0 can only match at the very start, so this checks the prefix and leaves
    // the system's own message after it open.
    EXPECT_EQ(blocked.error.rfind("Erro ao gerar ficha de tavernil: ", 0), 0u) << blocked.error;
}

// Two runs in the same second keep both files; a caller's prefix is cleaned.
TEST(FichaCurralPdf, FileNamesNeverCollide) {
    test_support::TestEnv env;
    const fs::path out = env.root() / "dia";
    const Records rows = {ficha("C01", "1")};
    // The "_2" suffix only arises when both runs fall in the same second. If the clock ticks
    // between them, the folder is emptied and the pair is tried again, up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(out);
        const fs::path a = gerar_fichas_tavernil_gta(rows, out, " PENDENCIAS_CURRAL_BOVINO_ ").path();
        const fs::path b = gerar_fichas_tavernil_gta(rows, out, "PENDENCIAS_CURRAL_BOVINO").path();
        ASSERT_TRUE(std::regex_match(a.filename().string(),
                                     std::regex(R"(PENDENCIAS_CURRAL_BOVINO_\d{8}_\d{6}\.pdf)")))
            << a;
        // The first 40 characters are the prefix (24), an underscore, the date (8), another
        // underscore and the time (6). Comparing just these ignores the "_2" and tells whether
        // both names carry the same second.
        if (a.stem().string().substr(0, 40) != b.stem().string().substr(0, 40)) continue;  // second changed
        EXPECT_EQ(b.filename().string(), a.stem().string() + "_2.pdf");
        EXPECT_EQ(pdf_info(a).pages, 1);
        EXPECT_EQ(pdf_info(b).pages, 1);
        break;
    }
    // Nothing usable is left of this prefix after cleaning, so the default one takes its place.
    const fs::path c = gerar_fichas_tavernil_gta(rows, out, "!!!").path();
    EXPECT_EQ(c.filename().string().rfind("FICHA_TAVERNIL_GTA_", 0), 0u) << c;
}

// A sheet with photos gets a page of its own, between the sheets before and after it.
TEST(FichaCurralPdf, PhotosBesideAndBelowTheSheet) {
    test_support::TestEnv env;
    const fs::path dir = env.root() / "fotos";
    const std::vector<std::vector<double>> colours = {
        {220, 30, 30}, {30, 180, 30}, {30, 30, 220}, {230, 200, 20}, {150, 40, 160}};
    std::vector<std::string> fotos;
    for (size_t i = 0; i < colours.size(); ++i) {
        // JPEG and PNG alternate so that both formats pass through the generator. The first photo
        // is 2400 by 1800, above the 2000 pixel limit checked below, while the others are small
        // enough to be left alone.
        fs::path p = dir / ("foto" + std::to_string(i) + (i % 2 ? ".png" : ".jpg"));
        photo_fixtures::solid(p, i == 0 ? 2400 : 400, i == 0 ? 1800 : 300, colours[i]);
        fotos.push_back(p.string());
    }
    // Photos are looked up by the record's FERRO. Brand "100" has no entry, so its two sheets are
    // plain ones.
    const Json imgs = {{"200", Json::array({fotos[0], fotos[1]})},
                       {"300", Json::array({fotos[0], fotos[1], fotos[2]})},
                       {"500", fotos}};
    // G1 and G3 would fit on one page, but G2 with its photos lies between them and forces three
    // pages. C05 is given before C03 and must still come last, which puts G4 on page 4 and G5 on
    // page 5.
    Records rows = {ficha("C01", "G1", "100"), ficha("C01", "G2", "200"), ficha("C01", "G3", "100"),
                    ficha("C05", "G5", "500"), ficha("C03", "G4", "300")};
    const DocumentResult r = gerar_fichas_tavernil_gta(rows, env.root() / "out", "", Json(), imgs);
    ASSERT_TRUE(r.ok()) << r.error;
    test_artifacts::guardar(r);
    const fs::path pdf = r.path();
    ASSERT_EQ(pdf_info(pdf).pages, 5);
    EXPECT_EQ(gtas_by_page(pdf, 5), (std::vector<std::vector<std::string>>{
                                        {"1:G1"}, {"1:G2"}, {"1:G3"}, {"1:G4"}, {"1:G5"}}));

    std::map<int, int> per_page;
    for (const auto& img : test_support::pdf_images(pdf)) {
        per_page[img.page]++;
        EXPECT_LE(std::max(img.width, img.height), 2000);
    }
    // Comparing the whole map also proves that pages 1 and 3 carry no image, since a page with one
    // would add a key.
    EXPECT_EQ(per_page, (std::map<int, int>{{2, 2}, {4, 3}, {5, 5}}));

    // One pixel is about 0.64 mm at this resolution, which is enough because the sampled points
    // lie well inside large patches of one colour.
    const int dpi = 40;
    // Two photos: cells 2 and 4; cell 3 stays blank.
    auto two = test_support::render_page(pdf, 2, dpi);
    EXPECT_TRUE(near_colour(two.at_mm(151, 74, dpi), 220, 30, 30));
    EXPECT_TRUE(near_colour(two.at_mm(151, 214, dpi), 30, 180, 30));
    EXPECT_TRUE(near_colour(two.at_mm(50, 214, dpi), 255, 255, 255));
    // Three photos: cells 2, 4 and then 3 (bottom left).
    auto three = test_support::render_page(pdf, 4, dpi);
    EXPECT_TRUE(near_colour(three.at_mm(50, 214, dpi), 30, 30, 220));
    // Five photos over the L at 68 mm: zone A one column of two, zone B two by two.
    auto five = test_support::render_page(pdf, 5, dpi);
    // Neighbouring rows are 68 mm apart, the side of a photo: 40 and 108 mm in zone A, 180 and 248
    // mm in zone B. The two zones hold 2 + 4 = 6 photos at this size, so with five the last place
    // stays white.
    EXPECT_TRUE(near_colour(five.at_mm(155.5, 40, dpi), 220, 30, 30));
    EXPECT_TRUE(near_colour(five.at_mm(155.5, 108, dpi), 30, 180, 30));
    EXPECT_TRUE(near_colour(five.at_mm(55.5, 180, dpi), 30, 30, 220));
    EXPECT_TRUE(near_colour(five.at_mm(154.5, 180, dpi), 230, 200, 20));
    EXPECT_TRUE(near_colour(five.at_mm(55.5, 248, dpi), 150, 40, 160));
    EXPECT_TRUE(near_colour(five.at_mm(154.5, 248, dpi), 255, 255, 255));
}

TEST(FichaCurralPdf, PhotoSideOfTheLLayout) {
    struct Case {
        int photos;
        double side;
    };
    // The cases sit on the edges where the side has to change. At 68 mm there is room for 6
    // photos, so 6 keeps that size. 12 still fit at 48 mm, but 13 need 45 mm. At 12 mm the zones
    // hold 88 + 176 = 264, and a larger number keeps 12 mm instead of shrinking further.
    for (const Case& c : {Case{4, 68}, {6, 68}, {11, 48}, {12, 48}, {13, 45}, {18, 45}, {221, 12}, {264, 12}, {400, 12}})
        EXPECT_EQ(_melhor_lado_fotos(c.photos), c.side) << c.photos;
    EXPECT_EQ(_cap_zona(ZONA_A, 68), 2);
    EXPECT_EQ(_cap_zona(ZONA_B, 68), 4);
    EXPECT_EQ(_cap_zona(ZONA_A, 12), 88);
    EXPECT_EQ(_cap_zona(ZONA_B, 12), 176);
}

TEST(FichaCurralPdf, UnreadablePhotoLeavesAnEmptyFrame) {
    test_support::TestEnv env;
    // The capture has to exist before the generator runs, since the warnings are written during
    // that call.
    ReportWarnings warnings;
    const fs::path bad = env.root() / "estragada.jpg";
    test_support::write_file(bad, "não é uma foto");
    const DocumentResult r = gerar_fichas_tavernil_gta({ficha("C01", "G1", "9")}, env.root() / "out", "", Json(),
                                                       Json{{"9", Json::array({bad.string()})}});
    ASSERT_TRUE(r.ok()) << r.error;
    test_artifacts::guardar(r);
    EXPECT_EQ(pdf_info(r.path()).pages, 1);
    EXPECT_TRUE(test_support::pdf_images(r.path()).empty());
    const std::string log = warnings.all();
    EXPECT_NE(log.find("Falha ao normalizar foto para o PDF (" + bad.string() + "): "), std::string::npos) << log;
    EXPECT_NE(log.find("Falha ao desenhar foto na ficha (" + bad.string() + "): "), std::string::npos) << log;
    // The frame is there, empty.
    const int dpi = 144;
    // The frame is a thin line, so this page is rendered much finer than the photo pages, at about
    // 0.18 mm a pixel. One point lies on the frame's left edge and the other in its middle.
    auto page = test_support::render_page(r.path(), 1, dpi);
    EXPECT_LT(page.at_mm(107.0, 70, dpi).r, 100);
    EXPECT_TRUE(near_colour(page.at_mm(151, 70, dpi), 255, 255, 255));
}

// Four ruled rows of observations; rows and values longer than their room are
// cut by their printed width and end in "...".
TEST(FichaCurralPdf, LongTextsStayInsideTheirPlaces) {
    test_support::TestEnv env;
    std::string longa;
    for (int i = 0; longa.size() < 100; ++i) longa += "LESAO" + std::to_string(i) + " ";
    // Cut to exactly 100 characters, longer than a row of observations may be. The text is plain
    // ASCII, so cutting by bytes cannot split a letter.
    longa.resize(100);
    // Observations are keyed by brand like the photos, and "745" is the default brand of ficha().
    // Six lines are given for four ruled rows, so the last two must vanish.
    const Json obs = {{"745", longa + "\nlinha dois\nlinha três\nlinha quatro\nlinha cinco\nlinha seis"}};
    Record r = ficha("C01", "G1");
    r["NOME DA FAZENDA"] = "FAZENDA AGROPECUÁRIA REUNIDAS SANTA MARIA DO RIO VERMELHO E SÃO FRANCISCO DE ASSIS LTDA";
    const DocumentResult res = gerar_fichas_tavernil_gta({r}, env.root() / "out", "", obs);
    ASSERT_TRUE(res.ok()) << res.error;
    test_artifacts::guardar(res);
    const std::string text = pdf_text(res.path());
    for (const char* t : {"linha dois", "linha três", "linha quatro"}) EXPECT_NE(text.find(t), std::string::npos) << t;
    EXPECT_EQ(text.find("linha cinco"), std::string::npos);
    EXPECT_EQ(text.find(longa), std::string::npos);
    EXPECT_NE(text.find("LESAO0 LESAO1"), std::string::npos);
    EXPECT_EQ(text.find("SÃO FRANCISCO DE ASSIS LTDA"), std::string::npos);
    EXPECT_NE(text.find("FAZENDA AGROPECUÁRIA"), std::string::npos);

    // Nothing printed beyond the sheet's right edge (6 + 128 x 0.69 mm).
    int cut = 0;
    for (const auto& w : pdf_words(res.path())) {
        EXPECT_LE(w.x_max, (6 + 128 * 0.69) * MM + 0.1) << w.text;
        // The size test comes first because size() - 3 would wrap around for a shorter word and
        // compare() would throw.
        cut += w.text.size() >= 3 && w.text.compare(w.text.size() - 3, 3, "...") == 0;
    }
    EXPECT_EQ(cut, 2);  // the observation row and the farm
}

TEST(FichaCurralPdf, SpeciesTitlesAndTheInspectionService) {
    test_support::TestEnv env;
    // Only the pig has a title key of its own here; a horse shares the cattle one. That is why the
    // empty cattle title set below affects two of the three sheets.
    EXPECT_EQ(_doc_key_da_especie("SUÍNO"), "__doc_ficha_curral_suino__");
    EXPECT_EQ(_doc_key_da_especie("EQUINO"), "__doc_ficha_curral_bovino__");
    EXPECT_EQ(_doc_key_da_especie("BOVINO"), "__doc_ficha_curral_bovino__");

    Json header = config::DEFAULT_HEADER_CONFIG();
    // The number is expected without its surrounding blanks but with its leading zero, so it has
    // to be handled as text.
    header["sie"] = " 042 ";
    header["titulo_ficha_curral_suino"] = "FICHA SUÍNA DA EMPRESA";
    header["titulo_ficha_curral_bovino"] = "";
    const fs::path pdf = env.root() / "especies.pdf";
    {
        pdf_canvas::Canvas c;
        c.begin_page();
        int i = 0;
        for (const char* especie : {"SUÍNO", "EQUINO", "BOVINO"}) {
            FichaPageContext ctx;
            ctx.especie_animal = especie;
            ctx.curral_numero = "C0" + std::to_string(i + 1);
            // The scope moves and scales the canvas to one cell, so the sheet itself is drawn at
            // 0, 0 in its own measures. It ends with each turn of the loop, before the next cell
            // is set up.
            pdf_canvas::AreaScope area(c, CELULAS[i].left, CELULAS[i].top, FICHA_ALTURA_MM, FICHA_ESCALA);
            draw_ficha_curral(c, ctx, 0, 0, &header);
            ++i;
        }
        c.save(pdf);
    }
    const std::string text = pdf_text(pdf);
    EXPECT_EQ(count(text, "FICHA SUÍNA DA EMPRESA"), 1);
    EXPECT_EQ(count(text, "FICHA DE TAVERNIL"), 2);  // EQUINO, and BOVINO with an empty title
    EXPECT_EQ(count(text, "SERVIÇO DE INSPEÇÃO ESTADUAL - SIE Nº 042"), 3);

    // Through the generator, with the company's default header.
    Record suino = ficha("S1", "G1");
    // The species is given in mixed case, while the title is chosen by "SUÍNO"; the generator has
    // to bring it to that form.
    suino["ESPÉCIE"] = "Suíno";
    const DocumentResult r = gerar_fichas_tavernil_gta({suino}, env.root() / "out");
    ASSERT_TRUE(r.ok()) << r.error;
    test_artifacts::guardar(r);
    EXPECT_NE(pdf_text(r.path()).find("FICHA DE CURRAL - SUÍNO"), std::string::npos);
}

// One corral with hundreds of lots: the brand list runs down its own sheet but
// never over the sheet below it; a long brand never runs into the sheet beside it.
TEST(FichaCurralPdf, AnOverfullSheetStaysInsideItsCell) {
    test_support::TestEnv env;
    Records rows;
    // These 300 rows share corral and GTA, so they merge into one sheet that lists 300 brands. The
    // row with G2 makes a second sheet, whose brand of 120 letters has no blank to break at.
    for (int i = 0; i < 300; ++i) rows.push_back(ficha("C01", "G1", std::to_string(1000 + i)));
    rows.push_back(ficha("C01", "G2", std::string(120, 'B')));
    const DocumentResult r = gerar_fichas_tavernil_gta(rows, env.root() / "out");
    ASSERT_TRUE(r.ok()) << r.error;
    test_artifacts::guardar(r);
    ASSERT_EQ(pdf_info(r.path()).pages, 1);
    EXPECT_NE(pdf_text(r.path()).find("VARIOS"), std::string::npos);

    const int dpi = 100;
    const auto page = test_support::render_page(r.path(), 1, dpi);
    // Counts the sampled points that are not nearly white. The step of 0.2 mm is smaller than a
    // pixel at 100 dpi (0.254 mm), so no pixel inside the area is skipped.
    auto inked = [&](double x0, double y0, double x1, double y1) {
        int n = 0;
        for (double y = y0; y < y1; y += 0.2)
            for (double x = x0; x < x1; x += 0.2) n += !near_colour(page.at_mm(x, y, dpi), 255, 255, 255);
        return n;
    };
    EXPECT_GT(inked(60, 8, 94, 140), 0);         // the first sheet has its brands
    EXPECT_EQ(inked(6, 142, 204, 290), 0);       // cells 3 and 4 hold no sheet and stay blank
    EXPECT_EQ(inked(95.2, 6, 106.2, 142), 0);    // nor does the gap between cells 1 and 2
}

// An observation row prints its first 78 characters, also when a longer row of
// narrow letters would fit the box.
TEST(FichaCurralPdf, ObservationRowsKeepTheirFirst78Characters) {
    test_support::TestEnv env;
    // Neither row contains a blank, so each comes back from the page as a single word and can be
    // compared whole.
    std::string estreita;
    for (int i = 0; i < 100; ++i) estreita += i % 10 == 0 ? 'l' : 'i';
    // Each accented letter takes two bytes in UTF-8. Counting characters keeps 70 + 8 = 78 and
    // thus every accent, whereas a cut at 78 bytes would stop after the fourth.
    const std::string acentos = std::string(70, 'i') + "çãõéíóúâ" + "iiiii";  // 83 characters
    const Json obs = {{"745", estreita + "\n" + acentos}};
    const DocumentResult r = gerar_fichas_tavernil_gta({ficha("C01", "G1")}, env.root() / "out", "", obs);
    ASSERT_TRUE(r.ok()) << r.error;
    test_artifacts::guardar(r);
    std::vector<std::string> rows;
    // The length is in bytes; more than 60 singles out the two observation rows from the sheet's
    // ordinary words.
    for (const auto& w : pdf_words(r.path()))
        if (w.text.size() > 60) rows.push_back(w.text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], estreita.substr(0, 78));
    EXPECT_EQ(rows[1], std::string(70, 'i') + "çãõéíóúâ");
}

// A corral of seventy thousand characters (a broken record) still gives the day's sheets.
TEST(FichaCurralPdf, AnEndlessValueDoesNotSinkTheDocument) {
    test_support::TestEnv env;
    // "C02" sorts before a run of C's because '0' comes before 'C', so the normal sheet is on page
    // 1 and the endless one on page 2.
    const DocumentResult r = gerar_fichas_tavernil_gta({ficha(std::string(70000, 'C'), "G1"), ficha("C02", "G2")},
                                                       env.root() / "out");
    ASSERT_TRUE(r.ok()) << r.error;
    test_artifacts::guardar(r);
    EXPECT_EQ(pdf_info(r.path()).pages, 2);
    EXPECT_EQ(gtas_by_page(r.path(), 2), (std::vector<std::vector<std::string>>{{"1:G2"}, {"1:G1"}}));
}
