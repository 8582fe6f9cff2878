/*
 * Generates the daily control sheet as a PDF and reads it back to check words, positions, page
 * counts and a few pixels. Rows come from registro(), go through gerar(), which also keeps a copy
 * when artifacts are wanted, and the result is examined with the PDF probes. Positions are
 * measured in points from the top left and turned into millimetres with MM. The fixture gives each
 * of its tests an environment and reloads the configuration before the test body runs. The first
 * test needs no fixture, since it calls the text rules directly.
 */
#include <gtest/gtest.h>

#include <regex>

#include "artifacts.hpp"
#include "core/config/config.hpp"
#include "documents/config_header.hpp"
#include "documents/pdf/pdf_canvas.hpp"
#include "documents/sheets/controle_diario.hpp"
#include "support/pdf_probe.hpp"
#include "support/test_env.hpp"

using namespace controle_diario;
namespace fs = std::filesystem;
using test_support::pdf_info;
using test_support::pdf_text;
using test_support::pdf_words;

namespace {

constexpr double MM = pdf_canvas::PT_PER_MM;

// The environment is a member, so it exists before SetUp() runs and the reload happens with this
// test's folders in place. Reloading drops settings that an earlier test may have left in memory.
struct ControleDiario : ::testing::Test {
    test_support::TestEnv env;
    void SetUp() override { config::reload(); }
    fs::path saida() const { return env.root() / "saida"; }
};

// Builds a full row of three males and two females in corral C01, dated 05/03/2025. Tests vary the
// hour, G.T.A., owner and town, and overwrite other fields by key.
Record registro(std::string hora, std::string gta, std::string prop = "JOSÉ ARAÚJO",
                std::string municipio = "SERRINHA") {
    return {{"HORA", hora},         {"CURRAL", "C01"},        {"FERRO", "745"},
            {"ESPÉCIE", "Bovino"},  {"MACHOS", "3"},          {"FÊMEAS", "2"},
            {"TOTAL", "5"},         {"PROP. (ORIGEM)", prop}, {"MUNICÍPIO (ORIGEM)", municipio},
            {"DATA", "05/03/2025"}, {"G.T.A.", gta}};
}

// Counts every position where the part starts, since the search resumes one character further on.
int contar(const std::string& texto, const std::string& parte) {
    int n = 0;
    for (size_t p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + 1)) ++n;
    return n;
}

// The words of one page inside a column band (x in mm) of the table body, top to bottom.
std::vector<std::string> coluna(const fs::path& pdf, int page, double x0, double x1) {
    std::vector<std::pair<double, std::string>> ws;
    for (const auto& w : pdf_words(pdf)) {
        // A word belongs to the column that holds its centre, so text that slightly crosses a
        // border is still assigned once. The limits on y, 54 to 150 mm, leave out the headings
        // above and the signatures below.
        const double x = (w.x_min + w.x_max) / 2 / MM, y = w.y_min / MM;
        if (w.page == page && x > x0 && x < x1 && y > 54 && y < 150) ws.emplace_back(y, w.text);
    }
    // Words with the same top edge keep the order in which the PDF gave them.
    std::stable_sort(ws.begin(), ws.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [y, t] : ws) out.push_back(t);
    return out;
}

// Tests that inspect a sheet go through here so that a copy can be kept. The failure tests call
// the generator directly.
DocumentResult gerar(const Records& rows, const fs::path& pasta, const std::string& prefixo = "") {
    DocumentResult r = gerar_tavernil_pdf(rows, pasta, prefixo);
    test_artifacts::guardar(r);
    return r;
}

}  // namespace

