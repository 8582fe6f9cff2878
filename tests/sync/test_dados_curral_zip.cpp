// The corral-data archive against a loopback stand-in of the hosted server:
// what the archive takes, its entries read back, the change signature, the
// answers that send nothing, the attempt loop, the size limit, and the
// background upload with its hand-over.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "support/central_fake.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "sync/dados_curral_zip.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

struct Member {
    std::string data;
    // The basic ZIP time field counts in steps of two seconds, so a test can compare this exactly
    // only when the file's own time falls on an even second.
    time_t mtime;
    zip_uint16_t method;
};

// The archive's members by name, read back with libzip.
std::map<std::string, Member> members(const std::string& bytes) {
    std::map<std::string, Member> out;
    zip_error_t error;
    zip_error_init(&error);
    // The zero leaves the buffer with the caller: libzip reads straight from bytes, which must
    // stay unchanged until the archive is discarded below.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    // The consistency check makes the open fail when the central directory and the local headers
    // disagree, so a half-written archive ends as a test failure and not as odd contents.
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    zip_error_fini(&error);
    if (!za) {
        // A failed open leaves the source with the caller. After a successful one the archive owns
        // it, and discarding the archive frees it.
        if (src) zip_source_free(src);
        ADD_FAILURE() << "not a ZIP archive";
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        // The buffer gets the uncompressed size from the directory, so a short or failed read
        // shows up as a count that differs from the size.
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(f, data.data(), data.size()), static_cast<zip_int64_t>(data.size())) << st.name;
        zip_fclose(f);
        out[st.name] = {data, st.mtime, st.comp_method};
    }
    zip_discard(za);
    return out;
}

// Uses lstat, so a symbolic link would report its own time and not its target's. Seconds and
// nanoseconds are joined in one double, the form the signature is compared in.
double mtime_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// The file clock may have another epoch than time_t, so the target is reached as an offset from
// now. The current fraction of a second stays in: with now at 1000.7 and when at 1060, the file
// gets about 1060.7.
void set_mtime(const fs::path& p, std::time_t when) {
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(when - std::time(nullptr)));
}

