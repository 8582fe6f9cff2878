// The history browser's reads: the search rules, the compact snapshot reader,
// the typed date, the date list and the pages, over real history files.

#include <gtest/gtest.h>

#include <thread>

#include "history_support.hpp"
#include "store_support.hpp"

using namespace store_test;
using namespace history_test;
using gestor_banco::BuscaHistorico;
using gestor_banco::DataConsulta;
using gestor_banco::SnapshotConsulta;

namespace {

// The records are written out as JSON text and parsed again, so the search and page tests run over
// the same reader as the stored history. EXPECT_TRUE does not stop the test, so a caller's `*s`
// rests on the parse having succeeded.
std::shared_ptr<const SnapshotConsulta> ler(const Json& registros) {
    auto s = SnapshotConsulta::ler(json_utils::dumps(registros));
    EXPECT_TRUE(s);
    return s;
}

// The places of the records that match.
std::vector<std::size_t> achados(const SnapshotConsulta& s, const std::string& busca) {
    // The search text is interpreted once and applied to each record. Indexes come out ascending,
    // which is why the expected lists below are written in ascending order.
    auto b = gestor_banco::interpretar_busca(busca);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (gestor_banco::registro_corresponde(s, i, b)) out.push_back(i);
    return out;
}

// Six lots: brands 7, 07, 007, 70, 745.0 and none; GTAs "BA1", "", "SEM GTA", "0", "-", "BA2".
Json seis_lotes() {
    Json l = Json::array();
    const char* ferros[] = {"7", "07", "007", "70", "745.0", ""};
    const char* gtas[] = {"BA1", "", "SEM GTA", "0", "-", "BA2"};
    for (int i = 0; i < 6; ++i) {
        // The first argument is the GTA and the last the brand. Record 2 gets a different farm so
        // that a farm search can tell it from the other five.
        Json r = lot(gtas[i], "C" + std::to_string(i), ferros[i]);
        r["NOME DA FAZENDA"] = i == 2 ? "SANTA RITA" : "BOA VISTA";
        l.push_back(r);
    }
    return l;
}

// Brands run from 100 upwards and do not repeat. The tests pick different values of n so that a
// snapshot's size tells which one was read; an empty gta makes lots that the search "G" passes
// over.
Json lotes(int n, const std::string& gta = "BA-1") {
    Json l = Json::array();
    for (int i = 0; i < n; ++i) l.push_back(lot(gta, "C" + std::to_string(i % 9), std::to_string(100 + i)));
    return l;
}

// GoogleTest builds a new fixture for each test, so no history carries over from one test to
// another. The file at db() does not exist until a test adds a snapshot or opens the database for
// creation.
struct Consulta : ::testing::Test {
    StoreEnv s;
    fs::path db() const { return s.app() / "banco_rastreabilidade.db"; }
    // An empty busca or data leaves that condition out, so datas() alone lists the days of the
    // species.
    gestor_banco::ResultadoDatas datas(const std::string& busca = "", const std::string& data = "",
                                       const std::string& especie = "Bovino") const {
        return gestor_banco::listar_datas_consulta(db(), especie, gestor_banco::interpretar_busca(busca), data);
    }
    // The days keep the order of the listing, so comparing them with a vector checks the order as
    // well as the content. A failed read is reported with its error text.
    static std::vector<std::string> dias(const gestor_banco::ResultadoDatas& r) {
        EXPECT_TRUE(r.ok) << r.erro;
        std::vector<std::string> out;
        for (const auto& d : r.datas) out.push_back(d.data_lote);
        return out;
    }
    // Finds the greatest ts_referencia of a day by comparing text, which needs timestamps whose
    // text order is their time order. A day without rows gives an empty string.
    std::string newest_ts(const std::string& data_lote) const {
        std::string best;
        for (const auto& row : rows_of(db(), "historico_lotes"))
            if (row.at("data_lote") == data_lote && row.at("ts_referencia") > best) best = row.at("ts_referencia");
        return best;
    }
};

}  // namespace

