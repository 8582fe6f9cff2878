// The rules behind the save path: the record a typed lot becomes, its grid row,
// how counts are read by the statistics and the selection summary, the GTA
// index of a record file, and the pending list of lots not written yet.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/text/text_table.hpp"
#include "store/gta/gta_context.hpp"
#include "store/pending_saves.hpp"
#include "store/records/form_record.hpp"
#include "store/records/record_stats.hpp"
#include "support/test_env.hpp"

using test_support::TestEnv;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Gives a braced list of key and text pairs the form's type, so that a case can name just the
// fields it needs and leave the others absent.
form_record::CamposFormulario lote(std::vector<std::pair<std::string, std::string>> campos) { return campos; }

// Returns the keys in the order the object iterates them. The order check below relies on Json
// keeping insertion order, since the expected keys are not alphabetical.
std::vector<std::string> chaves(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Uses EXPECT because gtest's ASSERT macros need a void function. After a failed parse the test is
// marked failed but still goes on with the returned table.
TextTable tabela(const std::string& csv) {
    auto r = text_table::parse(csv);
    EXPECT_TRUE(r.ok) << r.error;
    return r.table;
}

}  // namespace

// ---- the record of a typed lot ----

TEST(FormRecord, KeysFollowTheOrderOfANewFilesHeader) {
    // Five fields are typed, yet the record carries all nineteen keys: a field not typed still
    // gets its key, so its column keeps its place.
    const auto r = form_record::registro_do_formulario(
        lote({{"gta", "123"}, {"fazenda", "BOA VISTA"}, {"especie", "Bovino"}, {"ferro", "7"}, {"femeas", "12"}}),
        "Bovino", "21/12/2026", "CHUVA");
    EXPECT_FALSE(r.falta_ferro_e_curral);
    EXPECT_EQ(chaves(r.registro),
              (std::vector<std::string>{"MARCA", "FERRO", "HORA", "CURRAL_MACHOS", "CURRAL_FEMEAS", "CURRAL",
                                        "OBSERVACOES", "G.T.A.", "NOME DA FAZENDA", "PROP. (ORIGEM)",
                                        "RESP. RECEBIMENTO", "PROP. (DESTINO)", "MUNICÍPIO (ORIGEM)", "ESPÉCIE",
                                        "MACHOS", "FÊMEAS", "OBSERVAÇÕES", "TOTAL", "DATA"}));
    // The one observation argument fills both spellings of the column, with and without accents.
    EXPECT_EQ(r.registro["OBSERVACOES"], "CHUVA");
    EXPECT_EQ(r.registro["OBSERVAÇÕES"], "CHUVA");
    EXPECT_EQ(r.registro["G.T.A."], "123");
    EXPECT_EQ(r.registro["DATA"], "21/12/2026");
}

TEST(FormRecord, CountsAndTheirTotal) {
    // A count that is zero, negative or not wholly a number is stored empty and adds nothing: "5a"
    // is not read as 5, so "5a" with "3" totals 3. The total itself is never empty, and two blank
    // counts give "0".
    struct Case {
        const char *machos, *femeas, *esperado_m, *esperado_f, *total;
    } cases[] = {
        {"0", "12", "", "12", "12"}, {"5a", "3", "", "3", "3"}, {"", "", "", "", "0"},
        {"abc", "-3", "", "", "0"},  {" 4 ", "1", " 4 ", "1", "5"},  // a positive count keeps its text
    };
    for (const auto& c : cases) {
        const auto r = form_record::registro_do_formulario(lote({{"ferro", "1"}, {"machos", c.machos}, {"femeas", c.femeas}}),
                                                           "Bovino", "", "");
        EXPECT_EQ(r.registro["MACHOS"], c.esperado_m) << c.machos;
        EXPECT_EQ(r.registro["FÊMEAS"], c.esperado_f) << c.femeas;
        EXPECT_EQ(r.registro["TOTAL"], c.total) << c.machos << "/" << c.femeas;
    }
    // Observation lots keep what was typed and count nothing.
    const auto obs = form_record::registro_do_formulario(lote({{"ferro", "1"}, {"machos", "0"}, {"femeas", "x"}}),
                                                         "Observações", "", "");
    EXPECT_EQ(obs.registro["MACHOS"], "0");
    EXPECT_EQ(obs.registro["FÊMEAS"], "x");
    EXPECT_EQ(obs.registro["TOTAL"], "0");
}

