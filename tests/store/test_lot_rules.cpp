// The rules behind editing, splitting and batch-updating records from the grid:
// stored values read back into the form, the corral entries of an edit, which
// side of a mixed corral a search names, the split window's checks and the two
// records of a split, and the batch update's values, rows and result texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/records/atualizacao_lote.hpp"
#include "store/records/desmembramento.hpp"
#include "store/records/edicao_registro.hpp"

namespace {

using desmembramento::Contagens;
using desmembramento::Linha;

// TOTAL is a fixed 99 that matches no counts used here, so a result such as 3 or 12 shows that the
// total was worked out from MACHOS and FÊMEAS. The column order matters too: the copy made by a
// split is compared with it.
Linha lote(const std::string& machos, const std::string& femeas, const std::string& curral) {
    return {{"HORA", "07:10"}, {"CURRAL", curral},     {"FERRO", "12"},      {"ESPÉCIE", "Bovino"},
            {"MACHOS", machos}, {"FÊMEAS", femeas},    {"TOTAL", "99"},      {"G.T.A.", "BA-77"},
            {"OBSERVAÇÕES", "UM MANCANDO"},            {"TIMESTAMP_MODIFICACAO", "2025-05-10 08:00:00"}};
}

// Lists the keys in iteration order. The expected lists are not alphabetical, so they match only
// while Json keeps the order of insertion.
std::vector<std::string> chaves(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

}  // namespace

// ---- reading a record back into the form ----

TEST(EdicaoRegistro, StoredValuesAndCorralsAsTheFormShowsThem) {
    EXPECT_EQ(edicao_registro::limpar_valor("12.0"), "12");
    EXPECT_EQ(edicao_registro::limpar_valor("NaN"), "");
    // The ".0" goes from both sides of a mixed corral, but the leading zero of "07" stays.
    EXPECT_EQ(edicao_registro::limpar_valor("M:07.0 F:5.0"), "M:07 F:5");
    EXPECT_EQ(edicao_registro::contagem(" 12.0 "), 12);
    // Text that is not a plain count reads as 0. The last value has twenty digits, more than 64
    // bits hold, and must also give 0 instead of throwing.
    for (const char* nada : {"", "abc", "-3", "5a", "99999999999999999999"}) EXPECT_EQ(edicao_registro::contagem(nada), 0);

    // A record fills either the plain corral or the side fields, not both. In "M: 03 F:7.0" the
    // blank after the colon is accepted, "03" keeps its zero and "7.0" becomes "7".
    struct Caso {
        const char* curral;
        const char* padrao;
        const char* machos;
        const char* femeas;
    } casos[] = {
        {"M:3 F:7", "", "3", "7"},
        {"M: 03 F:7.0", "", "03", "7"},
        {"F:8", "", "", "8"},
        // A plain corral stays one corral when the edit is saved.
        {"12", "12", "", ""},
        {" 12.0 ", "12", "", ""},
        // Lower-case letters are not the mixed form.
        {"m:3 f:7", "m:3 f:7", "", ""},
        {"nan", "", "", ""},
    };
    for (const auto& c : casos) {
        const auto r = edicao_registro::currais_para_edicao(c.curral);
        EXPECT_EQ(r.curral, c.padrao) << c.curral;
        EXPECT_EQ(r.curral_machos, c.machos) << c.curral;
        EXPECT_EQ(r.curral_femeas, c.femeas) << c.curral;
    }
}

TEST(EdicaoRegistro, ACorralSearchNamesOneSideOfAMixedCorral) {
    // Sides are compared as numbers, so "5" finds M:05 and "007" finds F:7. The answer is 0 when
    // no single side can be named: both match (M:5 F:5), neither matches, the corral is plain, or
    // the term is not a bare number. A side that is absent does not count as zero, so "0" finds
    // nothing in "M:5" but finds M:00.
    struct Caso {
        const char* curral;
        const char* termo;
        char lado;
    } casos[] = {
        {"M:05 F:7", "5", 'M'}, {"M:05 F:7", "007", 'F'}, {"M:05 F:7", "M:5", 0}, {"M:5 F:5", "5", 0},
        {"M:5 F:7", "9", 0},    {"12", "12", 0},          {"M:5", "0", 0},       {"M:00 F:3", "0", 'M'},
        {"M:5 F:7", "", 0},
    };
    for (const auto& c : casos)
        EXPECT_EQ(edicao_registro::lado_buscado(c.curral, c.termo), c.lado) << c.curral << " / " << c.termo;
}

// ---- the split window ----

TEST(Desmembramento, TypedAmountsAreCheckedAgainstTheLot) {
    const Contagens tem{10, 5};
    // Amounts that are empty, negative or not numbers count as nothing typed and give a notice,
    // not an error. Males are checked before females: 11 and 6 against 10 and 5 both exceed the
    // lot, yet the message names the males. A number too large to hold is an error here, whereas
    // contagem turns it into 0.
    struct Caso {
        const char* machos;
        const char* femeas;
        desmembramento::Validacao::Caixa caixa;
        const char* mensagem;
    } casos[] = {
        {"", "", desmembramento::Validacao::Caixa::aviso, "Informe a quantidade para separar."},
        {"-3", "x", desmembramento::Validacao::Caixa::aviso, "Informe a quantidade para separar."},
        {"11", "6", desmembramento::Validacao::Caixa::erro, "Quantidade de Machos (11) maior que o disponível (10)."},
        {"2", "6", desmembramento::Validacao::Caixa::erro, "Quantidade de Fêmeas (6) maior que o disponível (5)."},
        {"99999999999999999999", "", desmembramento::Validacao::Caixa::erro, "Valores inválidos."},
    };
    for (const auto& c : casos) {
        const auto v = desmembramento::validar(c.machos, c.femeas, tem);
        // A refusal carries no amounts in separar, so a caller can test that field before planning
        // the split.
        EXPECT_FALSE(v.separar) << c.machos;
        EXPECT_EQ(v.caixa, c.caixa) << c.machos;
        EXPECT_EQ(v.mensagem, c.mensagem);
    }
    // Blanks around a number are ignored and an empty box means 0, so filling one box is enough.
    const auto ok = desmembramento::validar(" 3 ", "", tem);
    ASSERT_TRUE(ok.separar);
    EXPECT_EQ(ok.separar->machos, 3);
    EXPECT_EQ(ok.separar->femeas, 0);
    // The available animals come from the two counts. With both empty the lot has 0, although its
    // TOTAL says 99.
    EXPECT_EQ(desmembramento::disponivel(lote("", "", "4")).total(), 0);
}

TEST(Desmembramento, EachPartKeepsTheCorralOfItsAnimals) {
    // A plain corral goes to either part unchanged. From "M:4 F:9" a part with only males takes 4,
    // one with only females takes 9, and one with both keeps the mixed form. Equal numbers
    // collapse into one (M:5 F:5 gives 5), a missing side borrows the other's number (M:4 with
    // both sexes gives 4), and a part without animals has no corral.
    struct Caso {
        const char* curral;
        long long machos, femeas;
        const char* esperado;
    } casos[] = {
        {"7", 3, 0, "7"},         {"7", 7, 5, "7"},          {"M:4 F:9", 3, 0, "4"},      {"M:4 F:9", 0, 2, "9"},
        {"M:4 F:9", 7, 5, "M:4 F:9"}, {"M:5 F:5", 2, 2, "5"}, {"M:4", 3, 2, "4"},          {"M:4 F:9", 0, 0, ""},
        {"M:4.0 F:9", 1, 1, "M:4 F:9"},
    };
    for (const auto& c : casos)
        EXPECT_EQ(desmembramento::curral_da_parte(c.curral, {c.machos, c.femeas}), c.esperado)
            << c.curral << " " << c.machos << "/" << c.femeas;
}

TEST(Desmembramento, SeparatedAnimalsStayAndTheRestBecomesACopyOfTheRow) {
    const auto p = desmembramento::planejar(lote("10", "5", "7"), {3, 0});
    // The update holds just the four columns a split changes. A count of zero is written as an
    // empty text, not as "0".
    EXPECT_EQ(p.atualizacao, (Json{{"MACHOS", "3"}, {"FÊMEAS", ""}, {"TOTAL", "3"}, {"CURRAL", "7"}}));
    ASSERT_TRUE(p.salvar_novo);
    // Every column of the row in its order, timestamps and observation included.
    EXPECT_EQ(chaves(p.novo), (std::vector<std::string>{"HORA", "CURRAL", "FERRO", "ESPÉCIE", "MACHOS", "FÊMEAS",
                                                         "TOTAL", "G.T.A.", "OBSERVAÇÕES", "TIMESTAMP_MODIFICACAO"}));
    // The rest is the lot minus the separated animals: 10 - 3 = 7 males and 5 - 0 = 5 females,
    // which makes a total of 12.
    EXPECT_EQ(p.novo["MACHOS"], "7");
    EXPECT_EQ(p.novo["FÊMEAS"], "5");
    EXPECT_EQ(p.novo["TOTAL"], "12");
    EXPECT_EQ(p.novo["CURRAL"], "7");
    EXPECT_EQ(p.novo["G.T.A."], "BA-77");
    EXPECT_EQ(p.novo["TIMESTAMP_MODIFICACAO"], "2025-05-10 08:00:00");

    // "10.0" counts as 10. The three separated males take the male number 4 alone, while the rest
    // still has both sexes and keeps the mixed corral.
    const auto misto = desmembramento::planejar(lote("10.0", "5", "M:4 F:9"), {3, 0});
    EXPECT_EQ(misto.atualizacao["CURRAL"], "4");
    EXPECT_EQ(misto.novo["CURRAL"], "M:4 F:9");

    // Everything separated: no new record; equal mixed numbers become one corral.
    const auto tudo = desmembramento::planejar(lote("4", "2", "M:5 F:5"), {4, 2});
    // 4 - 4 and 2 - 2 leave no animals, so there is no second record to save.
    EXPECT_FALSE(tudo.salvar_novo);
    EXPECT_EQ(tudo.atualizacao, (Json{{"MACHOS", "4"}, {"FÊMEAS", "2"}, {"TOTAL", "6"}, {"CURRAL", "5"}}));
}

TEST(Desmembramento, AutomaticSplitKeepsTheSearchedSideOnTheRecord) {
    // No plan is made when the search does not single out a side: 9 matches neither, 3 matches
    // both, and a plain corral has no sides.
    EXPECT_FALSE(desmembramento::planejar_automatico(lote("6", "4", "M:3 F:8"), "9"));
    EXPECT_FALSE(desmembramento::planejar_automatico(lote("6", "4", "M:3 F:3"), "3"));
    EXPECT_FALSE(desmembramento::planejar_automatico(lote("6", "4", "3"), "3"));

    // "03" matches M:3 as a number. The 6 males stay on the record and the 4 females move to the
    // new one. Unlike planejar, which writes the bare number, this split keeps the side letter, as
    // in "M:3" and "F:8".
    const auto m = desmembramento::planejar_automatico(lote("6", "4", "M:3 F:8"), "03");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->atualizacao, (Json{{"MACHOS", "6"}, {"FÊMEAS", ""}, {"TOTAL", "6"}, {"CURRAL", "M:3"}}));
    ASSERT_TRUE(m->salvar_novo);
    EXPECT_EQ(m->novo["MACHOS"], "");
    EXPECT_EQ(m->novo["FÊMEAS"], "4");
    EXPECT_EQ(m->novo["TOTAL"], "4");
    EXPECT_EQ(m->novo["CURRAL"], "F:8");

