/*
 * Checks how typed text picks suggestions from a list of place names. Raw names pass through
 * normalizar_opcoes, which yields the shown text, an unaccented lower-case form and its tokens,
 * and filtrar then ranks these against the typed text. Names that begin with the typed text come
 * first, followed by names where a later token does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/places/autocomplete_opcoes.hpp"

using namespace autocomplete_opcoes;

namespace {
std::vector<std::string> sugestoes(const std::vector<std::string>& opcoes, const char* digitado) {
    return filtrar(normalizar_opcoes(opcoes), digitado);
}
}  // namespace

TEST(AutocompleteOpcoes, NormalisedFormsAndTokens) {
    const auto n = normalizar_opcoes({"  Conceição do Coité - BA ", "", "   ", "Arco-Íris - SP"});
    // Four names go in and two come out, so the positions in n are not those of the input list.
    ASSERT_EQ(n.size(), 2u);  // blanks skipped
    EXPECT_EQ(n[0].texto, "Conceição do Coité - BA");
    EXPECT_EQ(n[0].normal, "conceicao do coite - ba");
    EXPECT_EQ(n[0].tokens, (std::vector<std::string>{"conceicao", "do", "coite", "ba"}));
    EXPECT_EQ(n[1].tokens, (std::vector<std::string>{"arco", "iris", "sp"}));
}

TEST(AutocompleteOpcoes, BlankInTypedTextMatchesWholePrefixesOnly) {
    const std::vector<std::string> opcoes = {"Feira de Santana - BA", "Santa Rita - PB", "Nova Santa Rita - RS"};
    // "Nova Santa Rita - RS" drops out: its tokens are compared singly, and none begins with
    // "santa r".
    EXPECT_EQ(sugestoes(opcoes, "santa r"), (std::vector<std::string>{"Santa Rita - PB"}));
    EXPECT_EQ(sugestoes(opcoes, "santa"),
              (std::vector<std::string>{"Santa Rita - PB", "Feira de Santana - BA", "Nova Santa Rita - RS"}));
    EXPECT_EQ(sugestoes(opcoes, "   "), std::vector<std::string>{});
    EXPECT_EQ(sugestoes(opcoes, "xyz"), std::vector<std::string>{});
}

// The walk stops at 20 whole-text prefixes: token matches seen before then only
// fill the room the prefixes leave.
TEST(AutocompleteOpcoes, LimitOfTwentyPrefixesFirst) {
    std::vector<std::string> opcoes;
    // The token matches lead the list, so list order alone would put "Alto Boi 0" first.
    for (int i = 0; i < 5; ++i) opcoes.push_back("Alto Boi " + std::to_string(i));
    for (int i = 10; i < 40; ++i) opcoes.push_back("Boi " + std::to_string(i));
    const auto todas = sugestoes(opcoes, "boi");
    ASSERT_EQ(todas.size(), 20u);
    EXPECT_EQ(todas.front(), "Boi 10");
    EXPECT_EQ(todas.back(), "Boi 29");

    opcoes.resize(5 + 17);  // 17 prefixes: three of the token matches fit after them
    const auto mistas = sugestoes(opcoes, "boi");
    ASSERT_EQ(mistas.size(), 20u);
    EXPECT_EQ(mistas[16], "Boi 26");
    EXPECT_EQ(mistas[17], "Alto Boi 0");
    EXPECT_EQ(mistas[19], "Alto Boi 2");
}
