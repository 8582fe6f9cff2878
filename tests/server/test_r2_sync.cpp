// The object-storage copy of a company's data against a loopback stand-in of
// the storage API: what is copied and where, restores that replace only empty
// files and never leave half a file, and the client's paging and faults.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/config/config.hpp"
#include "server/services/company_access.hpp"
#include "server/services/r2_sync.hpp"
#include "server/web/structured_logging.hpp"
#include "support/log_lines.hpp"
#include "support/r2_fake.hpp"
#include "support/test_env.hpp"
#include "sync/r2_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace r2 = server::r2_sync;
using test_support::read_file;
using test_support::write_file;

// Reloads the settings and drops the registry cache from its destructor. Declared before a
// TestEnv, it is destroyed after it, so the reload no longer sees that environment in place.
struct ReloadAfter {
    ~ReloadAfter() {
        config::reload();
        server::company_access::forget_registry_cache();
    }
};

// Runs as the hosted server with one company, ACME, whose own record holds the storage
// credentials. No global credentials are set here; the test that needs them adds them.
class R2Copy : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("SERVER_MODE", "1");
        env.set("R2_API_BASE", fake.base());
        config::reload();
        server::company_access::forget_registry_cache();
        // Saved after the reload and the cache reset, so that the record is written and read under
        // this test's settings. Its three values must match those given to the fake.
        server::company_access::save_company_record(
            {{"company_id", "ACME"},
             {"r2_config", {{"account_id", "acc"}, {"api_token", "tok"}, {"bucket_name", "bkt"}}}});
        log_file = env.root() / "log.jsonl";
        server::structured_logging::configure_structured_logging("INFO", true, log_file.string());
        data = config::get_company_data_dir(std::string("ACME"));
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : test_support::json_lines(read_file(log_file))) out.push_back(l["message"]);
        return out;
    }
    // Compares the whole message, so the counts in a summary line such as "3 OK, 0 erros" are
    // checked too.
    bool logged(const std::string& m) const {
        for (const auto& x : messages())
            if (x == m) return true;
        return false;
    }
    // Must stay above env: members are destroyed from the bottom up, and this one has to run last.
    ReloadAfter reload_after;
    test_support::TestEnv env;
    test_support::R2Fake fake{"acc", "bkt", "tok"};
    fs::path log_file, data;
};

