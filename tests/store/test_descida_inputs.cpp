// What the slaughter order reads besides the records: the saved city order of
// a weekday, the brand map of the register and the closed brands of a species.

#include <gtest/gtest.h>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "store/registers/descida_inputs.hpp"
#include "store_support.hpp"

namespace fs = std::filesystem;
using namespace descida_inputs;
using test_support::write_file;

namespace {

// The helpers write the desktop copies of the three files into the program folder, each call
// replacing the whole file. Tests of the hosted server write into the company's folder themselves.
struct DescidaInputs : ::testing::Test {
    store_test::StoreEnv s;
    fs::path app() const { return s.app(); }
    void ordem(const std::string& json) const { write_file(app() / "city_order_config.json", json); }
    void registro(const std::string& json) const { write_file(app() / "ferros_cidade.json", json); }
    void fechados(const std::string& json) const { write_file(app() / "ferros_fechados_principal.json", json); }
};

using Lista = std::vector<std::string>;

}  // namespace

TEST_F(DescidaInputs, SavedCityOrderOfAWeekday) {
    EXPECT_TRUE(load_saved_city_order("4").cities.empty()) << "no file";

    // Fields left out of a case stay empty, and cor stays without a value, so a case without a
    // colour also checks that none is made up. Days count from Monday as 0, which makes "4" Friday
    // and "1" Tuesday. A key such as "3.0" is read as 3.
    struct Case {
        const char* name;
        std::string file, dia;
        Lista cities;
        std::string obs;
        std::optional<std::string> cor;
    } casos[] = {
        {"an empty Friday takes Tuesday's list",
         R"({"4": [], "1": ["IPIRA", "SERRINHA"]})",
         "4",
         {"IPIRA", "SERRINHA"}},
        {"objects give their name; numbers are skipped",
         R"({"2": [{"name": "IPIRA"}, "ITABERABA", 7]})",
         "2",
         {"IPIRA", "ITABERABA"}},
        {"an observation alone, with its colour",
         R"({"obs_4": "CHUVA", "color_4": "#00ff00"})",
         "4",
         {},
         "CHUVA",
         "#00ff00"},
        {"a number as key text", R"({"3": ["A"], "obs_3": "X"})", "3.0", {"A"}, "X"},
        {"nothing saved for any day", R"({"obs_1": "", "ferro_orders": {}})", "1", {}},
        {"not JSON", "{", "1", {}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.name);
        ordem(c.file);
        const SavedCityOrder o = load_saved_city_order(c.dia);
        EXPECT_EQ(o.cities, c.cities);
        EXPECT_EQ(o.observacao, c.obs);
        EXPECT_EQ(o.cor, c.cor);
    }
    ordem(R"({"5": ["X"]})");
    EXPECT_EQ(load_saved_city_order(5).cities, Lista{"X"});
    // The file holds just the key "5", so the result is the same on whatever weekday the test
    // runs.
    EXPECT_EQ(load_saved_city_order("sexta").cities, Lista{"X"}) << "an unreadable key means today, then any list";
}

TEST_F(DescidaInputs, BrandMapOfTheRegister) {
    registro(R"([{"cidade": "São Félix - BA", "ferros": [12.0, "12A", " 7 "]},
                 {"cidade": "Ipirá", "ferros": ["7"]},
                 {"cidade": "SAO FELIX", "ferros": []},
                 {"ferros": ["99"]},
                 "lixo",
                 {"cidade": "Nada", "ferros": "12"}])");
    // City names are compared without accents or the state suffix, so "São Félix - BA" and "SAO
    // FELIX" are one city. Brands are trimmed and lose a decimal ending, so 12.0 becomes "12". The
    // two maps settle repeats in opposite ways: the later city takes a brand, while the earlier
    // display form stays.
    const FerrosCidade m = carregar_ferros_cidade();
    EXPECT_EQ(m.ferro_to_cidade.at("12"), "SAO FELIX");
    EXPECT_EQ(m.ferro_to_cidade.at("12A"), "SAO FELIX");
    EXPECT_EQ(m.ferro_to_cidade.at("7"), "IPIRA") << "a brand under two cities ends with the later";
    EXPECT_EQ(m.ferro_to_cidade.at("99"), "DESCONHECIDO");
    EXPECT_EQ(m.cidade_display_map.at("SAO FELIX"), "SÃO FÉLIX - BA") << "the first form met wins";
    // The city is still listed although its brands are a text and not a list; that text adds no
    // brand.
    EXPECT_EQ(m.cidade_display_map.at("NADA"), "NADA");
    // The four are 12, 12A, 7 and 99.
    EXPECT_EQ(m.ferro_to_cidade.size(), 4u);
}

