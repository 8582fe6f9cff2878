// The desktop's own upload client against the real hosted server on loopback:
// what a paired desktop sends lands byte for byte in the company's files.

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/config/company_context.hpp"
#include "core/config/secure_store.hpp"
#include "exchange_fixture.hpp"
#include "sync/cloud_link.hpp"
#include "sync/dados_curral_zip.hpp"

namespace {

namespace fs = std::filesystem;
using exchange_test::HostedExchange;
using test_support::read_file;
using test_support::write_file;

// Plays both sides in one process: the real upload client, paired as company A, and the hosted
// server it talks to. The local folder stands for the desktop's disk, and the server's copies are
// read from the company's folders.
class DesktopClient : public HostedExchange {
protected:
    DesktopClient() {
        env.set("SERVER_URL", server().url(""));
        // Expects the first header to be "X-API-Token: value" and keeps what follows the colon and
        // space; at(0) throws if the fixture gave no header.
        const std::string header = token_headers().at(0);
        token = header.substr(header.find(": ") + 2);
        // EXPECT, since ASSERT's return statement is not allowed in a constructor.
        EXPECT_TRUE(secure_store::save_company_config({{"company_id", "A"}, {"api_token", token}}));
        // Runs after SERVER_URL is set, so server state remembered from an earlier test does not
        // carry over into this one.
        db_server_sync::_reset_server_state();
        // The uploads under test run on this thread; a background upload of
        // another part of the client (a retry still waiting) is not counted.
        db_server_sync::_set_upload_sleeper([this, me = std::this_thread::get_id()](double s) {
            if (std::this_thread::get_id() != me) return;
            std::lock_guard lock(mutex);
            sleeps.push_back(s);
        });
        local = env.root() / "desktop";
    }
    // The sleeper holds this object's pointer, so it has to be removed while mutex and sleeps
    // still exist. A destructor's body runs before its members are destroyed, which makes this the
    // place.
    ~DesktopClient() override {
        db_server_sync::_set_upload_sleeper(nullptr);
        db_server_sync::_reset_server_state();
    }