TEST_F(R2Copy, CopiesEachKindOnceUnderTheCompanyFolderAndSkipsOthers) {
    const fs::path csv = config::get_company_csv_path("Bovino", std::string("ACME"));
    write_file(csv, "HORA;FERRO\r\n08:00;A1\r\n");
    write_file(data / "2025-03-05" / "x.pdf", "%PDF-1.4 x");
    // The upper-case extension must be accepted and kept as it is in the key. The .xml file and
    // LEIAME, which has no extension, are the ones to be skipped.
    write_file(data / "fotos" / "a.JPG", "jpeg");
    write_file(data / "notas.xml", "<x/>");
    write_file(data / "LEIAME", "leia");
    // A link out of the folder is not followed.
    const fs::path outside = env.root() / "fora";
    write_file(outside / "segredo.txt", "não");
    fs::create_directory_symlink(outside, data / "atalho");

    r2::_sync_company_to_r2("ACME");
    std::vector<std::string> keys;
    // Restricts the comparison to keys under the company's folder; a key elsewhere would not be
    // noticed here.
    for (const auto& k : fake.keys())
        if (k.rfind("ACME/", 0) == 0) keys.push_back(k);
    // Unlike the global copy of PDFs, this one keeps the folder structure, with a marker ending in
    // "/" for each folder that holds a copied file. The fake lists keys in byte order, so digits
    // come before capitals and capitals before small letters.
    const std::vector<std::string> expected = {"ACME/BACKUP_ACME/",
                                               "ACME/BACKUP_ACME/2025-03-05/",
                                               "ACME/BACKUP_ACME/2025-03-05/x.pdf",
                                               "ACME/BACKUP_ACME/CONTROLE_RASTREABILIDADE_BOVINO.csv",
                                               "ACME/BACKUP_ACME/fotos/",
                                               "ACME/BACKUP_ACME/fotos/a.JPG"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(fake.objects()["ACME/BACKUP_ACME/CONTROLE_RASTREABILIDADE_BOVINO.csv"], read_file(csv));
    // The total counts files and not markers: x.pdf, the CSV and a.JPG make 3, although six keys
    // exist.
    EXPECT_TRUE(logged("R2 sync ACME: 3 OK, 0 erros"));
}

TEST_F(R2Copy, DatabasesGoThroughASnapshotAndFailedUploadsAreCounted) {
    const fs::path db = config::get_company_db_path(std::string("ACME"));
    fs::create_directories(db.parent_path());
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_exec(h, "CREATE TABLE t (x); INSERT INTO t VALUES (42);", nullptr, nullptr, nullptr);
    // Closed before the copy, so the row is committed and no handle of the test holds the file.
    sqlite3_close(h);
    write_file(data / "um.txt", "1");
    r2::_sync_company_to_r2("ACME");
    const std::string copy = fake.objects()["ACME/BACKUP_ACME/banco_rastreabilidade.db"];
    EXPECT_EQ(copy.substr(0, 15), "SQLite format 3");
    // The database and um.txt make 2.
    EXPECT_TRUE(logged("R2 sync ACME: 2 OK, 0 erros"));
    // The folder marker exists from the first run, so the failure falls on one of the two files,
    // whichever is sent first. The other must still be sent, giving 1 OK and 1 error.
    fake.fail_next_puts(1);
    r2::_sync_company_to_r2("ACME");
    EXPECT_TRUE(logged("R2 sync ACME: 1 OK, 1 erros"));
}

TEST_F(R2Copy, RestoresReplaceOnlyEmptyFilesAndNeverLeaveHalfAFile) {
    const std::string stored = "HORA;FERRO\r\n08:00;A1\r\n09:00;B2\r\n";
    // With the marker present the folder is found, and the calls below go on to look for the file
    // itself.
    fake.put("ACME/BACKUP_ACME/", "");
    fake.put("ACME/BACKUP_ACME/CONTROLE_RASTREABILIDADE_BOVINO.csv", stored);
    const fs::path csv = config::get_company_csv_path("Bovino", std::string("ACME"));

    // Any content protects the local file, even content unlike the stored copy. The path is
    // returned all the same.
    write_file(csv, "local");
    EXPECT_EQ(r2::_ensure_local_csv_from_r2("Bovino", "ACME"), csv);
    EXPECT_EQ(read_file(csv), "local") << "a non-empty file is never replaced";

    // An empty file counts as missing and may be restored. The cut answer comes first, to show
    // that a partial body is not put in its place.
    write_file(csv, "");
    fake.cut_next_get();
    r2::_ensure_local_csv_from_r2("Bovino", "ACME");
    EXPECT_EQ(fs::file_size(csv), 0u) << "a cut answer leaves the empty file as it was";
    EXPECT_TRUE(test_support::temporaries_in(csv.parent_path()).empty());
    r2::_ensure_local_csv_from_r2("Bovino", "ACME");
    EXPECT_EQ(read_file(csv), stored) << "the retry restores byte for byte";

    // A ".db" that is not a sound database is not restored.
    fake.put("ACME/BACKUP_ACME/banco_rastreabilidade.db", "SQLite format 3 mas nao e um banco");
    // The stored text begins with the right signature, so looking at the header would not be
    // enough to reject it. A path is returned although nothing was restored; callers must check
    // that the file exists.
    const fs::path db = r2::_ensure_local_db_from_r2("ACME");
    EXPECT_FALSE(fs::exists(db));
    EXPECT_TRUE(logged("Falha ao restaurar banco do R2"));
}

TEST_F(R2Copy, ACompanyWithoutItsOwnCredentialsGetsNoCopyAndNoGlobalSyncStarts) {
    // These global credentials are valid for the fake. Were they used as a fallback for a company
    // without its own, keys would appear and the check for an empty store would fail.
    env.set("R2_ACCOUNT_ID", "acc");
    env.set("R2_API_TOKEN", "tok");
    env.set("R2_BUCKET_NAME", "bkt");
    config::reload();
    server::company_access::save_company_record({{"company_id", "SEM"}});
    r2::_sync_company_to_r2("SEM");
    EXPECT_TRUE(logged("R2 nao configurado para empresa SEM"));
    r2::_trigger_cloud_sync(std::nullopt);
    EXPECT_TRUE(logged("Sync global R2 desativado: use a cópia por empresa."));
    EXPECT_TRUE(fake.keys().empty());
    // Restoring when the folder is missing only creates its marker.
    r2::_ensure_local_csv_from_r2("Bovino", "ACME");
    // ACME has its own credentials, so its restore does reach the service. Finding no folder, it
    // makes the marker and downloads nothing.
    EXPECT_EQ(fake.keys(), std::vector<std::string>{"ACME/BACKUP_ACME/"});
}

TEST(R2Service, PagesABearerAndTheBaseFromTheSetting) {
    // Declared before env for the same reason as in the fixture: locals are destroyed in reverse
    // order.
    ReloadAfter reload_after;
    test_support::TestEnv env;
    test_support::R2Fake fake("conta/1", "balde", "tok", 2);
    // The extra slash checks that a base address ending in "/" still gives working request paths.
    env.set("R2_API_BASE", fake.base() + "/");
    // The token is wrong while account and bucket are right, so the refusal comes from the token.
    // Listing then gives an empty result rather than an error.
    r2_service::CloudflareR2Service wrong("conta/1", "outro", "balde");
    EXPECT_FALSE(wrong.client());
    EXPECT_TRUE(wrong.list_files().empty());
    r2_service::CloudflareR2Service c("conta/1", "tok", "balde");
    ASSERT_TRUE(c.client());
    // Space and "+" are easily confused when a key is encoded into an address; reading "3 a+b.txt"
    // back shows that both survive. EXPECT_TRUE on the optional shows just that a value came back,
    // so the listing of 7 confirms the storing.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(c.put_object("P/" + std::to_string(i) + " a+b.txt", "x"));
    EXPECT_EQ(c.list_files("", "P").size(), 7u) << "every page of the cursor is read";
    EXPECT_EQ(c.read_object_bytes("3 a+b.txt", "", "P").value_or(""), "x");
    EXPECT_FALSE(c.read_object_bytes("nada", "", "P"));
    // Deletion takes the full key, while reading and listing take the name or folder and the
    // prefix apart.
    EXPECT_TRUE(c.delete_object("P/3 a+b.txt"));
    EXPECT_EQ(c.list_files("", "P").size(), 6u);
    // Asking for a folder that does not exist creates its marker under the prefix, yet the id
    // returned is the name without the prefix.
    EXPECT_EQ(c.get_folder_id("VAZIA", "P"), "VAZIA");
    EXPECT_EQ(fake.objects().count("P/VAZIA/"), 1u);
}

}  // namespace