TEST(FormRecord, BrandOrSomeCorralIsNeededAndTwoCorralsMakeAMixedOne) {
    // A corral typed for the whole lot wins over the two halves, so C9 stays although 3 and 4 are
    // given. One half alone is used trimmed and without a prefix; both together give "M:3 F:4".
    // The first case has a GTA and a count, which do not make up for the missing brand and corral.
    struct Case {
        form_record::CamposFormulario campos;
        bool falta;
        const char* curral;
    } cases[] = {
        {lote({{"gta", "1"}, {"machos", "4"}}), true, ""},
        {lote({{"curral_machos", "3"}, {"curral_femeas", "4"}}), false, "M:3 F:4"},
        {lote({{"curral_machos", " 3 "}}), false, "3"},
        {lote({{"curral_femeas", "4"}}), false, "4"},
        {lote({{"curral", "C9"}, {"curral_machos", "3"}, {"curral_femeas", "4"}}), false, "C9"},
        {lote({{"ferro", "12"}}), false, ""},
    };
    for (const auto& c : cases) {
        const auto r = form_record::registro_do_formulario(c.campos, "Bovino", "", "");
        // A missing brand and corral is reported by the flag alone: the record is still built, and
        // its CURRAL can be read as empty.
        EXPECT_EQ(r.falta_ferro_e_curral, c.falta) << c.curral;
        EXPECT_EQ(r.registro["CURRAL"], c.curral);
    }
}

TEST(FormRecord, TemporaryRowShowsTheRecordsOwnTexts) {
    // Taking the record by value lets each case pass a braced list that becomes a Json object. The
    // row has eleven texts: hour, corral and brand come first, males, females and total are at 4
    // to 6, and the GTA is last. A GTA of "0" shows empty, and the brand "12.0" shows as "12".
    auto textos = [](Json r) { return form_record::textos_da_linha(r); };
    // A mixed corral as saved, the counts as typed.
    EXPECT_EQ(textos({{"HORA", "08:00"}, {"CURRAL", "M:3 F:4"}, {"CURRAL_MACHOS", "3"}, {"CURRAL_FEMEAS", "4"},
                      {"FERRO", "12.0"}, {"MACHOS", "2"}, {"FÊMEAS", "5"}, {"TOTAL", "7"}, {"G.T.A.", "0"}}),
              (std::vector<std::string>{"08:00", "M:3 F:4", "12", "", "2", "5", "7", "", "", "", ""}));
    // Only the males' corral: it stands for the lot, and both counts are kept, so
    // the row still matches its stored record after the write.
    const auto metade = textos({{"CURRAL", ""}, {"CURRAL_MACHOS", "3.0"}, {"MACHOS", "4"}, {"FÊMEAS", "6"}, {"TOTAL", "10"}});
    // The slice takes positions 1 to 6, from the corral to the total, leaving out the hour. The
    // empty CURRAL is filled from CURRAL_MACHOS, with "3.0" shown as "3".
    EXPECT_EQ((std::vector<std::string>(metade.begin() + 1, metade.begin() + 7)),
              (std::vector<std::string>{"3", "", "", "4", "6", "10"}));
    // Zero counts show empty; a missing column is empty.
    const auto vazio = textos({{"FERRO", "9"}, {"MACHOS", "0"}, {"TOTAL", "0"}, {"G.T.A.", "640388.0"}});
    EXPECT_EQ(vazio[4], "");
    EXPECT_EQ(vazio[6], "");
    EXPECT_EQ(vazio[10], "640388");
    EXPECT_EQ(vazio.size(), 11u);
}

TEST(FormRecord, ColourTagIsTheFirstColourWordOfTheMark) {
    // Here azul stands before verde in the text and the tag is still VERDE, so the result is not
    // simply the earliest colour name. Letter case does not matter in the mark, and the tag comes
    // back in capitals.
    EXPECT_EQ(form_record::tag_de_cor("risco azul e verde"), "VERDE");
    EXPECT_EQ(form_record::tag_de_cor("VERMELHO"), "VERMELHO");
    EXPECT_EQ(form_record::tag_de_cor("sem cor"), std::nullopt);
    EXPECT_EQ(form_record::tag_de_cor(""), std::nullopt);
}

// ---- counts of the statistics and of the summary ----

TEST(RecordStats, NumbersAreTruncatedTowardZeroInBothReadings) {
    // The two readings differ when letters are mixed in. The statistics need the whole text to be
    // a number, so "M:5" is 0; the summary keeps the digits and joins them, so "M:5" is 5 and
    // "C12A3" is 123. Both take a comma as the decimal mark, and "-2,5" gives -2, not -3.
    struct Case {
        const char* texto;
        long long estatistica, resumo;
    } cases[] = {
        {"12", 12, 12},   {"2,9", 2, 2},   {"1.5", 1, 1},  {"1,5", 1, 1}, {"12.0", 12, 12}, {" 7 ", 7, 7},
        {"", 0, 0},       {"abc", 0, 0},   {"nan", 0, 0},  {"NaN", 0, 0}, {"M:5", 0, 5},    {"C12A3", 0, 123},
        {"-2,5", -2, -2}, {"inf", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record_stats::ler_numero(c.texto), c.estatistica) << c.texto;
        EXPECT_EQ(record_stats::ler_contagem(c.texto), c.resumo) << c.texto;
    }
}

