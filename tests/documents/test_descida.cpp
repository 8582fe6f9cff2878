// The slaughter order and the corral report: city boxes and their rows, the
// four-column layout (boxes too tall for a column continue in the next one),
// the two PDFs read back, and the reorder callback's protocol.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "artifacts.hpp"
#include "core/config/config.hpp"
#include "documents/report_day.hpp"
#include "documents/slaughter_order/descida_draw.hpp"
#include "documents/slaughter_order/descida_generator.hpp"
#include "store/test_db_curral_support.hpp"
#include "support/pdf_probe.hpp"
#include "support/read_only_file.hpp"

namespace fs = std::filesystem;
using namespace descida;
using test_support::pdf_info;
using test_support::pdf_text;
using test_support::pdf_words;
using test_support::write_file;

namespace {

// One lot with defaults, so that a test states only what matters to it. Positional values follow
// the declaration order: {"10", "5", "", "", "7"} is brand 10 in corral 5 with only a total of 7.
// Designated values must keep that order too, so a new field is best added at the end.
struct Lote {
    std::string ferro = "", curral = "3", machos = "", femeas = "", total = "", gta = "123", hora = "08:00";
    std::string especie = "Bovino", data = "04/03/2025", marca = "", carimbo = "";
};

// Turns the lots into a table with the column names the reports read. Blank counts stay blank, so
// the sum of males and females is left to the code under test.
TextTable tabela(const std::vector<Lote>& lotes) {
    TextTable t;
    for (const auto& l : lotes)
        t.add_named_row(Record{{"HORA", l.hora},
                               {"CURRAL", l.curral},
                               {"FERRO", l.ferro},
                               {"ESPÉCIE", l.especie},
                               {"MACHOS", l.machos},
                               {"FÊMEAS", l.femeas},
                               {"TOTAL", l.total},
                               {"DATA", l.data},
                               {"G.T.A.", l.gta},
                               {"MARCA", l.marca},
                               {"TIMESTAMP_MODIFICACAO", l.carimbo}});
    return t;
}

// Finds a text and records a failure with the whole page text if it is missing. The test goes on
// after that failure. Calls whose result is dropped serve as plain presence checks, the others
// compare the order of two texts.
std::size_t posicao(const std::string& texto, const std::string& parte) {
    const auto p = texto.find(parte);
    EXPECT_NE(p, std::string::npos) << "\"" << parte << "\" missing in:\n" << texto;
    return p;
}

// Used with "º - " it gives the number of numbered lines in the city order.
int contar(const std::string& texto, const std::string& parte) {
    int n = 0;
    for (auto p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + 1)) ++n;
    return n;
}

// Builds on the corral fixture, whose application folder holds the configuration files that the
// tests write. saida() is an explicit target, while relatorios() is the folder used when a test
// passes none.
struct Descida : curral_test::Curral {
    fs::path saida() const { return app() / "saida"; }
    fs::path relatorios() const { return *config::get_company_reports_dir(); }
    // Brands 1.. of city A, 2.. of B, 3.. of C (a brand "<city digit>x").
    void registro() const {
        // Has to run before a report is generated, since this file ties brands to cities. A brand
        // that is not listed, such as 99, ends up under "NAO MAPEADO". City "B - BA" is numbered
        // in the order as plain "B".
        write_file(app() / "ferros_cidade.json", R"([{"cidade": "A", "ferros": ["10", "11", "12"]},
            {"cidade": "B - BA", "ferros": ["20", "21"]}, {"cidade": "C", "ferros": ["30"]}])");
    }
    static void guardar(const DocumentResult& r) { test_artifacts::guardar(r); }
};

// One lot for each city, with the earliest arrival at 06:50 in city B. The names and the arrival
// hours are thus in different order, and 06:50 is the first moment of the whole table.
std::vector<Lote> tres_cidades() {
    return {{"10", "1", "5", "", "", "123", "07:10"},
            {"20", "2", "5", "", "", "123", "06:50"},
            {"30", "3", "2", "", "", "123", "09:00"}};
}

}  // namespace

// ---- record rules ----

TEST(DescidaRegras, CorralTextsAndCounts) {
    // Equal corrals for males and females collapse into one, while different ones stay tagged as
    // "M:4/F:6". Text after a matched pair is dropped, but "FM:4 F:4" does not start with a tag
    // and is left alone.
    struct Case {
        const char* curral;
        const char* esperado;
    } currais[] = {{"M: 4 F: 4", "4"}, {"M:4 F:6", "M:4/F:6"},   {"f:9", "9"},
                   {" m : 12 ", "12"}, {"C01", "C01"},           {"12", "12"},
                   {"", ""},           {"FM:4 F:4", "FM:4 F:4"}, {"M:3 F:3 extra", "3"}};
    for (const auto& c : currais) EXPECT_EQ(limpar_curral(c.curral), c.esperado) << c.curral;

    // Takes the first run of digits, so "abc12x3" gives 12 and "7.9" gives 7. A text without
    // digits counts as zero, not as an error.
    struct Num {
        const char* texto;
        long valor;
    } numeros[] = {{"", 0}, {"7", 7}, {"7.9", 7}, {"2,5", 2}, {"abc12x3", 12}, {"x", 0}, {" 4 ", 4}};
    for (const auto& n : numeros) EXPECT_EQ(ler_inteiro(n.texto), n.valor) << n.texto;

    std::vector<std::string> c = {"10", "B", "2A", "2", "-"};
    // Corrals that start with a number come first, by value and then by suffix. Plain text order
    // would put "10" before "2".
    std::stable_sort(c.begin(), c.end(), curral_antes);
    EXPECT_EQ(c, (std::vector<std::string>{"2", "2A", "10", "-", "B"}));
}

