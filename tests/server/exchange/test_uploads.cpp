/*
 * Sends files to the upload routes of hosted and desktop servers and checks the answer together
 * with the bytes on disk, often through the functions that later read those files. A refused
 * upload must leave the stored file as it was, so tests store a good one first and compare it
 * again afterwards. Some tests run reader or writer threads beside the uploads to catch
 * half-written files. The last ones write HTTP by hand on raw sockets, because they need control
 * over when head and body leave: large bodies, slow links, stalls and refusals before the body.
 */
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/config/config_species.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/time_utils.hpp"
#include "exchange_fixture.hpp"
#include "server/net_namespace.hpp"
#include "server/services/history_rows.hpp"
#include "store/history/gestor_banco.hpp"
#include "store/registers/city_order_config.hpp"
#include "store/registers/descida_inputs.hpp"

namespace {

namespace fs = std::filesystem;
using exchange_test::DesktopExchange;
using exchange_test::HostedExchange;
using test_support::read_file;
using test_support::write_file;

// The smallest useful record file; its FERRO column is what the header check asks for.
const std::string kCsv = "DATA,FERRO,TOTAL\n15/12/2026,12,5\n";

// Company A's record file for "Suíno". The optional is dereferenced unchecked, which holds as long
// as the species is known.
fs::path pig_file() { return *config::get_csv_path("Suíno", std::string("A")); }

TEST_F(HostedExchange, RecordFileOfASpeciesWhateverItsSpelling) {
    // The accented name arrives percent-encoded as UTF-8; the plain "suino" further down must
    // reach the same file.
    const auto first = upload("/upload-csv?species=Su%C3%ADno", "CONTROLE_RASTREABILIDADE_SUINO.csv", kCsv);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(body(first), Json({{"status", "success"}, {"message", "CSV Suíno atualizado com sucesso"}}));
    EXPECT_EQ(read_file(pig_file()), kCsv);

    const std::string second = "DATA,FERRO,TOTAL\n15/12/2026,13,7\n";
    // The uploaded name "x.csv" plays no part: the species alone decides which file is replaced.
    ASSERT_EQ(upload("/upload-csv?species=suino", "x.csv", second).status, 200);
    EXPECT_EQ(read_file(pig_file()), second);
    EXPECT_TRUE(test_support::temporaries_in(pig_file().parent_path()).empty());

    // A species is a name, never a path: its key keeps letters, digits and "_".
    ASSERT_EQ(upload("/upload-csv?species=..%2F..%2Fovino", "x.csv", kCsv).status, 200);
    // "../../ovino" loses its dots and slashes and ends as OVINO inside A's own folder.
    EXPECT_EQ(read_file(data(std::string("A")) / "CONTROLE_RASTREABILIDADE_OVINO.csv"), kCsv);
}

// Refusals for the species, the content and the credential, all against a file stored beforehand
// so that any damage shows.
TEST_F(HostedExchange, RefusedRecordFilesLeaveTheStoredOneAlone) {
    ASSERT_EQ(upload("/upload-csv?species=Suino", "a.csv", kCsv).status, 200);
    struct Case {
        const char* name;
        std::string path, data;
        std::vector<std::string> headers;
        long status;
        Json answer;
    } cases[] = {
        {"no species", "/upload-csv", kCsv, {}, 400, {{"status", "error"}, {"message", "Espécie não informada"}}},
        {"blank species",
         "/upload-csv?species=%20",
         kCsv,
         {},
         400,
         {{"status", "error"}, {"message", "Espécie não informada"}}},
        {"an HTML page",
         "/upload-csv?species=Suino",
         "<html><body>erro</body></html>\n",
         {},
         400,
         {{"status", "error"}, {"message", "Arquivo inválido"}}},
        {"a header without FERRO",
         "/upload-csv?species=Suino",
         "DATA,TOTAL\n1,2\n",
         {},
         400,
         {{"status", "error"}, {"message", "Arquivo inválido"}}},
        {"another company's token",
         "/upload-csv?species=Suino",
         "DATA,FERRO\n1,2\n",
         wrong_token(),
         403,
         {{"detail", "Token de API inválido para esta empresa"}}},
    };
    for (const auto& c : cases) {
        const auto r = upload(c.path, "a.csv", c.data, {}, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(body(r), c.answer) << c.name;
        // Compared after every case, so that a failure names the request that changed the file.
        EXPECT_EQ(read_file(pig_file()), kCsv) << c.name;
    }
}

// Header variants that must pass the FERRO check. The file is stored byte for byte: mark, CRLF and
// Latin-1 bytes stay as sent, and an empty file is accepted too.
TEST_F(HostedExchange, HeaderFormsTheDesktopWrites) {
    struct Case {
        const char* name;
        // Some literals in the table are split after a hex escape, because the escape would
        // otherwise swallow the next letter: in "\xBF" "FERRO" the F is a hex digit, as is the C
        // after "\xC9".
        std::string data;
    } cases[] = {
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "FERRO;TOTAL\r\n12;5\r\n"},
        {"Latin-1 header",
         "DATA;FERRO;ESP\xC9"
         "CIE\n15/12/2026;12;Su\xEDno\n"},
        {"quoted names", "\"DATA\",\"FERRO\"\n\"1\",\"12\"\n"},
        {"an empty file", ""},
    };
    for (const auto& c : cases) {
        const auto r = upload("/upload-csv?species=Bovino", "b.csv", c.data);
        EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
        EXPECT_EQ(read_file(*config::get_csv_path("Bovino", std::string("A"))), c.data) << c.name;
    }
}

// A large record file replaced again and again: a reader between the writes
// finds one whole version or the other, never a part.
TEST_F(HostedExchange, ReaderSeesWholeRecordFilesOnly) {
    // Two versions of about 2 MB that differ in one digit per row and have the same length, so a
    // mixture could not be told by its size; the reader compares the full text.
    std::string versions[2];
    for (int v = 0; v < 2; ++v) {
        versions[v] = "DATA,FERRO,MACHOS,FEMEAS,TOTAL,CIDADE,OBS\n";
        for (int i = 0; i < 50000; ++i)
            versions[v] += "15/12/2026," + std::to_string(i) + ",3,2,5,SERRINHA,versao " + std::to_string(v) + "\n";
    }
    // Stored before the reader starts, so that its first read already finds a whole file.
    ASSERT_EQ(upload("/upload-csv?species=Suino", "a.csv", versions[0]).status, 200);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done) {
            const std::string now = read_file(pig_file());
            // A read that matches neither version is a partial or mixed file.
            if (now != versions[0] && now != versions[1]) ++torn;
            ++reads;
        }
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        // Starts with version 1 over the stored version 0 and alternates, so every upload really
        // changes the content.
        const auto r = upload("/upload-csv?species=Suino", "a.csv", versions[(i + 1) % 2]);
        if (r.status != 200) {
            // Recorded and left by break, not by ASSERT: returning with the reader thread unjoined
            // would end the whole program.
            ADD_FAILURE() << r.status << " " << r.body;
            break;
        }
    }
    const auto per_upload = (std::chrono::steady_clock::now() - start) / 100;
    // Must precede the join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // Without a single read, zero torn files would prove nothing.
    EXPECT_GT(reads, 0);
    std::cout << "[ timing ] upload of " << versions[0].size()
              << " bytes: " << std::chrono::duration_cast<std::chrono::milliseconds>(per_upload).count()
              << " ms each\n";
}

