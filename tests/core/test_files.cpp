// The one atomic writer: what a replacement leaves on disk, its modes, its
// temporaries and its failures.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text/files.hpp"
#include "core/text/files_ahead.hpp"
#include "support/read_only_file.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::temporaries_in;
using test_support::write_file;

namespace {

// The mask drops the file type and keeps the permission and special bits. A failed stat gives 0,
// which matches none of the modes expected in these tests, so a missing file shows up as a
// failure.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// The mode is settled in this order: the one asked for, else that of the file being replaced, else
// 0644.
TEST(Files, ReplacesTheFileWholeKeepingItsModeAndCreatingItsFolder) {
    test_support::TestEnv env;
    struct Case {
        const char* name;
        std::optional<unsigned> existing_mode;  // nothing: no file before
        files::WriteOptions options;
        unsigned expected_mode;
    };
    const Case cases[] = {
        {"new file", std::nullopt, {}, 0644},
        {"existing owner-only file keeps its mode", 0600, {}, 0600},
        {"existing wide file keeps its mode", 0664, {}, 0664},
        {"asked mode wins over the file's", 0644, {.mode = 0600}, 0600},
        {"asked mode for a new file", std::nullopt, {.mode = 0600}, 0600},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case, so no case sees the files of another. Where no file existed
        // before, two levels are missing and the writer has to make both.
        const fs::path target = env.root() / ("pasta" + std::to_string(n++)) / "nova" / "dados.json";
        if (c.existing_mode) {
            // Much longer than the new content, so old bytes would remain at the end if the file
            // were overwritten in place without being cut.
            write_file(target, std::string(10000, 'a'));
            fs::permissions(target, static_cast<fs::perms>(*c.existing_mode));
        }
        ASSERT_TRUE(files::write_atomic(target, "{\"é\": 1}", c.options).ok);
        EXPECT_EQ(read_file(target), "{\"é\": 1}");
        EXPECT_EQ(mode_of(target), c.expected_mode);
        EXPECT_TRUE(temporaries_in(target.parent_path()).empty());
    }
}

// Only names are computed here, so the folder in the path does not have to exist.
TEST(Files, TemporaryNamesDifferByWriterAndStayBesideTheFile) {
    const fs::path target = "/dados/curral/meta_diaria.json";
    std::set<std::string> names;
    names.insert(files::temporary_name(target).string());
    names.insert(files::temporary_name(target).string());
    // Joined at once, so the set is not touched by two threads together. The two names from one
    // thread and the one from another must all differ, or concurrent writers would share a
    // temporary.
    std::thread([&] { names.insert(files::temporary_name(target).string()); }).join();
    EXPECT_EQ(names.size(), 3u);
    for (const auto& n : names) {
        const fs::path p(n);
        // The same folder means the same file system, which a rename needs in order to replace the
        // target in one step.
        EXPECT_EQ(p.parent_path(), target.parent_path());
        EXPECT_TRUE(p.filename().string().starts_with("meta_diaria.json.")) << n;
        EXPECT_TRUE(n.ends_with(".tmp")) << n;
    }
}

// Whichever writer finishes last may win, but the file must be entirely its own.
TEST(Files, WritersAtTheSameTimeLeaveOneWholeVersionAndNoTemporaries) {
    test_support::TestEnv env;
    const fs::path target = env.root() / "compartilhado.txt";
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            // Letter and length both identify the writer: thread 0 writes 20000 times "a", thread
            // 3 writes 20003 times "d".
            const std::string body(20000 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 10; ++i) EXPECT_TRUE(files::write_atomic(target, body).ok);
        });
    for (auto& w : writers) w.join();
    const std::string left = read_file(target);
    // Also guards the reads of left[0] below, which need content that is not empty.
    ASSERT_GE(left.size(), 20000u);
    EXPECT_EQ(left, std::string(left.size(), left[0])) << "a mix of two writes";
    // Catches a version that is uniform but cut short or too long: if the letter is "c", the size
    // has to be 20002.
    EXPECT_EQ(left.size(), 20000u + static_cast<unsigned>(left[0] - 'a'));
    EXPECT_TRUE(temporaries_in(env.root()).empty());
}

// Four obstacles in turn. After each one the old content must stand and no temporary may be left,
// and where a message is checked it has to name the target, not the temporary.
TEST(Files, AFailureKeepsTheOldFileNamesItAndLeavesNoTemporary) {
    test_support::TestEnv env;
    const fs::path folder = env.root() / "dados";
    const fs::path target = folder / "ferros.json";
    write_file(target, "antigo");

    // A folder in the way of the rename.
    fs::create_directories(folder / "ocupado" / "dentro");
    // A file cannot be renamed over a folder, so this failure comes at the last step, when the
    // temporary has already been written and has to be cleaned up.
    const OpResult over_folder = files::write_atomic(folder / "ocupado", "novo");
    EXPECT_FALSE(over_folder.ok);
    EXPECT_NE(over_folder.message.find((folder / "ocupado").string()), std::string::npos) << over_folder.message;
    EXPECT_TRUE(fs::is_directory(folder / "ocupado" / "dentro"));
    EXPECT_TRUE(temporaries_in(folder).empty());
    EXPECT_THROW(files::write_atomic_or_throw(folder / "ocupado", "novo"), std::runtime_error);

    // A missing folder, for a writer that must not make it.
    EXPECT_FALSE(files::write_atomic(folder / "apagada" / "x.json", "novo", {.create_folder = false}).ok);
    EXPECT_FALSE(fs::exists(folder / "apagada"));

    // A file made read-only by its user, in a folder that would take a new one.
    {
        // For plain permission bits, a POSIX rename asks about the folder and not about the file
        // it replaces. The writer therefore has to notice the read-only target by itself.
        test_support::ArquivoSomenteLeitura trava(target);
        ASSERT_TRUE(trava.travado());
        const OpResult r = files::write_atomic(target, "novo");
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.message.find(target.string()), std::string::npos) << r.message;
        // This write succeeds in the same folder, which shows that the copy below is refused
        // because of its target and not because of the folder.
        write_file(folder / "origem.csv", "copiado");
        EXPECT_FALSE(files::copy_atomic(folder / "origem.csv", target).ok);
        EXPECT_EQ(read_file(target), "antigo");
        EXPECT_TRUE(temporaries_in(folder).empty());
    }

    // A folder where nothing new can be made.
    {
        test_support::PastaSomenteLeitura trava(folder);
        // The lock may not take hold, for instance for a root user, whom permission bits do not
        // stop. The skip also leaves out the checks after this block.
        if (!trava.travado()) GTEST_SKIP() << "este sistema não deixa a pasta somente leitura";
        const OpResult r = files::write_atomic(target, "novo");
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.message.find(target.string()), std::string::npos) << r.message;
        // Making just the temporary needs a new entry in the folder too, so it fails in the same
        // way.
        EXPECT_FALSE(files::write_temp_beside(target, "novo").ok);
    }
    EXPECT_EQ(read_file(target), "antigo");
    EXPECT_TRUE(temporaries_in(folder).empty());
}