TEST(DescidaRegras, FirstMomentOfTheRecords) {
    // Modification stamps win over DATA and HORA, which are used when no stamp can be read. The
    // earliest full moment counts, not the earliest hour: 23:10 on the 4th comes before 09:15 on
    // the 5th. Fractions are dropped, and so are the seconds of HORA.
    struct Case {
        const char* name;
        std::vector<Lote> lotes;
        std::string esperado;
    } casos[] = {
        {"stamps with and without a fraction",
         {{.carimbo = "2025-03-04 10:00:00"}, {.carimbo = "2025-03-04 07:30:00.123456"}},
         "2025-03-04 07:30:00"},
        {"DATA with HORA when no stamp reads",
         {{.hora = "09:15", .data = "05/03/2025", .carimbo = "ontem"}, {.hora = "23:10:05", .data = "04/03/2025"}},
         "2025-03-04 23:10:00"},
        {"a date without a time is midnight", {{.hora = "", .data = "04/03/2025"}}, "2025-03-04 00:00:00"},
        {"the first DATA in ISO form", {{.data = "2025-03-04T10"}}, "2025-03-04 00:00:00"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report_day::formatar_carimbo(report_day::primeiro_instante(tabela(c.lotes))), c.esperado);
    }
    // A Monday at 23:50: weekday "0", the next day printed.
    const auto i = report_day::primeiro_instante(tabela({{.carimbo = "2025-03-03 23:50:00"}}));
    // Weekdays count from Monday as 0, and the saved city order uses the same number as its key.
    EXPECT_EQ(report_day::dia_da_semana(i), 0);
    EXPECT_EQ(report_day::formatar_dia(report_day::dia_seguinte(i)), "04/03/2025");
    EXPECT_EQ(report_day::formatar_dia(report_day::dia_seguinte({2024, 12, 31})), "01/01/2025");
    // 2024 is a leap year, so February has a 29th day; the line before crosses the end of a year.
    EXPECT_EQ(report_day::formatar_dia(report_day::dia_seguinte({2024, 2, 28})), "29/02/2024");
}

// ---- city boxes ----

TEST(DescidaBlocos, RowsOfACity) {
    // The fields are corral, brand, males, females, total, G.T.A. and hour. Both rows are the same
    // brand in different corrals, which is the case where cattle and pigs are treated differently.
    const std::vector<ItemRegistro> gado = {{"3", "101", 2, 0, 2, "G1", "08:00"}, {"5", "101", 3, 0, 3, "G1", "07:00"}};
    const auto bov = create_descida_blocks({{"X", gado}}, {"X"}, "Bovino");
    ASSERT_EQ(bov.size(), 1u);
    EXPECT_EQ(bov[0].records.size(), 2u) << "cattle rows keep their corrals apart";
    const auto sui = create_descida_blocks({{"X", gado}}, {"X"}, "Suíno");
    ASSERT_EQ(sui[0].records.size(), 1u);
    // For pigs the two rows become one: the corrals are joined and the earlier hour, 07:00, is
    // kept.
    EXPECT_EQ(sui[0].records[0].curral, "3, 5");
    EXPECT_EQ(sui[0].records[0].hora, "07:00");

    const std::vector<ItemRegistro> porcos = {
        {"2", "7", 3, 0, 3, "G", ""}, {"3", "7", 2, 0, 2, "G", ""}, {"3", "7", 0, 4, 4, "G", ""}};
    // Once a brand has both sexes, the corrals are listed apart: males stood in 2 and 3, females
    // in 3. With males only, as above, the tags are left out.
    EXPECT_EQ(create_descida_blocks({{"X", porcos}}, {"X"}, "Suíno")[0].records[0].curral, "M:2,3/F:3");

    // Custom order first, then with a GTA before without, then by brand.
    const std::vector<ItemRegistro> itens = {{"1", "12", 1, 0, 1, "G", "x"},
                                             {"1", "20", 1, 0, 1, "G", "25:00"},
                                             {"1", "30", 1, 0, 1, "", "bad"},
                                             {"1", "5", 1, 0, 1, "", ""}};
    // The order list {"30", "12"} puts these brands first, even though 30 has no G.T.A. Brand 20
    // then precedes 5 because it has one, not because of its number.
    const auto b = create_descida_blocks({{"X", itens}}, {"X"}, "Bovino", {}, {{"X", {"30", "12"}}}, {{"X", {"12"}}});
    std::vector<std::string> ferros, gtas;
    for (const auto& r : b[0].records) {
        ferros.push_back(r.ferro);
        gtas.push_back(r.gta);
        // Hours that cannot be read, "25:00" among them, become "99:99", which sorts after any
        // real time.
        EXPECT_EQ(r.hora, "99:99");
        // The mark comes from the last argument, which names only brand 12. Brand 30 is moved by
        // the order list but stays unmarked.
        EXPECT_EQ(r.is_custom_ordered, r.ferro == "12");
    }
    EXPECT_EQ(ferros, (std::vector<std::string>{"30", "12", "20", "5"}));
    EXPECT_EQ(gtas, (std::vector<std::string>{"#", "SIM", "SIM", "#"}));
    EXPECT_EQ(b[0].rep_hora_key, "99:99");
    // The box takes its brand key from its first row after sorting, here 30, not from the lowest
    // brand.
    EXPECT_EQ(b[0].rep_ferro_key, chave_ordem("30"));
    EXPECT_EQ(b[0].city_total, 4);
    // Four rows plus two further lines.
    EXPECT_EQ(b[0].lines_needed, 6);

    // Display names, ranks by position, a city without rows, keys without records skipped.
    const auto v = create_descida_blocks({{"SAO FELIX", {}}, {"RIO", {}}}, {"NONE", "SAO FELIX", "RIO"}, "Bovino",
                                         {{"SAO FELIX", "SÃO FÉLIX - BA"}, {"RIO", "RIO - NORTE"}});
    ASSERT_EQ(v.size(), 2u);
    // The state suffix is removed for display, but " - NORTE" is part of the name and stays.
    EXPECT_EQ(v[0].city_display, "SÃO FÉLIX");
    EXPECT_EQ(v[1].city_display, "RIO - NORTE");
    // The rank is the position in the order list, counted from 1. "NONE" has no entry and gets no
    // box, yet it still uses up the first place.
    EXPECT_EQ(v[0].city_rank, 2);
    EXPECT_EQ(v[0].rep_ferro_key.grupo, 2);
    EXPECT_EQ(v[0].city_total, 0);
}