TEST(RecordStats, FileSumsWithAndWithoutGta) {
    const auto e = record_stats::calcular(tabela(
        "FERRO,MACHOS,FÊMEAS,TOTAL,G.T.A.\n1,3,4,7,123\n2,\"2,9\",1,3,\n3,abc,5,5,0\n4,10,0,10, X1 \n"));
    // The order is total, with GTA, without GTA, males, females. Totals 7+3+5+10 make 25; rows 1
    // and 4 have a GTA, 7+10=17, while the blank and the "0" count as none, 3+5=8. Males are
    // 3+2+0+10=15, since "abc" adds nothing.
    EXPECT_EQ(e, (record_stats::Estatisticas{25, 17, 8, 15, 10}));
    // Without a total column a row's total is its males and females; "Macho", "Femea" and "GTA" are found too.
    const auto sem_total = record_stats::calcular(tabela(" macho ,FEMEA,GTA\n2,3,\n1,1,55\n"));
    EXPECT_EQ(sem_total, (record_stats::Estatisticas{7, 2, 5, 3, 4}));
    EXPECT_EQ(record_stats::calcular(TextTable()), record_stats::Estatisticas{});
}

TEST(RecordStats, SummaryRowsAndLabel) {
    // A temporary row without a total counts its halves.
    EXPECT_EQ(record_stats::linha_temporaria({"08:00", "C1", "8.0", "", "3", "4", ""}),
              (record_stats::LinhaResumo{"8", 3, 4, 7}));
    // A row too short to hold a brand or counts gives an empty summary line instead of reading
    // past its end.
    EXPECT_EQ(record_stats::linha_temporaria({"08:00", "C1"}), record_stats::LinhaResumo{});
    // A stored row: QUANTIDADE stands in for a total of 0; only a total is not a half.
    EXPECT_EQ(record_stats::linha_gravada({{"FERRO", "20"}, {"QUANTIDADE", "5"}}),
              (record_stats::LinhaResumo{"20", 0, 0, 5}));
    // With a total of 0 and no QUANTIDADE, the halves are added: "1,5" gives 1, "M:5" gives 5, so
    // the total is 6.
    EXPECT_EQ(record_stats::linha_gravada({{"FERRO", "21"}, {"MACHOS", "1,5"}, {"FÊMEAS", "M:5"}, {"TOTAL", "0"}}),
              (record_stats::LinhaResumo{"21", 1, 5, 6}));
    EXPECT_EQ(record_stats::texto_resumo(1, 3, 4), "1 registro selecionado\nMachos 3 | Fêmeas 4 = 7");
    EXPECT_EQ(record_stats::texto_resumo(2, 0, 0), "2 registros selecionados\nMachos 0 | Fêmeas 0 = 0");
}

// ---- the GTA index of a record file ----

TEST(GtaContext, TheFirstRowOfANumberGivesItsContext) {
    // " 640388.0 " and "640388" reduce to one key, so the second row is dropped and PRIMEIRA
    // stays. The row without a GTA is skipped, which leaves two entries.
    const auto indice = gta_context::indexar(
        tabela("GTA,NOME DA FAZENDA,MUNICIPIO (ORIGEM),PROP. (ORIGEM)\n"
               " 640388.0 , PRIMEIRA ,ITAPE,ANA\n640388,SEGUNDA,ILHEUS,BIA\n,SEM GTA,X,Y\nAB-1,LETRAS,UNA,CARLA\n"));
    ASSERT_EQ(indice.size(), 2u);
    const auto& c = indice.at(gta_context::chave_busca("640388"));
    EXPECT_EQ(record_get(c, "NOME DA FAZENDA"), "PRIMEIRA");
    // The header is written without the accent, but the context stores it under the accented name.
    // A column the file lacks reads as empty.
    EXPECT_EQ(record_get(c, "MUNICÍPIO (ORIGEM)"), "ITAPE");
    EXPECT_EQ(record_get(c, "PROP. (DESTINO)"), "");
    EXPECT_TRUE(indice.count("AB-1"));
    EXPECT_TRUE(gta_context::indexar(tabela("FERRO,NOME DA FAZENDA\n1,X\n")).empty());
}