TEST_F(DescidaInputs, AnUnreadableRegisterGivesEmptyMapsAndAWarning) {
    // The first text is cut short, while the second is valid JSON with a number for the city. Both
    // must take the same way out, with no half-filled map.
    for (const char* conteudo : {"[{\"cidade\": ", R"([{"cidade": 5, "ferros": ["1"]}])"}) {
        SCOPED_TRACE(conteudo);
        registro(conteudo);
        store_test::LogCapture log;
        const FerrosCidade m = carregar_ferros_cidade();
        EXPECT_TRUE(m.ferro_to_cidade.empty());
        EXPECT_TRUE(m.cidade_display_map.empty());
        EXPECT_TRUE(log.contains("Erro ao ler ferros_cidade.json: ")) << log.text();
    }
}

TEST_F(DescidaInputs, RegisterSearchOnTheDesktopAndOnTheHostedServer) {
    EXPECT_FALSE(_localizar_ferros_cidade()) << "no register anywhere";
    // The csv name doesn't change the format: the content is read as JSON here too.
    write_file(app() / "ferros_cidade.csv", R"([{"cidade": "CSV", "ferros": ["1"]}])");
    EXPECT_EQ(carregar_ferros_cidade().ferro_to_cidade.at("1"), "CSV") << "the program folder's csv comes last";
    registro(R"([{"cidade": "JSON", "ferros": ["1"]}])");
    EXPECT_EQ(carregar_ferros_cidade().ferro_to_cidade.at("1"), "JSON");

    if (fs::exists("/data")) GTEST_SKIP() << "/data exists on this machine: the hosted data root would be shared";
    s.env.set("SERVER_MODE", "1");
    config::reload();
    EXPECT_FALSE(_localizar_ferros_cidade()) << "the hosted server never reads the program folder";
    write_file(app() / "ferros_fechados_principal.json", R"(["45"])");
    EXPECT_TRUE(_load_ferros_fechados_principal("Bovino").empty()) << "nor its closed brands";
    {
        company_context::CompanyContext ctx(std::string("frigo_a"));
        EXPECT_TRUE(carregar_ferros_cidade().ferro_to_cidade.empty());
        // Ask for the folder inside the context, since it depends on the current company.
        const fs::path pasta = config::get_company_data_dir();
        write_file(pasta / "ferros_cidade.json", R"([{"cidade": "PASTA", "ferros": ["1"]}])");
        EXPECT_EQ(carregar_ferros_cidade().ferro_to_cidade.at("1"), "PASTA");
        // The order is the reverse of the program folder's: in a company's folder the csv wins
        // over the json.
        write_file(pasta / "ferros_cidade.csv", R"([{"cidade": "ENVIADO", "ferros": ["1"]}])");
        EXPECT_EQ(carregar_ferros_cidade().ferro_to_cidade.at("1"), "ENVIADO") << "the uploaded register first";
        write_file(pasta / "ferros_fechados_principal.json", R"(["77"])");
        EXPECT_EQ(_load_ferros_fechados_principal("Bovino"), Lista{"77"});
    }
    // The explicit "FRIGO_A" reaches the folder filled under the context "frigo_a", whereas
    // another company gets nothing from it.
    EXPECT_EQ(carregar_ferros_cidade(std::string("FRIGO_A")).ferro_to_cidade.at("1"), "ENVIADO");
    EXPECT_TRUE(carregar_ferros_cidade(std::string("FRIGO_B")).ferro_to_cidade.empty());
}

TEST_F(DescidaInputs, ClosedBrandsOfASpecies) {
    // A bare brand such as 77 counts for both species, while an object with a blank species counts
    // for Bovino, as do the keys of the older shape. "5" and "5.0" are one brand, blanks are
    // dropped, and of "a1" and "A1" the first spelling stays. The result keeps the order of the
    // file, so "9" comes before "8".
    struct Case {
        const char* name;
        std::string file;
        Lista bovino, suino;
    } casos[] = {
        {"current shape with bare values",
         R"([{"ferro": "45", "especie": ""}, {"ferro": 45.0, "especie": "Bovino"}, 77])",
         {"45", "77"},
         {"77"}},
        {"species compared without accents",
         R"([{"ferro": "9", "especie": "SUINO"}, {"ferro": "8", "especie": "Suíno"}])",
         {},
         {"9", "8"}},
        {"older shape {brand: quantity}", R"({"45": 3, "77": 1})", {"45", "77"}, {}},
        {"object of species lists", R"({"Suíno": ["5", "5.0", " "], "bovino": ["6"]})", {"6"}, {"5"}},
        {"duplicates without regard to case", R"(["a1", "A1", "b"])", {"a1", "b"}, {"a1", "b"}},
        {"not JSON", "[", {}, {}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.name);
        fechados(c.file);
        EXPECT_EQ(_load_ferros_fechados_principal("Bovino"), c.bovino);
        EXPECT_EQ(_load_ferros_fechados_principal("Suíno"), c.suino);
    }
    // With the file gone the answer must be empty, not the list read before.
    fs::remove(app() / "ferros_fechados_principal.json");
    EXPECT_TRUE(_load_ferros_fechados_principal("Bovino").empty());
}