TEST(DescidaBlocos, ClosedCarsBox) {
    store_test::StoreEnv s;
    // Entries may be objects with a "ferro" key or plain texts. Brand 77 is listed but has no lot,
    // and 88 has a lot but is not listed, so neither may appear.
    write_file(s.app() / "ferros_fechados_principal.json", R"([{"ferro": "45"}, "9", "10", "A1", "77"])");
    const TextTable t = tabela({{"45", "3", "4", "2,5", "", "", "", "Bovino", "", "MATRIZ"},
                                {"45", "3", "", "12", "12"},
                                {"A1", "", "1", "", ""},
                                {"10", "4", "1"},
                                {"9", "4", "1"},
                                {"88", "4", "1"}});
    const auto b = _build_carros_fechados_block(t, "Bovino");
    ASSERT_TRUE(b);
    std::vector<std::string> ferros;
    for (const auto& r : b->carros) ferros.push_back(r.ferro + "/" + r.curral);
    // Numeric brands are ordered by value, 9 before 10, and "A1" follows them. Two lots of brand
    // 45 stay two rows, and a blank corral is shown as "-".
    EXPECT_EQ(ferros, (std::vector<std::string>{"9/4", "10/4", "45/3", "45/3", "A1/-"}));
    // 4 + 2,5 = 6.5: counts are kept as decimals here, so the comparison allows for rounding.
    EXPECT_DOUBLE_EQ(b->carros[2].total, 6.5) << "a blank TOTAL is males plus females, a decimal comma read";
    EXPECT_TRUE(b->carros[2].is_matriz);
    // The mark belongs to one lot. The second lot of brand 45 has no "MATRIZ" and must not inherit
    // it from the first.
    EXPECT_FALSE(b->carros[3].is_matriz);
    EXPECT_DOUBLE_EQ(b->carros[3].total, 12);
    EXPECT_EQ(numero_ou_traco(b->carros[3].machos), "-");

    // A table without the brand column still yields a block, only an empty one, so the box can be
    // drawn with its notice.
    TextTable sem_ferro({"CURRAL"});
    sem_ferro.add_row({"3"});
    EXPECT_TRUE(_build_carros_fechados_block(sem_ferro, "Bovino")->carros.empty());
}

// ---- layout ----

TEST(DescidaLayout, FirstColumnsThenTheRoomiest) {
    std::vector<DescidaBlock> blocos;
    DescidaBlock carros;
    carros.type = TipoBloco::CarrosFechados;
    blocos.push_back(carros);
    for (const char* c : {"A", "B", "C"}) {
        std::vector<ItemRegistro> itens;
        // City A gets ten rows and the other two get three each, so that the columns fill
        // unevenly.
        for (int i = 0; i < (c[0] == 'A' ? 10 : 3); ++i) itens.push_back({"1", std::to_string(i), 1, 0, 1, "G", ""});
        blocos.push_back(create_descida_blocks({{c, itens}}, {c}, "Bovino")[0]);
    }
    const DescidaLayout l = calculate_descida_layout(blocos, {A4_W, A4_H}, "chuva\n\nforte", std::string("#00ff00"));
    ASSERT_EQ(l.pages.size(), 1u);
    const auto& p = l.pages[0];
    ASSERT_EQ(p.size(), 6u);
    auto coluna = [&](const ItemLayout& i) {
        // Works out the column number from the left edge: columns are one width plus one gap
        // apart. Rounding absorbs small errors of the division.
        return static_cast<int>(std::lround((i.x - MARGEM) / (largura_coluna() + CALHA)));
    };
    // The order list and the observation are added by the layout itself, which makes six items out
    // of the four blocks passed in.
    EXPECT_EQ(p[0].type(), TipoBloco::CityOrderList);
    EXPECT_EQ(p[1].type(), TipoBloco::CarrosFechados);
    EXPECT_EQ(p[2].type(), TipoBloco::Observation);
    EXPECT_EQ((std::vector<int>{coluna(p[0]), coluna(p[1]), coluna(p[2]), coluna(p[3]), coluna(p[4])}),
              (std::vector<int>{0, 0, 1, 2, 3}));
    // The note is put in capitals and its blank line is kept as a line of its own.
    EXPECT_EQ(p[2].data.wrapped_lines, (std::vector<std::string>{"CHUVA", "", "FORTE"}));
    EXPECT_EQ(p[2].data.text, "CHUVA\n\nFORTE");
    EXPECT_EQ(coluna(p[5]), 1) << "the third city goes where most room is left";
    // y is the top edge of a box and grows upwards as in PDF, so the first box starts just below
    // the page heading.
    EXPECT_NEAR(p[0].y, A4_H - CABECALHO, 1e-9);
    // Ten rows and three more lines make 13 lines, plus 4 points of padding in all. The 13 inside
    // the call is the font size, not the line count.
    EXPECT_NEAR(p[3].h, 13 * altura_linha(13) + 4, 1e-9);
    EXPECT_NEAR(altura_linha(13), 15.598, 1e-3);
    EXPECT_NEAR(largura_coluna(), 4.625 * CM, 1e-6);
}