// The connection itself comes from loopback; the forwarding header alone makes the caller an
// outsider, who needs the paired token on the desktop.
TEST_F(DesktopExchange, PeerThroughTheTunnelNeedsThePairedToken) {
    const std::vector<std::string> outside = {"X-Forwarded-For: 198.51.100.7"};
    // Takes the first list by value, so "outside" stays unchanged for the next request.
    auto with = [&](std::vector<std::string> h, const std::vector<std::string>& more) {
        h.insert(h.end(), more.begin(), more.end());
        return h;
    };
    const auto refused = upload("/upload-csv?species=Bovino", "b.csv", kCsv, {}, with(outside, {"X-API-Token: x"}));
    EXPECT_EQ(refused.status, 403) << refused.body;
    // The refusal also has to come before anything is written: no record file exists yet at this
    // point.
    EXPECT_FALSE(fs::exists(*config::get_csv_path("Bovino")));
    const auto none = upload("/upload-csv?species=Bovino", "b.csv", kCsv, {}, outside);
    EXPECT_EQ(none.status, 403) << none.body;
    const auto admitted = upload("/upload-csv?species=Bovino", "b.csv", kCsv, {}, with(outside, token_headers()));
    EXPECT_EQ(admitted.status, 200) << admitted.body;
    EXPECT_EQ(read_file(*config::get_csv_path("Bovino")), kCsv);
}

