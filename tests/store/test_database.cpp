/*
 * Checks the CSV primitives, the store lock and the store facade on real files. Each test first
 * builds a StoreEnv and works in its app() folder, usually writing exact bytes, making a few
 * database calls and comparing the returned table, the bytes on disk or the text held by a
 * LogCapture. Work that needs a second process, such as a file size limit or a rival for the lock,
 * runs in a child whose exit code carries the verdict back.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "store/database.hpp"
#include "store_support.hpp"

using namespace store_test;
using test_support::read_file;
using test_support::write_file;
using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<std::string>>;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(SafeReadCsv, EveryEncodingReadsOnTheFirstPass) {
    StoreEnv s;
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The literals are split after \xC9 and \xBF because a hex escape takes in every hex digit
    // that follows: "\xC9CIE" would be read as \xC9C. All three inputs must give the same table,
    // so the byte-order mark may not end up in the first column's name.
    const std::vector<Case> cases = {
        {"latin-1", "ESP\xC9" "CIE,MUNIC\xCDPIO\r\nSU\xCDNO,S\xC3O F\xC9LIX\r\n"},
        {"utf-8 with byte-order mark", "\xEF\xBB\xBF" "ESPÉCIE,MUNICÍPIO\r\nSUÍNO,SÃO FÉLIX\r\n"},
        {"utf-8", "ESPÉCIE,MUNICÍPIO\nSUÍNO,SÃO FÉLIX\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = s.app() / "enc.csv";
        write_file(p, c.bytes);
        auto t0 = Clock::now();
        auto r = database::safe_read_csv(p);
        // The bound is below the 0.1 s pause between attempts, so a single failed attempt would
        // break it.
        EXPECT_LT(seconds_since(t0), 0.08);  // no pause between passes
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.table.columns(), (std::vector<std::string>{"ESPÉCIE", "MUNICÍPIO"}));
        EXPECT_EQ(r.table.rows(), (Rows{{"SUÍNO", "SÃO FÉLIX"}}));
    }
}

TEST(SafeReadCsv, OverLongLineSurvivesARewriteUnderExtraColumns) {
    StoreEnv s;
    fs::path p = s.app() / "CONTROLE_RASTREABILIDADE_BOVINO.csv";
    write_file(p, "HORA,FERRO\r\n08:00,A1\r\n09:00,B2,sobra,mais\r\n10:00,C3\r\n");
    LogCapture logs;
    auto r = database::safe_read_csv(p);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.table.row_count(), 3u);
    EXPECT_TRUE(logs.contains(p.string())) << logs.text();
    EXPECT_TRUE(logs.contains("linha(s) 3 ")) << logs.text();

    // The whole file is widened: shorter records are padded, so 08:00,A1 becomes 08:00,A1,, and
    // each line has four fields.
    ASSERT_TRUE(database::safe_to_csv(r.table, p).ok);
    EXPECT_EQ(read_file(p),
              "HORA,FERRO,_EXTRA_1,_EXTRA_2\r\n08:00,A1,,\r\n09:00,B2,sobra,mais\r\n10:00,C3,,\r\n");
    // The rewritten file is regular: read again, nothing more is logged.
    LogCapture quiet;
    EXPECT_TRUE(database::safe_read_csv(p).ok);
    EXPECT_EQ(quiet.text(), "");
}

TEST(SafeReadCsv, HeaderOnlyReadGivesColumnsAndNoRows) {
    StoreEnv s;
    fs::path p = s.app() / "grande.csv";
    TextTable t({"HORA", "OBSERVAÇÕES"});
    for (int i = 0; i < 5000; ++i) t.add_row({"08:00", "linha " + std::to_string(i)});
    ASSERT_TRUE(database::safe_to_csv(t, p).ok);
    // A broken tail does not matter: only the first record is read.
    std::ofstream(p, std::ios::app) << "\"nunca fecha\r\n";

    database::ReadOptions header_only;
    header_only.max_rows = 0;
    auto r = database::safe_read_csv(p, header_only);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.table.columns(), t.columns());
    EXPECT_EQ(r.table.row_count(), 0u);

    write_file(p, "");
    auto empty = database::safe_read_csv(p);
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.table.column_count(), 0u);
}

TEST(SafeCsvPrimitives, TenFailedAttemptsAreLoggedAndReported) {
    StoreEnv s;
    fs::path folder = s.app() / "sou_pasta.csv";  // a folder where the file should be
    // The inner folder keeps the target from being empty, so fs::remove could not clear it; it
    // must still be there at the end.
    fs::create_directories(folder / "dentro");
    TextTable t({"A"});
    t.add_row({"1"});

    struct Case {
        const char* name;
        std::function<std::string()> run;  // answers the failure message ("" when it succeeded)
        std::string warning;
        fs::path path;
    };
    const std::vector<Case> cases = {
        {"write over a folder", [&] { auto r = database::safe_to_csv(t, folder); return r.ok ? "" : r.message; },
         "Erro persistente ao salvar CSV ", folder},
        {"append to a folder",
         [&] { auto r = database::append_csv_rows(folder, t); return r.ok ? "" : r.message; },
         "Erro persistente ao salvar CSV ", folder},
        {"read of a missing file",
         [&] { auto r = database::safe_read_csv(s.app() / "nao_existe.csv"); return r.ok ? "" : r.error; },
         "Erro persistente ao ler CSV ", s.app() / "nao_existe.csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto t0 = Clock::now();
        std::string error = c.run();
        double took = seconds_since(t0);
        ASSERT_FALSE(error.empty());
        // Ten attempts have nine pauses between them, 0.9 s in all; the limit sits slightly lower
        // to leave some slack.
        EXPECT_GE(took, 0.85);  // nine pauses of 0.1 s
        EXPECT_LT(took, 3.0);
        // One warning for the whole call, not one for each attempt, and it ends in the same error
        // text the caller receives.
        EXPECT_EQ(count_of(logs.text(), c.warning), 1u) << logs.text();
        EXPECT_TRUE(logs.contains(c.warning + c.path.string() + ": " + error)) << logs.text();
    }
    EXPECT_TRUE(fs::is_directory(folder / "dentro"));
}

TEST(SafeToCsv, RewriteNeverTruncatesTheFile) {
    StoreEnv s;
    fs::path p = s.app() / "BALANCA_SESSION_CACHE.csv";
    write_file(p, "A,B\r\n1,2\r\n");
    ::chmod(p.c_str(), 0640);
    TextTable big({"A", "B"});
    // Each record is the index, a comma, twenty x and CRLF, so the table takes about 52,900 bytes,
    // far over the 8192 allowed below.
    for (int i = 0; i < 2000; ++i) big.add_row({std::to_string(i), std::string(20, 'x')});

    // The disk refuses the new file half-way (a file size limit): the old file stays whole.
    int rc = run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Past the limit the kernel raises SIGXFSZ, which by default ends the process. With the
        // signal ignored the write fails with EFBIG instead, and safe_to_csv can report it. The
        // limit applies to the child alone, so the parent can write the same table afterwards.
        rlimit lim{8192, 8192};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        return !database::safe_to_csv(big, p).ok;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(p), "A,B\r\n1,2\r\n");

    ASSERT_TRUE(database::safe_to_csv(big, p).ok);
    EXPECT_EQ(database::safe_read_csv(p).table.row_count(), 2000u);
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the file keeps its permissions
    for (const auto& name : folder_entries(s.app()))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "temporary file left: " << name;
}

TEST(AppendCsvRows, OneLineEndThroughoutAndNoGluedRecords) {
    StoreEnv s;
    TextTable rows({"A", "B"});
    rows.add_row({"3", "x, y"});
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string after;
    };
    // A glued record would show as 1,23,"x, y" in the fourth case. In the last one the lone CR is
    // completed to CRLF, not followed by a second line end.
    const std::vector<Case> cases = {
        {"missing file gets the header", std::nullopt, "A,B\r\n3,\"x, y\"\r\n"},
        {"empty file gets the header", "", "A,B\r\n3,\"x, y\"\r\n"},
        {"ended last line", "A,B\r\n1,2\r\n", "A,B\r\n1,2\r\n3,\"x, y\"\r\n"},
        {"last line without a line end", "A,B\r\n1,2", "A,B\r\n1,2\r\n3,\"x, y\"\r\n"},
        {"last line ending in a lone CR", "A,B\r\n1,2\r", "A,B\r\n1,2\r\n3,\"x, y\"\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = s.app() / "sub" / "append.csv";
        fs::remove(p);
        if (c.before) write_file(p, *c.before);
        ASSERT_TRUE(database::append_csv_rows(p, rows).ok);
        EXPECT_EQ(read_file(p), c.after);
    }
}

TEST(CsvLock, ReentrantInProcessAndExclusiveAcrossProcesses) {
    StoreEnv s;
    // The pipe is the start signal: the child blocks in read until the parent, already holding the
    // lock, sends one byte. The child is started before the lock is taken, so it does not begin
    // with a held lock.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const fs::path marker = s.app() / "child_had_the_lock";
    // Another process of the program, taking the lock as soon as it is told to.
    pid_t child = start_child([&] {
        char c;
        if (::read(go[0], &c, 1) != 1) return false;
        auto hold = database::csv_lock();
        write_file(marker, "x");
        return true;
    });
    std::atomic<bool> thread_had_lock{false};
    // Declared outside the block because it can be joined only after outer is released: the thread
    // waits for that lock, so a join inside would never return.
    std::thread other;
    {
        auto outer = database::csv_lock();
        { auto inner = database::csv_lock(); }  // the same thread re-enters without deadlock
        EXPECT_TRUE(fs::exists(s.app() / std::string(database::STORE_LOCK_FILE)));
        other = std::thread([&] {
            auto hold = database::csv_lock();
            thread_had_lock = true;
        });
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        // Gives both rivals time to reach the lock; if either could pass, its flag or marker
        // should show after the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(thread_had_lock);
        EXPECT_FALSE(fs::exists(marker));  // leaving the inner hold kept the file lock
    }
    other.join();
    EXPECT_TRUE(thread_had_lock);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_TRUE(fs::exists(marker));
    ::close(go[0]);
    ::close(go[1]);
}

TEST(StoreFacade, ValuesAndCloudLinkNames) {
    StoreEnv s;
    s.env.set("SERVER_URL", "https://exemplo.test/");
    s.env.set("RENDER_SERVER_URL", "https://outro.test");
    // The environment was changed after s was built, so the values must be computed again.
    // SERVER_URL loses its trailing slash and also replaces the different RENDER_SERVER_URL.
    database::reload_values();
    const auto& v = database::values();
    EXPECT_EQ(v.SERVER_URL, "https://exemplo.test");
    EXPECT_EQ(v.RENDER_SERVER_URL, v.SERVER_URL);
    EXPECT_EQ(v.META_FILE, s.app() / "meta_diaria.json");
    EXPECT_EQ(v.SUBIDA_CACHE_FILE, s.app() / "SUBIDA_CACHE.csv");
    EXPECT_EQ(v.GTA_GUARDADAS_DB, s.app() / "gta_guardadas.db");
    EXPECT_EQ(v.BOVINOS_FILE, s.app() / "CONTROLE_RASTREABILIDADE_BOVINO.csv");
    EXPECT_EQ(v.SUINOS_FILE, s.app() / "CONTROLE_RASTREABILIDADE_SUINO.csv");
    EXPECT_DOUBLE_EQ(v.RENDER_PUSH_DELAY_SECONDS, 2.0);

    // A notice the store gives reaches whoever listens (the cloud link, in the program).
    store_test::StoreNotices::get().listen();
    database::notify_records_saved(0.5);
    EXPECT_EQ(store_test::StoreNotices::get().recorded(), (std::vector<std::string>{"agendar_envio_servidor(0.5)"}));
    // And the goal file is one file for every writer.
    ASSERT_TRUE(
        database::_save_meta_json(Json{{std::string(database::_DAILY_BACKUP_META_KEY), "2025-05-10"}, {"obs", "Suíno"}})
            .ok);
    // Compared byte for byte: one line, a space after each colon and comma, and the accented
    // letter left unescaped.
    EXPECT_EQ(read_file(v.META_FILE), "{\"_last_daily_backup_date\": \"2025-05-10\", \"obs\": \"Suíno\"}");
    EXPECT_EQ(database::_load_meta_json()["obs"], "Suíno");
    database::reload_values();
}