TEST(DescidaLayout, ATallBoxContinuesInTheNextColumns) {
    std::vector<ItemRegistro> itens;
    // Far more rows than a single column can take, so the box has to be split several times.
    for (int i = 0; i < 200; ++i) itens.push_back({"1", std::to_string(i), 1, 0, 1, "G", ""});
    const auto blocos = create_descida_blocks({{"A", itens}}, {"A"}, "Bovino");
    const DescidaLayout l = calculate_descida_layout(blocos);
    std::size_t linhas = 0;
    int partes = 0;
    for (const auto& pagina : l.pages)
        for (const auto& it : pagina) {
            if (it.type() != TipoBloco::City) continue;
            // The lower edge is the top minus the height, because y grows upwards.
            EXPECT_GE(it.y - it.h, MARGEM - 1e-6) << "no part runs past the bottom margin";
            // Only the first part is unmarked. The parts are visited in page and column order, so
            // the counter tells which part this is.
            EXPECT_EQ(it.data.continuacao, partes > 0);
            linhas += it.data.records.size();
            ++partes;
        }
    EXPECT_EQ(linhas, 200u) << "every row is printed once";
    EXPECT_EQ(partes, 5);
    EXPECT_EQ(l.pages.size(), 2u) << "a new page after the fourth column";

    // A box of 42 rows fits a fresh column whole.
    const auto cheio = create_descida_blocks({{"A", std::vector(itens.begin(), itens.begin() + 42)}}, {"A"}, "Bovino");
    const auto l42 = calculate_descida_layout(cheio);
    // Two items are the order list and one undivided city box.
    EXPECT_EQ(l42.pages[0].size(), 2u);
}

// ---- the slaughter order ----

TEST_F(Descida, CattleOrderByFirstArrival) {
    registro();
    // City A has 4 males and 6 females, city B has 5 males, hence 10, 5 and 15 in all. B's first
    // lot came at 06:50, before A's at 07:10, so B leads. The lots are from 04/03/2025, and the
    // sheet shows the following day.
    const auto r = gerar_relatorio_descida("Bovino", "", std::nullopt, {},
                                           tabela({{"10", "1", "4", "", "", "1", "07:10"},
                                                   {"11", "1", "", "6", "", "1", "07:30"},
                                                   {"20", "2", "5", "", "", "2", "06:50"}}),
                                           saida());
    ASSERT_TRUE(r.ok()) << r.error;
    guardar(r);
    EXPECT_EQ(r.path(), saida() / "DESCIDA BOVINO.pdf");
    EXPECT_EQ(pdf_info(r.path()).pages, 1);
    const std::string t = pdf_text(r.path());
    for (const char* parte :
         {"RELATÓRIO DE DESCIDA - BOVINO", "ORDEM DAS CIDADES", "TOTAL = 15", "Machos 9", "Fêmeas 6",
          "Data: 05/03/2025", "QTD: 10", "QTD: 5", "CARROS FECHADOS", "Nenhum carro fechado."})
        posicao(t, parte);
    EXPECT_LT(posicao(t, "1º - B"), posicao(t, "2º - A"));
    EXPECT_EQ(t.find("OBSERVAÇÕES"), std::string::npos);
}

