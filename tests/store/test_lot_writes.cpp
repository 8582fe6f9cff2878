// Writing a lot split and a batch update through the store: the two records of
// a split under one hold of the store lock, a split refused when its row
// changed, a split whose update fails leaving the files as they were, and the
// batch writes going on past a failing row.

#include <gtest/gtest.h>

#include "store/records/atualizacao_lote.hpp"
#include "store/records/desmembramento.hpp"
#include "support/read_only_file.hpp"
#include "test_db_curral_support.hpp"

using namespace curral_test;

namespace {

struct LotWrites : Curral {
    // A lot of 10 males and 5 females in corral 7 as row 1 of `arquivo`.
    void gravar_lotes(const fs::path& arquivo, const std::string& especie = "Bovino") {
        TextTable t(database::COLUNAS_CSV());
        t.add_named_row(TextTable::NamedCells{{"HORA", "07:00"}, {"CURRAL", "3"}, {"FERRO", "1"}, {"ESPÉCIE", especie},
                                              {"MACHOS", "2"}, {"TOTAL", "2"}, {"DATA", "10/05/2025"}});
        t.add_named_row(TextTable::NamedCells{{"HORA", "07:10"}, {"CURRAL", "7"}, {"FERRO", "12"}, {"ESPÉCIE", especie},
                                              {"MACHOS", "10"}, {"FÊMEAS", "5"}, {"TOTAL", "15"},
                                              {"DATA", "10/05/2025"}, {"OBSERVAÇÕES", "UM MANCANDO"},
                                              {"TIMESTAMP_MODIFICACAO", "2025-05-10 07:10:00"}});
        ASSERT_TRUE(database::safe_to_csv(t, arquivo).ok);
    }
    desmembramento::Linha ler_linha(const fs::path& arquivo, std::size_t linha) {
        auto r = database::safe_read_csv(arquivo);
        EXPECT_TRUE(r.ok) << r.error;
        return desmembramento::linha_da_tabela(r.table, linha);
    }
    TextTable tabela(const fs::path& p) {
        auto r = database::safe_read_csv(p);
        EXPECT_TRUE(r.ok) << r.error;
        return r.table;
    }
};

}  // namespace

TEST_F(LotWrites, ASplitKeepsTheSeparatedAnimalsAndAppendsTheRest) {
    gravar_lotes(bovino());
    const auto lido = ler_linha(bovino(), 1);
    const auto plano = desmembramento::planejar(lido, {3, 0});
    const auto g = desmembramento::gravar(plano, "CONTROLE_RASTREABILIDADE_BOVINO.csv|1", bovino(), 1, lido);
    ASSERT_TRUE(g.ok()) << g.mensagem;

    const TextTable t = tabela(bovino());
    EXPECT_EQ(column(t, "FERRO"), "1|12|12");
    EXPECT_EQ(column(t, "MACHOS"), "2|3|7");
    EXPECT_EQ(column(t, "FÊMEAS"), "||5");
    EXPECT_EQ(column(t, "TOTAL"), "2|3|12");
    EXPECT_EQ(column(t, "CURRAL"), "3|7|7");
    EXPECT_EQ(column(t, "OBSERVAÇÕES"), "|UM MANCANDO|UM MANCANDO");
    // The new record carries the clicked one's stamp; the clicked one got a new stamp.
    EXPECT_EQ(t.get(2, "TIMESTAMP_MODIFICACAO"), "2025-05-10 07:10:00");
    EXPECT_NE(t.get(1, "TIMESTAMP_MODIFICACAO"), "2025-05-10 07:10:00");
}

TEST_F(LotWrites, ASplitOfARowThatChangedSinceItWasReadWritesNothing) {
    gravar_lotes(bovino());
    const auto lido = ler_linha(bovino(), 1);
    // Another station deletes the first lot: index 1 is now past the end, and
    // after an append it would name the new record itself.
    ASSERT_TRUE(database::apagar_registro("CONTROLE_RASTREABILIDADE_BOVINO.csv|0"));
    const std::string antes = read_file(bovino());
    const auto g = desmembramento::gravar(desmembramento::planejar(lido, {3, 0}),
                                          "CONTROLE_RASTREABILIDADE_BOVINO.csv|1", bovino(), 1, lido);
    EXPECT_EQ(g.etapa, desmembramento::Gravacao::Etapa::atualizacao);
    EXPECT_EQ(g.mensagem, desmembramento::REGISTRO_ALTERADO);
    EXPECT_EQ(read_file(bovino()), antes);
}

TEST_F(LotWrites, ASplitWhoseUpdateFailsTakesTheAppendedRecordBackOut) {
    // A lot of the global file whose rest goes to the cattle file.
    gravar_lotes(geral());
    gravar_lotes(bovino());
    const std::string bovino_antes = read_file(bovino());
    const std::string geral_antes = read_file(geral());
    ASSERT_TRUE(database::save_internal_copy_for_apps("Bovino").ok);
    const auto lido = ler_linha(geral(), 1);
    test_support::ArquivoSomenteLeitura trava(geral());
    if (!trava.travado()) GTEST_SKIP() << "este sistema não deixa o arquivo somente leitura";

    const auto g = desmembramento::gravar(desmembramento::planejar(lido, {3, 0}),
                                          "CONTROLE_RASTREABILIDADE_CURRAL.csv|1", geral(), 1, lido);
    EXPECT_EQ(g.etapa, desmembramento::Gravacao::Etapa::atualizacao);
    EXPECT_FALSE(g.mensagem.empty());
    EXPECT_EQ(read_file(bovino()), bovino_antes);
    EXPECT_EQ(read_file(geral()), geral_antes);
    EXPECT_EQ(read_file(app() / "internal_copy_Bovino.csv"), bovino_antes);
}

TEST_F(LotWrites, BatchWritesGoOnPastAFailingRowAndWriteOnlyTheirValues) {
    gravar_lotes(bovino());
    const auto r = atualizacao_lote::gravar({
        {"CONTROLE_RASTREABILIDADE_BOVINO.csv|0", Json{{"NOME DA FAZENDA", "SANTA RITA"}, {"CURRAL", "14"}}},
        {"CONTROLE_RASTREABILIDADE_BOVINO.csv|9", Json{{"NOME DA FAZENDA", "SANTA RITA"}}},
        {"temp|1|2", Json{{"NOME DA FAZENDA", "SANTA RITA"}}},
        {"CONTROLE_RASTREABILIDADE_BOVINO.csv|1", Json::object()},
    });
    EXPECT_EQ(r.sucessos, 1);
    ASSERT_EQ(r.erros.size(), 2u);
    EXPECT_EQ(r.erros[0], "Índice inválido ou arquivo vazio");
    const TextTable t = tabela(bovino());
    EXPECT_EQ(column(t, "NOME DA FAZENDA"), "SANTA RITA|");
    EXPECT_EQ(column(t, "CURRAL"), "14|7");
    EXPECT_EQ(column(t, "DATA"), "10/05/2025|10/05/2025");
    EXPECT_EQ(column(t, "HORA"), "07:00|07:10");
}