TEST(Files, CopyCarriesTheBytesAndOnAskTheModificationTime) {
    test_support::TestEnv env;
    const fs::path source = env.root() / "origem.csv";
    write_file(source, "HORA,CURRAL\r\n08:00,1\r\n");
    // Thirty hours back is far enough for a kept time and a fresh one to be told apart whatever
    // the resolution of the file system's clock.
    const auto old_time = fs::last_write_time(source) - std::chrono::hours(30);
    fs::last_write_time(source, old_time);

    const fs::path kept = env.root() / "copia" / "com_hora.csv";
    ASSERT_TRUE(files::copy_atomic(source, kept, /*keep_time=*/true).ok);
    EXPECT_EQ(read_file(kept), read_file(source));
    EXPECT_EQ(fs::last_write_time(kept), old_time);

    const fs::path fresh = env.root() / "copia" / "sem_hora.csv";
    ASSERT_TRUE(files::copy_atomic(source, fresh).ok);
    // Without the flag the copy carries the time of its own writing, so it is newer than the
    // source.
    EXPECT_GT(fs::last_write_time(fresh), old_time);

    // The destination already holds a good copy. A missing source must fail without emptying or
    // removing it.
    EXPECT_FALSE(files::copy_atomic(env.root() / "nao_existe.csv", fresh).ok);
    EXPECT_EQ(read_file(fresh), read_file(source));
    EXPECT_TRUE(temporaries_in(env.root() / "copia").empty());
}

// Covers the first half of a replacement by itself: the temporary is complete and has its mode,
// and the final step is the caller's.
TEST(Files, ATemporaryBesideIsSyncedOwnedAndLeftToItsCaller) {
    test_support::TestEnv env;
    const fs::path target = env.root() / "company_config.key";
    const files::TempFile tmp = files::write_temp_beside(target, "segredo", 0600);
    ASSERT_TRUE(tmp.ok) << tmp.message;
    EXPECT_EQ(tmp.path.parent_path(), target.parent_path());
    EXPECT_EQ(read_file(tmp.path), "segredo");
    EXPECT_EQ(mode_of(tmp.path), 0600u);
    // The target does not appear until the caller moves the temporary over it, and removing an
    // unused temporary is the caller's task as well.
    EXPECT_FALSE(fs::exists(target));
}

// A write begun ahead: readers see the old file until it ends, and then the
// head and the tail whole, with the file's mode; one dropped or refused
// leaves the old file and no temporary.
TEST(Files, AWriteBegunAheadReplacesTheFileOnlyWhenItEnds) {
    test_support::TestEnv env;
    const fs::path folder = env.root() / "registro";
    const fs::path target = folder / "empresas.json";
    write_file(target, "antigo");
    fs::permissions(target, static_cast<fs::perms>(0600));
    const std::string head(300000, 'h');
    {
        // The head is handed over at construction and the tail only at finish, so the bulk of the
        // file can be written before its end is known.
        files::AheadWrite ahead(target, head);
        ASSERT_TRUE(ahead.ready()) << ahead.message();
        EXPECT_EQ(read_file(target), "antigo");
        EXPECT_EQ(temporaries_in(folder).size(), 1u);
        ASSERT_TRUE(ahead.finish("fim").ok);
        // A second finish must be refused. The read below confirms that "de novo" did not reach
        // the file.
        EXPECT_FALSE(ahead.finish("de novo").ok) << "once only";
    }
    EXPECT_EQ(read_file(target), head + "fim");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(temporaries_in(folder).empty());

    write_file(target, "antigo");
    { files::AheadWrite dropped(target, head); }
    // The object was destroyed without finish, which counts as giving up: its destructor removes
    // the temporary and leaves the target alone.
    EXPECT_EQ(read_file(target), "antigo");
    EXPECT_TRUE(temporaries_in(folder).empty());

    {
        files::AheadWrite ahead(target, head);
        // Locked after the write has begun, so the check has to happen at finish and not just at
        // the start. Being declared later, the lock is released before the unfinished write is
        // destroyed.
        test_support::ArquivoSomenteLeitura trava(target);
        ASSERT_TRUE(trava.travado());
        const OpResult r = ahead.finish("fim");
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.message.find(target.string()), std::string::npos) << r.message;
    }
    EXPECT_EQ(read_file(target), "antigo");
    EXPECT_TRUE(temporaries_in(folder).empty());
}
