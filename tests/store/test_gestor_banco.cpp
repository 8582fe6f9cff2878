/*
 * Takes species CSV files through the backup path: a snapshot call reads the file, adds one row to
 * the SQLite history table and announces an upload, and the readers then list the rows or fetch
 * one by reference and species. Every fixture test works in its own store environment with notices
 * being recorded, so a test can check the returned message, the stored row and the number of
 * uploads. Failures have to leave the database, or its absence, as it was.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/config/company_context.hpp"
#include "core/config/config_species.hpp"
#include "history_support.hpp"
#include "store/database.hpp"
#include "store_support.hpp"

using namespace store_test;
using namespace history_test;
using test_support::write_file;

namespace {

// Counts recorded notices with exactly this text, file name included, so other notices don't
// disturb the total.
long banco_uploads() {
    auto calls = StoreNotices::get().recorded();
    return std::count(calls.begin(), calls.end(), "enviar_banco_para_servidor_async(banco_rastreabilidade.db)");
}

// The species file's columns, with EXTRA at the end to show that the last column reaches the
// snapshot too. The string brings its own CRLF, so rows are simply appended.
const std::string kHeader =
    "HORA,CURRAL,FERRO,ESPÉCIE,TOTAL,MUNICÍPIO (ORIGEM),DATA,G.T.A.,TIMESTAMP_MODIFICACAO,EXTRA\r\n";

struct Historico : ::testing::Test {
    StoreEnv s;
    // Recording starts before the test body, so no upload notice from it is missed.
    Historico() { StoreNotices::get().listen(); }
    fs::path db() const { return s.app() / "banco_rastreabilidade.db"; }
    fs::path bovino() const { return s.app() / "CONTROLE_RASTREABILIDADE_BOVINO.csv"; }
    fs::path suino() const { return s.app() / "CONTROLE_RASTREABILIDADE_SUINO.csv"; }
    fs::path ferros() const { return s.app() / "ferros_cidade.json"; }
    // Two lots; the first row is not the earliest, and its time is what names the snapshot.
    void write_bovino() const {
        // The 09:15 row stands above the 07:00 one, which separates "first row" from "earliest
        // time". The brand "12.0" serves the register lookup, and the second row leaves G.T.A. and
        // EXTRA empty.
        write_file(bovino(), kHeader +
                                 "09:15,C3,12.0,Bovino,10,SÃO FÉLIX DO XINGU,10/05/2025,BA-1,2025-05-10 09:15:00,x\r\n"
                                 "07:00,C1,7,Bovino,5,ITABUNA,10/05/2025,,2025-05-10 07:00:00,\r\n");
    }
};

}  // namespace

TEST_F(Historico, SnapshotRowHoldsTheWholeFileUnderItsReference) {
    write_bovino();
    OpResult r = gestor_banco::salvar_consulta_historica("Bovino");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Lote 2025-05-10 (Bovino) salvo.");

    auto rows = rows_of(db(), "historico_lotes");
    ASSERT_EQ(rows.size(), 1u);
    const Record& row = rows[0];
    EXPECT_TRUE(std::regex_match(row.at("ts_referencia"),
                                 std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}#snapshot-\d{20}$)")))
        << row.at("ts_referencia");
    // The base time takes 19 characters and "#snapshot-" another 10, so 29 characters cover the
    // predictable part; the twenty digits after it differ from run to run.
    EXPECT_EQ(row.at("ts_referencia").substr(0, 29), "2025-05-10 09:15:00#snapshot-");
    EXPECT_EQ(row.at("data_lote"), "2025-05-10");
    EXPECT_EQ(row.at("especie"), "Bovino");
    EXPECT_TRUE(std::regex_match(row.at("data_atualizacao"), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));

    // Names and values with accents are stored as themselves, in file order, all text.
    const std::string& dados = row.at("dados_json");
    EXPECT_NE(dados.find("\"MUNICÍPIO (ORIGEM)\": \"SÃO FÉLIX DO XINGU\""), std::string::npos) << dados;
    Json parsed = Json::parse(dados);
    ASSERT_EQ(parsed.size(), 2u);
    std::vector<std::string> keys;
    // Collected by iteration, not looked up by name, because the order of the columns is part of
    // the check.
    for (auto it = parsed[0].begin(); it != parsed[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"HORA", "CURRAL", "FERRO", "ESPÉCIE", "TOTAL", "MUNICÍPIO (ORIGEM)",
                                              "DATA", "G.T.A.", "TIMESTAMP_MODIFICACAO", "EXTRA"}));
    EXPECT_EQ(parsed[1]["G.T.A."], "");
    // The brand is stored as typed; dropping the ".0" belongs to the city lookup alone.
    EXPECT_EQ(parsed[0]["FERRO"], "12.0");
    // Without a brand register there is no city key at all.
    EXPECT_FALSE(parsed[0].contains("CIDADE_BKP"));

    EXPECT_EQ(banco_uploads(), 1);
}

TEST_F(Historico, MissingOrEmptySpeciesFilesWriteNothing) {
    EXPECT_EQ(gestor_banco::salvar_consulta_historica("Bovino").message, "Arquivo Bovino não encontrado.");
    // A file with a header and no rows counts as empty, which has its own message, distinct from a
    // missing file.
    write_file(bovino(), kHeader);
    OpResult empty = gestor_banco::salvar_consulta_historica("Bovino");
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.message, "CSV Bovino vazio.");
    // With no species left to save, the run over every species reports failure. Neither the
    // database file nor an upload may result from any of these calls.
    OpResult all = gestor_banco::salvar_todos_historicos();
    EXPECT_FALSE(all.ok);
    EXPECT_EQ(all.message, "Nenhum dado novo para backup.");
    EXPECT_FALSE(fs::exists(db()));
    EXPECT_EQ(banco_uploads(), 0);
}

TEST_F(Historico, EverySpeciesRunAddsRowsAndReadersFindTheLatest) {
    write_bovino();
    write_file(suino(), kHeader + "10:00,P1,40,Suíno,80,ITABUNA,10/05/2025,BA-9,2025-05-10 10:00:00,\r\n");
    // A listed species without a file is passed over: the run still succeeds and counts 2, not 3.
    ASSERT_TRUE(config::save_new_species("Caprino"));  // listed, but without a file

    OpResult first = gestor_banco::salvar_todos_historicos();
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.message, "2 espécies salvas no backup.");
    // Update times have whole-second precision, so a pause of more than a second puts the second
    // run at a later time. Without it the order check below could meet equal times.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(gestor_banco::salvar_todos_historicos().ok);
    EXPECT_EQ(banco_uploads(), 4);  // one upload per species written

    auto lista = gestor_banco::listar_backups();
    ASSERT_EQ(lista.size(), 4u);
    // Same day, different references; the last written is listed first.
    EXPECT_EQ(lista[0].data_lote, "2025-05-10");
    // Entry 0 comes from the second run and entry 3 from the first. The times have a fixed width,
    // so comparing them as text follows the clock.
    EXPECT_GT(lista[0].data_atualizacao, lista[3].data_atualizacao);
    std::set<std::string> refs;
    for (const auto& b : lista) refs.insert(b.ts_referencia);
    // Both runs read the same files and so share their base times; the digits after "#snapshot-"
    // are what keep the four references apart.
    EXPECT_EQ(refs.size(), 4u);

    auto latest_suino = std::find_if(lista.begin(), lista.end(), [](auto& b) { return b.especie == "Suíno"; });
    ASSERT_NE(latest_suino, lista.end());
    // The species is matched without regard to case, accented letter included: "SUÍNO" finds the
    // row stored as "Suíno".
    auto dados = gestor_banco::buscar_dados_backup(latest_suino->ts_referencia, "SUÍNO");
    ASSERT_TRUE(dados.has_value());
    ASSERT_EQ(dados->size(), 1u);
    EXPECT_EQ((*dados)[0]["CURRAL"], "P1");

    EXPECT_FALSE(gestor_banco::buscar_dados_backup("2000-01-01 00:00:00#snapshot-00000000000000000000", "Bovino"));
    // Reference and species must both match; an existing reference under another species finds
    // nothing.
    EXPECT_FALSE(gestor_banco::buscar_dados_backup(latest_suino->ts_referencia, "Bovino"));
}

// Opening a SQLite file in create mode would leave a new database behind, so the readers have to
// cope with its absence without creating it.
TEST_F(Historico, ReadersOfAMissingDatabaseAnswerEmptyAndCreateNothing) {
    EXPECT_TRUE(gestor_banco::listar_backups().empty());
    EXPECT_FALSE(gestor_banco::buscar_dados_backup("x", "Bovino"));
    EXPECT_FALSE(fs::exists(db()));
}

TEST_F(Historico, ReadersRecoverFromAWriterThatDiedMidWrite) {
    // Forty rows of 3000 characters come to about 120,000, so the table spans many database pages
    // and the interrupted update touches far more than one.
    const std::string big(3000, 'x');
    for (int i = 0; i < 40; ++i)
        add_snapshot(db(), "2025-05-10", "Bovino", Json::array({Json{{"CURRAL", "C" + std::to_string(i)}, {"OBS", big}}}));
    // Read before the interrupted write, so the lookup below uses a reference from the intact
    // state.
    const std::string ts = gestor_banco::listar_backups().at(0).ts_referencia;
    // A hot journal is what SQLite finds after a transaction was cut short. The next reader has to
    // roll it back before reading, and that needs write access to the database, so a strictly
    // read-only open would not be enough.
    leave_hot_journal(db(), "UPDATE historico_lotes SET dados_json = '[]', data_lote = 'meio escrito'");

    auto lista = gestor_banco::listar_backups();
    ASSERT_EQ(lista.size(), 40u);
    // Without the rollback this would read "meio escrito", and the data below would be an empty
    // list.
    EXPECT_EQ(lista[0].data_lote, "2025-05-10");
    auto dados = gestor_banco::buscar_dados_backup(ts, "Bovino");
    ASSERT_TRUE(dados.has_value());
    ASSERT_EQ(dados->size(), 1u);
    EXPECT_EQ((*dados)[0]["OBS"], big);
}

// The sources are tried in order: TIMESTAMP_MODIFICACAO, then TIMESTAMP, then DATA with HORA. An
// empty cell counts like a missing column. A missing date becomes 00/00/0000 and a missing hour
// 00:00:00.
TEST(HistoricoBase, BaseTimeComesFromTheFirstRow) {
    struct Case {
        std::vector<std::string> columns;
        std::vector<std::string> first_row;
        std::string base, dia;
    };
    const Case cases[] = {
        {{"TIMESTAMP_MODIFICACAO", "TIMESTAMP", "DATA", "HORA"},
         {" 2025-05-10 08:00:00 ", "2025-05-09 01:00:00", "09/05/2025", "01:00"},
         "2025-05-10 08:00:00",
         "2025-05-10"},
        {{"TIMESTAMP_MODIFICACAO", "TIMESTAMP", "DATA"}, {"", "2025-05-09 01:00:00", "x"}, "2025-05-09 01:00:00",
         "2025-05-09"},
        // No timestamp: the typed date and hour, so the day is "%d/%m/%Y".
        {{"TIMESTAMP_MODIFICACAO", "DATA", "HORA"}, {"", "10/05/2025", "08:30"}, "10/05/2025 08:30", "10/05/2025"},
        {{"HORA"}, {"08:30"}, "00/00/0000 08:30", "00/00/0000"},
        {{"DATA"}, {"10/05/2025"}, "10/05/2025 00:00:00", "10/05/2025"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        TextTable t(c.columns);
        t.add_row(c.first_row);
        // The second row holds the same foreign time in every column, so a value taken from it
        // would show at once.
        t.add_row(std::vector<std::string>(c.columns.size(), "2020-01-01 00:00:00"));
        EXPECT_EQ(gestor_banco::_base_time(t), c.base);
        // The day is the part of the base time before the space, in whatever format that part has.
        EXPECT_EQ(gestor_banco::_data_lote(c.base), c.dia);
    }
}

TEST_F(Historico, SnapshotOfAFileWithoutTimestampsIsNamedByItsTypedDate) {
    // The timestamp column exists but its cell is empty, so the name falls back to date and hour,
    // "10/05/2025 08:30". That is 16 characters, which with "#snapshot-" makes the 26 compared
    // below.
    write_file(bovino(), "HORA,CURRAL,FERRO,DATA,TIMESTAMP_MODIFICACAO\r\n08:30,C1,12,10/05/2025,\r\n");
    EXPECT_EQ(gestor_banco::salvar_consulta_historica("Bovino").message, "Lote 10/05/2025 (Bovino) salvo.");
    EXPECT_EQ(rows_of(db(), "historico_lotes").at(0).at("ts_referencia").substr(0, 26),
              "10/05/2025 08:30#snapshot-");
}

TEST_F(Historico, BrandCityComesFromTheRegister) {
    write_bovino();
    // "12" is listed under two cities: the last one counts. Brands are trimmed.
    write_file(ferros(), R"([{"cidade": "Feira de Santana", "ferros": [" 12 ", "3"]},
                            {"cidade": "Ilhéus", "ferros": ["12"]}, "lixo", {"cidade": "X"}])");
    // The register also holds a bare string and a city without a brand list; both are passed over
    // and the rest still counts.
    ASSERT_TRUE(gestor_banco::salvar_consulta_historica("Bovino").ok);
    Json parsed = Json::parse(rows_of(db(), "historico_lotes").at(0).at("dados_json"));
    // The city is stored in upper case, accent included. When the register is readable, an unknown
    // brand gets an empty city instead of losing the key.
    EXPECT_EQ(parsed[0]["CIDADE_BKP"], "ILHÉUS");  // brand "12.0" matches "12"
    EXPECT_EQ(parsed[1]["CIDADE_BKP"], "");       // brand "7" is not registered
}

TEST_F(Historico, UnreadableRegisterOnlyLosesTheCityColumn) {
    write_bovino();
    write_file(ferros(), "{not json");
    // Has to exist before the call, since it can capture only what is logged while it is there.
    LogCapture logs;
    ASSERT_TRUE(gestor_banco::salvar_consulta_historica("Bovino").ok);
    EXPECT_TRUE(logs.contains("Erro ao mapear cidades para histórico: ")) << logs.text();
    Json parsed = Json::parse(rows_of(db(), "historico_lotes").at(0).at("dados_json"));
    // The key is absent, not empty, just as when there is no register; the snapshot itself still
    // succeeds.
    EXPECT_FALSE(parsed[0].contains("CIDADE_BKP"));
}

TEST_F(Historico, OlderTableLayoutIsRefusedAndKept) {
    {
        // The local variable hides the fixture's db() even in its own initialiser, hence this->.
        // The block closes the connection before the snapshot opens the same file.
        auto db = sqlite_db::Database::open(this->db(), sqlite_db::OpenMode::ReadWriteCreate);
        db.exec(
            "CREATE TABLE historico_lotes (data_lote TEXT PRIMARY KEY, especie TEXT, dados_json TEXT, "
            "data_atualizacao TIMESTAMP);"
            "INSERT INTO historico_lotes VALUES ('2024-01-02', 'Bovino', '[]', '2024-01-02 10:00:00');");
    }
    write_bovino();
    OpResult r = gestor_banco::salvar_consulta_historica("Bovino");
    EXPECT_FALSE(r.ok);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.message.rfind("Erro Bovino: ", 0), 0u) << r.message;
    EXPECT_NE(r.message.find("formato antigo (sem ts_referencia)"), std::string::npos) << r.message;
    EXPECT_FALSE(gestor_banco::salvar_todos_historicos().ok);

    auto rows = rows_of(db(), "historico_lotes");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("data_lote"), "2024-01-02");
    // Listing the old layout gives an empty answer instead of an error, and the refused writes
    // announce no upload.
    EXPECT_TRUE(gestor_banco::listar_backups().empty());
    EXPECT_EQ(banco_uploads(), 0);
}

TEST_F(Historico, WebServerRowChangesOrderByTheirTime) {
    // The web server writes "T" between date and time; a change at 09:00 is older
    // than a snapshot at 14:00 of the same day.
    add_snapshot(db(), "2025-05-10", "Bovino", Json::array());
    add_snapshot(db(), "2025-05-10", "Suíno", Json::array());
    {
        auto db = sqlite_db::Database::open(this->db(), sqlite_db::OpenMode::ReadWrite);
        // As plain text "T" sorts after a space, so the 09:00 change would wrongly come out as the
        // newer one. The order has to come from the time itself.
        db.exec("UPDATE historico_lotes SET data_atualizacao = '2025-05-10T09:00:00' WHERE especie = 'Bovino';"
                "UPDATE historico_lotes SET data_atualizacao = '2025-05-10 14:00:00' WHERE especie = 'Suíno';");
    }
    auto lista = gestor_banco::listar_backups();
    ASSERT_EQ(lista.size(), 2u);
    EXPECT_EQ(lista[0].especie, "Suíno");
    // The separator is evened out for sorting alone; the value comes back as it was stored.
    EXPECT_EQ(lista[1].data_atualizacao, "2025-05-10T09:00:00");
}

TEST_F(Historico, HostedServerWritesOnlyIntoTheCompanyFolder) {
    if (fs::exists("/data")) GTEST_SKIP() << "/data exists on this machine: the hosted data root would be shared";
    // The mode is read through the configuration, so it takes effect with the reload.
    s.env.set("SERVER_MODE", "1");
    config::reload();
    const fs::path root = s.app() / "data_server";

    // No company is active yet, so both saves must fail and leave no database in the shared root.
    EXPECT_FALSE(gestor_banco::salvar_consulta_historica("Bovino").ok);
    EXPECT_FALSE(gestor_banco::salvar_todos_historicos().ok);
    EXPECT_TRUE(gestor_banco::listar_backups().empty());
    EXPECT_FALSE(fs::exists(root / "banco_rastreabilidade.db"));

    write_file(root / "ACME" / "CONTROLE_RASTREABILIDADE_BOVINO.csv",
               kHeader + "09:15,C3,12,Bovino,10,ITABUNA,10/05/2025,BA-1,2025-05-10 09:15:00,\r\n");
    {
        // The company holds for this block alone, and "acme" leads to the folder ACME. Neither
        // call inside names a company; they take it from the context.
        company_context::CompanyContext ctx("acme");
        EXPECT_EQ(gestor_banco::salvar_todos_historicos().message, "1 espécies salvas no backup.");
        EXPECT_EQ(gestor_banco::listar_backups().size(), 1u);
    }
    EXPECT_TRUE(fs::exists(root / "ACME" / "banco_rastreabilidade.db"));
    EXPECT_FALSE(fs::exists(root / "banco_rastreabilidade.db"));
    // The context has ended, so the company is now passed explicitly. One without a database gets
    // an empty list.
    EXPECT_EQ(gestor_banco::listar_backups("ACME").size(), 1u);
    EXPECT_TRUE(gestor_banco::listar_backups("OUTRA").empty());
    // The server does not upload its own copy.
    EXPECT_EQ(banco_uploads(), 0);
}