    std::string token;
    fs::path local;
    std::mutex mutex;
    std::vector<double> sleeps;
};

// A small history database with one row.
void make_database(const fs::path& path) {
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('12');", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

// The one value of the database's table, "" when it does not read.
std::string only_value(const fs::path& path) {
    sqlite3* db = nullptr;
    std::string out;
    // Read-only mode does not create a missing file, so an upload that never arrived gives "" and
    // not a new empty database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // The text belongs to the statement, so it is copied into out before this call. When
        // prepare failed, st is still null, which finalize accepts.
        sqlite3_finalize(st);
    }
    // Runs after a failed open as well, because SQLite may hand back a handle even then.
    sqlite3_close(db);
    return out;
}

TEST_F(DesktopClient, EachUploadLandsInTheCompanysFiles) {
    const fs::path csv = local / "CONTROLE_RASTREABILIDADE_SUINO.csv";
    write_file(csv, "DATA,FERRO,TOTAL\n15/12/2026,12,5\n");
    const fs::path ferros = local / "ferros_cidade.json";
    write_file(ferros, R"([{"cidade": "Chapecó", "ferros": ["12", "13"]}])");
    const fs::path order = local / "city_order_config.json";
    write_file(order, R"({"0": ["CHAPECO", "XANXERE"], "ferros_0": ["12"]})");
    const fs::path closed = local / "ferros_fechados_principal.json";
    write_file(closed, R"([{"ferro": "12", "cidade": "Chapecó"}])");
    const fs::path db = local / "banco_rastreabilidade.db";
    make_database(db);
    const fs::path report = local / "x.pdf";
    // The explicit length keeps the NUL in the middle; without it the content would end after
    // "%PDF-1.4". The 15 bytes also take in the literal's closing NUL. Line ends and dashes
    // resemble a multipart delimiter, so a careless parser would cut the file short.
    write_file(report, std::string("%PDF-1.4\0\r\n--x", 15));

    // Each upload is a callable, so it runs inside the loop under its own trace name and not while
    // the table is built.
    struct Case {
        const char* name;
        // The record file is sent with an empty species, so the client has to work it out from the
        // file name: SUINO becomes "Suino" in the message and the server stores it at Suíno's
        // path.
        std::function<OpResult()> upload;
        const char* message;
        fs::path source, stored;
        // The register files are stored through their own writers, the database
        // is a backup copy of the live file: these compare by what they hold.
        enum { bytes, json, rows } compare = bytes;
    } cases[] = {
        {"record file", [&] { return db_server_sync::enviar_csv_para_servidor(csv, ""); },
         "CSV Suino enviado com sucesso para o servidor central", csv,
         *config::get_csv_path("Suíno", std::string("A"))},
        {"brands by city", [&] { return db_server_sync::enviar_ferros_cidade_para_servidor(ferros); },
         "Ferros/Cidades enviados com sucesso para o servidor", ferros, data(std::string("A")) / "ferros_cidade.csv",
         Case::json},
        {"slaughter order", [&] { return db_server_sync::enviar_city_order_para_servidor(order); },
         "Ordenação de cidades enviada com sucesso para o servidor", order,
         data(std::string("A")) / "city_order_config.json", Case::json},
        {"history database", [&] { return db_server_sync::enviar_banco_para_servidor(db); },
         "Banco sincronizado com o servidor", db, data(std::string("A")) / "banco_rastreabilidade.db", Case::rows},
        {"report", [&] { return db_server_sync::enviar_relatorio_para_servidor(report, "2026-03-05"); },
         "Relatório x.pdf enviado com sucesso", report, base / "2026-03-05" / "x.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OpResult r = c.upload();
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message, c.message);
        // The brands are stored under a .csv name but hold JSON, so they are parsed too. Raw
        // contents are compared inside EXPECT_TRUE, which keeps a failure from printing two binary
        // files.
        if (c.compare == Case::json) EXPECT_EQ(Json::parse(read_file(c.stored)), Json::parse(read_file(c.source)));
        else if (c.compare == Case::rows) EXPECT_EQ(only_value(c.stored), "12");
        else EXPECT_TRUE(read_file(c.stored) == read_file(c.source));
    }

    const OpResult r = db_server_sync::enviar_ferros_fechados_para_servidor(closed);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(Json::parse(read_file(data(std::string("A")) / "ferros_fechados_principal.json")),
              Json::parse(read_file(closed)));
    // No wait was noted on this thread, so the uploads above got through without a retry.
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(DesktopClient, TheSpeciesListLandsInTheCompanysOwnFile) {
    // This process is the hosted server too: the desktop's side reads its list
    // as another company's (the context is this thread's alone), so the file
    // it sends is never the copy the server writes.
    company_context::CompanyContext desktop(std::string("MESA"));
    // Without an argument the path follows the context set above, MESA; the next line names
    // company A outright.
    const fs::path own = config::get_company_species_config_path();
    const fs::path stored = config::get_company_species_config_path(std::string("A"));
    // If both were one file, the final comparison would hold even when nothing was sent. The paths
    // are compared as normalized text, so neither file has to exist yet.
    ASSERT_NE(fs::absolute(own).lexically_normal(), fs::absolute(stored).lexically_normal());
    const std::string list = R"([{"nome": "Suíno"}, "Bovino"])";
    // The list mixes an object and a plain string; the stored file must match it byte for byte, so
    // the server may not rewrite entries into one form.
    write_file(own, list);
    const OpResult r = db_server_sync::enviar_especies_para_servidor();
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Lista de espécies enviada com sucesso para o Render");
    EXPECT_EQ(read_file(stored), list);
}

TEST_F(DesktopClient, TheCorralArchiveUnpacksIntoTheCompanysFolder) {
    // The desktop's folder lies elsewhere: in this process the data root is the hosted server's.
    const fs::path folder = local / "DADOS DO CURRAL";
    const std::string pdf("%PDF-1.4\0\r\n--x", 15);
    write_file(folder / "2026-03-05" / "GTA" / "lote 12.pdf", pdf);
    write_file(folder / "LEIAME", "leia-me");
    write_file(folder / "fotos.db", "fica");
    const std::time_t at = 1772708400;  // an even second: the entry keeps it whole
    // Sets the time as an offset from now, which avoids converting between the epochs of the file
    // clock and the system clock. The same sum is undone when the stored time is read below.
    fs::last_write_time(folder / "2026-03-05" / "GTA" / "lote 12.pdf",
                        fs::file_time_type::clock::now() + std::chrono::seconds(at - std::time(nullptr)));
    const fs::path zip = env.root() / "dados_curral.zip";
    // Two of the three files are counted: fotos.db is already left out when the zip is built.
    ASSERT_EQ(db_server_sync::_build_dados_curral_zip(folder, zip), 2u);

    // The client built the zip, but it is sent with the fixture's own upload, so this covers the
    // archive's content and not the client's sending code.
    const auto r = upload("/api/sync/dados-curral-zip?company_id=A", "dados_curral.zip", read_file(zip));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(read_file(base / "2026-03-05" / "GTA" / "lote 12.pdf") == pdf);
    EXPECT_EQ(read_file(base / "LEIAME"), "leia-me");
    EXPECT_FALSE(fs::exists(base / "fotos.db"));
    const auto stored = fs::last_write_time(base / "2026-03-05" / "GTA" / "lote 12.pdf");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stored - fs::file_time_type::clock::now() +
                                                                          std::chrono::seconds(std::time(nullptr)));
    // Each conversion reads two clocks a moment apart and time() gives whole seconds, so a
    // difference of up to 2 seconds is accepted.
    EXPECT_NEAR(static_cast<double>(seconds.count()), static_cast<double>(at), 2.0);
}

TEST_F(DesktopClient, AWrongTokenCostsThreeAttempts) {
    // Overwrites the pairing saved by the constructor, keeping company A and changing only the
    // token.
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "A"}, {"api_token", "nao-e-este"}}));
    const fs::path csv = local / "CONTROLE_RASTREABILIDADE_SUINO.csv";
    write_file(csv, "DATA,FERRO\n1,2\n");
    const OpResult r = db_server_sync::enviar_csv_para_servidor(csv, "Suino");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("Erro ao enviar CSV: 403 - ")) << r.message;
    EXPECT_NE(r.message.find("Token de API inválido para esta empresa"), std::string::npos) << r.message;
    // The waits grow by 2 seconds with each refused try. A 403 is thus retried like other
    // failures, and the message returned carries the server's status and detail.
    EXPECT_EQ(sleeps, (std::vector<double>{2, 4, 6}));
    // The refused file must not reach the company's record path, whatever the number of tries.
    EXPECT_FALSE(fs::exists(*config::get_csv_path("Suíno", std::string("A"))));
}

}  // namespace