TEST(ControleDiarioRegras, CountsSpeciesAndNames) {
    struct Caso {
        const char* entrada;
        const char* esperado;
    };
    // Counts are cut, not rounded: "7,9" gives "7" and "-0.5" gives "0" without a sign. "1e400" is
    // past the range of a double, so it is returned as written, like the texts that are no number.
    for (const Caso& c : {Caso{"5.0", "5"},
                          {"0", "0"},
                          {"", ""},
                          {"7,9", "7"},
                          {" 12 ", "12"},
                          {"-0.5", "0"},
                          {"1e20", "100000000000000000000"},
                          {"1e400", "1e400"},
                          {"inf", "inf"},
                          {"nan", "nan"},
                          {"5 cab", "5 cab"}}) {
        SCOPED_TRACE(c.entrada);
        EXPECT_EQ(_format_num(c.entrada), c.esperado);
    }
    // An empty species counts as cattle and a plural is reduced to the singular. Only the pig
    // loses its accent here; "Búfalo" is merely put in capitals.
    for (const Caso& c : {Caso{"Suíno", "SUINO"},
                          {"bovinos", "BOVINO"},
                          {"", "BOVINO"},
                          {"Caprino", "CAPRINO"},
                          {"ovino", "OVINO"},
                          {"Equino", "EQUINO"},
                          {"Búfalo", "BÚFALO"}}) {
        SCOPED_TRACE(c.entrada);
        EXPECT_EQ(_normalize_species(c.entrada), c.esperado);
    }
    // A run of forbidden characters gives one underscore, so the backslash and colon in the second
    // row together become "_". Blank runs shrink to one space, and a name with nothing left
    // becomes "arquivo".
    for (const Caso& c : {Caso{"TAVERNIL_BÚFALO", "TAVERNIL_BÚFALO"},
                          {" PENDENCIAS_TAVERNIL_ a/b\\:c   d ", "PENDENCIAS_TAVERNIL_ a_b_c d"},
                          {"../x", ".._x"},
                          {"   ", "arquivo"},
                          {"//", "_"}}) {
        SCOPED_TRACE(c.entrada);
        EXPECT_EQ(_limpar_nome(c.entrada), c.esperado);
    }
    // The first two rows hold no readable date, so the third decides. Its time is ignored and the
    // day is printed first.
    EXPECT_EQ(_resolve_date_text({{{"DATA", ""}}, {{"DATA", "ontem"}}, {{"DATA", "2025-03-06 08:00"}}}), "06/03/2025");
    // 31 February must be refused, not rolled over into March.
    EXPECT_EQ(_resolve_date_text({{{"DATA", "31/02/2025"}}}), "");
}

TEST_F(ControleDiario, FourteenRecordsOfOneGtaOnTwoPages) {
    Records rows;
    // All fourteen rows share one G.T.A., so the block has to break across pages: twelve rows on
    // the first and two on the second.
    for (int i = 0; i < 14; ++i) rows.push_back(registro("08:" + std::to_string(10 + i), "640001"));
    const DocumentResult r = gerar(rows, saida());
    ASSERT_TRUE(r.ok()) << r.error;
    const fs::path pdf = r.path();
    EXPECT_EQ(pdf.parent_path(), saida());
    EXPECT_TRUE(std::regex_match(pdf.filename().string(), std::regex(R"(TAVERNIL_BOVINO_[0-9]{8}_[0-9]{6}\.pdf)")))
        << pdf.filename();
    const auto info = pdf_info(pdf);
    EXPECT_EQ(info.pages, 2);
    // A4 on its side: 297 by 210 mm in points.
    EXPECT_NEAR(info.width_pt, 841.89, 0.01);
    EXPECT_NEAR(info.height_pt, 595.28, 0.01);
    // Page 1: the values on the first row and ditto marks on the other eleven; page 2 writes them again.
    EXPECT_EQ(contar(pdf_text(pdf, 1), "\""), 33);
    // Owner, town and G.T.A. are the three columns that take ditto marks. Page 1 has 11 repeated
    // rows, 11 x 3 = 33, and page 2 has one repeated row, giving 3.
    EXPECT_EQ(contar(pdf_text(pdf, 2), "\""), 3);
    for (int p = 1; p <= 2; ++p) {
        const std::string t = pdf_text(pdf, p);
        for (const char* parte : {"AGÊNCIA ESTADUAL DE DEFESA AGROPECUÁRIA DA BAHIA", "FREQUÊNCIA DIÁRIA",
                                  "NÃO CONFORMIDADES E AÇÕES FISCAIS", "AUXILIAR DE INSPEÇÃO",
                                  "MÉDICO VETERINÁRIO OFICIAL", "ADAB", "TAVERNIL", "DATA: 05/03/2025"})
            EXPECT_EQ(contar(t, parte), 1) << parte << " on page " << p;
        // The owner is written on the first row of each page only, so that every sheet can be read
        // alone.
        EXPECT_EQ(contar(t, "JOSÉ ARAÚJO"), 1) << "page " << p;
    }
    // The emblem's green circle passes through the point 9.85 mm right of its centre.
    const auto px = test_support::render_page(pdf, 1, 200).at_mm(14.25 + 9.85, 14.25, 200);
    // Bare paper would be near 255 in all three channels, so the low red and blue limits show that
    // ink was drawn at this point.
    EXPECT_LT(px.r, 90);
    EXPECT_GT(px.g, 60);
    EXPECT_LT(px.b, 110);
}

