// The object-storage backups of an installation (history database, species
// record files, report PDFs), the global copy the desktop starts and the
// hosted server refuses, and objects downloaded to a path, against a loopback
// stand-in of the storage API.

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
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
using r2_service::CloudflareR2Service;
using test_support::read_file;
using test_support::write_file;

// Runs the backup code in desktop mode against a loopback storage service, with global credentials
// that match the ones the service accepts. Mind the argument order: R2Fake takes account, bucket,
// token, while CloudflareR2Service takes account, token, bucket.
class R2Backup : public ::testing::Test {
protected:
    // SERVER_MODE and the API base are set before use_global_credentials, because its
    // config::reload() has to come after them. The credentials therefore go in last.
    void SetUp() override {
        env.set("SERVER_MODE", std::nullopt);
        env.set("R2_API_BASE", fake.base());
        use_global_credentials(true);
        log_file = env.root() / "log.jsonl";
        server::structured_logging::configure_structured_logging("INFO", true, log_file.string());
        client_log->sinks().push_back(client_lines);
    }
    // The sink is removed by position, so a test that pushes another sink on client_log must pop
    // it again first. Leaving client_lines attached would carry it into later tests, since the
    // logger is fetched by name and outlives the fixture.
    void TearDown() override {
        client_log->sinks().pop_back();
        config::reload();
        server::company_access::forget_registry_cache();
    }
    // The three settings are given or cleared together, and the reload makes config see them. The
    // values must stay equal to those passed to the fake below, or its checks refuse the client.
    void use_global_credentials(bool set) {
        env.set("R2_ACCOUNT_ID", set ? std::optional<std::string>("acc") : std::nullopt);
        env.set("R2_API_TOKEN", set ? std::optional<std::string>("tok") : std::nullopt);
        env.set("R2_BUCKET_NAME", set ? std::optional<std::string>("bkt") : std::nullopt);
        config::reload();
    }
    // Turns the desktop set up by SetUp into the hosted server in mid-test. The registry cache is
    // dropped as well, so no company looked up under the earlier settings is reused.
    void hosted() {
        env.set("SERVER_MODE", "1");
        config::reload();
        server::company_access::forget_registry_cache();
    }
    // Joins the JSON log file with the lines caught from the storage client. The file's lines come
    // first whatever their time, so the result suits questions of presence, not of order or count.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : test_support::json_lines(read_file(log_file))) out.push_back(l["message"]);
        // The payload is a view with a length and no promised terminator, so it is copied by
        // pointer and size.
        for (const auto& m : client_lines->last_raw()) out.emplace_back(m.payload.data(), m.payload.size());
        return out;
    }
    bool logged(const std::string& m) const {
        for (const auto& x : messages())
            if (x == m) return true;
        return false;
    }
    // Matches from the first character, for messages whose tail varies, such as a system error
    // text.
    bool logged_starting(const std::string& head) const {
        for (const auto& x : messages())
            if (x.rfind(head, 0) == 0) return true;
        return false;
    }
    // Members are built from top to bottom and destroyed in reverse, so the environment is there
    // before the fake starts and is still there when it stops.
    test_support::TestEnv env;
    test_support::R2Fake fake{"acc", "bkt", "tok"};
    fs::path log_file;
    // The storage client's own lines.
    std::shared_ptr<spdlog::logger> client_log = logging_config::get_logger("r2_service");
    // Holds the latest 256 lines; a test that logs more would lose its earliest ones from
    // messages().
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> client_lines =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper but not the
// calling test, which goes on without a database.
void make_history_db(const fs::path& db) {
    // SQLite creates a missing file but not missing folders.
    fs::create_directories(db.parent_path());
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_exec(h, "CREATE TABLE historico_lotes (x); INSERT INTO historico_lotes VALUES (1);", nullptr, nullptr,
                 nullptr);
    sqlite3_close(h);
}

