// The real program as the desktop's own "--sync-worker" child, against a
// loopback stand-in of the hosted server: it runs at below-normal priority,
// hands its records and the archive signature back, and leaves no hand-over
// file behind.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "support/central_fake.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "sync/dados_curral_zip.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// Reads to the end of the stream instead of asking for the size, because files under /proc report
// a size of 0. A file that can't be opened gives an empty text, which the /proc scan relies on
// when a process vanishes midway.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The nice value of this process's running "--sync-worker" child, if one runs.
std::optional<int> worker_nice() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string stat = slurp(e.path() / "stat");
        // The program name stands in parentheses and may itself hold blanks or a ')', so the
        // fields are counted from the last one. In "42 (a) b) S 7" the rest starts at "S 7": the
        // state, then the parent's pid.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid = 0, skip = 0, nice = 0;
        fields >> state >> ppid;
        // Only direct children count, and a zombie has already ended though nobody has reaped it
        // yet.
        if (ppid != ::getpid() || state == "Z") continue;
        if (slurp(e.path() / "cmdline").find("--sync-worker") == std::string::npos) continue;
        // State and parent are fields 3 and 4 of the line; skipping the 14 fields from 5 to 18
        // leaves the nice value, field 19, next.
        for (int i = 0; i < 14; ++i) fields >> skip;  // pgrp .. priority
        if (fields >> nice) return static_cast<int>(nice);
    }
    return std::nullopt;
}

// At present-day times a double resolves about 0.24 microseconds, which is why the tests compare
// these values within 1e-6 and not for equality.
double mtime_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// The push records, the archive signature and the worker program are state of the whole process,
// not of the fixture, so they are reset before each test and again after it.
class SyncWorkerChild : public ::testing::Test {
protected:
    SyncWorkerChild() {
        env.set("SERVER_MODE", std::nullopt);
        env.set("SERVER_URL", central.url());
        config::reload();
        secure_store::save_company_config({{"company_id", "planta"}, {"api_token", "tok-planta"}});
        db_server_sync::_reset_server_state();
        db_server_sync::_clear_last_server_push_mtime();
        db_server_sync::_set_dados_curral_signature(0);
        // The running executable is the test binary, so the program to start as the child has to
        // be named.
        db_server_sync::_set_sync_worker_program(TAVERNIL_EXE);
        root = config::globals().DADOS_CURRAL_DIR;
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~SyncWorkerChild() override {
        db_server_sync::_set_sync_worker_program({});
        db_server_sync::_set_dados_curral_signature(0);
        db_server_sync::_clear_last_server_push_mtime();
        config::reload();
    }
    std::size_t sent(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& q : central.requests()) n += q.path == path;
        return n;
    }
    // Polls for about 30 s at most, 600 times 50 ms. It takes the activity check as a function
    // because the full push and the archive push each have their own.
    static void wait_until_done(bool (*active)()) {
        for (int i = 0; i < 600 && active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(active());
    }
    bool result_file_left() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(env.local_app_data() / "Tavernil", ec))
            if (e.path().filename().string().starts_with("sync_result_")) return true;
        return false;
    }

    // Members are built before the constructor's body and destroyed after the destructor's, so the
    // environment and the server are there during both.
    test_support::TestEnv env;
    test_support::CentralFake central;
    fs::path root;
};

TEST_F(SyncWorkerChild, FullPushChildRunsBelowNormalAndHandsItsRecordsBack) {
    const fs::path pig = *config::get_csv_path("Suíno");
    write_file(pig, "DATA,FERRO\n1,2\n");
    write_file(root / "2026-03-05" / "ficha.pdf", "%PDF");
    // The warm-up, the wake-up probe and the first upload fail: the child waits
    // 2 s before its second attempt, long enough to be looked at.
    central.answer_with(500, 3);
    db_server_sync::enviar_ambas_especies_async();
    ASSERT_TRUE(db_server_sync::_full_push_active());
    std::optional<int> nice;
    // A child seen early may not have lowered its priority yet, so the loop goes on until it reads
    // 10 and doesn't stop at the first value found. An empty optional also differs from 10.
    for (int i = 0; i < 400 && db_server_sync::_full_push_active() && nice != 10; ++i) {
        nice = worker_nice();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(nice, 10);
    wait_until_done(db_server_sync::_full_push_active);

    // The first upload receives the last of the three 500 answers and the second succeeds, which
    // makes two.
    EXPECT_EQ(sent("/upload-csv"), 2u);
    EXPECT_EQ(sent("/api/sync/dados-curral-zip"), 1u) << "the full push ends with the archive";
    const auto records = db_server_sync::_last_server_push_mtime();
    // Records are looked up by absolute, normalised path; another spelling of the same file would
    // not be found.
    const std::string key = fs::absolute(pig).lexically_normal().string();
    ASSERT_EQ(records.count(key), 1u);
    EXPECT_NEAR(records.at(key), mtime_of(pig), 1e-6);
    EXPECT_NEAR(db_server_sync::_dados_curral_signature(), mtime_of(root / "2026-03-05" / "ficha.pdf"), 1e-6);
    EXPECT_FALSE(result_file_left());
}

TEST_F(SyncWorkerChild, AnUnchangedFolderGoesOnceAcrossTwoChildren) {
    write_file(root / "LEIAME", "leia");
    db_server_sync::enviar_dados_curral_para_servidor_zip_async();
    wait_until_done(db_server_sync::_dados_curral_push_active);
    ASSERT_EQ(sent("/api/sync/dados-curral-zip"), 1u);
    // The fixture set the signature to 0 in this process, so a match with the file's time shows
    // that the child's value came back.
    EXPECT_NEAR(db_server_sync::_dados_curral_signature(), mtime_of(root / "LEIAME"), 1e-6);

    // The second child starts from the signature the first handed back.
    db_server_sync::enviar_dados_curral_para_servidor_zip_async();
    wait_until_done(db_server_sync::_dados_curral_push_active);
    EXPECT_EQ(sent("/api/sync/dados-curral-zip"), 1u);
    EXPECT_FALSE(result_file_left());
}

}  // namespace