// An uploaded list adds to the built-in "Bovino" and "Suíno" but replaces the earlier upload:
// after "Caprino" arrives, "Ovino" is gone. Entries may be plain strings or objects with "nome".
TEST_F(HostedExchange, SpeciesListIsTheOneTheSpeciesRouteReads) {
    ASSERT_EQ(upload("/upload-species", "especies_custom.json", R"(["Ovino"])").status, 200);
    auto listed = body(get("/api/species"));
    EXPECT_EQ(listed, Json({"Bovino", "Suíno", "Ovino"}));

    const auto r = upload("/upload-species", "especies_custom.json", R"([{"nome": "Caprino"}])");
    EXPECT_EQ(body(r), Json({{"status", "success"}, {"message", "Lista de especies atualizada com sucesso"}}));
    // Broken JSON, an object in place of the list, an entry with the key "name" instead of "nome",
    // and an HTML page.
    for (const std::string bad : {"{", R"({"nome": "Ovino"})", R"([{"name": "Ovino"}])", "<html>"}) {
        const auto refused = upload("/upload-species", "especies_custom.json", bad);
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(body(refused).value("message", ""), "Arquivo inválido") << bad;
    }
    // Still the last accepted list after four refusals.
    EXPECT_EQ(body(get("/api/species")), Json({"Bovino", "Suíno", "Caprino"}));
}

TEST_F(DesktopExchange, SpeciesListLandsWhereTheDesktopReadsIt) {
    ASSERT_EQ(upload("/upload-species", "especies_custom.json", R"(["Ovino"])").status, 200);
    // Read through the loader the desktop uses, without a company, so the test does not depend on
    // the file's exact place.
    EXPECT_EQ(config::load_species(), (std::vector<std::string>{"Bovino", "Suíno", "Ovino"}));
    EXPECT_FALSE(fs::exists(base / "especies_custom.json")) << "not into the reports folder";
}

// Checks where a report is stored: normally day, sub-folder and bare file name, as in
// 2025-03-07/GTA/extra/c.pdf. A sub-folder beginning with PENDENCIAS takes the place of the day.
// Whatever would leave its folder, is no calendar day or has a forbidden name is refused.
TEST_F(HostedExchange, ReportPlaces) {
    const std::string today = time_utils::format_local("%Y-%m-%d");
    struct Case {
        const char* name;
        std::string filename, date, subfolder;
        std::string stored;  // relative to the reports folder; "" when refused
        // Message expected when "stored" is empty; accepted cases leave it out.
        std::string refusal = "";
    } cases[] = {
        {"pending documents ignore the date", "a.pdf", "2025-01-01", "PENDENCIAS/2025-03-07",
         "PENDENCIAS/2025-03-07/a.pdf"},
        {"backslashes separate too", "a.pdf", "", "PENDENCIAS\\2025-03-08", "PENDENCIAS/2025-03-08/a.pdf"},
        {"a folder below the day", "c.pdf", "2025-03-07", "GTA/extra", "2025-03-07/GTA/extra/c.pdf"},
        {"the file name's folders are dropped", "../../a/b.pdf", "2025-03-07", "", "2025-03-07/b.pdf"},
        {"no date is today", "d.pdf", "", "", today + "/d.pdf"},
        {"a sub-folder above the day", "e.pdf", "2025-03-07", "../..", "", "Subpasta invalida"},
        {"pending documents above the folder", "e.pdf", "", "PENDENCIAS/../..", "", "Subpasta invalida"},
        {"date '.'", "e.pdf", ".", "", "", "Subpasta invalida"},
        {"date '../x'", "e.pdf", "../x", "", "", "Subpasta invalida"},
        {"date not a day", "e.pdf", "2025-02-30", "", "", "Subpasta invalida"},
        {"the history database's name", "banco_rastreabilidade.db", "2025-03-07", "", "", "Arquivo invalido"},
        {"a record file's name", "CONTROLE_RASTREABILIDADE_BOVINO.csv", "2025-03-07", "", "", "Arquivo invalido"},
        {"not a document", "x.exe", "2025-03-07", "", "", "Arquivo invalido"},
    };
    for (const auto& c : cases) {
        // Date and sub-folder travel as form fields here; the last request of the test puts them
        // in the query.
        const auto r =
            upload("/upload-report", c.filename, "%PDF-1.4 x", {{"report_date", c.date}, {"subfolder", c.subfolder}});
        if (c.stored.empty()) {
            EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
            EXPECT_EQ(body(r), Json({{"status", "error"}, {"message", c.refusal}})) << c.name;
            continue;
        }
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
        // The answer names the bare file: "../../a/b.pdf" is reported as "b.pdf".
        const std::string name = fs::path(c.stored).filename().string();
        EXPECT_EQ(body(r).value("message", ""), "Relatorio " + name + " salvo com sucesso") << c.name;
        EXPECT_EQ(read_file(base / c.stored), "%PDF-1.4 x") << c.name;
    }
    // Where escaped files would have landed: date "." points at the reports folder itself, and
    // "2025-03-07/../.." at its parent.
    EXPECT_FALSE(fs::exists(base / "e.pdf"));
    EXPECT_FALSE(fs::exists(base.parent_path() / "e.pdf"));

    // The two fields may come in the query as well.
    const auto q = upload("/upload-report?report_date=2025-04-01&subfolder=X", "q.pdf", "%PDF");
    ASSERT_EQ(q.status, 200) << q.body;
    EXPECT_TRUE(fs::exists(base / "2025-04-01" / "X" / "q.pdf"));
}