TEST(ConsultaBusca, SearchRulesOverSixLots) {
    auto s = ler(seis_lotes());
    // F compares the whole brand after dropping leading zeros and a final ".0": "007" becomes 7
    // and "745.0" becomes 745, while 70 stays out of F7. G and S with more text look inside the
    // brand instead, so S0 finds 07, 007 and 70, but not 745.0, whose ".0" does not count. "SANTA"
    // is read as S plus "ANTA", which no brand contains, so the farm SANTA RITA is not found.
    struct Case {
        const char* name;
        const char* busca;
        std::vector<std::size_t> esperado;
    } cases[] = {
        {"empty finds every record", "  ", {0, 1, 2, 3, 4, 5}},
        {"F007 finds 7, 07 and 007", "F007", {0, 1, 2}},
        {"F7 the same brands", "f7", {0, 1, 2}},
        {"F alone finds the record without a brand", "F", {5}},
        {"F745 finds the brand stored 745.0", "F745", {4}},
        {"G finds the records with a GTA", "G", {0, 5}},
        {"S finds empty, SEM GTA, 0 and -", "S", {1, 2, 3, 4}},
        {"GBA2 matches inside the GTA", "GBA2", {5}},
        {"G7 matches inside the brand", "G7", {0}},
        {"S0 matches inside the brand of a lot without GTA", "S0", {1, 2, 3}},
        {"free text over the GTA", "ba1", {0}},
        {"free text over the farm", "BOA VISTA", {0, 1, 3, 4, 5}},
        {"a farm beginning with S is read by the S rule", "SANTA", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(achados(*s, c.busca), c.esperado);
    }
}

TEST(ConsultaBusca, GtaAndBrandFieldsByTheirOtherNames) {
    // "GTA" stands in for a missing "G.T.A."; the brand is the last "...FERRO..." field.
    auto s = ler(
        Json::array({Json{{"GTA", "PA-9"}, {"FERRO", "1"}, {"FERRO_CONFIRMADO", "0012.0"}},
                     Json{{"gta", ""}, {"ferro", "12"}}, Json{{"G_T_A", "X1"}, {"NOME_DA_FAZENDA", "Águas Claras"}}}));
    EXPECT_EQ(achados(*s, "GPA"), (std::vector<std::size_t>{0}));
    // Record 0 is found through FERRO_CONFIRMADO, where "0012.0" becomes 12; its earlier FERRO "1"
    // is passed over.
    EXPECT_EQ(achados(*s, "F12"), (std::vector<std::size_t>{0, 1}));
    // Record 2 is left out because its G_T_A "X1" counts as a GTA.
    EXPECT_EQ(achados(*s, "S"), (std::vector<std::size_t>{1}));
    // Upper and lower case are equal for accented letters too: the stored text is "Águas Claras".
    EXPECT_EQ(achados(*s, "ÁGUAS"), (std::vector<std::size_t>{2}));
    EXPECT_EQ(achados(*s, "águas claras"), (std::vector<std::size_t>{2}));
}

TEST(ConsultaSnapshot, ReadsWhatTheJsonReaderReads) {
    // Escapes, non-ASCII kept or escaped, numbers, nested values, null, a name
    // written twice and elements that are not records.
    const std::string texto =
        R"J([{"HORA": "08:00", "FERRO": 745.0, "OBS": "linha1\nlinha \"2\" \\ \/", "MUNICÍPIO (ORIGEM)": "SÃO FÉLIX",)J"
        R"J( "ESC": "S\u00c3O \ud83d\udc04 \ud800!", "T": true, "N": null, "L": [1, {"a": "}"}], "HORA": "09:00"},)J"
        R"J( 7, "x", null, [], {}, {"FERRO": "12"}])J";
    auto s = SnapshotConsulta::ler(texto);
    ASSERT_TRUE(s);
    // Seven elements are written but three are objects. The empty object counts as a record, so
    // the last one has index 2.
    ASSERT_EQ(s->size(), 3u);
    std::vector<std::pair<std::string, std::string>> r0;
    // A field holds the index of its name in the snapshot's name list, so the name has to be
    // looked up through chaves().
    for (const auto& c : s->campos(0)) r0.emplace_back(s->chaves()[c.chave].nome, std::string(c.valor));
    const std::vector<std::pair<std::string, std::string>> esperado = {
        {"HORA", "09:00"},
        {"FERRO", "745.0"},
        {"OBS", "linha1\nlinha \"2\" \\ /"},
        {"MUNICÍPIO (ORIGEM)", "SÃO FÉLIX"},
        {"ESC", "SÃO \xF0\x9F\x90\x84 \xEF\xBF\xBD!"},
        {"T", "true"},
        {"L", R"([1, {"a": "}"}])"},
    };
    EXPECT_EQ(r0, esperado);
    EXPECT_TRUE(s->campos(1).empty());
    EXPECT_EQ(s->valor(2, "FERRO"), "12");
    EXPECT_EQ(s->valor_sem_caixa(0, "MUNICÍPIO (ORIGEM)"), "SÃO FÉLIX");
    // A null field answers like a field that was never written.
    EXPECT_FALSE(s->valor(0, "N"));

    // Text written by the history writer, with and without escaped non-ASCII.
    Json registros = lotes(50);
    // Quotes, a tab and a non-ASCII letter make the writer use its escapes in one record, so the
    // comparison below covers them in both modes.
    registros[3]["NOME DA FAZENDA"] = "Fazenda \"Boa\" Esperança\t\u00e7";
    for (bool ascii : {false, true}) {
        auto lido = SnapshotConsulta::ler(json_utils::dumps(registros, ascii));
        ASSERT_TRUE(lido);
        ASSERT_EQ(lido->size(), registros.size());
        for (std::size_t i = 0; i < registros.size(); ++i)
            for (const auto& [k, v] : registros[i].items()) EXPECT_EQ(lido->valor(i, k), v.get<std::string>()) << k;
    }
}