    // Searching the other side swaps the roles: the females stay and the males move out.
    const auto f = desmembramento::planejar_automatico(lote("6", "4", "M:3 F:8"), "8");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->atualizacao["CURRAL"], "F:8");
    EXPECT_EQ(f->atualizacao["FÊMEAS"], "4");
    EXPECT_EQ(f->novo["CURRAL"], "M:3");
    EXPECT_EQ(f->novo["MACHOS"], "6");

    // No females: nothing to save apart; the record keeps its males and the male side.
    const auto so_machos = desmembramento::planejar_automatico(lote("6", "", "M:3 F:8"), "3");
    ASSERT_TRUE(so_machos);
    EXPECT_FALSE(so_machos->salvar_novo);
    EXPECT_EQ(so_machos->atualizacao, (Json{{"MACHOS", "6"}, {"FÊMEAS", ""}, {"TOTAL", "6"}, {"CURRAL", "M:3"}}));

    // A corral with one side only: the part without a corral number takes the other's.
    const auto um_lado = desmembramento::planejar_automatico(lote("6", "4", "F:8"), "8");
    ASSERT_TRUE(um_lado);
    EXPECT_EQ(um_lado->novo["CURRAL"], "F:8");
}

// ---- the batch update ----

TEST(AtualizacaoLote, FieldTextsConfirmationAndRowValues) {
    // A blank box gives no value at all, while a lone 0 gives an empty value. The two must stay
    // distinct, because an empty value is still passed on to the row, as NOME DA FAZENDA shows
    // below.
    EXPECT_EQ(atualizacao_lote::valor_do_campo("  "), std::nullopt);
    EXPECT_EQ(atualizacao_lote::valor_do_campo(" 0 "), std::optional<std::string>(""));
    EXPECT_EQ(atualizacao_lote::valor_do_campo(" SANTA RITA "), std::optional<std::string>("SANTA RITA"));

    const Json novos = {{"NOME DA FAZENDA", ""}, {"CURRAL", "14"}, {"DATA", "11/05/2025"}};
    EXPECT_EQ(atualizacao_lote::texto_confirmacao(3, novos),
              "Deseja atualizar 3 registros com os dados preenchidos?\n\n- NOME DA FAZENDA: \n- CURRAL: 14\n"
              "- DATA: 11/05/2025");

    // With a target column the corral goes there, even if the displayed corral is mixed. Without
    // one, the displayed text decides: a plain or empty corral may be overwritten, a mixed one is
    // left alone. Here "m:3" counts as mixed, although the edit form treats lower-case letters as
    // plain.
    struct Caso {
        std::optional<std::string> alvo;
        const char* exibido;
        const char* coluna;  // where the corral goes, "" when left out
    } casos[] = {
        {std::string("CURRAL"), "M:3/F:4", "CURRAL"},
        {std::string("CURRAL_MACHOS"), "3", "CURRAL_MACHOS"},
        {std::string("CURRAL_FEMEAS"), "4", "CURRAL_FEMEAS"},
        {std::nullopt, "M:3/F:4", ""},
        {std::nullopt, "m:3", ""},
        {std::nullopt, "9", "CURRAL"},
        {std::nullopt, "", "CURRAL"},
    };
    for (const auto& c : casos) {
        const auto v = atualizacao_lote::valores_da_linha(novos, c.alvo, c.exibido);
        // The flag must be set exactly when the corral was left out, since the result text counts
        // the skipped rows.
        EXPECT_EQ(v.curral_misto_ignorado, std::string(c.coluna).empty()) << c.exibido;
        EXPECT_EQ(v.valores["NOME DA FAZENDA"], "");
        // The corral may land in one of the three columns at most, so the two others are checked
        // for absence.
        for (const char* col : {"CURRAL", "CURRAL_MACHOS", "CURRAL_FEMEAS"})
            EXPECT_EQ(v.valores.contains(col), std::string(c.coluna) == col) << c.exibido << " " << col;
    }
    // With no corral among the new values nothing is skipped, so a mixed row does not raise the
    // flag.
    EXPECT_FALSE(atualizacao_lote::valores_da_linha(Json{{"HORA", "08:00"}}, std::nullopt, "M:3/F:4").curral_misto_ignorado);
}