// The register is JSON although its file is called ferros_cidade.csv, and it is kept exactly as
// uploaded.
TEST_F(HostedExchange, BrandRegisterIsTheJsonItsReadersParse) {
    const std::string doc = R"([{"cidade": "Serrinha", "ferros": ["12", "13"]}, {"cidade": "Feira", "ferros": ["7"]}])";
    const auto r = upload("/upload-ferros-cidade", "ferros_cidade.json", doc);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r).value("message", ""), "Mapeamento de ferros/cidades atualizado com sucesso");
    const fs::path stored = data(std::string("A")) / "ferros_cidade.csv";
    EXPECT_EQ(read_file(stored), doc);
    // Parsed by the function that reads the register later on; brands 12, 13 and 7 of the two
    // cities make three entries.
    const auto map = descida_inputs::carregar_ferros_cidade(std::string("A"));
    EXPECT_EQ(map.ferro_to_cidade.size(), 3u);
    EXPECT_TRUE(map.ferro_to_cidade.contains("13"));

    // Real CSV text and a JSON object keyed by city are both refused: the file must be a list,
    // whatever its extension suggests.
    for (const std::string bad : {"Cidade,Ferro\nSerrinha,12", R"({"Serrinha": ["12"]})"}) {
        const auto refused = upload("/upload-ferros-cidade", "ferros_cidade.json", bad);
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(read_file(stored), doc) << bad;
    }
}

TEST_F(DesktopExchange, BrandRegisterAndItsMirror) {
    const auto r =
        upload("/upload-ferros-cidade", "ferros_cidade.json", R"([{"cidade": "Serrinha", "ferros": ["12"]}])");
    ASSERT_EQ(r.status, 200) << r.body;
    const fs::path reg = config::get_company_ferros_path();
    // Compared as parsed JSON, so the spacing of the stored file is left open.
    EXPECT_EQ(json_utils::parse(read_file(reg)), Json::parse(R"([{"cidade": "Serrinha", "ferros": ["12"]}])"));
    // On the desktop a CSV mirror is written beside the register, with a header and, for this
    // upload, one city and brand row without a final line break.
    EXPECT_EQ(read_file(fs::path(reg).replace_extension(".csv")), "Cidade,Ferro\nSerrinha,12");
}

