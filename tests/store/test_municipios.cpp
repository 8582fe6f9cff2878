/*
 * Checks the fixed list of Brazilian municipalities and the two lookups between a city and its
 * number. An entry's number comes from its position counted from 1, unless the city has a quick
 * code, which replaces it. The tests first pin down the list's shape and order, then derive the
 * expected numbers from the positions, and last try the lookups by hand-picked cases and by a
 * round trip over the whole list. Inserting or moving an entry therefore shifts the numbers of
 * those after it and breaks several tests at once.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "core/text/text_utils.hpp"
#include "store/places/municipios.hpp"

using namespace municipios;

namespace {

// Entries per state suffix. The counts add up to the 5571 entries the list must have, so a change
// to the list needs both figures updated.
const std::map<std::string, int> POR_UF = {
    {"AC", 22}, {"AL", 102}, {"AM", 62}, {"AP", 16}, {"BA", 418}, {"CE", 184}, {"DF", 1},
    {"ES", 78}, {"GO", 246}, {"MA", 217}, {"MG", 853}, {"MS", 79}, {"MT", 141}, {"PA", 144},
    {"PB", 223}, {"PE", 185}, {"PI", 224}, {"PR", 399}, {"RJ", 92}, {"RN", 167}, {"RO", 52},
    {"RR", 15}, {"RS", 497}, {"SC", 295}, {"SE", 75}, {"SP", 645}, {"TO", 139},
};

// Cities are compared with the list byte by byte, so the spelling must match it exactly, including
// "Agua fria" without its accent and with a small f.
const std::map<std::string, std::string> CODIGOS_RAPIDOS = {
    {"0", "Serrinha - BA"},      {"1", "Agua fria - BA"},          {"2", "Teofilândia - BA"},
    {"3", "Araci - BA"},         {"4", "Barrocas - BA"},           {"5", "Conceição do Coité - BA"},
    {"6", "Valente - BA"},       {"7", "Salvador - BA"},           {"8", "Riachão do Jacuípe - BA"},
    {"9", "Sátiro Dias - BA"},   {"10", "Candeal - BA"},
};

// Returns the position counted from 1, which leaves 0 free to mean that the city is not in the
// list.
std::size_t posicao(std::string_view cidade) {
    for (std::size_t i = 0; i < MUNICIPIOS_BRASILEIROS.size(); ++i)
        if (MUNICIPIOS_BRASILEIROS[i] == cidade) return i + 1;
    return 0;
}

}  // namespace

TEST(Municipios, EntriesByUnitAndShape) {
    ASSERT_EQ(MUNICIPIOS_BRASILEIROS.size(), 5571u);
    // The accented letters a name may use. A new entry with another one, such as a capital Ç,
    // fails until it is added here.
    const std::u32string letras_acentuadas = U"ÁÂÉÍÓáâãçéêíóôõú";
    auto letra = [&](char32_t c) {
        return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || letras_acentuadas.find(c) != std::u32string::npos;
    };
    // The suffix is blank, hyphen, blank and two capitals: five ASCII bytes, which is why cutting
    // five bytes off the end leaves the name.
    const std::regex sufixo(".* - ([A-Z]{2})$");
    std::map<std::string, int> contagem;
    std::set<std::string> sem_caixa;
    for (std::string_view e : MUNICIPIOS_BRASILEIROS) {
        const std::string entrada(e);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(entrada, m, sufixo)) << entrada;
        ++contagem[m[1].str()];
        // Name: letters, with single blanks or hyphens between words.
        const std::u32string nome = text::to_u32(entrada.substr(0, entrada.size() - 5));
        ASSERT_FALSE(nome.empty());
        EXPECT_TRUE(letra(nome.front()) && letra(nome.back())) << entrada;
        // A blank or hyphen must follow a letter, so two separators in a row are refused.
        for (std::size_t i = 0; i < nome.size(); ++i) {
            const bool separador = nome[i] == U' ' || nome[i] == U'-';
            EXPECT_TRUE(letra(nome[i]) || (separador && letra(nome[i - 1]))) << entrada;
        }
        // Lengths are in characters, not bytes: 32 for the name plus the 5 of the suffix gives the
        // 37 below.
        EXPECT_LE(nome.size(), 32u) << entrada;
        EXPECT_LE(text::utf8_length(entrada), 37u) << entrada;
        // Uniqueness has to ignore case because the search by city does. "Agua fria" and "Água
        // Fria" still differ by their accent.
        EXPECT_TRUE(sem_caixa.insert(text::upper(entrada)).second) << "repetida: " << entrada;
    }
    EXPECT_EQ(contagem, POR_UF);
    EXPECT_GT(posicao("Água Fria - BA"), 1u);  // the extra entry stands beside the public spelling
}

TEST(Municipios, OrderByCharacterCodesWithTwoExceptions) {
    EXPECT_EQ(MUNICIPIOS_BRASILEIROS.front(), "Agua fria - BA");
    const std::size_t santana = posicao("Santana do Livramento - RS");
    // Being past the first place makes the subtraction below valid. As the position counts from 1,
    // index santana - 2 is the entry before and index santana the one after.
    ASSERT_GT(santana, 1u);
    EXPECT_EQ(MUNICIPIOS_BRASILEIROS[santana - 2], "Sanharó - PE");
    EXPECT_EQ(MUNICIPIOS_BRASILEIROS[santana], "Santa Adélia - SP");
    std::string_view anterior;
    for (std::string_view e : MUNICIPIOS_BRASILEIROS) {
        // The two misplaced entries are skipped without becoming the previous one, so their
        // neighbours are compared with each other.
        if (e == "Agua fria - BA" || e == "Santana do Livramento - RS") continue;
        // The empty starting value sorts before any entry. The strict comparison also rules out
        // equal neighbours.
        EXPECT_LT(anterior, e) << "fora de ordem: " << anterior << " / " << e;  // byte order = code points
        anterior = e;
    }
    // Capitals before small letters, unaccented before accented.
    EXPECT_LT(posicao("Zé Doca - MA"), posicao("Água Boa - MT"));
    EXPECT_LT(posicao("Salvador - BA"), posicao("Sátiro Dias - BA"));
}

TEST(Municipios, NumberingFollowsPositionsAndQuickCodes) {
    std::set<std::string> chaves;
    for (std::size_t i = 0; i < MUNICIPIOS_BRASILEIROS_NUMERADO.size(); ++i) {
        const auto& [numero, cidade] = MUNICIPIOS_BRASILEIROS_NUMERADO[i];
        ASSERT_EQ(cidade, MUNICIPIOS_BRASILEIROS[i]) << i;
        ASSERT_TRUE(text::is_ascii_digits(numero)) << numero;
        EXPECT_TRUE(chaves.insert(std::string(numero)).second) << "chave repetida " << numero;
        const std::size_t n = i + 1;
        // Positions 2 to 10 get a leading zero because the plain numbers are quick codes: position
        // 2 is "02" and position 10 is "010". Position 1 needs none, as its city also holds quick
        // code 1.
        std::string esperado = n >= 2 && n <= 10 ? "0" + std::to_string(n) : std::to_string(n);
        for (const auto& [codigo, quick] : CODIGOS_RAPIDOS)
            if (quick == cidade) esperado = codigo;
        EXPECT_EQ(numero, esperado) << cidade;
    }
    for (const auto& [codigo, cidade] : CODIGOS_RAPIDOS) {
        // The plain position number of a quick-code city names nothing (Agua fria keeps "1").
        const std::size_t p = posicao(cidade);
        ASSERT_GT(p, 0u) << cidade;
        // Numbers up to 10 are left out because they are quick codes themselves and do name a
        // city.
        if (p > 10) {
            EXPECT_EQ(get_cidade_por_numero(std::to_string(p)), std::nullopt) << cidade;
        }
    }
}

TEST(Municipios, CidadePorNumero) {
    // The text must match a number exactly. "2" is a quick code and "02" the second position, so
    // zeros matter; blanks are not trimmed, and "0261" fails because padding stops at 10.
    const struct {
        const char* numero;
        std::optional<std::string> cidade;
    } casos[] = {
        {"2", "Teofilândia - BA"},
        {"02", "Abadia de Goiás - GO"},
        {"1", "Agua fria - BA"},
        {"0", "Serrinha - BA"},
        {"7", "Salvador - BA"},
        {"10", "Candeal - BA"},
        {"010", std::string(MUNICIPIOS_BRASILEIROS[9])},
        {"5571", std::string(MUNICIPIOS_BRASILEIROS[5570])},
        {"261", std::nullopt},  // Araci's position: Araci is "3"
        {" 2", std::nullopt},
        {"2 ", std::nullopt},
        {"0261", std::nullopt},
        {"5572", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& c : casos) EXPECT_EQ(get_cidade_por_numero(c.numero), c.cidade) << '"' << c.numero << '"';
    // An integer behaves like its plain digits, so 2 means the quick code and not the second
    // position.
    EXPECT_EQ(get_cidade_por_numero(2), "Teofilândia - BA");
    EXPECT_EQ(get_cidade_por_numero(0), "Serrinha - BA");
    EXPECT_EQ(get_cidade_por_numero(261), std::nullopt);
}

TEST(Municipios, NumeroPorCidade) {
    // Case is ignored, but accents, blanks and the state suffix must all be there.
    const struct {
        const char* cidade;
        std::optional<std::string> numero;
    } casos[] = {
        {"SALVADOR - BA", "7"},
        {"Salvador - BA", "7"},
        {"serrinha - ba", "0"},
        {"Agua fria - BA", "1"},
        {"CONCEIÇÃO DO COITÉ - BA", "5"},  // accented capitals fold like their small letters
        {"ABADIA DE GOIÁS - GO", "02"},
        {"Salvador", std::nullopt},
        {"Serrinha", std::nullopt},
        {"SALVADOR-BA", std::nullopt},
        {"ABADIA DE GOIAS - GO", std::nullopt},  // accents are part of the name
        {" Salvador - BA", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : casos) EXPECT_EQ(get_numero_por_cidade(c.cidade), c.numero) << c.cidade;
    // "Água Fria - BA" is an entry of its own, apart from the quick-code spelling.
    const auto agua = get_numero_por_cidade("ÁGUA FRIA - BA");
    ASSERT_TRUE(agua);
    EXPECT_NE(*agua, "1");
}

TEST(Municipios, EveryEntryRoundTrips) {
    // City to number and back must give the same spelling, which fails if two entries share a
    // number or a folded name.
    for (std::string_view e : MUNICIPIOS_BRASILEIROS) {
        const auto numero = get_numero_por_cidade(e);
        ASSERT_TRUE(numero) << e;
        EXPECT_EQ(get_cidade_por_numero(*numero), std::string(e));
    }
}