TEST_F(R2Backup, TheDesktopGlobalCopySendsTheHistoryTheSpeciesFilesAndEveryPdfOnce) {
    make_history_db(config::get_company_db_path());
    const fs::path bovino = *config::get_csv_path("Bovino");
    write_file(bovino, "HORA;FERRO\r\n08:00;A1\r\n");
    write_file(*config::get_csv_path("Suíno"), "HORA;FERRO\r\n09:00;S1\r\n");
    const fs::path root = config::globals().DADOS_CURRAL_DIR;
    // The upper-case extension checks that the match ignores case. The global copy also drops the
    // day folder: this file is expected as RELATORIOS_OMBREVIA/ficha.PDF.
    write_file(root / "2025-03-05" / "FICHAS" / "ficha.PDF", "%PDF-1.4 a");
    write_file(root / "relatorio.pdf", "%PDF-1.4 b");
    write_file(root / "notas.txt", "nao");
    // A link out of the data root is not followed.
    write_file(env.root() / "fora" / "alheio.pdf", "%PDF-1.4 fora");
    fs::create_directory_symlink(env.root() / "fora", root / "atalho");

    // Returns before the copy is finished, which is why the keys are polled below instead of being
    // checked at once.
    r2::_trigger_cloud_sync(std::nullopt);
    // Compared as a whole and in order, so an extra key fails too: notas.txt and alheio.pdf must
    // be absent. Byte order puts CONTROLE before banco, and names ending in "/" are folder
    // markers.
    const std::vector<std::string> expected = {"BACKUP_OMBREVIA/",
                                               "BACKUP_OMBREVIA/CONTROLE_RASTREABILIDADE_BOVINO.csv",
                                               "BACKUP_OMBREVIA/CONTROLE_RASTREABILIDADE_SUINO.csv",
                                               "BACKUP_OMBREVIA/banco_rastreabilidade.db",
                                               "RELATORIOS_OMBREVIA/",
                                               "RELATORIOS_OMBREVIA/ficha.PDF",
                                               "RELATORIOS_OMBREVIA/relatorio.pdf"};
    // A limit, not a fixed wait: the loop ends as soon as the keys match. After 20 seconds the
    // comparison below fails and shows what did arrive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fake.keys() != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fake.keys(), expected) << "the background copy ran with the global credentials";
    // A second run waits for the background one, so nothing outlives the test.
    r2::_sync_global_to_r2();
    // Repeating the copy must write to the same keys and add none.
    EXPECT_EQ(fake.keys(), expected);
    EXPECT_EQ(fake.objects()["BACKUP_OMBREVIA/CONTROLE_RASTREABILIDADE_BOVINO.csv"], read_file(bovino));
    // These 15 characters open a SQLite 3 file, so the object is a database and not an empty or
    // placeholder file.
    EXPECT_EQ(fake.objects()["BACKUP_OMBREVIA/banco_rastreabilidade.db"].substr(0, 15), "SQLite format 3");
    EXPECT_EQ(fake.objects()["RELATORIOS_OMBREVIA/ficha.PDF"], "%PDF-1.4 a");
    // "%PDF-1.4 b" is 10 bytes long, the size the line must report.
    EXPECT_TRUE(logged("Arquivo 'relatorio.pdf' enviado para R2 (10 bytes)."));
}

// The two results mean different things: the CSV backup reports that its folder is available, the
// PDF backup that at least one PDF was attempted. True is thus no proof that a file was stored.
TEST_F(R2Backup, ResultsSayWhetherTheFolderWasThereAndWhetherAnyPdfWasSent) {
    CloudflareR2Service c("acc", "tok", "bkt");
    ASSERT_TRUE(c.client());
    EXPECT_TRUE(c.backup_all_csvs()) << "the folder is available even with nothing to send";
    EXPECT_FALSE(c.backup_all_pdfs()) << "no PDF found";
    EXPECT_EQ(fake.keys(), (std::vector<std::string>{"BACKUP_OMBREVIA/", "RELATORIOS_OMBREVIA/"}));

    write_file(config::globals().DADOS_CURRAL_DIR / "a.pdf", "%PDF");
    fake.put("RELATORIOS_OMBREVIA/antigo.pdf", "%PDF");  // no marker to write again: the next PUT is the upload
    fake.fail_next_puts(1);
    EXPECT_TRUE(c.backup_all_pdfs()) << "a PDF attempted counts, whether or not it was stored";
    EXPECT_EQ(fake.objects().count("RELATORIOS_OMBREVIA/a.pdf"), 0u);

    // One failure for each of the two calls: both spend theirs on the marker of the new folder and
    // stop there.
    fake.fail_next_puts(2);
    CloudflareR2Service fresh("acc", "tok", "bkt");
    ASSERT_TRUE(fresh.client());
    EXPECT_FALSE(fresh.backup_all_csvs("NOVA")) << "a folder that cannot be made";
    EXPECT_FALSE(fresh.backup_all_pdfs("NOVA"));

    // With a token the service refuses, both calls answer false instead of throwing.
    CloudflareR2Service refused("acc", "errado", "bkt");
    EXPECT_FALSE(refused.backup_all_csvs());
    EXPECT_FALSE(refused.backup_all_pdfs());
}