// The upload replaces the whole object while the web route's weekday notes keep
// changing their key: every read of the file parses.
TEST_F(HostedExchange, CityOrderBesideOtherWriters) {
    const fs::path file = config::get_company_city_order_config_path(std::string("A"));
    std::atomic<bool> done{false};
    std::atomic<int> unparsed{0};
    // Changes one key of the same file a hundred times, through the same function the web route
    // uses, while the uploads below replace it.
    std::thread notes([&] {
        for (int i = 0; i < 100; ++i)
            city_order_config::atualizar(file, [&](Json& o) {
                o["observacoes_dia"] = {{"0", "nota " + std::to_string(i)}};
                return true;
            });
    });
    std::thread reader([&] {
        while (!done) {
            std::error_code ec;
            // Neither writer may have created the file yet; that is not a broken read.
            if (!fs::exists(file, ec)) continue;
            const auto doc = json_utils::parse(read_file(file));
            // A read in the middle of an unguarded write would show here as text that does not
            // parse or is no object.
            if (!doc || !doc->is_object()) ++unparsed;
        }
    });
    // Has no "observacoes_dia", which is how the last check can tell a replacement from a merge.
    Json order = {{"0", {"SERRINHA", "FEIRA"}}, {"ferros_0", {"12", "13"}}};
    for (int i = 0; i < 20; ++i) {
        const auto r = upload("/upload-city-order", "city_order_config.json", order.dump());
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // The writer is joined first and the reader after its flag is set; from then on nothing else
    // changes the file.
    notes.join();
    done = true;
    reader.join();
    EXPECT_EQ(unparsed, 0);

    // One more upload with both threads gone: the notes written before must have disappeared with
    // the old object.
    const auto last = upload("/upload-city-order", "city_order_config.json", order.dump());
    EXPECT_EQ(body(last).value("message", ""), "Ordenacao de cidades atualizada com sucesso");
    EXPECT_EQ(city_order_config::ler(file), order) << "the upload replaces the object whole";
    // A list is valid JSON but not the object this file holds, so it is refused and the order
    // stays.
    const auto refused = upload("/upload-city-order", "city_order_config.json", "[1, 2]");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(city_order_config::ler(file), order);
}

TEST_F(HostedExchange, ClosedBrandsAreRewrittenIndented) {
    const fs::path file = config::get_company_ferros_fechados_path(std::string("A"));
    // This route takes the JSON as the request body itself, not as a multipart file.
    const auto ok = post("/upload-ferros-fechados", R"([{"ferro": "12", "especie": "Suíno"}])");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(body(ok), Json({{"status", "success"}}));
    const std::string stored = read_file(file);
    EXPECT_EQ(stored, json_utils::dumps_indented(Json::parse(R"([{"ferro": "12", "especie": "Suíno"}])"), 4));
    EXPECT_NE(stored.find("Suíno"), std::string::npos) << "non-ASCII kept";
    EXPECT_NE(stored.find("\n    {"), std::string::npos) << "indent 4";

    // A body that does not parse gets 500 here, where the multipart routes above answer 400; the
    // stored file is untouched either way.
    const auto bad = post("/upload-ferros-fechados", "x");
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(body(bad).value("status", ""), "error");
    EXPECT_EQ(read_file(file), stored);
}

// Adds ways to get a database as a file of a chosen size or as bytes, and the bare token for
// requests written by hand.
class HostedDatabase : public HostedExchange {
protected:
    // A database of `rows` kilobyte rows beside the test's data.
    fs::path filled_database(int rows) {
        // The row count in the name keeps two databases of one test apart.
        const fs::path path = env.root() / ("cheio" + std::to_string(rows) + ".db");
        sqlite3* h = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
        // The recursive query counts from 1 to rows and stores 1000 random bytes per step, so
        // 80000 rows make a little over 80 MB.
        const std::string fill =
            "CREATE TABLE enchimento(x BLOB);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(rows) + ") INSERT INTO enchimento SELECT randomblob(1000) FROM n;";
        EXPECT_EQ(sqlite3_exec(h, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
        return path;
    }
    // The header's value without its 13-character prefix "X-API-Token: ", or an empty string if
    // there is no such header.
    std::string token() const {
        for (const auto& h : token_headers())
            if (h.starts_with("X-API-Token: ")) return h.substr(13);
        return "";
    }

    // A history database with one snapshot of "Bovino", as bytes.
    std::string database_with_snapshot() {
        snapshot("Bovino", {{"12", "5", "3", "2"}}, std::string("A"));
        const fs::path db = config::get_company_db_path(std::string("A"));
        std::string bytes = read_file(db);
        // Removed once its bytes are read, so that a test starts without a database and one found
        // later must come from an upload.
        fs::remove(db);
        return bytes;
    }
};

TEST_F(HostedDatabase, UploadReplacesTheDatabaseAndDropsTheHistoryCaches) {
    const std::string bytes = database_with_snapshot();
    ASSERT_TRUE(gestor_banco::listar_backups(std::string("A")).empty());
    // Two entries, one with the history prefix and one without: the upload has to drop the first
    // and leave the second.
    server::history_rows::_history_cache_set("history_dates:A:Bovino", Json::array(), 60);
    server::history_rows::_history_cache_set("outro:A", Json::array(), 60);

    const auto r = upload("/upload-database", "banco_rastreabilidade.db", bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r), Json({{"status", "success"}, {"message", "Banco de dados atualizado com sucesso"}}));
    // One backup exists after the upload, although the helper had removed the earlier database and
    // none was listed before.
    EXPECT_EQ(gestor_banco::listar_backups(std::string("A")).size(), 1u);
    EXPECT_FALSE(server::history_rows::_history_cache_get("history_dates:A:Bovino"));
    EXPECT_TRUE(server::history_rows::_history_cache_get("outro:A"));
    server::history_rows::_history_cache_invalidate();
}

TEST_F(HostedDatabase, WhatIsNotADatabaseLeavesTheOldOne) {
    const std::string bytes = database_with_snapshot();
    ASSERT_EQ(upload("/upload-database", "banco_rastreabilidade.db", bytes).status, 200);
    const fs::path db = config::get_company_db_path(std::string("A"));
    // The second string carries the full 16-byte SQLite signature, 15 characters and a zero byte,
    // followed by two bytes: a matching signature alone must not be enough.
    for (const std::string& bad : {std::string("isto não é um banco"), std::string("SQLite format 3") + '\0' + "xx"}) {
        const auto r = upload("/upload-database", "banco_rastreabilidade.db", bad);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(body(r), Json({{"detail", "Banco de dados inválido."}}));
        // The accepted database is still there byte for byte, not just some valid one.
        EXPECT_EQ(read_file(db), bytes);
    }
    EXPECT_TRUE(test_support::temporaries_in(db.parent_path()).empty());
}

}  // namespace