TEST(ConsultaSnapshot, UnreadableTextsGiveNothing) {
    // The texts are cut short, followed by extra text, missing a colon, or hold a bad escape, a
    // raw control character, a bad number or a trailing comma. "{}" is valid JSON, but the
    // outermost value must be an array.
    const char* textos[] = {"",
                            "{}",
                            "[",
                            "[{\"a\": \"b\"}",
                            "[{\"a\": \"b\"}] x",
                            "[{\"a\" \"b\"}]",
                            "[{\"a\": \"b\\x\"}]",
                            "[{\"a\": \"\x01\"}]",
                            "[{\"a\": 01x}]",
                            "[1,]",
                            "nan"};
    for (const char* t : textos) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(SnapshotConsulta::ler(t));
    }
    // Deep nesting is refused instead of exhausting the stack.
    std::string fundo = "[{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}]";
    EXPECT_FALSE(SnapshotConsulta::ler(fundo));
    // A byte order mark and blanks around the array are accepted. An empty array gives a snapshot
    // with no records, which is different from the null result of an unreadable text.
    EXPECT_TRUE(SnapshotConsulta::ler("\xEF\xBB\xBF [ ] "));
}

TEST(ConsultaSnapshot, PagesOf500AndTheNextMatch) {
    Json l = lotes(1200);
    // Odd records get a GTA and even ones none, so "G" matches 600 records: 1, 3, 5 and so on up
    // to 1199.
    for (std::size_t i = 0; i < l.size(); ++i) l[i]["G.T.A."] = i % 2 ? "BA" : "";
    auto s = ler(l);
    auto todos = gestor_banco::interpretar_busca("");
    auto p1 = gestor_banco::pagina_consulta(*s, 0, todos);
    EXPECT_EQ(p1.registros.size(), 500u);
    EXPECT_EQ(p1.registros.front(), 0u);
    EXPECT_TRUE(p1.mais);
    EXPECT_EQ(p1.proxima, 500u);
    // The start is a record index, not a page number. From 1000 there are 200 records left, and
    // with nothing further the next start is the snapshot's size, 1200.
    auto p3 = gestor_banco::pagina_consulta(*s, 1000, todos);
    EXPECT_EQ(p3.registros.size(), 200u);
    EXPECT_FALSE(p3.mais);
    EXPECT_EQ(p3.proxima, 1200u);

    // With a search the next page starts at the next matching record.
    auto com_gta = gestor_banco::interpretar_busca("G");
    auto g1 = gestor_banco::pagina_consulta(*s, 0, com_gta);
    // The 500th odd index is 999. The next start skips record 1000, which does not match, and
    // lands on 1001.
    EXPECT_EQ(g1.registros.back(), 999u);
    EXPECT_TRUE(g1.mais);
    EXPECT_EQ(g1.proxima, 1001u);
    // Passing on the returned start continues without a gap or a repeat: 1001 to 1199 holds the
    // last 100 matches.
    auto g2 = gestor_banco::pagina_consulta(*s, g1.proxima, com_gta);
    EXPECT_EQ(g2.registros.size(), 100u);
    EXPECT_FALSE(g2.mais);
    // Exactly a page of matches left: nothing more.
    auto ultima = gestor_banco::pagina_consulta(*s, 700, todos);
    // Records 700 to 1199 fill the page with exactly 500, so a full page alone must not be taken
    // as a sign that more follow.
    EXPECT_FALSE(ultima.mais);
}