TEST_F(ControleDiario, GtaBlocksStandAtTheirLastUseAndRecordsWithoutGtaOnTheirOwnPage) {
    // G.T.A. "A" is last used at 10:00 and "B" at 09:00, so B's block comes first and A's two rows
    // follow together. The 08:30 row has no G.T.A. and goes to page 2.
    const DocumentResult r = gerar({registro("08:00", "A"), registro("08:30", ""), registro("09:00", "B"),
                                    registro("10:00", "A", "OUTRO DONO", "IPIRA")},
                                   saida());
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(pdf_info(r.path()).pages, 2);
    // HORA is the first column (4.7 to 24.8 mm); G.T.A. the last (258.8 to 287.6 mm).
    EXPECT_EQ(coluna(r.path(), 1, 4.7, 24.8), (std::vector<std::string>{"09:00", "08:00", "10:00"}));
    EXPECT_EQ(coluna(r.path(), 1, 263.5, 292.3), (std::vector<std::string>{"B", "A", "\""}));
    EXPECT_EQ(coluna(r.path(), 2, 4.7, 24.8), (std::vector<std::string>{"08:30"}));
    const std::string p1 = pdf_text(r.path(), 1);
    EXPECT_EQ(p1.find("OUTRO DONO"), std::string::npos) << "the second record of a GTA shows the ditto mark";
    EXPECT_EQ(p1.find("IPIRA"), std::string::npos);
    EXPECT_EQ(contar(p1, "\""), 3);
    EXPECT_EQ(contar(pdf_text(r.path(), 2), "\""), 0);

    // "SEM GTA" and "0" are GTAs like any other here.
    const DocumentResult sem =
        gerar({registro("07:00", "SEM GTA"), registro("07:10", "0"), registro("07:20", "SEM GTA")}, saida(), "sem");
    ASSERT_TRUE(sem.ok()) << sem.error;
    EXPECT_EQ(pdf_info(sem.path()).pages, 1);
    // "SEM GTA" is last used at 07:20, after "0" at 07:10, so the "0" row leads although it
    // arrived second.
    EXPECT_EQ(coluna(sem.path(), 1, 4.7, 24.8), (std::vector<std::string>{"07:10", "07:00", "07:20"}));
}

