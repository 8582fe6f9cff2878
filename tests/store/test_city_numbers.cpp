// Municipality numbers: the company's saved numbers, the canonical table of the
// numbered municipalities and the two look-ups of the entry form's "Nº:" box.

#include <gtest/gtest.h>

#include <array>

#include "store/places/city_numbers.hpp"

using namespace city_numbers;

namespace {

Json parse(const char* text) { return *json_utils::parse(text); }

// A small numbered table: quick codes beside position numbers, as in the real one.
constexpr std::array<municipios::MunicipioNumerado, 9> kTabela{{
    {"1", "Agua fria - BA"},
    {"02", "Abadia de Goiás - GO"},
    {"3", "Araci - BA"},
    {"0", "Serrinha - BA"},
    {"2", "Teofilândia - BA"},
    {"08", "Abaré - BA"},
    {"8", "Riachão do Jacuípe - BA"},
    {"0012", "Santa Luzia - MG"},
    {"13", "Santa Luzia - BA"},
}};

const TabelaCanonica& fixture() {
    static const TabelaCanonica t = construir_tabela_canonica(kTabela);
    return t;
}

}  // namespace

TEST(CityNumbers, CanonicalTableKeepsOneCityPerNumber) {
    const auto& t = fixture();
    // A Bahia city beats the position number "02"; of two Bahia cities the key
    // without leading zeros wins.
    EXPECT_EQ(t.numero_para_cidade.at(2), "Teofilândia - BA");
    EXPECT_EQ(t.numero_para_cidade.at(8), "Riachão do Jacuípe - BA");
    EXPECT_EQ(t.numero_para_cidade.at(12), "Santa Luzia - MG");
    EXPECT_EQ(t.cidades, (std::vector<std::string>{"Serrinha - BA", "Agua fria - BA", "Teofilândia - BA",
                                                   "Araci - BA", "Riachão do Jacuípe - BA", "Santa Luzia - MG",
                                                   "Santa Luzia - BA"}));
    EXPECT_FALSE(t.cidade_para_numero.contains("Abadia de Goiás - GO"));
    // Cities that normalise alike: the Bahia one.
    EXPECT_EQ(t.normalizada_para_numero.at("SANTA LUZIA"), 13);
    // The real table holds the quick codes 0 to 10 of the region.
    EXPECT_EQ(tabela_canonica().numero_para_cidade.at(0), "Serrinha - BA");
    EXPECT_EQ(tabela_canonica().numero_para_cidade.at(2), "Teofilândia - BA");
    EXPECT_EQ(tabela_canonica().numero_para_cidade.size(), tabela_canonica().cidades.size());
}

TEST(CityNumbers, SavedNumbersPutBahiaFirstAndReadNumbersLoosely) {
    const Json mapa = mapa_numeros_salvos(parse(R"({
        "Serrinha": 5, " Araci - BA ": "7", "Barrocas - BA": 4.9, "  ": 1,
        "Valente - BA": "sete", "Candeal - BA": null, "Serrinha - BA": 6})"));
    // Bahia entries first in file order; keys trimmed; fractions cut; no-numbers
    // skipped. An upper-cased key overwrites; a normalised one is only added.
    EXPECT_EQ(json_utils::dumps(mapa),
              R"({"Araci - BA": 7, "ARACI - BA": 7, "ARACI": 7, "Barrocas - BA": 4, "BARROCAS - BA": 4, )"
              R"("BARROCAS": 4, "Serrinha - BA": 6, "SERRINHA - BA": 6, "SERRINHA": 5, "Serrinha": 5})");
    EXPECT_TRUE(mapa_numeros_salvos(parse("[1, 2]")).empty());
}

TEST(CityNumbers, NumberOfACity) {
    const Json salvos = mapa_numeros_salvos(parse(R"({"Araci - BA": 0, "Fazenda Nova": 40})"));
    struct Case {
        const char* cidade;
        std::optional<std::string> numero;
    } cases[] = {
        {"Araci - BA", "0"},           // saved numbers first
        {"  araci ", "0"},             // normalised
        {"Serrinha - BA", "0"},        // still the table's quick number
        {"TEOFILANDIA", "2"},          // canonical table, normalised
        {"SERRINHA - BA", "0"},        // canonical table, upper case
        {"Abadia de Goiás - GO", "2"},  // the table's own entry "02", as a whole number
        {"fazenda nova", "40"},
        {"Santa Luzia", "13"},
        {"Cidade Inexistente", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(numero_por_cidade(c.cidade, salvos, fixture()), c.numero) << c.cidade;
}

TEST(CityNumbers, CityOfANumber) {
    const Json salvos = mapa_numeros_salvos(parse(R"({"ARACI": 0, "Araci - BA": 0, "Fazenda Nova": 40})"));
    struct Case {
        const char* numero;
        std::optional<std::string> cidade;
    } cases[] = {
        {"0", "Araci - BA"},           // a saved name ending in its state wins
        {"40", "Fazenda Nova"},        // else the first saved name
        {"2", "Teofilândia - BA"},     // canonical table
        {"02", "Teofilândia - BA"},    // digits go through as the number 2
        {"0012", "Santa Luzia - MG"},
        {"99", std::nullopt},
        {"08a", std::nullopt},         // not digits: only the table's own "08a"
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cidade_por_numero(c.numero, salvos, fixture()), c.cidade) << c.numero;
    // Without saved numbers the quick code is the table's city.
    EXPECT_EQ(cidade_por_numero("0", Json::object(), fixture()), "Serrinha - BA");
}

TEST(CityNumbers, StatePartAtTheEnd) {
    for (const char* sim : {"Serrinha - BA", "SERRINHA-ba", "X -  SP"}) EXPECT_TRUE(termina_em_estado(sim)) << sim;
    for (const char* nao : {"Serrinha", "Serrinha - B", "Serrinha - BA ", "BA", "Serrinha - B4"})
        EXPECT_FALSE(termina_em_estado(nao)) << nao;
}