TEST_F(Descida, SavedOrderAndObservationOfTheWeekday) {
    registro();
    // 04/03/2025 is a Tuesday: key "1".
    write_file(app() / "city_order_config.json", R"({"1": ["B", "A"], "obs_1": "chuva forte", "color_1": "#0000ff"})");
    // No note is passed in, so the one saved under the weekday is printed. City C is missing from
    // the saved order and goes to the end.
    const auto r = gerar_relatorio_descida("Bovino", "", std::nullopt, {}, tabela(tres_cidades()), saida());
    ASSERT_TRUE(r.ok()) << r.error;
    const std::string t = pdf_text(r.path());
    EXPECT_LT(posicao(t, "1º - B"), posicao(t, "2º - A"));
    EXPECT_LT(posicao(t, "2º - A"), posicao(t, "3º - C"));
    posicao(t, "OBSERVAÇÕES");
    posicao(t, "CHUVA FORTE");
}

TEST_F(Descida, PigOrderIsNamedByCountSpeciesGtaAndDate) {
    registro();
    // Listing brand 10 as a closed car for pigs makes the report print that box as well.
    write_file(app() / "ferros_fechados_principal.json", R"([{"ferro": "10", "especie": "Suíno"}])");
    std::vector<Lote> lotes;
    // Ten lots of one pig, each with its own G.T.A., so the count in the file name has to be a sum
    // over lots.
    for (int i = 0; i < 10; ++i) lotes.push_back({"10", "4", "1", "", "", "G" + std::to_string(i), "08:00", "Suíno"});
    const auto r = gerar_relatorio_descida("Suíno", "não imprime", std::nullopt, {}, tabela(lotes), saida());
    ASSERT_TRUE(r.ok()) << r.error;
    guardar(r);
    // Count, species, whether the lots have a G.T.A., and the following day with a two-digit year.
    EXPECT_EQ(r.path().filename(), "Rastr. 10 SUINOS COM GTA 05-03-25.pdf");
    const std::string t = pdf_text(r.path());
    posicao(t, "RELATÓRIO DE DESCIDA - SUÍNO");
    posicao(t, "CARROS FECHADOS");
    // Although a note was passed in, the pig report prints neither the note nor the split into
    // males and females.
    EXPECT_EQ(t.find("OBSERVAÇÕES"), std::string::npos);
    EXPECT_EQ(t.find("Machos"), std::string::npos);

    // "SEM GTA", "0" and "-" are no GTA: rows marked "# ", the file named SEM GTA.
    std::vector<Lote> sem;
    // All three ways of writing a missing G.T.A. have to be recognised, otherwise the name would
    // not say "SEM GTA".
    for (const char* g : {"SEM GTA", "0", "-"}) sem.push_back({"10", "4", "1", "", "", g, "08:00", "Suíno"});
    const auto s2 = gerar_relatorio_descida("Suíno", "", std::nullopt, {}, tabela(sem), saida());
    ASSERT_TRUE(s2.ok()) << s2.error;
    EXPECT_EQ(s2.path().filename(), "Rastr. 3 SUINOS SEM GTA 05-03-25.pdf");
    const std::string t2 = pdf_text(s2.path());
    // Both spellings are accepted, because text extraction may drop the gap between the mark and
    // the corral.
    EXPECT_TRUE(text::contains(t2, "# 4") || text::contains(t2, "#4")) << t2;
    sem.push_back({"10", "4", "1", "", "", "G9", "08:00", "Suíno"});
    // One lot with a G.T.A. beside three without turns the name into "MISTO" and raises the count
    // to 4.
    EXPECT_EQ(gerar_relatorio_descida("Suíno", "", std::nullopt, {}, tabela(sem), saida()).path().filename(),
              "Rastr. 4 SUINOS MISTO GTA 05-03-25.pdf");
}

TEST_F(Descida, TotalOnlyLotsCount) {
    registro();
    // Males and females are blank, so the given total of 7 must be used and not replaced by their
    // sum of zero.
    const auto r = gerar_relatorio_descida("Bovino", "", std::nullopt, {}, tabela({{"10", "5", "", "", "7"}}), saida());
    ASSERT_TRUE(r.ok()) << r.error;
    const std::string t = pdf_text(r.path());
    posicao(t, "TOTAL = 7");
    posicao(t, "QTD: 7");
    const auto c = gerar_relatorio_currais("Bovino", tabela({{"10", "5", "", "", "7"}}), saida());
    ASSERT_TRUE(c.ok()) << c.error;
    posicao(pdf_text(c.path()), "QTD: 7");
}

TEST_F(Descida, SelectionMessages) {
    registro();
    write_file(config::get_descida_species_config_path(), R"(["Bovino", "Bubalino"])");
    TextTable balanca = tabela({{"10", "1", "1"}});
    // Fills the new column in every row, so the table holds nothing but records from the scale.
    // That gets its own message, different from the one for no records at all.
    balanca.add_column("_SOURCE_FILE", "BALANCA_SESSION_CACHE.csv");
    // The cases go from no data to data of the wrong kind, since each has its own message. In the
    // last one a pig stays out although the cattle order accepts more than one species.
    struct Case {
        const char* name;
        std::string especie;
        TextTable dados;
        std::string mensagem;
    } casos[] = {
        {"no records", "Bovino", TextTable{}, SEM_DADOS},
        {"only the scale floor", "Bovino", balanca, SO_BALANCA},
        {"no record of the species", "Caprino", tabela({{"10", "1", "1"}}), "Não há registros de Caprino."},
        {"pigs never in a cattle order", "Bovino", tabela({{.ferro = "10", .machos = "1", .especie = "Suíno"}}),
         "Não há registros de Bovino."},
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.name);
        const auto r = gerar_relatorio_descida(c.especie, "", std::nullopt, {}, c.dados, saida());
        EXPECT_EQ(r.error, c.mensagem);
        EXPECT_TRUE(r.paths.empty());
    }
    const TextTable bubalinos = tabela({{.ferro = "10", .machos = "3", .especie = "Bubalino"}});
    // Buffalo counts as cattle here only because the species file lists it.
    EXPECT_TRUE(gerar_relatorio_descida("Bovino", "", std::nullopt, {}, bubalinos, saida()).ok());
    write_file(config::get_descida_species_config_path(), R"(["Bovino"])");
    // The same table is refused once the file no longer lists buffalo, so the setting must be read
    // again for each report.
    EXPECT_EQ(gerar_relatorio_descida("Bovino", "", std::nullopt, {}, bubalinos, saida()).error,
              "Não há registros de Bovino.");
    // Another species: its own file name and title, not the cattle title of the header.
    const auto cap = gerar_relatorio_descida("Caprino", "", std::nullopt, {},
                                             tabela({{.ferro = "10", .machos = "3", .especie = "Caprino"}}), saida());
    ASSERT_TRUE(cap.ok()) << cap.error;
    EXPECT_EQ(cap.path().filename(), "Rastr. 3 CAPRINOS COM GTA 05-03-25.pdf");
    posicao(pdf_text(cap.path()), "RELATÓRIO DE DESCIDA - CAPRINO");
    // The lot has neither males, females nor a total, so no corral has anything to show.
    EXPECT_EQ(gerar_relatorio_currais("", tabela({{"10", "1", ""}}), saida()).error, SEM_CURRAIS);
}