TEST(ConsultaData, SpellingsOfATypedDay) {
    // A real calendar day gives two spellings, year first and then day first, whichever way it was
    // typed. Anything else comes back as its own single spelling: 29/02 exists in 2024 but not in
    // 2026, and "04/03" has no year.
    struct Case {
        const char* name;
        const char* digitada;
        std::vector<std::string> esperado;
    } cases[] = {
        {"day first", "04/03/2026", {"2026-03-04", "04/03/2026"}},
        {"year first", " 2026-03-04 ", {"2026-03-04", "04/03/2026"}},
        {"single digits", "4/3/2026", {"2026-03-04", "04/03/2026"}},
        {"leap day", "29/02/2024", {"2024-02-29", "29/02/2024"}},
        {"no such day", "29/02/2026", {"29/02/2026"}},
        {"month 13", "2026-13-01", {"2026-13-01"}},
        {"partly typed", "04/03", {"04/03"}},
        {"other text", "x' OR '1'='1", {"x' OR '1'='1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gestor_banco::grafias_da_data(c.digitada), c.esperado);
    }
}

TEST_F(Consulta, DatesNewestFirstWithTheNewestSnapshotOfEachDay) {
    add_snapshot(db(), "2026-03-03", "Bovino", lotes(10));
    add_snapshot(db(), "2026-03-04", "Bovino", lotes(1200));
    add_snapshot(db(), "2026-03-05", "Bovino", lotes(2));
    // The 5th has two snapshots, of two and then three records, so a size of 3 below shows that
    // the later one was read.
    add_snapshot(db(), "2026-03-05", "Bovino", lotes(3));
    add_snapshot(db(), "2026-03-06", "Suíno", lotes(4));
    // A snapshot with an empty day is stored too, and must not appear in the date list.
    add_snapshot(db(), "", "Bovino", lotes(1));

    auto r = datas();
    EXPECT_EQ(dias(r), (std::vector<std::string>{"2026-03-05", "2026-03-04", "2026-03-03"}));
    EXPECT_EQ(r.datas[0].ts_referencia, newest_ts("2026-03-05"));
    // The species is compared without regard to case, accented letters included: the snapshot was
    // stored as "Suíno".
    EXPECT_EQ(dias(datas("", "", "SUÍNO")), (std::vector<std::string>{"2026-03-06"}));
    EXPECT_TRUE(dias(datas("", "", "Caprino")).empty());

    // With a day and no timestamp the newest snapshot of that day is read; the call further down
    // gives the timestamp and leaves the day empty.
    auto p = gestor_banco::ler_snapshot_consulta(db(), "bovino", "2026-03-05", "");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.snapshot->size(), 3u);
    p = gestor_banco::ler_snapshot_consulta(db(), "Bovino", "", newest_ts("2026-03-04"));
    EXPECT_EQ(p.snapshot->size(), 1200u);
}

TEST_F(Consulta, ATypedDayFindsBothStoredSpellings) {
    add_snapshot(db(), "2026-03-04", "Bovino", lotes(2));
    add_snapshot(db(), "06/03/2026", "Bovino", lotes(3));
    struct Case {
        const char* digitada;
        const char* listada;
    } cases[] = {{"04/03/2026", "2026-03-04"},
                 {"2026-03-04", "2026-03-04"},
                 {"06/03/2026", "06/03/2026"},
                 {"2026-03-06", "06/03/2026"},
                 {"6/3/2026", "06/03/2026"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digitada);
        // The list returns the day as it was stored, not as it was typed: typing 2026-03-06 lists
        // 06/03/2026.
        EXPECT_EQ(dias(datas("", c.digitada)), std::vector<std::string>{c.listada});
        // The lots have the GTA "BA-1", so adding the search "G" must not change which day is
        // found.
        EXPECT_EQ(dias(datas("G", c.digitada)), std::vector<std::string>{c.listada});
        EXPECT_FALSE(gestor_banco::ler_snapshot_consulta(db(), "Bovino", c.digitada, "").snapshot->empty());
    }
    EXPECT_TRUE(dias(datas("", "07/03/2026")).empty());
    // A partly typed day is not completed or used as a prefix, although 04/03/2026 would fit it.
    EXPECT_TRUE(dias(datas("", "04/03")).empty());
}

TEST_F(Consulta, SearchListsTenDaysEachWithItsNewestMatchingSnapshot) {
    for (int d = 1; d <= 14; ++d) {
        char dia[16];
        // Two-digit days keep the text order equal to the calendar order, which the newest-first
        // list below relies on.
        std::snprintf(dia, sizeof dia, "2026-02-%02d", d);
        add_snapshot(db(), dia, "Bovino", lotes(3, d == 14 ? "" : "BA-7"));
    }
    // The newest snapshot of the 13th has no GTA: its older one is listed.
    add_snapshot(db(), "2026-02-13", "Bovino", lotes(2, ""));
    // The last argument is stored as the snapshot's text and is not readable JSON. The search must
    // pass over it and go on to the older snapshot of the 12th.
    add_snapshot(db(), "2026-02-12", "Bovino", Json::array(), "{not json");

    // The 14th has no GTA, so days 1 to 13 match and the limit of ten keeps the 13th down to the
    // 4th.
    auto r = datas("G");
    EXPECT_EQ(dias(r),
              (std::vector<std::string>{"2026-02-13", "2026-02-12", "2026-02-11", "2026-02-10", "2026-02-09",
                                        "2026-02-08", "2026-02-07", "2026-02-06", "2026-02-05", "2026-02-04"}));
    // The 13th has two snapshots, so the row whose timestamp is not the newest is the older one,
    // the one with GTAs.
    std::string antigo_13;
    for (const auto& row : rows_of(db(), "historico_lotes"))
        if (row.at("data_lote") == "2026-02-13" && row.at("ts_referencia") != newest_ts("2026-02-13"))
            antigo_13 = row.at("ts_referencia");
    EXPECT_EQ(r.datas[0].ts_referencia, antigo_13);
    EXPECT_EQ(dias(datas("S")), (std::vector<std::string>{"2026-02-14", "2026-02-13"}));
    EXPECT_EQ(dias(datas("G", "13/02/2026")), (std::vector<std::string>{"2026-02-13"}));
    // The newest snapshot of the 12th cannot be read and the older one has GTAs, so S has nothing
    // to find there.
    EXPECT_TRUE(dias(datas("S", "12/02/2026")).empty());
}

TEST_F(Consulta, MissingFileOrTableListsNothingAndADamagedFileSaysWhy) {
    auto r = datas();
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.datas.empty());
    {
        // The inner block closes this connection before the file is overwritten below. The
        // database it leaves is valid but has no historico_lotes table.
        auto d = sqlite_db::Database::open(db(), sqlite_db::OpenMode::ReadWriteCreate);
        d.exec("CREATE TABLE x (a)");
    }
    r = datas("G");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.datas.empty());

    test_support::write_file(db(), std::string(4096, 'x'));
    r = datas();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.erro.find("file is not a database"), std::string::npos) << r.erro;
    auto p = gestor_banco::ler_snapshot_consulta(db(), "Bovino", "2026-03-04", "");
    EXPECT_FALSE(p.ok);
    // A failed read still hands back an empty snapshot rather than a null pointer, so a caller can
    // ask for its size without a check.
    EXPECT_TRUE(p.snapshot && p.snapshot->empty());
}