TEST(AtualizacaoLote, ResultTexts) {
    // The first argument pairs the number of successes with the error texts; the second is the
    // number of mixed corrals skipped.
    auto a = atualizacao_lote::aviso_do_resultado({2, {}}, 1);
    EXPECT_TRUE(a.sucesso);
    EXPECT_EQ(a.titulo, "Sucesso");
    EXPECT_EQ(a.texto, "2 registros atualizados com sucesso; 1 registro(s) com curral M/F misto foram ignorados para "
                       "evitar alterar o outro curral");
    a = atualizacao_lote::aviso_do_resultado({1, {"Índice inválido ou arquivo vazio", "Arquivo não encontrado"}}, 0);
    EXPECT_EQ(a.texto,
              "1 registros atualizados com sucesso; erros: Índice inválido ou arquivo vazio; Arquivo não encontrado");
    // Without a single success the errors become the whole text, joined by "; ", under the error
    // title.
    a = atualizacao_lote::aviso_do_resultado({0, {"A", "B"}}, 0);
    EXPECT_FALSE(a.sucesso);
    EXPECT_EQ(a.titulo, "Erro na Atualização em Lote");
    EXPECT_EQ(a.texto, "A; B");
    // With neither successes nor errors a fixed text is used, and the three skipped corrals go
    // unmentioned.
    EXPECT_EQ(atualizacao_lote::aviso_do_resultado({0, {}}, 3).texto, "Nenhum registro atualizado");
}
