/*
 * Checks the loading sheet for pigs, first through its rules for totals, row colours and columns,
 * then through the PDF files it writes. Fixture tests save a header configuration or a pig CSV in
 * their own environment where they need one, generate the sheet and read back its text, word
 * positions, images and pixels. Grid lines leave no text behind, so they are found by counting
 * dark runs along a line across the rendered page. Dates run through several tests: the reference
 * date names the folder and the file, while the sheet prints the day after it.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <regex>

#include "artifacts.hpp"
#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "documents/config_header.hpp"
#include "documents/pdf/pdf_canvas.hpp"
#include "documents/sheets/ficha_subida.hpp"
#include "log_capture.hpp"
#include "photo_fixtures.hpp"
#include "support/pdf_probe.hpp"
#include "support/test_env.hpp"

using namespace ficha_subida;
namespace fs = std::filesystem;
namespace chr = std::chrono;
using test_support::pdf_info;
using test_support::pdf_text;
using test_support::pdf_words;
using test_support::write_file;

namespace {

constexpr double MM = pdf_canvas::PT_PER_MM;

// GoogleTest builds a new fixture for each test, so files and settings do not carry over. The
// environment is a member and thus exists before SetUp reloads the configuration.
struct FichaSubida : ::testing::Test {
    test_support::TestEnv env;
    void SetUp() override { config::reload(); }
    fs::path saida() const { return env.root() / "saida"; }
    // The path is asked of the configuration on each call, so the tests write the pig file exactly
    // where the generator looks for it.
    fs::path arquivo_suinos() const { return *config::get_csv_path("Suíno"); }
    void gravar_suinos(const std::string& csv) const { write_file(arquivo_suinos(), csv); }
};

// The values are chosen to show printing rules: the destination is in lower case because it must
// print in capitals, and the observation text must not appear at all. The id key is left out when
// empty, so such an item has no id instead of a blank one.
SubidaItem item(std::string curral, std::string quantidade, std::string marca = "", std::string id = "") {
    SubidaItem i{{"curral", curral},
                 {"ferro", "745"},
                 {"quantidade", quantidade},
                 {"marca", marca},
                 {"p_destino", "frigorífico são joão"},
                 {"observacao", "NÃO IMPRIME"}};
    if (!id.empty()) i["id"] = id;
    return i;
}

// The result is handed to guardar before the caller checks it, so this also happens for a result
// that then fails the test.
DocumentResult gerar(const std::vector<SubidaItem>& itens, const std::optional<fs::path>& pasta) {
    DocumentResult r = gerar_ficha_subida(itens, pasta);
    test_artifacts::guardar(r);
    return r;
}

int contar(const std::string& texto, const std::string& parte) {
    int n = 0;
    for (size_t p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + 1)) ++n;
    return n;
}

// The limit of 100 separates the dark grid lines from the pastel row colours, whose channels stay
// far above it.
bool escuro(test_support::Raster::Pixel p) { return p.r < 100 && p.g < 100 && p.b < 100; }

// Horizontal rules crossed going down at x mm, from t0 mm to the page's foot.
int regras_na_vertical(const fs::path& pdf, double x_mm, double t0_mm) {
    // At 150 dpi a place 8 mm from the left is pixel column 47. The column must run clear of text,
    // as dark letter strokes would be counted like rules.
    constexpr int DPI = 150;
    const auto raster = test_support::render_page(pdf, 1, DPI);
    const int x = static_cast<int>(x_mm / 25.4 * DPI);
    int regras = 0;
    bool antes = false;
    for (int y = static_cast<int>(t0_mm / 25.4 * DPI); y < raster.height; ++y) {
        const bool agora = escuro(raster.at(x, y));
        // Only the step from light to dark counts, so a rule several pixels thick is still one
        // rule.
        if (agora && !antes) ++regras;
        antes = agora;
    }
    return regras;
}

// Capital hex digits, so the text can be compared directly with colours written like "#FFDFD3".
std::string hex(test_support::Raster::Pixel p) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", p.r, p.g, p.b);
    return buf;
}

}  // namespace

TEST(FichaSubidaRegras, TotalsColoursAndColumns) {
    // The total takes the whole number found in each quantity: 12 from "12 cab", 7 from "7.9" and
    // 0 from an empty text, which makes 19.
    EXPECT_EQ(_total({item("1", "12 cab"), item("2", "7.9"), item("3", "")}), 19);
    // The sign counts, the first number in a text wins and text without digits adds nothing: -3 +
    // 1 + 0 + 4 = 2.
    EXPECT_EQ(_total({item("1", "-3"), item("2", "x1y22"), item("3", "nada"), item("4", " 4 ")}), 2);
    // "9e18" is read with its exponent and fits a long long, but twice that is 1.8e19, above the
    // limit of about 9.22e18. The sum must stop at the maximum instead of wrapping to a negative
    // total. The next case exceeds the limit with a single quantity.
    EXPECT_EQ(_total({item("1", "9e18"), item("2", "9e18")}), LLONG_MAX) << "saturates";
    EXPECT_EQ(_total({item("1", "99999999999999999999999 cab")}), LLONG_MAX);

    // "matriz" has a colour of its own, yet a mark that also names "rosa" takes the pink one, so
    // the order in which words are tried matters.
    EXPECT_EQ(_cor_da_linha("rosa matriz"), "#FFDFD3");
    EXPECT_EQ(_cor_da_linha("matriz"), "#FFF9C4");
    EXPECT_EQ(_cor_da_linha("azul e verde"), "#C1E1C1") << "the colour map's order, not the mark's";
    EXPECT_EQ(_cor_da_linha("sem cor"), "");

    // Joins labels and titles into one string, so that a single comparison covers which columns
    // there are, their order and their headings.
    auto labels = [](const std::vector<Coluna>& cs) {
        std::string s;
        for (const auto& c : cs) s += c.label + "=" + c.titulo + ";";
        return s;
    };
    // Without a header file: the header's defaults, whose widths fill the 20 cm exactly.
    const auto padrao = _colunas(config::DEFAULT_HEADER_CONFIG());
    EXPECT_EQ(labels(padrao),
              "CURRAL=CURRAL;FERRO=FERRO;MARCA=MARCA;QUANTIDADE=QUANTIDADE;P_DESTINO=P. DESTINO;OBSERVACAO=DESCRIÇÃO;");
    double soma = 0;
    for (const auto& c : padrao) soma += c.largura_cm;
    EXPECT_DOUBLE_EQ(soma, 20.0);
    // A stored empty list: the sheet's own headings.
    EXPECT_EQ(labels(_colunas({{"formulario_subida_fields", Json::array()}})),
              "CURRAL=CURRAL;FERRO=FERRO;MARCA=MARCA;QUANTIDADE=QTD;P_DESTINO=DESTINO;OBSERVACAO=OBS;");
    // Five odd cases in one list: a disabled column is dropped, an unfamiliar label is accepted
    // with its title, an entry without a label is skipped, an empty title falls back to the label,
    // and a value that is not an object is ignored.
    EXPECT_EQ(labels(_colunas(Json::parse(R"({"formulario_subida_fields": [
                  {"label": "CURRAL", "enabled": false}, {"label": "LACRE", "title": "Lacre nº"},
                  {"title": "sem label"}, {"label": "FERRO", "title": ""}, 7]})"))),
              "LACRE=Lacre nº;FERRO=FERRO;");
}

TEST_F(FichaSubida, WithoutItemsOnePageOfRuledRows) {
    const DocumentResult r = gerar({}, saida());
    ASSERT_TRUE(r.ok()) << r.error;
    const fs::path pdf = r.path();
    const auto info = pdf_info(pdf);
    EXPECT_EQ(info.pages, 1);
    EXPECT_NEAR(info.width_pt, 595.28, 0.01);
    EXPECT_NEAR(info.height_pt, 841.89, 0.01);
    const std::string t = pdf_text(pdf);
    for (const char* parte : {"FICHA DE SUBIDA - SUÍNOS", "TOTAL: 0", "QUANTIDADE", "P. DESTINO", "DESCRIÇÃO"})
        EXPECT_EQ(contar(t, parte), 1) << parte;
    // The heading row and 26 empty rows: 28 rules down the first column.
    EXPECT_EQ(regras_na_vertical(pdf, 8, 24), 28);

    // Today's pig file is missing: the sheet is dated tomorrow, the file today.
    const chr::year_month_day hoje = _data_referencia({});
    char nome[32];
    // The chrono year, month and day convert to numbers only by an explicit cast, which snprintf
    // needs for its arguments. The zero padding matches folder names such as 2024-05-10.
    std::snprintf(nome, sizeof nome, "%04d-%02d-%02d", static_cast<int>(hoje.year()),
                  static_cast<unsigned>(hoje.month()), static_cast<unsigned>(hoje.day()));
    EXPECT_EQ(pdf.parent_path(), saida() / nome);

    // A stored empty column list prints the sheet's own headings.
    config::save_header_config({{"formulario_subida_fields", Json::array()}});
    const DocumentResult proprio = gerar({}, saida());
    ASSERT_TRUE(proprio.ok()) << proprio.error;
    const std::string tp = pdf_text(proprio.path());
    for (const char* parte : {"QTD", "DESTINO", "OBS"}) EXPECT_EQ(contar(tp, parte), 1) << parte;
    EXPECT_EQ(contar(tp, "QUANTIDADE"), 0);
}

TEST_F(FichaSubida, EveryHeadingStaysBetweenItsGridLines) {
    const DocumentResult r = gerar({}, saida());
    ASSERT_TRUE(r.ok()) << r.error;
    // One heading serves as the anchor: its position tells where the heading row lies and, a
    // little lower, where the first empty row is.
    std::optional<test_support::PdfWord> quantidade;
    const auto words = pdf_words(r.path());
    for (const auto& w : words)
        if (w.text == "QUANTIDADE") quantidade = w;
    ASSERT_TRUE(quantidade) << pdf_text(r.path());

    // The grid's vertical lines, found across the first empty row below the headings.
    constexpr int DPI = 150;
    const auto raster = test_support::render_page(r.path(), 1, DPI);
    const double px = DPI / 72.0;
    // Word positions are in points and the raster in pixels, at 150 / 72 = 2.08 pixels a point.
    // Twelve points below the heading the line crosses an empty row, so the only dark runs it
    // meets are the vertical rules.
    const int y = static_cast<int>((quantidade->y_max + 12) * px);
    std::vector<double> linhas;  // in points
    bool antes = false;
    for (int x = 0; x < raster.width; ++x) {
        const bool agora = escuro(raster.at(x, y));
        if (agora && !antes) linhas.push_back(x / px);
        antes = agora;
    }
    // Six columns need seven lines. This must hold before the search below, which relies on a line
    // on either side of each heading.
    ASSERT_EQ(linhas.size(), 7u) << "six columns";
    for (const auto& w : words) {
        // Words whose upper edge is within 2 points of the anchor's belong to the heading row; the
        // others are passed over.
        if (std::abs(w.y_min - quantidade->y_min) > 2) continue;
        const double meio = (w.x_min + w.x_max) / 2;
        // Finds the first line to the right of the word's middle, so the one before it is the left
        // border of the same cell. The assertion after it keeps direita - 1 and *direita within
        // the vector.
        const auto direita = std::upper_bound(linhas.begin(), linhas.end(), meio);
        ASSERT_TRUE(direita != linhas.begin() && direita != linhas.end()) << w.text;
        EXPECT_GT(w.x_min, *(direita - 1) + 0.5) << w.text;
        EXPECT_LT(w.x_max, *direita - 0.5) << w.text;
    }
}

TEST_F(FichaSubida, DatedByThePigFileAndFiledInTheDayFolder) {
    // The first row's DATA is the reference date, 10/05/2024. The sheet itself must say
    // 11/05/2024, the day after.
    gravar_suinos("HORA,DATA,TIMESTAMP_MODIFICACAO\n08:00,10/05/2024,\n09:00,11/05/2024,\n");
    // Neither "CONTROLE.csv|3" nor "x" is a whole number, so these ids select no rows and the date
    // comes from the first row of the file.
    const std::vector<SubidaItem> itens = {item("1", "12 cab", "", "CONTROLE.csv|3"), item("2", "7.9", "", "x"),
                                           item("3", "")};
    const DocumentResult r = gerar(itens, saida());
    ASSERT_TRUE(r.ok()) << r.error;
    const fs::path pdf = r.path();
    EXPECT_EQ(pdf.parent_path(), saida() / "2024-05-10");
    EXPECT_TRUE(std::regex_match(pdf.filename().string(), std::regex(R"(Subida_Suinos_10_05_2024_[0-9]{6}\.pdf)")))
        << pdf.filename();
    const std::string t = pdf_text(pdf);
    EXPECT_NE(t.find("Data: 11/05/2024"), std::string::npos);
    EXPECT_NE(t.find("TOTAL: 19"), std::string::npos);
    EXPECT_NE(t.find("FRIGORÍFICO SÃO JOÃO"), std::string::npos) << "values print upper-cased";
    EXPECT_EQ(t.find("NÃO IMPRIME"), std::string::npos) << "the description column prints empty";

    // A folder that is already a day folder receives the file itself.
    const DocumentResult dia = gerar(itens, saida() / "2024-05-10");
    ASSERT_TRUE(dia.ok()) << dia.error;
    EXPECT_EQ(dia.path().parent_path(), saida() / "2024-05-10");
    EXPECT_NE(dia.path(), pdf) << "a second sheet in the same second gets its own name";
    EXPECT_TRUE(fs::exists(pdf));

    // Whole-number ids date the sheet by the earliest modification of their rows.
    gravar_suinos(
        "DATA,TIMESTAMP_MODIFICACAO\n10/05/2024,2024-06-02 08:00:00\n"
        "10/05/2024,2024-06-01 23:59:59.250000\n10/05/2024,lixo\n");
    // The ids count data rows from 0. Row 1 has the earliest time and wins over row 0; row 2 holds
    // no readable time and row 99 does not exist, so both are passed over. The fraction of a
    // second just before midnight must not push the date to 2 June.
    const std::vector<SubidaItem> com_ids = {item("1", "1", "", "0"), item("2", "1", "", "1"), item("3", "1", "", "2"),
                                             item("4", "1", "", "99")};
    EXPECT_EQ(_data_referencia(com_ids), chr::year_month_day{chr::year(2024) / 6 / 1});
    // Without a folder the sheet goes to the configured reports folder, in the day folder of the
    // reference date.
    const DocumentResult ids = gerar(com_ids, std::nullopt);
    ASSERT_TRUE(ids.ok()) << ids.error;
    EXPECT_EQ(ids.path().parent_path(), config::globals().RELATORIOS_SALVOS_DIR / "2024-06-01");
    EXPECT_NE(pdf_text(ids.path()).find("Data: 02/06/2024"), std::string::npos);
    // Ids whose rows hold no readable time fall back to the first row's DATA.
    EXPECT_EQ(_data_referencia({item("1", "1", "", "2")}), chr::year_month_day{chr::year(2024) / 5 / 10});
    // A DATA in year-first form with a time behind it is read as well. The last day of the year
    // then shows that the printed date carries over into the next month and year.
    gravar_suinos("DATA\n2024-12-31 10:00\n");
    EXPECT_EQ(_data_referencia({}), chr::year_month_day{chr::year(2024) / 12 / 31});
    const DocumentResult virada = gerar({}, saida());
    ASSERT_TRUE(virada.ok()) << virada.error;
    EXPECT_NE(pdf_text(virada.path()).find("Data: 01/01/2025"), std::string::npos);
}

TEST_F(FichaSubida, RowColoursFromTheMark) {
    const DocumentResult r =
        gerar({item("R1", "1", "ROSA MATRIZ"), item("R2", "1", "matriz"), item("R3", "1", "")}, saida());
    ASSERT_TRUE(r.ok()) << r.error;
    constexpr int DPI = 100;
    const auto raster = test_support::render_page(r.path(), 1, DPI);
    std::map<std::string, std::string> cores;
    // Finds each item's row by its corral label. The middle of that word, turned from points into
    // millimetres, gives the height at which the row's background is sampled.
    for (const auto& w : pdf_words(r.path()))
        if (w.text.starts_with("R") && w.text.size() == 2)
            cores[w.text] = hex(raster.at_mm(195, (w.y_min + w.y_max) / 2 / MM, DPI));  // the empty description cell
    EXPECT_EQ(cores, (std::map<std::string, std::string>{{"R1", "#FFDFD3"}, {"R2", "#FFF9C4"}, {"R3", "#FFFFFF"}}));
}

TEST_F(FichaSubida, LongListsFlowWithLogoAndTotalOnEveryPage) {
    const fs::path logo = env.app_dir() / "logos" / "logo.png";
    photo_fixtures::solid(logo, 120, 60, {200, 30, 30});
    config::save_header_config({{"logo_path", logo.string()}});
    std::vector<SubidaItem> itens;
    // Sixty items of 2 animals make 120. Each page must print this grand total and not the sum of
    // its own rows.
    for (int i = 0; i < 60; ++i) itens.push_back(item("C" + std::to_string(i), "2"));
    const DocumentResult r = gerar(itens, saida());
    ASSERT_TRUE(r.ok()) << r.error;
    const int paginas = pdf_info(r.path()).pages;
    ASSERT_GE(paginas, 2);
    for (int p = 1; p <= paginas; ++p) {
        const std::string t = pdf_text(r.path(), p);
        EXPECT_EQ(contar(t, "TOTAL: 120"), 1) << "page " << p;
        EXPECT_EQ(contar(t, "QUANTIDADE"), p == 1 ? 1 : 0) << "the heading row is not repeated, page " << p;
    }
    std::map<int, int> logos;
    for (const auto& img : test_support::pdf_images(r.path())) ++logos[img.page];
    // The map has one key for each page with an image, so its size equals the page count only when
    // no page lacks the logo.
    EXPECT_EQ(static_cast<int>(logos.size()), paginas);
    // Every item once, none of the ruled empty rows (60 items are more than 26); on
    // the later pages the table starts below the logo and the total, never under them.
    std::map<int, int> itens_por_pagina;
    std::map<int, double> topo;
    for (const auto& w : pdf_words(r.path())) {
        // The whole word must match, so "C12" is an item while "CURRAL" in the heading is not.
        if (!std::regex_match(w.text, std::regex("C[0-9]+"))) continue;
        ++itens_por_pagina[w.page];
        // Keeps the position of the first item read on each page, which is taken as the top of
        // that page's table.
        if (!topo.count(w.page)) topo[w.page] = w.y_min / MM;
    }
    int soma = 0;
    for (const auto& [p, n] : itens_por_pagina) soma += n;
    EXPECT_EQ(soma, 60);
    EXPECT_EQ(regras_na_vertical(r.path(), 8, 24), itens_por_pagina[1] + 2) << "the heading's two rules, one per item";
    for (int p = 2; p <= paginas; ++p) EXPECT_GT(topo[p], 22.0) << "page " << p;
    // The start of the table on later pages follows the logo's last measure: 1.6 gives 22 mm and
    // 3.0 gives 34 mm. It is capped at 60 mm, so even an absurd 500 leaves room for rows.
    EXPECT_DOUBLE_EQ(_topo_continuacao({logo, 3.5, 1.6}), 22.0);
    EXPECT_DOUBLE_EQ(_topo_continuacao({logo, 3.5, 3.0}), 34.0);
    EXPECT_DOUBLE_EQ(_topo_continuacao({logo, 3.5, 500}), 60.0);
}

TEST_F(FichaSubida, ConfiguredColumnsAndFailures) {
    // LACRE is not one of the standard columns. Its value comes from the item's lower-case key
    // "lacre" and prints in capitals, "l-99" as "L-99".
    config::save_header_config(
        {{"titulo_subida", "SUBIDA DO DIA"},
         {"formulario_subida_fields", Json::parse(R"([{"label": "CURRAL", "title": "Curral"}, {"title": "sem label"},
                                     {"label": "LACRE", "title": "Lacre"}, {"label": "OBSERVACAO", "title": "Obs."},
                                     {"label": "FERRO", "enabled": false}])")}});
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    auto log = logging_config::get_logger("config");
    // The sink is added to the logger that the configuration writes to and taken off right after
    // the call, before any assertion can end the test early. pop_back removes the last sink, so no
    // other may be added in between.
    log->sinks().push_back(sink);
    SubidaItem i = item("7", "3");
    i["lacre"] = "l-99";
    const DocumentResult r = gerar({i}, saida());
    log->sinks().pop_back();
    ASSERT_TRUE(r.ok()) << r.error;
    const std::string t = pdf_text(r.path());
    for (const char* parte : {"SUBIDA DO DIA", "Curral", "Lacre", "Obs.", "L-99"})
        EXPECT_NE(t.find(parte), std::string::npos) << parte;
    EXPECT_EQ(t.find("745"), std::string::npos) << "a disabled column is left out";
    std::string logado;
    for (const auto& l : sink->last_formatted()) logado += l;
    EXPECT_NE(logado.find("sem \"label\""), std::string::npos) << logado;

    // A plain file given as the output folder cannot take a day folder, so generation must return
    // an error text and no paths.
    write_file(env.root() / "um_arquivo", "x");
    const DocumentResult falha = gerar_ficha_subida({i}, env.root() / "um_arquivo");
    EXPECT_FALSE(falha.ok());
    EXPECT_FALSE(falha.error.empty());
    EXPECT_TRUE(falha.paths.empty());
}

TEST_F(FichaSubida, AnUnreadableLogoIsLoggedAndTheSheetStillWritten) {
    // The company's own logo cannot be read: the default one prints and the
    // configuration says which file and why.
    const fs::path logo = env.app_dir() / "logos" / "logo.png";
    // The file has the name of an image but holds plain text, so it is found and then fails when
    // it is decoded.
    write_file(logo, "não é uma imagem");
    config::save_header_config({{"logo_path", logo.string()}});
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    auto log = logging_config::get_logger("config");
    log->sinks().push_back(sink);
    const DocumentResult r = gerar({item("1", "4")}, saida());
    log->sinks().pop_back();
    ASSERT_TRUE(r.ok()) << r.error;
    std::string logado;
    for (const auto& l : sink->last_formatted()) logado += l;
    // The log must give both the complaint and the path of the file, so that the user can tell
    // which logo to replace.
    EXPECT_NE(logado.find("não pode ser usada"), std::string::npos) << logado;
    EXPECT_NE(logado.find(logo.string()), std::string::npos) << logado;
    EXPECT_NE(pdf_text(r.path()).find("TOTAL: 4"), std::string::npos);
    EXPECT_FALSE(test_support::pdf_images(r.path()).empty()) << "the default logo prints";
}