TEST_F(Consulta, ALockPastTheBusyTimeOutIsAnError) {
    add_snapshot(db(), "2026-03-04", "Bovino", lotes(2));
    auto escritor = sqlite_db::Database::open(db(), sqlite_db::OpenMode::ReadWrite);
    // The exclusive transaction on a second connection keeps the reader out until the ROLLBACK.
    escritor.exec("BEGIN EXCLUSIVE");
    auto r = datas();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.erro.find("locked"), std::string::npos) << r.erro;
    escritor.exec("ROLLBACK");
    // The same read works once the lock is gone, so the earlier error leaves nothing behind.
    EXPECT_EQ(dias(datas()), (std::vector<std::string>{"2026-03-04"}));
}

TEST_F(Consulta, HostileTextsFindNothingAndChangeNothing) {
    add_snapshot(db(), "2026-03-04", "Bovino", lotes(5));
    // The file's bytes are kept to compare after the reads; a change anywhere in the database
    // would show.
    const std::string antes = test_support::read_file(db());
    for (const char* t : {"x'; DROP TABLE historico_lotes; --", "' OR 1=1 --", "%", "_"}) {
        SCOPED_TRACE(t);
        // Each text goes in turn through the search, the day, the species and the two keys of the
        // snapshot reader. "%" and "_" are SQL wildcards that could match the five lots if they
        // were not taken as plain text.
        EXPECT_TRUE(dias(datas(t)).empty());
        EXPECT_TRUE(dias(datas("", t)).empty());
        EXPECT_TRUE(dias(datas("", "", t)).empty());
        EXPECT_TRUE(gestor_banco::ler_snapshot_consulta(db(), "Bovino", t, "").snapshot->empty());
        EXPECT_TRUE(gestor_banco::ler_snapshot_consulta(db(), "Bovino", "", t).snapshot->empty());
    }
    EXPECT_EQ(test_support::read_file(db()), antes);
    // SQLite keeps a rollback journal beside the database while it writes, so none may be left
    // after plain reads.
    EXPECT_FALSE(fs::exists(fs::path(db().string() + "-journal")));
}