// ---- the pending list ----

TEST(PendingSaves, AFailingRecordHoldsBackTheLaterOnesOfItsFileOnly) {
    TestEnv env;
    const auto arquivo = env.root() / "salvamentos_pendentes.json";
    pending_saves::SalvamentosPendentes lista(arquivo);
    for (const char* f : {"1", "2", "3"})
        lista.adicionar({Json{{"FERRO", f}, {"ESPÉCIE", "Bovino"}}, std::string("temp|") + f});
    lista.adicionar({Json{{"FERRO", "4"}, {"ESPÉCIE", "Suíno"}}, "temp|4"});
    // Adding a record already writes the list to disk, before any attempt to send it.
    ASSERT_TRUE(fs::exists(arquivo));
    EXPECT_TRUE(lista.aguardando("BOVINO"));
    EXPECT_FALSE(lista.aguardando("GERAL"));

    // The second write fails: the first leaves the list, the third waits behind
    // the second, the pig record of another file goes through.
    std::vector<std::string> escritos;
    OpResult falha;
    auto gravados = lista.reenviar(
        [&](Json& r) {
            // Returning before the push keeps "2" out of the written list. Had "3" been tried it
            // would appear there, so its absence shows that it was held back.
            if (r["FERRO"] == "2") return OpResult::failure("arquivo em uso");
            escritos.push_back(r["FERRO"]);
            return OpResult::success();
        },
        &falha);
    EXPECT_EQ(escritos, (std::vector<std::string>{"1", "4"}));
    // The written entries come back with their row ids, which tell the caller which temporary rows
    // are now stored.
    ASSERT_EQ(gravados.size(), 2u);
    EXPECT_EQ(gravados[0].linha, "temp|1");
    EXPECT_FALSE(lista.aguardando("SUINO"));
    EXPECT_EQ(falha.message, "arquivo em uso");
    EXPECT_EQ(lista.tamanho(), 2u);

    // A later run finds the two left, in their order.
    pending_saves::SalvamentosPendentes outra(arquivo);
    // This second object knows only what is on disk, so it proves that the list was rewritten
    // after the partial run, with "2" still ahead of "3".
    outra.carregar();
    ASSERT_EQ(outra.tamanho(), 2u);
    EXPECT_EQ(outra.itens()[0].registro["FERRO"], "2");
    EXPECT_EQ(outra.itens()[1].registro["FERRO"], "3");
    outra.reenviar([](Json&) { return OpResult::success(); });
    EXPECT_TRUE(outra.vazio());
    // Emptying the list removes its file, so nothing is left to load at the next start.
    EXPECT_FALSE(fs::exists(arquivo));
}

TEST(PendingSaves, AnUnreadableListIsSetAsideNotDeleted) {
    TestEnv env;
    const auto arquivo = env.root() / "salvamentos_pendentes.json";
    // The array never closes, so the text is refused as a whole: even its one complete record is
    // not loaded.
    write_file(arquivo, "[{\"FERRO\": \"1\"},");
    pending_saves::SalvamentosPendentes lista(arquivo);
    lista.carregar();
    EXPECT_TRUE(lista.vazio());
    EXPECT_FALSE(fs::exists(arquivo));
    EXPECT_EQ(test_support::read_file(env.root() / "salvamentos_pendentes.json.bad"), "[{\"FERRO\": \"1\"},");
}

TEST(PendingSaves, RetriesWaitAndStaleIdsAreNotRetried) {
    // Two waits allow three attempts: fail, wait 10 ms, fail, wait 20 ms, succeed. Hence at least
    // 30 ms must pass.
    const int esperas[] = {10, 20};
    int tentativas = 0;
    const auto inicio = std::chrono::steady_clock::now();
    auto r = pending_saves::com_tentativas([&] { return ++tentativas < 3 ? OpResult::failure("x") : OpResult::success(); },
                                           esperas);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(tentativas, 3);
    EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(30));

    tentativas = 0;
    r = pending_saves::com_tentativas(
        [&] {
            ++tentativas;
            return OpResult::failure("Índice inválido ou arquivo vazio");
        },
        esperas, [](const OpResult& f) { return !pending_saves::indice_obsoleto(f.message); });
    // The predicate turns down a stale index, so the first failure is returned at once and the
    // waits are not used. Waiting cannot make an old row index valid, whereas a denied permission
    // may clear and stays open to retries.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(tentativas, 1);
    EXPECT_TRUE(pending_saves::indice_obsoleto("Arquivo não encontrado"));
    EXPECT_FALSE(pending_saves::indice_obsoleto("Permissão negada"));
}