TEST_F(Descida, ReorderCallbackAnswers) {
    registro();
    // The answer may be a map or a plain list of cities. No value and an empty list both cancel,
    // while a map without "cities" is accepted and leaves the order as offered.
    struct Case {
        const char* name;
        std::optional<Json> resposta;
        std::vector<std::string> linhas;  // expected order lines, "" for a cancel
    } casos[] = {
        {"a map", Json{{"cities", Json::array({"B", "A"})}}, {"1º - B", "2º - A"}},
        {"a list with a city missing", Json::array({"C"}), {"1º - C"}},
        {"a map without cities keeps the order found",
         Json{{"ferro_orders", Json::object()}},
         {"1º - A", "2º - B", "3º - C"}},
        {"an empty list cancels", Json::array(), {}},
        {"null cancels", std::nullopt, {}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.name);
        // Starting without the reports folder lets the check after a cancel prove that this run
        // created nothing.
        fs::remove_all(relatorios());
        int chamadas = 0;
        ReorderRequest visto;
        const auto r = gerar_relatorio_descida(
            "Bovino", "", std::nullopt,
            [&](const ReorderRequest& q) {
                ++chamadas;
                // Keeps a copy, so that the request can be checked after the generator has
                // returned.
                visto = q;
                return c.resposta;
            },
            tabela(tres_cidades()));
        EXPECT_EQ(chamadas, 1);
        EXPECT_EQ(visto.cities, Json::array({"A", "B", "C"}));
        EXPECT_EQ(visto.weekday_key, "1");
        // The earliest moment of all the lots, which is city B's arrival and not that of the first
        // row.
        EXPECT_EQ(visto.first_dt, "2025-03-04 06:50:00");
        EXPECT_EQ(visto.totals["A"][0]["ferro"], "10");
        // Totals are grouped by city, with one entry for each brand.
        EXPECT_EQ(visto.totals["A"][0]["total"], 5);
        if (c.linhas.empty()) {
            EXPECT_EQ(r.error, CANCELADO);
            EXPECT_FALSE(fs::exists(relatorios() / "2025-03-04")) << "a cancelled run leaves no day folder";
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error;
        // Without a target the file goes into the folder of the first lot's day, 4 March, not of
        // the following day printed on the sheet.
        EXPECT_EQ(r.path(), relatorios() / "2025-03-04" / "DESCIDA BOVINO.pdf");
        const std::string t = pdf_text(r.path());
        std::size_t antes = 0;
        for (const auto& l : c.linhas) {
            const auto p = posicao(t, l);
            // Each line must be found no earlier than the one before, which checks the order as
            // well as the presence.
            EXPECT_GE(p, antes);
            antes = p;
        }
        // The exact count shows that a city left out of the answer is not added back: the list
        // with only "C" prints one line.
        EXPECT_EQ(contar(t, "º - "), static_cast<int>(c.linhas.size()));
    }
}

TEST_F(Descida, ACallbackThatThrowsEndsTheRunAndNoLockIsHeldWhileItWaits) {
    registro();
    std::vector<Lote> lotes = tres_cidades();
    // The table is saved to the store because none is passed below, so the generator has to read
    // the records itself.
    ASSERT_TRUE(database::safe_to_csv(tabela(lotes), bovino()).ok);
    int chamadas = 0;
    bool lock_livre = false;
    const auto r =
        gerar_relatorio_descida("Bovino", "", std::nullopt, [&](const ReorderRequest&) -> std::optional<Json> {
            ++chamadas;
            // The lock is tried from another thread, since taking it on this one might not show
            // that it is held. The async policy forces a real thread; a deferred task would never
            // become ready.
            auto outro = std::async(std::launch::async, [] {
                auto hold = database::csv_lock();
                return true;
            });
            lock_livre = outro.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
            // The text of this exception has to come back as the error of the result, instead of
            // leaving the generator.
            throw std::runtime_error("diálogo falhou");
        });
    EXPECT_EQ(chamadas, 1);
    EXPECT_TRUE(lock_livre) << "another thread takes the store lock while the callback waits";
    EXPECT_EQ(r.error, "diálogo falhou");
    EXPECT_FALSE(fs::exists(relatorios() / "2025-03-04"));
}

TEST_F(Descida, ALongCityContinuesOnTheNextColumns) {
    registro();
    std::vector<Lote> lotes;
    // Makes brands 1100 to 1159, each in its own corral so that no two rows are alike.
    for (int i = 0; i < 60; ++i) lotes.push_back({"1" + std::to_string(100 + i), std::to_string(i), "1"});
    std::string reg = R"([{"cidade": "A", "ferros": [)";
    // Lists the same sixty brands under city A, with a comma before all but the first. Without
    // this list they would not be grouped in that city's box.
    for (int i = 0; i < 60; ++i) reg += (i ? ",\"" : "\"") + ("1" + std::to_string(100 + i)) + "\"";
    write_file(app() / "ferros_cidade.json", reg + "]}]");
    const auto r = gerar_relatorio_descida("Bovino", "", std::nullopt, {}, tabela(lotes), saida());
    ASSERT_TRUE(r.ok()) << r.error;
    guardar(r);
    const std::string t = pdf_text(r.path());
    posicao(t, "A (cont.)");
    // Looks for each brand, so a row lost where the box is split would be noticed.
    for (int i = 0; i < 60; ++i) posicao(t, "1" + std::to_string(100 + i));
    const auto info = pdf_info(r.path());
    for (const auto& w : pdf_words(r.path())) {
        // Word positions run from the top left, so these limits catch text that leaves the page at
        // the bottom or on the right.
        EXPECT_LE(w.y_max, info.height_pt) << w.text;
        EXPECT_LE(w.x_max, info.width_pt) << w.text;
    }
}

TEST_F(Descida, AFailedWriteKeepsTheOldFile) {
    registro();
    fs::create_directories(saida());
    write_file(saida() / "DESCIDA BOVINO.pdf", "antigo");
    // Removes the right to write. An administrator is not bound by these bits, so the immutable
    // flag is set as well.
    fs::permissions(saida(), fs::perms::owner_read | fs::perms::owner_exec);
    test_support::mudar_imutavel(saida(), true);
    const auto r = gerar_relatorio_descida("Bovino", "", std::nullopt, {}, tabela(tres_cidades()), saida());
    // Both changes are undone before any check, because a test that stops early would leave a
    // folder that cannot be deleted.
    test_support::mudar_imutavel(saida(), false);
    fs::permissions(saida(), fs::perms::owner_all);
    // If the report was written all the same, the folder did accept writes and the checks below
    // would have nothing to prove.
    if (r.ok()) GTEST_SKIP() << "this machine cannot make a folder refuse writes";
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(test_support::read_file(saida() / "DESCIDA BOVINO.pdf"), "antigo");
}

// ---- the corral report ----

TEST_F(Descida, CorralReport) {
    registro();
    // The counts are 2, 1 + 2, 3, 4, 1 and 1, which makes 14. Corral 2 holds three brands from two
    // groups, B and the unlisted 99.
    const auto r = gerar_relatorio_currais("Bovino",
                                           tabela({{"10", "10", "2"},
                                                   {"20", "2", "1", "2"},
                                                   {"11", "B", "", "3"},
                                                   {"30", "2A", "4"},
                                                   {"21", "2", "1"},
                                                   {"99", "2", "1"}}),
                                           saida());
    ASSERT_TRUE(r.ok()) << r.error;
    guardar(r);
    EXPECT_EQ(r.path(), saida() / "CURRAIS.pdf");
    const std::string t = pdf_text(r.path());
    posicao(t, "RELATÓRIO DE CURRAIS");
    posicao(t, "TOTAL = 14");
    EXPECT_EQ(t.find("ORDEM DAS CIDADES"), std::string::npos);
    EXPECT_EQ(t.find("Machos"), std::string::npos);
    std::size_t antes = 0;
    // The line break after "CURRAL 2" is needed, because without it the search would also accept
    // "CURRAL 2A". The expected order is by number and suffix, with the lettered corral last.
    for (const char* c : {"CURRAL 2\n", "CURRAL 2A", "CURRAL 10", "CURRAL B"}) {
        const auto p = posicao(t, c);
        EXPECT_GT(p, antes) << c;
        antes = p;
    }
    // Corral 2: cities by name (B - BA, then "nao mapeado"), one box each.
    EXPECT_LT(posicao(t, "B - BA"), posicao(t, "NAO MAPEADO"));
}

// ---- box drawing ----

namespace {

// The most saturated (else darkest) pixel inside a word's box: the ink of its letters.
test_support::Raster::Pixel tinta(const test_support::Raster& r, const test_support::PdfWord& w, int dpi) {
    // Word boxes are in points, 72 to the inch, and the picture is in pixels.
    const double s = dpi / 72.0;
    test_support::Raster::Pixel melhor{255, 255, 255};
    // Lower than any possible score, so even a white pixel, which scores 0, is taken at first.
    int nota_melhor = -1;
    for (int y = static_cast<int>(w.y_min * s); y <= static_cast<int>(w.y_max * s); ++y)
        for (int x = static_cast<int>(w.x_min * s); x <= static_cast<int>(w.x_max * s); ++x) {
            const auto p = r.at(x, y);
            // The spread between channels counts four times, so coloured ink beats black: pure red
            // scores 255 x 4 + 510 = 1530, black only 765. Pale pixels at the edges of letters
            // score lower than full ink.
            const int nota = (std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b})) * 4 + (765 - p.r - p.g - p.b);
            if (nota > nota_melhor) {
                nota_melhor = nota;
                melhor = p;
            }
        }
    return melhor;
}