TEST_F(Consulta, TheDatabaseOfTheProgramFolder) {
    // Nothing is returned while the database file does not exist.
    EXPECT_FALSE(gestor_banco::caminho_banco_consulta());
    add_snapshot(db(), "2026-03-04", "Bovino", lotes(1));
    EXPECT_EQ(gestor_banco::caminho_banco_consulta(), db());
}

TEST_F(Consulta, ReadersOnSeveralThreadsAtOnce) {
    add_snapshot(db(), "2026-03-04", "Bovino", lotes(300));
    add_snapshot(db(), "2026-03-05", "Bovino", lotes(300, ""));
    std::vector<std::thread> ts;
    std::atomic<int> certos{0};
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while the threads run. The threads
        // count their correct rounds in an atomic, and the check comes after the joins: 8 threads
        // of 20 rounds make 160.
        ts.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k) {
                auto r = datas(i % 2 ? "G" : "");
                auto p = gestor_banco::ler_snapshot_consulta(db(), "Bovino", "2026-03-04", "");
                // Odd threads search "G", which fits only the 4th since the lots of the 5th have
                // no GTA; even threads list both days.
                if (r.ok && r.datas.size() == (i % 2 ? 1u : 2u) && p.snapshot->size() == 300) ++certos;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(certos.load(), 160);
}