class DadosCurral : public ::testing::Test {
protected:
    DadosCurral() {
        fs::create_directories(env.root() / "tmp");
        // Temporary files go to a folder of this test's own, which is where temp_archive_left
        // looks for an archive left behind.
        env.set("TMPDIR", (env.root() / "tmp").string());
        env.set("SERVER_MODE", std::nullopt);
        // The trailing slash is deliberate: archives() compares the exact path, so a URL joined
        // with a doubled slash would count as no upload at all.
        env.set("SERVER_URL", central.url() + "/");
        // The reload has to follow the environment changes and come before the folder is read from
        // the globals, or the test would work with the settings of an earlier one.
        config::reload();
        secure_store::save_company_config({{"company_id", "planta"}, {"api_token", "tok-planta"}});
        db_server_sync::_reset_server_state();
        // The signature is kept between calls, so one left by an earlier test could make a fresh
        // folder look unchanged. Zero stands for nothing sent yet.
        db_server_sync::_set_dados_curral_signature(0);
        // Pauses are recorded and not waited for. The lock is there because an upload may also run
        // on a background thread.
        db_server_sync::_set_upload_sleeper([this](double s) {
            std::lock_guard lock(mutex);
            sleeps.push_back(s);
        });
        root = config::globals().DADOS_CURRAL_DIR;
        // Only what each test writes lies in the folder.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    // The sleeper captures this fixture, so it is taken out here, before the mutex and the list it
    // writes to are destroyed. The other process-wide settings go back as well.
    ~DadosCurral() override {
        db_server_sync::_set_upload_sleeper(nullptr);
        db_server_sync::_set_sync_worker_program({});
        db_server_sync::_set_dados_curral_signature(0);
        db_server_sync::_reset_server_state();
        config::reload();
    }
    // Filters by path, so other requests to the fake server do not disturb the upload counts.
    std::vector<test_support::CentralRequest> archives() const {
        std::vector<test_support::CentralRequest> out;
        for (auto& q : central.requests())
            if (q.path == "/api/sync/dados-curral-zip") out.push_back(q);
        return out;
    }
    bool temp_archive_left() const {
        for (const auto& e : fs::directory_iterator(env.root() / "tmp"))
            if (e.path().filename().string().starts_with("dados_curral_")) return true;
        return false;
    }

    test_support::TestEnv env;
    test_support::CentralFake central;
    fs::path root;
    std::mutex mutex;
    std::vector<double> sleeps;
};

// The pairs mark the borders of the rule: X.DOCX shows that case does not matter, LEIAME that a
// name without a dot is taken, and "relatorio." that an empty extension is not the same as none.
// dados.json passes while company_config_old.json does not, so the refusal goes by the start of
// the name and not by JSON.
TEST(DadosCurralNames, WhatTheArchiveTakes) {
    struct Case {
        const char* name;
        bool taken;
    } cases[] = {
        {"LEIAME", true},
        {"X.DOCX", true},
        {"ficha.pdf", true},
        {".oculto", true},
        {"foto.JPEG", true},
        {"dados.json", true},
        {"banco.db", false},
        {"chave.key", false},
        {"a.tar.gz", false},
        {"company_config.json", false},
        {"company_config_old.json", false},
        {"remote_config.json", false},
        {"..x", true},
        {"relatorio.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(db_server_sync::_dados_curral_takes(c.name), c.taken) << c.name;
}

TEST_F(DadosCurral, TheArchiveHoldsTheFolderAndAnUnchangedFolderGoesOnce) {
    write_file(root / "LEIAME", "leia");
    write_file(root / "X.DOCX", "docx");
    // The explicit length of 7 carries the NUL into the file. Without it the string would end
    // after %PDF, and a binary-unsafe copy would go unnoticed.
    write_file(root / "2026-03-05" / "ficha.pdf", std::string("%PDF\0\r\n", 7));
    // Twenty thousand equal bytes shrink well, which gives the check for the deflate method below
    // a clear case, two folders deep.
    write_file(root / "fotos" / "sub" / "a.jpg", std::string(20000, 'j'));
    write_file(root / "2026-03-05" / "backup" / "b.csv", "dia");  // only the top-level backup is left out
    write_file(root / "backup" / "a.csv", "copia");
    write_file(root / "banco.db", "sqlite");
    write_file(root / "company_config.json", R"({"api_token": "x"})");
    write_file(root / "remote_config.json", "{}");
    write_file(env.root() / "fora" / "segredo.csv", "fora");
    // Both links lead outside the folder, one to a directory and one to a file. Following either
    // would add a name to the set compared below.
    fs::create_directory_symlink(env.root() / "fora", root / "atalho");
    fs::create_symlink(env.root() / "fora" / "segredo.csv", root / "ligado.csv");
    set_mtime(root / "LEIAME", 1772708400);  // 2026-03-05 10:00 UTC, an even second
    // The newest time among the files that go (written apart, they may differ under load).
    double newest = 0;
    for (const char* taken : {"X.DOCX", "2026-03-05/ficha.pdf", "fotos/sub/a.jpg", "2026-03-05/backup/b.csv"})
        newest = std::max(newest, mtime_of(root / taken));

    const OpResult r = db_server_sync::enviar_dados_curral_para_servidor_zip();
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "DADOS DO CURRAL sincronizado com sucesso");
    auto sent = archives();
    // Stops the test here on a wrong count, because the next lines index the first upload.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "company_id=PLANTA");
    EXPECT_EQ(sent[0].headers.at("x-api-token"), "tok-planta");
    EXPECT_EQ(sent[0].file_names.at("file"), "dados_curral.zip");
    EXPECT_NE(sent[0].body.find("Content-Type: application/zip"), std::string::npos);

    const auto got = members(sent[0].fields.at("file"));
    std::set<std::string> names;
    for (const auto& [name, m] : got) names.insert(name);
    // Comparing the whole set proves the absences too: the database, both configuration files, the
    // top-level backup and the two links would each appear as an extra name.
    EXPECT_EQ(names, (std::set<std::string>{"2026-03-05/backup/b.csv", "2026-03-05/ficha.pdf", "LEIAME", "X.DOCX",
                                            "fotos/sub/a.jpg"}));
    EXPECT_EQ(got.at("2026-03-05/ficha.pdf").data, std::string("%PDF\0\r\n", 7));
    EXPECT_EQ(got.at("fotos/sub/a.jpg").data, std::string(20000, 'j'));
    EXPECT_EQ(got.at("fotos/sub/a.jpg").method, ZIP_CM_DEFLATE);
    EXPECT_EQ(got.at("LEIAME").mtime, 1772708400) << "the entry keeps the file's time";
    EXPECT_DOUBLE_EQ(db_server_sync::_dados_curral_signature(), newest);
    EXPECT_FALSE(temp_archive_left());

    // Nothing changed, then a deletion alone: the newest time stays, nothing goes.
    EXPECT_EQ(db_server_sync::enviar_dados_curral_para_servidor_zip().message, "Sem alterações em DADOS DO CURRAL");
    // X.DOCX was written before the other three recent files, so the newest time still belongs to
    // one of those after the deletion.
    fs::remove(root / "X.DOCX");
    EXPECT_EQ(db_server_sync::enviar_dados_curral_para_servidor_zip().message, "Sem alterações em DADOS DO CURRAL");
    // A change inside the left-out backup counts for nothing either.
    write_file(root / "backup" / "c.csv", "nova copia");
    // A minute ahead is later than the stored signature, so this file would cause an upload if the
    // top-level backup were counted.
    set_mtime(root / "backup" / "c.csv", std::time(nullptr) + 60);
    EXPECT_EQ(db_server_sync::enviar_dados_curral_para_servidor_zip().message, "Sem alterações em DADOS DO CURRAL");
    EXPECT_EQ(archives().size(), 1u);

    write_file(root / "novo.txt", "x");
    // The time is moved ahead so that the file is newer than the signature even if the file
    // system's clock has not advanced since the first upload.
    set_mtime(root / "novo.txt", std::time(nullptr) + 60);
    EXPECT_TRUE(db_server_sync::enviar_dados_curral_para_servidor_zip().ok);
    EXPECT_EQ(archives().size(), 2u);
}

// The cases share one folder and build on each other, so their order matters. The databases of the
// second case are still there in the third, which adds a.csv so that only the pairing is lacking.
// The last case is still unpaired, yet reports the missing folder, which shows that the folder is
// checked first.
TEST_F(DadosCurral, AnswersThatSendNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool ok;
        const char* message;
    } cases[] = {
        {"empty folder", [] {}, true, "Sem arquivos válidos em DADOS DO CURRAL para sincronizar"},
        {"only databases",
         [this] {
             write_file(root / "a.db", "x");
             write_file(root / "d" / "b.DB", "y");
         },
         true, "Sem arquivos válidos em DADOS DO CURRAL para sincronizar"},
        {"unpaired",
         [this] {
             write_file(root / "a.csv", "x");
             secure_store::save_company_config(Json::object());
         },
         false, "Servidor central não configurado"},
        {"no folder", [this] { fs::remove_all(root); }, false, "Pasta DADOS DO CURRAL não encontrada"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const OpResult r = db_server_sync::enviar_dados_curral_para_servidor_zip();
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message, c.message);
    }
    EXPECT_TRUE(central.requests().empty());
    EXPECT_FALSE(temp_archive_left());
}

TEST_F(DadosCurral, FailedAttemptsKeepTheSignatureSoTheNextRunSendsAgain) {
    write_file(root / "a.csv", "DATA\n");
    // Three error answers use up one whole run, so the next run meets the server's normal answer.
    central.answer_with(500, 3);
    const OpResult r = db_server_sync::enviar_dados_curral_para_servidor_zip();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, R"(Erro ao enviar DADOS DO CURRAL: 500 - {"status": "error", "message": "falha"})");
    // The pause grows by two seconds per attempt and also follows the last one: three failures
    // give 2, 4 and 6.
    EXPECT_EQ(sleeps, (std::vector<double>{2, 4, 6}));
    EXPECT_EQ(db_server_sync::_dados_curral_signature(), 0);
    EXPECT_FALSE(temp_archive_left());
    EXPECT_TRUE(db_server_sync::enviar_dados_curral_para_servidor_zip().ok);
    // Three failed uploads and the successful one of the second run.
    EXPECT_EQ(archives().size(), 4u);
}