TEST_F(R2Backup, TheHostedServerBacksUpOnlyANamedCompanysOwnFolder) {
    hosted();
    // Two days with the same file name show whether paths are kept, and BETA's file shows whether
    // another company's data slips into ACME's copy.
    write_file(config::company_folder("ACME") / "2025-03-05" / "x.pdf", "%PDF acme");
    write_file(config::company_folder("ACME") / "2025-03-06" / "x.pdf", "%PDF acme 2");
    write_file(config::company_folder("BETA") / "y.pdf", "%PDF beta");
    CloudflareR2Service c("acc", "tok", "bkt");
    ASSERT_TRUE(c.client());

    // Credentials are valid here, so the refusal comes from the missing company name alone.
    EXPECT_FALSE(c.backup_all_csvs());
    EXPECT_FALSE(c.backup_all_pdfs());
    EXPECT_TRUE(logged("Erro no backup de CSVs: Empresa não identificada."));
    EXPECT_TRUE(logged("Erro no backup de PDFs: Empresa não identificada."));
    EXPECT_TRUE(fake.keys().empty()) << "no global folder is made on the hosted server";

    EXPECT_TRUE(c.backup_all_pdfs("ACME"));
    // Each PDF under its path inside the company's folder: two days' "x.pdf" stay apart.
    EXPECT_EQ(fake.keys(),
              (std::vector<std::string>{"ACME/RELATORIOS_OMBREVIA/", "ACME/RELATORIOS_OMBREVIA/2025-03-05/x.pdf",
                                        "ACME/RELATORIOS_OMBREVIA/2025-03-06/x.pdf"}));
    EXPECT_EQ(fake.objects()["ACME/RELATORIOS_OMBREVIA/2025-03-06/x.pdf"], "%PDF acme 2");
}

TEST_F(R2Backup, TheGlobalCopyStartsOnlyOnTheDesktopAndOnlyWithCredentials) {
    use_global_credentials(false);
    r2::_trigger_cloud_sync(std::nullopt);
    EXPECT_TRUE(logged("R2 nao configurado para sync global"));

    // Credentials are put back before the switch to hosted mode, so that the next refusal can be
    // caused by the mode and not by missing settings.
    use_global_credentials(true);
    hosted();
    // A name of blanks counts as no company and takes the same path as std::nullopt.
    r2::_trigger_cloud_sync(std::string("  "));
    EXPECT_TRUE(logged("Sync global R2 desativado: use a cópia por empresa."));
    // Counts requests rather than keys: even a connection probe would show up.
    EXPECT_EQ(fake.requests(), 0) << "nothing reached the storage";
}

TEST_F(R2Backup, DownloadObjectWritesThePathWholeAndSaysWhatFailed) {
    // The length is given because the text has a zero byte inside: P, K, 0, 1, a space and "dados"
    // make 10 bytes, while the plain constructor would stop after "PK". A download that treats
    // content as a C string fails the comparison.
    const std::string bytes("PK\0\x01 dados", 10);
    fake.put("P/MODELOS/m/fundo.bin", bytes);
    CloudflareR2Service c("acc", "tok", "bkt");
    ASSERT_TRUE(c.client());

    // Neither "novo" nor "sub" exists yet, so the download has to create the parent folders. The
    // key is put together as prefix, folder, name: P/MODELOS/m/fundo.bin.
    const fs::path dest = env.root() / "novo" / "sub" / "fundo.bin";
    EXPECT_TRUE(c.download_object("fundo.bin", dest, "MODELOS/m", "P"));
    EXPECT_EQ(read_file(dest), bytes);
    EXPECT_TRUE(logged("Objeto 'fundo.bin' baixado para " + dest.string() + "."));
    EXPECT_TRUE(c.download_file("fundo.bin", dest, "MODELOS/m", "P"));
    EXPECT_TRUE(logged("Arquivo 'fundo.bin' baixado do R2."));

    write_file(dest, "local");
    EXPECT_FALSE(c.download_object("nada.bin", dest, "MODELOS/m", "P"));
    EXPECT_EQ(read_file(dest), "local") << "a failed read leaves the file as it was";

    // The destination cannot be replaced: a folder with something in it.
    const fs::path blocked = env.root() / "ocupado";
    // The file inside matters, since an empty folder could be replaced on some systems.
    write_file(blocked / "dentro.txt", "x");
    EXPECT_FALSE(c.download_object("fundo.bin", blocked, "MODELOS/m", "P"));
    EXPECT_TRUE(logged_starting("Erro ao gravar objeto (fundo.bin): "));
    // The failed replacement must also remove the temporary file it had written, wherever under
    // the root that was.
    EXPECT_TRUE(test_support::temporaries_in(env.root()).empty());
    EXPECT_FALSE(logged_starting("Erro no download (fundo.bin)")) << "each operation keeps its own wording";
}

}  // namespace