// The raster holds 0 to 255 and the colour 0 to 1, hence the factor. The margin of 60 allows for
// letters that are thinner than a pixel and blend with the paper.
bool perto(test_support::Raster::Pixel p, pdf_canvas::Color c) {
    return std::abs(p.r - c.r * 255) < 60 && std::abs(p.g - c.g * 255) < 60 && std::abs(p.b - c.b * 255) < 60;
}

// Places a box by hand at its top left corner, so that drawing can be tested without the layout.
// City boxes use their own font size, and the line height follows from it. The height is fixed at
// eight lines, which suits only the small boxes used here.
ItemLayout colocado(DescidaBlock b, double x, double y) {
    ItemLayout it;
    it.data = std::move(b);
    it.x = x;
    it.y = y;
    it.w = largura_coluna();
    it.padding = PADDING;
    it.font_size = it.data.type == TipoBloco::City ? FONTE_CIDADE : FONTE_OUTRAS;
    it.line_height = altura_linha(it.font_size);
    it.h = 8 * it.line_height + 2 * PADDING;
    return it;
}

}  // namespace

TEST(DescidaDesenho, CutsShrinksAndColours) {
    DescidaBlock carros;
    carros.type = TipoBloco::CarrosFechados;
    carros.carros.push_back({"ABCDEFGHIJKLMNOPQRST", "FERRO123456789", "", 0, 12, 12});
    DescidaBlock obs;
    obs.type = TipoBloco::Observation;
    obs.wrapped_lines = {"AVISO"};
    obs.color = "azul";
    DescidaBlock curral;
    curral.type = TipoBloco::Curral;
    curral.curral = "7";
    curral.curral_records.push_back({"IPIRA", 5, {{"MACHOS5", 5, 0, 5}}});
    // One brand without a G.T.A. and one with females only, so each row should be drawn in a
    // different colour. The name is chosen too long for the normal font size.
    DescidaBlock cidade = create_descida_blocks(
        {{"SAO FELIX DO PARAGUACU DE CIMA", {{"12", "SG", 2, 0, 2, "", ""}, {"3", "FM", 0, 4, 4, "G", ""}}}},
        {"SAO FELIX DO PARAGUACU DE CIMA"}, "Bovino")[0];

    pdf_canvas::Canvas c;
    c.begin_page();
    draw_layout_item(c, colocado(carros, MARGEM, 800));
    draw_layout_item(c, colocado(obs, MARGEM, 600));
    draw_layout_item(c, colocado(curral, 200, 800));
    draw_layout_item(c, colocado(cidade, 200, 600));
    const fs::path pasta = test_support::make_temp_dir();
    const fs::path pdf = pasta / "caixas.pdf";
    c.save(pdf);
    test_artifacts::guardar(pdf);

    const std::string t = pdf_text(pdf);
    // The line break shows where the text was cut: 14 of 20 letters remain here, and 10 of 14
    // characters of the brand below.
    posicao(t, "ABCDEFGHIJKLMN\n");
    posicao(t, "FERRO12345\n");
    posicao(t, "SAO FELIX DO PARAGUACU DE CIMA");  // shrunk, never cut
    posicao(t, "CURRAL 7");

    const int dpi = 150;
    const auto raster = test_support::render_page(pdf, 1, dpi);
    std::map<std::string, test_support::PdfWord> palavras;
    // A repeated word keeps its first place, since emplace does not overwrite. The words whose
    // colour is checked are therefore picked to be easy to tell apart.
    for (const auto& w : pdf_words(pdf)) palavras.emplace(w.text, w);
    auto cor = [&](const std::string& palavra) {
        EXPECT_TRUE(palavras.count(palavra)) << palavra;
        // The failed check above does not stop the lambda, so a missing word returns an empty
        // pixel instead of making at() throw.
        return palavras.count(palavra) ? tinta(raster, palavras.at(palavra), dpi) : test_support::Raster::Pixel{};
    };
    EXPECT_TRUE(perto(cor("AVISO"), VERMELHO)) << "a colour that does not read prints red";
    EXPECT_TRUE(perto(cor("MACHOS5"), AZUL_MACHO)) << "males only: the row in the male blue";
    EXPECT_TRUE(perto(cor("SG"), VERMELHO)) << "no GTA: the whole row red";
    EXPECT_TRUE(perto(cor("FM"), ROSA)) << "females only: the row pink";
    EXPECT_TRUE(perto(cor("IPIRA"), VERDE));
    EXPECT_TRUE(perto(cor("OBSERVAÇÕES"), VERDE));
    EXPECT_TRUE(text::contains(t, "# 12") || text::contains(t, "#12")) << t;
    const auto& nome = palavras.at("PARAGUACU");
    // Both words stand in the same box, so the smaller height shows that the name was shrunk to
    // fit.
    EXPECT_LT(nome.y_max - nome.y_min, palavras.at("QTD:").y_max - palavras.at("QTD:").y_min);
    fs::remove_all(pasta);
}