TEST_F(DadosCurral, AnArchivePastTheServersLimitIsNotSent) {
    // Bytes deflate cannot shrink, a little more than the limit.
    std::string noise(db_server_sync::kDadosCurralMaxBytes + 1024 * 1024, '\0');
    // The fixed seed gives the same bytes on each run, so the archive's size does not vary.
    std::mt19937_64 gen(7);
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
        const auto v = gen();
        std::memcpy(noise.data() + i, &v, 8);
    }
    write_file(root / "grande.zip", noise);
    noise.clear();
    // Clearing alone would keep the capacity, so the request to shrink is what can give back some
    // 150 MB before the archive is built.
    noise.shrink_to_fit();
    const OpResult r = db_server_sync::enviar_dados_curral_para_servidor_zip();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Erro ao enviar DADOS DO CURRAL: arquivo maior que 150 MB");
    // The size is judged before anything goes out, so the refusal costs no request.
    EXPECT_TRUE(central.requests().empty());
    EXPECT_FALSE(temp_archive_left());
}

// A stand-in worker: leaves the signature it was given, and the hand-over.
fs::path worker_script(const fs::path& where) {
    const fs::path script = where / "worker.sh";
    // The script first writes its mode and signature beside itself, where the test reads them. The
    // one-second sleep keeps the child alive long enough for a second call to find it running, and
    // the result file is written last.
    write_file(script,
               "#!/bin/sh\n"
               "printf '%s %s' \"$QZV_SYNC_MODE\" \"$QZV_SYNC_SIG\" > \"$(dirname \"$0\")/given\"\n"
               "sleep 1\n"
               "printf '{\"last_push_mtime\": {}, \"dados_curral_sig\": 1234.5}' > \"$QZV_SYNC_RESULT\"\n");
    // A freshly written file has no execute permission, and without it the script could not be
    // started as a program.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

TEST_F(DadosCurral, BackgroundUploadRunsInOneChildAndTakesItsSignature) {
    // No worker program named (a test program, a library user): nothing starts.
    db_server_sync::enviar_dados_curral_para_servidor_zip_async();
    EXPECT_FALSE(db_server_sync::_dados_curral_push_active());

    // A quarter has an exact binary form, so the number reaches the child as the text 99.25 with
    // no rounding digits.
    db_server_sync::_set_dados_curral_signature(99.25);
    db_server_sync::_set_sync_worker_program(worker_script(env.root()));
    // The hosted server keeps no desktop folder to mirror.
    env.set("SERVER_MODE", "1");
    db_server_sync::enviar_dados_curral_para_servidor_zip_async();
    EXPECT_FALSE(db_server_sync::_dados_curral_push_active());
    EXPECT_FALSE(fs::exists(env.root() / "given"));
    env.set("SERVER_MODE", std::nullopt);

    db_server_sync::enviar_dados_curral_para_servidor_zip_async();
    ASSERT_TRUE(db_server_sync::_dados_curral_push_active());
    db_server_sync::enviar_dados_curral_para_servidor_zip_async();  // dropped: the child still runs
    // Polls for at least five seconds, against the one second the script sleeps.
    for (int i = 0; i < 100 && db_server_sync::_dados_curral_push_active(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(db_server_sync::_dados_curral_push_active());
    EXPECT_EQ(read_file(env.root() / "given"), "dados 99.25");
    // The value from the child's result file has replaced the 99.25 set above, so the next upload
    // compares against what the child reported.
    EXPECT_EQ(db_server_sync::_dados_curral_signature(), 1234.5);
    // The hand-over file must be gone once its signature has been taken in.
    for (const auto& e : fs::directory_iterator(env.local_app_data() / "Tavernil"))
        EXPECT_FALSE(e.path().filename().string().starts_with("sync_result_")) << e.path();
}

TEST_F(DadosCurral, WithoutAChildTheUploadRunsOnALowPriorityThread) {
    write_file(root / "a.csv", "DATA\n");
    // On Linux the nice value belongs to the thread, so the priority is asked for this thread's id
    // and not for the whole process.
    const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // A program that is named but cannot be started differs from none named: here the upload still
    // happens, inside this process.
    db_server_sync::_set_sync_worker_program(env.root() / "nao-existe");
    db_server_sync::enviar_dados_curral_para_servidor_zip_async();
    ASSERT_TRUE(central.wait_for(1));
    // The request reaches the server before its answer has been handled, so the signature is read
    // only after the upload has ended.
    for (int i = 0; i < 100 && db_server_sync::_dados_curral_push_active(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(archives().size(), 1u);
    EXPECT_GT(db_server_sync::_dados_curral_signature(), 0);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before) << "the caller keeps its priority";
}

}  // namespace