TEST_F(ControleDiario, PigSpeciesCountsAndASecondRunInTheSameSecond) {
    Record suino = registro("08:00", "9");
    suino["ESPÉCIE"] = "Suíno";
    Records rows = {suino};
    for (const char* n : {"5.0", "0", "", "7,9"}) {
        // A different G.T.A. for each row keeps ditto marks out of the columns read below.
        Record r = registro("09:00", "G" + std::string(n));
        r["MACHOS"] = n;
        r["FÊMEAS"] = "";
        r["FEMEAS"] = "4";  // "FÊMEAS" wins whenever the record has it
        rows.push_back(r);
    }
    DocumentResult a, b;
    // The suffix "_2" appears only when both runs fall in the same second, hence up to five
    // attempts. Emptying the folder each time makes sure the first file gets the plain name.
    for (int tentativa = 0; tentativa < 5; ++tentativa) {
        fs::remove_all(saida());
        a = gerar(rows, saida());
        b = gerar(rows, saida());
        ASSERT_TRUE(a.ok() && b.ok()) << a.error << b.error;
        if (b.path().filename().string().ends_with("_2.pdf")) break;  // else the clock's second changed between
    }
    const std::string nome = a.path().filename().string();
    EXPECT_TRUE(std::regex_match(nome, std::regex(R"(TAVERNIL_SUINO_[0-9]{8}_[0-9]{6}\.pdf)"))) << nome;
    // Removes the four characters of ".pdf" before adding the suffix.
    EXPECT_EQ(b.path().filename().string(), nome.substr(0, nome.size() - 4) + "_2.pdf");
    EXPECT_TRUE(fs::exists(a.path()));
    EXPECT_TRUE(fs::exists(b.path()));

    // MACHO 73.7 to 96.7 mm, FÊMEA 96.7 to 119.7 mm, in the callers' order (each GTA once).
    EXPECT_EQ(coluna(a.path(), 1, 73.7, 96.7), (std::vector<std::string>{"3", "5", "0", "7"}));
    // Only the first row has a female count. The others carry an empty "FÊMEAS", which must not
    // fall back to the 4 under "FEMEAS".
    EXPECT_EQ(coluna(a.path(), 1, 96.7, 119.7), (std::vector<std::string>{"2"}));
    // The box "SUÍNO" (x 52.7 to 56.3 mm) holds the X.
    int xs = 0;
    for (const auto& w : pdf_words(a.path()))
        if (w.text == "X" && w.page == 1) {
            ++xs;
            // The middle of the box, (52.7 + 56.3) / 2 = 54.5 mm.
            EXPECT_NEAR((w.x_min + w.x_max) / 2 / MM, 54.5, 0.5);
        }
    EXPECT_EQ(xs, 1);

    // EQUINO marks no box; its name keeps its letters.
    Record equino = registro("08:00", "1");
    equino["ESPÉCIE"] = "Búfalo";
    const DocumentResult e = gerar({equino}, saida());
    ASSERT_TRUE(e.ok()) << e.error;
    EXPECT_TRUE(e.path().filename().string().starts_with("TAVERNIL_BÚFALO_")) << e.path().filename();
    for (const auto& w : pdf_words(e.path())) EXPECT_NE(w.text, "X");
}

TEST_F(ControleDiario, WrappedRowsKeepTheSignaturesOnThePaper) {
    const std::string dono(90, 'M');
    Records rows;
    // With an empty G.T.A. no row is shortened to ditto marks, so each one prints the long owner
    // and grows to its full wrapped height.
    for (int i = 0; i < 12; ++i) rows.push_back(registro("08:" + std::to_string(10 + i), "", dono));
    const DocumentResult r = gerar(rows, saida());
    ASSERT_TRUE(r.ok()) << r.error;
    const fs::path pdf = r.path();
    ASSERT_EQ(pdf_info(pdf).pages, 2);
    std::map<int, int> registros;
    int rotulos = 0;
    for (const auto& w : pdf_words(pdf)) {
        if (std::regex_match(w.text, std::regex("08:[0-9]{2}"))) ++registros[w.page];
        if (w.text == "AUXILIAR" || w.text == "DE" || w.text == "INSPEÇÃO") {
            if (w.y_min < 150 * MM) continue;  // "DE" of the heading lines
            ++rotulos;
            EXPECT_LT(w.y_max / MM, 205.6) << w.text << " on page " << w.page;
        }
    }
    // Three label words on each of two pages.
    EXPECT_EQ(rotulos, 6);
    // Eleven rows of 9.5 mm leave the signatures inside the frame; the twelfth record starts page 2.
    EXPECT_EQ(registros, (std::map<int, int>{{1, 11}, {2, 1}}));
    // An owner that needs three lines keeps two, the second cut with "...".
    const std::string t = pdf_text(pdf, 1);
    EXPECT_EQ(contar(t, "..."), 11);
    // The owner is 90 letters without a space, so a run of 40 would mean that the name was not
    // broken to the cell's width.
    EXPECT_EQ(t.find(std::string(40, 'M')), std::string::npos);
}