TEST(DescidaDesenho, ABrandNeverRunsIntoTheMalesFigure) {
    struct Caso {
        const char* nome;
        const char* ferro;
        long machos;
    };
    // The first brand is moderately long. The second is longer and stands beside a four-digit
    // figure, which takes more of the room between the columns.
    const Caso casos[] = {{"a brand of nine characters", "ABC-12345", 48},
                          {"a long brand beside a wide figure", "FAZENDALONGA-99999", 1234}};
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        DescidaBlock cidade = create_descida_blocks(
            {{"IPIRA", {{"7", caso.ferro, caso.machos, 0, caso.machos, "SIM", ""}}}}, {"IPIRA"}, "Bovino")[0];
        pdf_canvas::Canvas c;
        c.begin_page();
        const ItemLayout it = colocado(cidade, MARGEM, 800);
        draw_layout_item(c, it);
        const fs::path pasta = test_support::make_temp_dir();
        const fs::path pdf = pasta / "cidade.pdf";
        c.save(pdf);
        const auto palavras = pdf_words(pdf);
        std::optional<test_support::PdfWord> ferro;
        // Matches only the first three letters, because a long brand may be printed shortened.
        for (const auto& w : palavras)
            if (w.text.rfind(std::string(caso.ferro).substr(0, 3), 0) == 0) ferro = w;
        ASSERT_TRUE(ferro) << pdf_text(pdf);
        // The row's other words: the corral before the brand, the males' figure after it.
        const double meio = (ferro->y_min + ferro->y_max) / 2;
        std::optional<test_support::PdfWord> machos, curral;
        for (const auto& w : palavras) {
            // Words whose middle is more than 3 points away belong to another line, such as the
            // heading or the totals.
            if (std::abs((w.y_min + w.y_max) / 2 - meio) > 3) continue;
            // Males and total are the same number here, so the leftmost match is taken as the
            // males' figure.
            if (w.text == std::to_string(caso.machos) && (!machos || w.x_min < machos->x_min)) machos = w;
            if (w.text == "7") curral = w;
        }
        ASSERT_TRUE(machos && curral) << pdf_text(pdf);
        // The brand must end before the males' figure starts and, below, begin after the corral
        // ends.
        EXPECT_LT(ferro->x_max, machos->x_min) << ferro->text;
        EXPECT_GT(ferro->x_min, curral->x_max);
        fs::remove_all(pasta);
    }
}