namespace {

using test_server::connect_loopback;
using test_server::read_until_closed;

// A head declaring a large body, sent alone: the answer must come before any
// of the body is sent.
std::string head_alone(int port, const std::string& target, const std::string& token, std::uint64_t length) {
    // Returns an empty string if no connection is made, which the callers' status checks then
    // report.
    const int fd = connect_loopback(port, 5);
    if (fd < 0) return "";
    // Does not ask for the connection to be closed, so reading to the end below finishes because
    // the server closes it by itself.
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\nX-API-Token: " + token +
                             "\r\nContent-Type: multipart/form-data; boundary=" + exchange_test::kBoundary +
                             "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string out = read_until_closed(fd);
    ::close(fd);
    return out;
}

TEST_F(HostedDatabase, LargeBodyOfAWrongTokenIsRefusedOnItsHead) {
    const std::string bytes = database_with_snapshot();
    ASSERT_EQ(upload("/upload-database", "banco_rastreabilidade.db", bytes).status, 200);
    const int port = server().port();
    // Declares 400 MB and sends none of it; a server that waited for the body would not answer.
    const auto refused = head_alone(port, "/upload-database?company_id=A", "nao-e-este", 400'000'000);
    ASSERT_EQ(test_server::raw_status(refused), 403) << refused;
    EXPECT_NE(refused.find("Token de API inválido para esta empresa"), std::string::npos) << refused;
    // Leaves out the first letter so that "Connection" and "connection" both match.
    EXPECT_NE(refused.find("onnection: close"), std::string::npos) << refused;
    // The refusal on the head holds for the record file and report routes too, here with 50 MB
    // declared.
    for (const char* path : {"/upload-csv?species=Bovino&company_id=A", "/upload-report?company_id=A"}) {
        const auto r = head_alone(port, path, "nao-e-este", 50'000'000);
        EXPECT_EQ(test_server::raw_status(r), 403) << path << ": " << r;
    }
    EXPECT_EQ(read_file(config::get_company_db_path(std::string("A"))), bytes);

    // Above the route's own limit even the right token gets 413 at once.
    std::string token;
    for (const auto& h : token_headers())
        if (h.starts_with("X-API-Token: ")) token = h.substr(13);
    // With the right token the size is what remains to be refused: 65 MiB, again without a byte of
    // body.
    const auto too_large = head_alone(port, "/upload-csv?species=Bovino&company_id=A", token, 65ULL * 1024 * 1024);
    EXPECT_EQ(test_server::raw_status(too_large), 413) << too_large;
}

TEST_F(HostedDatabase, RightTokenMayUploadADatabaseLargerThanTheDefaultLimit) {
    snapshot("Bovino", {{"12", "5", "3", "2"}}, std::string("A"));
    const fs::path db = config::get_company_db_path(std::string("A"));
    {
        // Grown past the default body limit with a table of filler rows.
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        // 3000 rows of 1000 bytes add about 3 MB to the history database, past the 2 MiB mark of
        // 2,097,152 bytes.
        ASSERT_EQ(sqlite3_exec(h,
                               "CREATE TABLE enchimento(x BLOB);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                               "INSERT INTO enchimento SELECT randomblob(1000) FROM n;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    const std::string bytes = read_file(db);
    // Guards the premise: a smaller file would pass without testing the route's higher limit.
    ASSERT_GT(bytes.size(), 2u * 1024 * 1024);
    // Gone before the upload, so the final comparison can only succeed with the uploaded file.
    fs::remove(db);
    const auto r = upload("/upload-database", "banco_rastreabilidade.db", bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(read_file(db), bytes);
}

// This process's memory figure of /proc/self/status ("VmHWM", "VmRSS") in bytes.
std::uint64_t memory_figure(const std::string& key) {
    std::ifstream in("/proc/self/status");
    // A line reads like "VmHWM:  2048 kB": stoull skips the blanks, stops before the unit and the
    // factor 1024 gives 2,097,152 bytes.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
    // The figure is missing from the file, or the file could not be opened.
    return 0;
}

// Streams the file as the multipart body of a database upload on the
// connection, a piece at a time (the sender holds none of it), and answers the
// server's answer; the connection is closed.
std::string upload_database_on(int fd, const std::string& token, const fs::path& db) {
    // The multipart frame is built by hand around the file, so that the total length can be
    // declared without loading the file.
    const std::string prefix = "--" + exchange_test::kBoundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; "
                               "filename=\"banco_rastreabilidade.db\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n";
    const std::string suffix = "\r\n--" + exchange_test::kBoundary + "--\r\n";
    // Frame and file size together; if this differed from what is sent, the server would wait for
    // more or cut the body short.
    const std::uint64_t length = prefix.size() + fs::file_size(db) + suffix.size();
    if (fd < 0) return "";
    const std::string head = "POST /upload-database?company_id=A HTTP/1.1\r\nHost: x\r\nX-API-Token: " + token +
                             "\r\nContent-Type: multipart/form-data; boundary=" + exchange_test::kBoundary +
                             "\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    (void)::send(fd, (head + prefix).data(), head.size() + prefix.size(), MSG_NOSIGNAL);
    std::ifstream in(db, std::ios::binary);
    std::vector<char> piece(256 * 1024);
    // The last read usually comes up short and fails, but gcount() still tells how much arrived,
    // so the final piece is sent as well. With MSG_NOSIGNAL a connection the server has cut shows
    // as a failed send that ends the loop, not as a signal that ends the process.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
        if (::send(fd, piece.data(), static_cast<std::size_t>(in.gcount()), MSG_NOSIGNAL) <= 0) break;
    (void)::send(fd, suffix.data(), suffix.size(), MSG_NOSIGNAL);
    std::string out = read_until_closed(fd);
    ::close(fd);
    return out;
}

// A database upload far above the memory figure goes to disk as it arrives and
// is moved into place: the server's memory grows by a few megabytes at most,
// and no temporary file outlives the request.
TEST_F(HostedDatabase, ALargeDatabaseUploadIsNotHeldInMemory) {
    // An empty folder of its own for temporary files, so that any left behind by the request is
    // found at the end.
    const fs::path spool = env.root() / "tmp";
    fs::create_directories(spool);
    env.set("TMPDIR", spool.string());
    const fs::path source = filled_database(80'000);
    // 80000 rows are at least 80,000,000 bytes, above 75 MiB or 78,643,200; a body held in memory
    // would stand far above the 10 MiB allowed.
    ASSERT_GT(fs::file_size(source), 75u * 1024 * 1024);
    const int port = server().port();

    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    // Taken after the peak was reset, so the difference to the later peak belongs to this upload.
    // The server runs in this process, and the sender adds no more than its 256 KiB piece.
    const std::uint64_t before = memory_figure("VmRSS");
    const std::string answer = upload_database_on(connect_loopback(port, 60), token(), source);
    const std::uint64_t peak = memory_figure("VmHWM");
    ASSERT_EQ(test_server::raw_status(answer), 200) << answer.substr(0, 300);
    // The inner minimum keeps the unsigned difference at 0 if the peak should lie below the
    // starting figure, instead of wrapping to a huge number.
    EXPECT_LT(peak - std::min(peak, before), 10u * 1024 * 1024) << "peak grew by " << (peak - before) / 1024 << " KiB";

    const fs::path db = config::get_company_db_path(std::string("A"));
    // Sizes are compared, as reading both files would bring 160 MB into memory.
    EXPECT_EQ(fs::file_size(db), fs::file_size(source));
    EXPECT_TRUE(fs::is_empty(spool)) << "no temporary body or part is left";
    EXPECT_TRUE(test_support::temporaries_in(db.parent_path()).empty());
}

// From a peer behind a 4 MB/s link: an upload that takes its time at a steady
// rate goes through; one that trickles below the minimum rate is cut once it
// has had its grace, and nothing of it is stored.
TEST_F(HostedDatabase, OverASlowLinkASteadyUploadPassesATricklingOneIsCut) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    test_server::NetNamespace ns("203.0.113.41", "203.0.113.42");
    if (!ns.available()) GTEST_SKIP() << "no network namespace here";
    // 32 megabits a second are 4 MB/s, nearly four times the minimum rate set next.
    ASSERT_TRUE(ns.limit_rate("32mbit"));
    // 1,048,576 bytes a second, set before the app below is built.
    env.set("BODY_MIN_RATE", std::to_string(1024 * 1024));
    test_server::LiveServer open(server::build_app(test_server::options(true)), "0.0.0.0");
    ASSERT_TRUE(open.ready());
    const fs::path db = config::get_company_db_path(std::string("A"));

    const fs::path steady = filled_database(20'000);  // about 20 MB: five seconds at 4 MB/s
    auto start = std::chrono::steady_clock::now();
    const std::string passed = upload_database_on(ns.connect_from(open.port(), 60), token(), steady);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(test_server::raw_status(passed), 200) << passed.substr(0, 300);
    // Shows that the limit took hold; over an unrestricted link the upload would pass without
    // having been slow at all.
    EXPECT_GT(took, 3.5) << "the link was not slow";
    EXPECT_EQ(fs::file_size(db), fs::file_size(steady));

    // 256 kB/s, a quarter of the minimum: cut at about ten seconds, unanswered.
    ASSERT_TRUE(ns.limit_rate("2mbit"));
    // About 8 MB, which at this rate need some 32 seconds, so an end before 20 seconds can only be
    // a cut.
    const fs::path trickle = filled_database(8'000);
    start = std::chrono::steady_clock::now();
    const std::string cut = upload_database_on(ns.connect_from(open.port(), 60), token(), trickle);
    const double lasted = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Status 0 stands for no answer at all: the connection ends without one.
    EXPECT_EQ(test_server::raw_status(cut), 0) << cut.substr(0, 300);
    EXPECT_LT(lasted, 20.0) << "cut long before the body could have come whole";
    EXPECT_EQ(fs::file_size(db), fs::file_size(steady)) << "nothing stored";
}

}  // namespace

namespace {

// Sends a record file with chosen pauses to a server that allows one second without a byte.
class StallingBodies : public HostedExchange {
protected:
    // Set at construction, before the test body sends its first request.
    StallingBodies() { env.set("BODY_STALL_TIMEOUT", "1"); }

    // Sends the record file in pieces with a pause after each, then waits
    // `stall_ms` before the rest; answers what came back.
    std::string send_slowly(const std::string& data, std::size_t piece, int pause_ms, int stall_ms) {
        const std::string body = exchange_test::multipart("a.csv", data);
        std::string token;
        for (const auto& h : token_headers())
            if (h.starts_with("X-API-Token: ")) token = h.substr(13);
        const int fd = test_server::connect_loopback(server().port(), 10);
        const std::string head =
            "POST /upload-csv?species=Bovino&company_id=A HTTP/1.1\r\nHost: x\r\nX-API-Token: " + token +
            "\r\nContent-Type: multipart/form-data; boundary=" + exchange_test::kBoundary +
            "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // The long pause falls in the middle, when the server has part of the body and expects
        // more.
        const std::size_t half = body.size() / 2;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            // True for a single piece, the first one starting at or after the middle: with 256 KiB
            // pieces and about 1.6 MB the pause comes before offset 1,048,576, after four pieces.
            if (at >= half && at < half + piece && stall_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
            (void)::send(fd, body.data() + at, std::min(piece, body.size() - at), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        // Empty when the server cut the connection without an answer.
        std::string out = test_server::read_until_closed(fd);
        ::close(fd);
        return out;
    }
};

std::string large_record_file() {
    // Rows of 16 bytes up to 1.6 MB, about 100,000 of them, so the body takes several pieces to
    // send.
    std::string out = "DATA,FERRO,TOTAL\n";
    while (out.size() < 1'600'000) out += "15/12/2026,12,5\n";
    return out;
}

TEST_F(StallingBodies, SlowButSteadyBodyGoesThroughAStalledOneIsCut) {
    const std::string data = large_record_file();
    const fs::path file = *config::get_csv_path("Bovino", std::string("A"));
    // About 3 s in all, never more than 0.2 s without a byte.
    const auto steady = send_slowly(data, 128 * 1024, 200, 0);
    // Thirteen pieces with 0.2 s after each last longer than the one second allowed, so the limit
    // applies to the gap between bytes and not to the whole upload.
    EXPECT_EQ(test_server::raw_status(steady), 200) << steady.substr(0, 200);
    EXPECT_EQ(read_file(file), data);

    // Puts a short known file in place of the large one just stored; otherwise an unwanted write
    // of the same data would go unnoticed.
    write_file(file, kCsv);
    // Uncut, the rest would arrive after the pause and be stored.
    const auto stalled = send_slowly(data, 256 * 1024, 0, 3000);
    // The 3 s pause is three times the allowed gap, and not even an error status comes back.
    EXPECT_EQ(stalled, "") << "cut unanswered";
    EXPECT_EQ(read_file(file), kCsv) << "nothing written";
}

}  // namespace
