/*
 * Exercises two moves of user data on real folders: from the Desktop data folder into the
 * installed program's folder, and from a paired company's subfolders into the data root. The
 * fixture prepares the folders, then a test writes files, sets environment variables, runs the
 * move and checks what arrived and what stayed. The first move depends on where the program runs
 * from, on a marker file left by an earlier run and on SERVER_MODE; the second needs a readable
 * company_config.json and the server mode off. In both, a file already at the destination wins and
 * its duplicate remains at the source. The last test kills a copy between file systems and expects
 * the next run to complete it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/config_migrations.hpp"
#include "core/logging_config.hpp"
#include "core/platform/platform.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// The env member is constructed before SetUp runs, so the folders and the reloaded configuration
// come from the test's environment and not from the user's own.
struct MigrationTest : ::testing::Test {
    test_support::TestEnv env;
    fs::path desktop, installed;
    void SetUp() override {
        desktop = env.desktop_data();
        installed = platform::user_program_dir();
        fs::create_directories(installed);
        config::reload();
    }
    // Runs as the installed program would: from the per-user install folder.
    void run_installed() {
        // Makes the program folder equal to the install folder, which the move requires. The
        // variable stays set for the rest of the test.
        env.set("TAVERNIL_APP_DIR", installed.string());
        config::_migrate_desktop_data_once();
    }
    // Looks at the entry itself without following links, so a dangling symbolic link still counts
    // as present.
    bool has(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }
};

}  // namespace

TEST_F(MigrationTest, OnlyTheInstalledProgramFolderCounts) {
    // Puts the temporary folder inside the test root, so that unpacked_update below lies within
    // it. That copy carries the installer marker and must still be rejected.
    env.set("TMPDIR", (env.root() / "tmp").string());
    const fs::path build = env.root() / "src" / "build";
    // The cache file sits one level above bin, so recognising a build tree takes a look at the
    // parent folder too.
    write_file(env.root() / "src" / "build" / "CMakeCache.txt", "");
    fs::create_directories(build / "bin");
    const fs::path by_installer = env.root() / "Programas" / "Tavernil";
    write_file(by_installer / config::INSTALLER_MARKER, "");
    const fs::path unpacked_update = env.root() / "tmp" / "tavernil_update";
    write_file(unpacked_update / config::INSTALLER_MARKER, "");
    fs::create_directories(env.root() / "Downloads" / "Tavernil");

    // A folder counts when it is the install folder, also when spelt with a trailing dot, or when
    // it holds the installer marker. A temporary location or a build tree overrides that, and a
    // folder that does not exist fails even when both paths are equal.
    struct Case {
        fs::path program;
        fs::path install;
        bool installed;
    } cases[] = {
        {installed, installed, true},
        {installed / ".", installed, true},
        {by_installer, installed, true},
        {env.root() / "Downloads" / "Tavernil", installed, false},  // an unpacked download
        {unpacked_update, installed, false},                        // the update watcher's copy
        {build / "bin", installed, false},
        {build / "bin", build / "bin", false},  // a build tree, even named as the install folder
        {env.root() / "nao_existe", env.root() / "nao_existe", false},
        {"", installed, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config::is_installed_program_folder(c.program, c.install), c.installed) << c.program;
}

TEST_F(MigrationTest, MovesInternalDataOnceAndNeverOverwrites) {
    // Needed before the move, because the summary message is later looked up in tavernil.log.
    logging_config::configure_logging("Tavernil", "INFO", true, false);
    // The dated folder, ModelosPDF, backup, the PDF and the file without an extension are the
    // entries expected to stay on the Desktop.
    write_file(desktop / "2024-05-10" / "DESCIDA BOVINO.pdf", "pdf");
    write_file(desktop / "ModelosPDF" / "m" / "modelo.json", "{}");
    write_file(desktop / "backup" / "a.db", "db");
    write_file(desktop / "relatorio.pdf", "pdf");
    write_file(desktop / "LEIAME", "texto");
    write_file(desktop / "CONTROLE_BALANCA_ENTRADA.csv", "DATA\n");
    write_file(desktop / "OCORRENCIAS" / "12" / "foto.jpg", "jpg");
    // The upper-case extension checks that a data file is recognised whatever the case of its
    // suffix.
    write_file(desktop / "notas.TXT", "n");
    // The same name exists on both sides with different content: the installed copy must survive
    // and the Desktop one must not be deleted.
    write_file(desktop / "meta_diaria.json", "velho");
    write_file(installed / "meta_diaria.json", "atual");

    run_installed();

    EXPECT_EQ(read_file(installed / "CONTROLE_BALANCA_ENTRADA.csv"), "DATA\n");
    EXPECT_EQ(read_file(installed / "OCORRENCIAS" / "12" / "foto.jpg"), "jpg");
    EXPECT_TRUE(has(installed / "notas.TXT"));
    EXPECT_EQ(read_file(installed / "meta_diaria.json"), "atual");
    EXPECT_EQ(read_file(desktop / "meta_diaria.json"), "velho");
    for (const char* stays : {"2024-05-10", "ModelosPDF", "backup", "relatorio.pdf", "LEIAME", "meta_diaria.json"})
        EXPECT_TRUE(has(desktop / stays)) << stays;
    for (const char* moved : {"CONTROLE_BALANCA_ENTRADA.csv", "OCORRENCIAS", "notas.TXT"})
        EXPECT_FALSE(has(desktop / moved)) << moved;
    EXPECT_EQ(read_file(installed / config::_MIGRATION_MARKER), "ok");
    // The three items are the CSV, the OCORRENCIAS folder counted once whatever it contains, and
    // notas.TXT. The skipped meta_diaria.json is not counted.
    EXPECT_NE(read_file(env.local_app_data() / "Tavernil" / "logs" / "tavernil.log")
                  .find("Migração: 3 item(ns) de dados movidos para a pasta do instalador."),
              std::string::npos);

    write_file(desktop / "CONTROLE_RASTREABILIDADE_BOVINO.csv", "HORA\n");  // after the marker: left alone
    run_installed();
    EXPECT_TRUE(has(desktop / "CONTROLE_RASTREABILIDADE_BOVINO.csv"));
    EXPECT_FALSE(has(installed / "CONTROLE_RASTREABILIDADE_BOVINO.csv"));
}

TEST_F(MigrationTest, WithoutADesktopFolderOnlyTheMarkerIsWritten) {
    // With nothing to move the marker is still written, so a Desktop folder that appears later is
    // left alone, and the run must not create that folder.
    fs::remove_all(desktop);
    run_installed();
    EXPECT_EQ(read_file(installed / config::_MIGRATION_MARKER), "ok");
    EXPECT_FALSE(has(desktop));
}

TEST_F(MigrationTest, NothingMovesFromABuildFolderAnotherFolderOrTheServer) {
    write_file(desktop / "CONTROLE_BALANCA_ENTRADA.csv", "DATA\n");
    const fs::path build_bin = env.root() / "build" / "bin";
    write_file(env.root() / "build" / "CMakeCache.txt", "");
    fs::create_directories(build_bin);

    // The first folder is refused as a build tree, the second because it is not the install
    // folder. No marker may appear either, since it would record a move that did not happen.
    for (const fs::path& program : {build_bin, env.app_dir()}) {
        env.set("TAVERNIL_APP_DIR", program.string());
        config::_migrate_desktop_data_once();
        EXPECT_FALSE(has(program / "CONTROLE_BALANCA_ENTRADA.csv")) << program;
        EXPECT_FALSE(has(program / config::_MIGRATION_MARKER)) << program;
    }
    // Runs from the proper install folder this time, so the server mode is what stops the move.
    // Without a marker, a later start outside that mode can still do it.
    env.set("SERVER_MODE", "1");
    run_installed();
    EXPECT_FALSE(has(installed / config::_MIGRATION_MARKER));
    EXPECT_TRUE(has(desktop / "CONTROLE_BALANCA_ENTRADA.csv"));
}

TEST_F(MigrationTest, PairedCompanyFoldersMergeIntoTheRoot) {
    // The spaces around the id are deliberate: the folder 12345678000190 must still be matched, so
    // the value has to be trimmed.
    write_file(installed / "company_config.json",
               R"({"company_id": " 12345678000190 ", "company_uuid": "ab12cd34-0000-4000-8000-00000000abcd"})");
    const fs::path root = config::globals().DADOS_CURRAL_DIR;
    const fs::path by_uuid = root / "ab12cd34-0000-4000-8000-00000000abcd";  // lower case: still the company
    write_file(by_uuid / "a.csv", "novo");
    write_file(by_uuid / "x.json", "antigo");
    write_file(root / "x.json", "atual");
    // Both sides have an OCORRENCIAS folder, so it must be merged file by file: f2.jpg moves,
    // while f1.jpg keeps the root's version.
    write_file(by_uuid / "OCORRENCIAS" / "f1.jpg", "antigo");
    write_file(by_uuid / "OCORRENCIAS" / "f2.jpg", "so no antigo");
    write_file(root / "OCORRENCIAS" / "f1.jpg", "atual");
    write_file(root / "12345678000190" / "b.csv", "b");
    // Belongs to neither the id nor the uuid of the pairing, so it must stay where it is.
    write_file(root / "99999999000199" / "c.csv", "outra empresa");

    config::migrate_desktop_company_folder_to_root();

    EXPECT_EQ(read_file(root / "a.csv"), "novo");
    EXPECT_EQ(read_file(root / "b.csv"), "b");
    EXPECT_EQ(read_file(root / "x.json"), "atual");
    EXPECT_EQ(read_file(root / "OCORRENCIAS" / "f1.jpg"), "atual");
    EXPECT_EQ(read_file(root / "OCORRENCIAS" / "f2.jpg"), "so no antigo");
    EXPECT_EQ(read_file(by_uuid / "OCORRENCIAS" / "f1.jpg"), "antigo");  // duplicates stay behind
    EXPECT_TRUE(has(by_uuid / "x.json"));
    EXPECT_FALSE(has(by_uuid / "a.csv"));
    EXPECT_FALSE(has(root / "12345678000190"));  // emptied, so removed
    EXPECT_EQ(read_file(root / "99999999000199" / "c.csv"), "outra empresa");
    EXPECT_FALSE(has(root / "c.csv"));

    config::migrate_desktop_company_folder_to_root();  // safe to repeat
    EXPECT_EQ(read_file(root / "x.json"), "atual");
}

TEST_F(MigrationTest, MergeNeedsAPairedDesktop) {
    const fs::path root = config::globals().DADOS_CURRAL_DIR;
    write_file(root / "ACME" / "a.csv", "a");
    config::migrate_desktop_company_folder_to_root();  // not paired
    // Broken JSON counts as not paired: the call returns without an exception and moves nothing.
    write_file(installed / "company_config.json", "{ quebrado");
    config::migrate_desktop_company_folder_to_root();
    EXPECT_TRUE(has(root / "ACME" / "a.csv"));

    // The id is in lower case and the folder in capitals, so the match has to ignore case.
    write_file(installed / "company_config.json", R"({"company_id": "acme"})");
    env.set("SERVER_MODE", "1");
    config::migrate_desktop_company_folder_to_root();
    EXPECT_TRUE(has(root / "ACME" / "a.csv"));
    env.set("SERVER_MODE", "");
    // Files and pairing are the same as in the call before, so the server mode was what held the
    // merge back.
    config::migrate_desktop_company_folder_to_root();
    EXPECT_EQ(read_file(root / "a.csv"), "a");
    EXPECT_FALSE(has(root / "ACME"));
}

// The Desktop folder on another drive (a redirected Desktop): a move there is a
// copy. A process killed in the middle of that copy must not leave a short file
// under the real name, which the next start would keep and the program then read
// as its data while the whole file stayed behind on the Desktop.
TEST_F(MigrationTest, AMoveAcrossDrivesKilledHalfwayIsDoneAgainInFull) {
    // A rename cannot cross file systems, so differing device numbers are what force the move to
    // copy. Without a second file system the case cannot be produced and the test is skipped.
    struct stat shm {}, here {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(env.root().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // The process id keeps parallel runs apart. This folder lies outside the test root, so the
    // test removes it itself.
    const fs::path source = fs::path("/dev/shm") / ("tavernil-migracao-" + std::to_string(::getpid()));
    fs::remove_all(source);
    fs::create_directories(source);
    const std::string name = "CONTROLE_RASTREABILIDADE_BOVINO.csv";
    // 256 MiB, written as 256 blocks of 1 MiB, to make the copy last long enough to be caught
    // midway.
    const std::uintmax_t size = 256u << 20;
    {
        std::ofstream out(source / name, std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (std::uintmax_t i = 0; i < size / block.size(); ++i) out << block;
    }
    const fs::path target = env.root() / "programa";
    fs::create_directories(target);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        config::_move_desktop_data(source, target);
        ::_exit(0);
    }
    // Kill the move as soon as anything it writes shows up in the program folder.
    bool seen = false;
    // Bounds the polling, so a move that writes nothing cannot hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        // The child may rename or remove a file between the listing and the queries on it; with an
        // error code those queries report this instead of throwing.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(target, ec))
            if (e.is_regular_file(ec) && e.file_size(ec) > 0 && e.path().filename() != config::_MIGRATION_MARKER)
                seen = true;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit means the child finished before the signal reached it, so nothing was
    // interrupted and the checks below would prove nothing.
    if (WIFEXITED(status)) {
        fs::remove_all(source);
        GTEST_SKIP() << "the copy ended before it could be interrupted";
    }

    config::_move_desktop_data(source, target);  // the next start

    std::error_code ec;
    EXPECT_EQ(fs::file_size(target / name, ec), size);
    // Compares the whole folder listing, so a leftover partial file under another name fails the
    // test too. Directory order is unspecified, hence the sort, and the expected list relies on
    // the marker's name sorting before the CSV's.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(target)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{config::_MIGRATION_MARKER, name}));
    EXPECT_FALSE(has(source / name));
    fs::remove_all(source);
}