TEST_F(ControleDiario, HeaderValuesAndPairsPlacement) {
    // Sixty letters without a space come back from the PDF as one word, so the end of the
    // establishment can be found by exact match.
    config::save_header_config({{"estabelecimento", std::string(60, 'E')}, {"sie", "1234"}});
    Json modelos = {{"__doc_tavernil__", {{"titulo_tavernil", "CONTROLE DIÁRIO DE CURRAIS"}}}};
    ASSERT_TRUE(config::save_model_header_config("__doc_tavernil__", modelos["__doc_tavernil__"]));
    const DocumentResult r = gerar({registro("08:00", "1")}, saida());
    ASSERT_TRUE(r.ok()) << r.error;
    const std::string t = pdf_text(r.path());
    EXPECT_NE(t.find("CONTROLE DIÁRIO DE CURRAIS"), std::string::npos);
    // The configured title must replace the default one, not stand beside it.
    EXPECT_EQ(t.find("TAVERNIL"), std::string::npos);
    double fim_estabelecimento = 0, sie = 0, data = 0;
    for (const auto& w : pdf_words(r.path())) {
        if (w.text == std::string(60, 'E')) fim_estabelecimento = w.x_max / MM;
        if (w.text == "SIE:") sie = w.x_min / MM;
        // The limit on y accepts only a "DATA:" in the heading, not one further down the page.
        if (w.text == "DATA:" && w.y_min < 40 * MM) data = w.x_min / MM;
    }
    // A long establishment pushes "SIE:" to 10 mm after its end; "DATA:" keeps x 183.7 or moves after it.
    EXPECT_NEAR(sie, fim_estabelecimento + 10, 0.3);
    EXPECT_GE(data, 183.7 - 0.3);
    EXPECT_GE(data, sie + 10);
}

TEST_F(ControleDiario, AnHourPrintsAsHoursAndMinutesInsideItsCell) {
    // The three hours are a timestamp with an offset, a time with seconds and a timestamp with a
    // space. The offset is not applied: 08:10-03:00 prints as 08:10.
    const DocumentResult r = gerar(
        {registro("2025-03-05T08:10:00-03:00", "1"), registro("08:05:33", "2"), registro("2025-03-05 09:15:00", "3")},
        saida());
    ASSERT_TRUE(r.ok()) << r.error;
    const std::string t = pdf_text(r.path());
    EXPECT_EQ(t.find("2025-03-05"), std::string::npos) << t;
    const auto words = pdf_words(r.path());
    for (const char* hora : {"08:10", "08:05", "09:15"}) {
        SCOPED_TRACE(hora);
        std::optional<test_support::PdfWord> h;
        for (const auto& w : words)
            if (w.text == hora) h = w;
        ASSERT_TRUE(h);
        // The corral of the same row starts after the hour ends.
        bool curral = false;
        // All rows show "C01", so the one within 2 points of the hour's height is taken as its
        // neighbour. The flag makes the test fail if none was compared.
        for (const auto& w : words)
            if (w.text == "C01" && std::abs(w.y_min - h->y_min) < 2) {
                curral = true;
                EXPECT_LT(h->x_max, w.x_min);
            }
        EXPECT_TRUE(curral);
    }
}

TEST_F(ControleDiario, Failures) {
    EXPECT_EQ(gerar_tavernil_pdf({}, saida()).error, "Nenhum registro selecionado para gerar o Tavernil.");
    test_support::write_file(env.root() / "um_arquivo", "x");
    // The target's parent is a regular file, so the folder cannot be created whatever rights the
    // user has.
    const DocumentResult r = gerar_tavernil_pdf({registro("08:00", "1")}, env.root() / "um_arquivo" / "dentro");
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.error.starts_with("Erro ao gerar Tavernil: ")) << r.error;
    EXPECT_TRUE(r.paths.empty());

    // Without a folder: the day folder of the first readable date, else today's.
    const DocumentResult dia = gerar_tavernil_pdf({registro("08:00", "1")});
    ASSERT_TRUE(dia.ok()) << dia.error;
    // The folder name puts the year first, so 05/03/2025 becomes "2025-03-05".
    EXPECT_EQ(dia.path().parent_path(), config::globals().RELATORIOS_SALVOS_DIR / "2025-03-05");
}
