// The desktop's uploads against a loopback stand-in of the hosted server: the
// record file's form and its refusals, the attempt loop's waits, the raw body
// of the closed brands, and an unpaired desktop that sends nothing.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/text/text_table.hpp"
#include "store/database.hpp"
#include "support/central_fake.hpp"
#include "support/sink_http.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

class Uploads : public ::testing::Test {
protected:
    Uploads() {
        env.set("SERVER_MODE", std::nullopt);
        env.set("SERVER_URL", central.url() + "/");
        config::reload();
        secure_store::save_company_config({{"company_id", "planta"}, {"api_token", "tok-planta"}});
        db_server_sync::_reset_server_state();
        db_server_sync::_clear_last_server_push_mtime();
        // Waits between attempts are noted instead of slept, so a test can check their lengths
        // without spending the time. The lock covers calls from another thread.
        db_server_sync::_set_upload_sleeper([this](double s) {
            std::lock_guard lock(mutex);
            sleeps.push_back(s);
        });
        // Read after the reload, so it is the record folder of this test's settings.
        dir = config::globals().BANCO_HISTORICO_DIR;
    }
    // The sleeper captures this fixture, so it has to be removed here, before the mutex and the
    // list it writes to are destroyed.
    ~Uploads() override {
        db_server_sync::_set_upload_sleeper(nullptr);
        db_server_sync::_reset_server_state();
        config::reload();
    }
    // Returns copies in order of arrival, so index 0 is the first upload to that path during the
    // test. The query is kept apart from the path and does not affect the match.
    std::vector<test_support::CentralRequest> sent(const std::string& path) const {
        std::vector<test_support::CentralRequest> out;
        for (auto& q : central.requests())
            if (q.path == path) out.push_back(q);
        return out;
    }

    test_support::TestEnv env;
    test_support::CentralFake central;
    fs::path dir;
    std::mutex mutex;
    std::vector<double> sleeps;
};

TEST_F(Uploads, RecordFileGoesOutWithItsSpeciesAndRecordsItsTime) {
    const fs::path csv = dir / "CONTROLE_RASTREABILIDADE_SUINO.csv";
    write_file(csv, "DATA,FERRO\n1,2\n");
    // The species is blank, so it has to come from the file name: the SUINO at its end gives
    // Suino.
    const OpResult r = db_server_sync::enviar_csv_para_servidor(csv, "  ");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "CSV Suino enviado com sucesso para o servidor central");
    // The throw-away update probe comes before the upload.
    ASSERT_EQ(sent("/api/desktop/update").size(), 1u);
    const auto up = sent("/upload-csv");
    ASSERT_EQ(up.size(), 1u);
    // The company was saved as planta and goes out in capitals. The species travels twice, in the
    // query and as a form field.
    EXPECT_EQ(up[0].query, "company_id=PLANTA&species=Suino");
    EXPECT_EQ(up[0].headers.at("x-api-token"), "tok-planta");
    EXPECT_EQ(up[0].fields.at("species"), "Suino");
    EXPECT_EQ(up[0].fields.at("file"), "DATA,FERRO\n1,2\n");
    EXPECT_EQ(up[0].file_names.at("file"), "CONTROLE_RASTREABILIDADE_SUINO.csv");
    EXPECT_NE(up[0].body.find("Content-Type: text/csv"), std::string::npos);
    // A first attempt that succeeds waits for nothing.
    EXPECT_TRUE(sleeps.empty());

    const auto records = db_server_sync::_last_server_push_mtime();
    ASSERT_EQ(records.count(csv.string()), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(csv.c_str(), &st), 0);
    // The record holds the file's modification time in seconds, with the fraction kept. The
    // tolerance of a millisecond allows for the rounding of a number this large in a double.
    EXPECT_NEAR(records.at(csv.string()), static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9, 1e-3);

    // A name outside the record files' form is "Geral".
    write_file(dir / "outro.csv", "DATA,FERRO\n");
    ASSERT_TRUE(db_server_sync::enviar_csv_para_servidor(dir / "outro.csv", "").ok);
    // Index 1, because sent() still lists the first upload of this test.
    EXPECT_EQ(sent("/upload-csv")[1].fields.at("species"), "Geral");
}

// After a restart a file untouched since its upload still counts as uploaded,
// so the pull takes a newer server copy instead of the start-up push
// overwriting it.
TEST_F(Uploads, TheLastUploadRecordsOutliveARestart) {
    const fs::path csv = dir / "CONTROLE_RASTREABILIDADE_BOVINO.csv";
    write_file(csv, "DATA,FERRO\n1,2\n");
    ASSERT_TRUE(db_server_sync::enviar_csv_para_servidor(csv, "Bovino").ok);
    const auto before = db_server_sync::_last_server_push_mtime();
    ASSERT_EQ(before.count(csv.string()), 1u);

    // Dropping the copy in memory stands for the restart: the next read can find the records only
    // where they were stored.
    db_server_sync::_forget_last_server_push_mtime_in_memory();
    EXPECT_EQ(db_server_sync::_last_server_push_mtime(), before);

    // Clearing must reach the stored copy as well. If it emptied memory alone, the forget that
    // follows would bring the old records back.
    db_server_sync::_clear_last_server_push_mtime();
    db_server_sync::_forget_last_server_push_mtime_in_memory();
    EXPECT_TRUE(db_server_sync::_last_server_push_mtime().empty()) << "a cleared record stays cleared";
}

TEST_F(Uploads, FailedAttemptsWaitTwoFourSixAndKeepTheLastAnswer) {
    const fs::path csv = dir / "CONTROLE_RASTREABILIDADE_BOVINO.csv";
    write_file(csv, "DATA,FERRO\n");
    central.answer_with(500);
    const OpResult r = db_server_sync::enviar_csv_para_servidor(csv, "bovino");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, R"(Erro ao enviar CSV: 500 - {"status": "error", "message": "falha"})");
    EXPECT_EQ(sent("/upload-csv").size(), 3u);
    // The wait grows by two seconds per attempt, and the third failure is followed by one too:
    // three requests, three waits, 12 seconds in real use.
    EXPECT_EQ(sleeps, (std::vector<double>{2, 4, 6}));
    // A failed upload leaves no record, so the file does not pass for uploaded.
    EXPECT_TRUE(db_server_sync::_last_server_push_mtime().empty());

    // The same loop serves the multipart registers.
    sleeps.clear();
    write_file(dir / "ferros_cidade.json", "{}");
    EXPECT_EQ(db_server_sync::enviar_ferros_cidade_para_servidor(dir / "ferros_cidade.json").message,
              R"(Erro ao enviar ferros/cidades: 500 - {"status": "error", "message": "falha"})");
    EXPECT_EQ(sleeps, (std::vector<double>{2, 4, 6}));
}

TEST_F(Uploads, RefusalsSendNothing) {
    const fs::path csv = dir / "CONTROLE_RASTREABILIDADE_SUINO.csv";
    write_file(csv, "DATA,FERRO\n");
    // arrange runs just before the upload and brings about the one condition that should stop it;
    // the message tells which check did.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        fs::path file;
        const char* message;
    } cases[] = {
        {"missing file", [] {}, dir / "nada.csv", "Arquivo CSV não encontrado"},
        {"DNS cooldown", [] { db_server_sync::_activate_server_dns_cooldown(); }, csv,
         "Servidor indisponivel por falha de DNS recente. Aguarde alguns segundos e tente novamente."},
        {"general cooldown", [] { db_server_sync::_activate_server_cooldown(); }, csv,
         "Servidor temporariamente indisponivel. Aguarde alguns segundos."},
        {"unpaired", [] { secure_store::save_company_config(Json::object()); }, csv,
         "Servidor central não configurado"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the cooldown of the case before, which would otherwise answer first. The saved
        // pairing is not restored, so the unpaired case has to stay last, and the checks after the
        // loop rely on it.
        db_server_sync::_reset_server_state();
        c.arrange();
        EXPECT_EQ(db_server_sync::enviar_csv_para_servidor(c.file, "Suino").message, c.message);
    }
    // Unpaired, no upload of any kind goes out.
    write_file(dir / "city_order_config.json", "{}");
    // The file exists, so the refusal comes from the missing pairing and not from a missing file.
    // The next call can use the same file for that reason.
    EXPECT_EQ(db_server_sync::enviar_city_order_para_servidor(dir / "city_order_config.json").message,
              "Servidor central não configurado");
    EXPECT_EQ(db_server_sync::enviar_ferros_fechados_para_servidor(dir / "city_order_config.json").message,
              "Servidor central não configurado");
    // Nothing at all may have arrived, not even the update probe that comes before a record file.
    EXPECT_TRUE(central.requests().empty());
}

TEST_F(Uploads, ClosedBrandsAreTheRawBodyAndBlankIsAnEmptyList) {
    const fs::path json = dir / "ferros_fechados_principal.json";
    // The blank content goes first, so up[0] below is the empty list and up[1] the real one.
    for (const std::string& content : {std::string("  \n"), std::string(R"([{"ferro": "12"}])")}) {
        write_file(json, content);
        const OpResult r = db_server_sync::enviar_ferros_fechados_para_servidor(json);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message, "Ferros fechados enviados com sucesso para o servidor");
    }
    const auto up = sent("/upload-ferros-fechados");
    ASSERT_EQ(up.size(), 2u);
    // A file of blanks is not valid JSON, so an empty list is sent in its place. Other content is
    // passed on byte for byte, without a form around it.
    EXPECT_EQ(up[0].body, "[]");
    EXPECT_EQ(up[1].body, R"([{"ferro": "12"}])");
    EXPECT_EQ(up[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(db_server_sync::enviar_ferros_fechados_para_servidor(dir / "nada.json").message,
              "Arquivo JSON de ferros fechados não encontrado");
}

TEST_F(Uploads, FullPushSendsEachFileOfTheDesktop) {
    // The path comes from the configuration, since the full push looks for its files there and not
    // at a path given by the test.
    const fs::path pig = *config::get_csv_path("Suíno");
    write_file(pig, "DATA,FERRO\n1,2\n");
    write_file(dir / "ferros_cidade.json", R"({"12": "Chapecó"})");
    write_file(dir / "ferros_fechados_principal.json", "[]");
    // This form works in the calling process and returns when it is done, so the requests can be
    // read right after it.
    db_server_sync::enviar_ambas_especies();
    const auto csv = sent("/upload-csv");
    // One upload, for the one record file that exists; species without a file are passed over.
    ASSERT_EQ(csv.size(), 1u);
    // Here the species is the configured name in small letters with its accent, unlike the Suino
    // read from a file name in the first test.
    EXPECT_EQ(csv[0].fields.at("species"), "suíno");
    EXPECT_EQ(sent("/upload-ferros-cidade").size(), 1u);
    EXPECT_EQ(sent("/upload-ferros-fechados").size(), 1u);
    EXPECT_TRUE(sent("/upload-city-order").empty()) << "no slaughter order on this desktop";
    // The key is the absolute, normalised path, so the lookup has to build it the same way.
    EXPECT_EQ(db_server_sync::_last_server_push_mtime().count(fs::absolute(pig).lexically_normal().string()), 1u);
}

// A stand-in worker program: a shell script that runs for a while and leaves
// the hand-over file the real worker leaves.
fs::path worker_script(const fs::path& where, double seconds) {
    // The script waits first and writes afterwards, so it counts as running for the whole delay.
    // The path of the hand-over file reaches it in QZV_SYNC_RESULT, and std::to_string(1.0) makes
    // the first command sleep 1.000000.
    const fs::path script = where / "worker.sh";
    write_file(script, "#!/bin/sh\nsleep " + std::to_string(seconds) +
                           "\nprintf '{\"last_push_mtime\": {\"/dados/a.csv\": 12.5}}' > \"$QZV_SYNC_RESULT\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

TEST_F(Uploads, OneFullPushAtATimeAndItsRecordsComeBack) {
    // One second is long enough for the second request to find the child still running.
    db_server_sync::_set_sync_worker_program(worker_script(env.root(), 1.0));
    db_server_sync::enviar_ambas_especies_async();
    // The push must count as active as soon as the call returns, or a second request right behind
    // it could start another child.
    ASSERT_TRUE(db_server_sync::_full_push_active());
    db_server_sync::enviar_ambas_especies_async();  // dropped: the child still runs
    // Waits up to 100 × 50 ms, five seconds, for the child to end.
    for (int i = 0; i < 100 && db_server_sync::_full_push_active(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The worker program is a setting of the whole process, so it is emptied before the checks for
    // the sake of later tests.
    db_server_sync::_set_sync_worker_program({});
    EXPECT_FALSE(db_server_sync::_full_push_active());
    // The path exists only in the script's output, so finding it here proves that the child's
    // records were read back into this process.
    EXPECT_EQ(db_server_sync::_last_server_push_mtime(), (std::map<std::string, double>{{"/dados/a.csv", 12.5}}));
    EXPECT_TRUE(sent("/upload-csv").empty()) << "the child uploads, not this process";
}

TEST_F(Uploads, ABurstOfRequestsGivesOnePushAfterTheLast) {
    // Unpaired, the push itself sends nothing; its start is still recorded.
    secure_store::save_company_config(Json::object());
    cloud_link_calls::clear();
    // Counts recorded starts by name, which works whether or not the push then has anything to
    // send.
    auto pushes = [] {
        const auto calls = cloud_link_calls::recorded();
        return std::count(calls.begin(), calls.end(), "enviar_ambas_especies_async");
    };
    // Ten requests with nine gaps of 100 ms spread over about 0.9 seconds. If the delay ran from
    // the first one, the push would come some 1.1 seconds after the last; a delay restarted by
    // each request gives the full 2 seconds.
    for (int i = 0; i < 10; ++i) {
        db_server_sync::agendar_envio_servidor(2.0);
        // No pause after the tenth request, so the clock below starts right at it.
        if (i < 9) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto last = std::chrono::steady_clock::now();
    // Gives up after 4 seconds, so a push that fails to come shows as a wrong time instead of a
    // hang.
    while (pushes() == 0 && std::chrono::steady_clock::now() - last < std::chrono::seconds(4))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
    EXPECT_NEAR(after, 2.0, 0.2);
    // Half a second more lets a surplus push from an earlier request show itself before the count
    // is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(pushes(), 1);

    // The hosted server pushes nothing.
    env.set("SERVER_MODE", "1");
    cloud_link_calls::clear();
    db_server_sync::agendar_envio_servidor(0.0);
    // With a delay of zero a push would start almost at once, so a short wait is enough to notice
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pushes(), 0);
}

TEST_F(Uploads, ARecordFileRewrittenDuringUploadsAlwaysGoesOutWhole) {
    // Each save writes every row with its own number: a copy caught between
    // two saves would mix them, one caught halfway would be short.
    const fs::path csv = dir / "CONTROLE_RASTREABILIDADE_SUINO.csv";
    // A large table makes saving and reading take long enough to overlap, which is the situation
    // under test.
    constexpr std::size_t kRows = 50'000;
    // The row number plays no part: the 50,000 rows of one save carry the same version, so a
    // single differing row betrays a mixed copy.
    auto save = [&](int version) {
        TextTable t({"DATA", "FERRO"});
        const std::string v = std::to_string(version);
        for (std::size_t i = 0; i < kRows; ++i) t.add_row({"05/03/2026", v});
        return database::safe_to_csv(t, csv);
    };
    // The first version is saved before any upload starts, because a missing file would be
    // refused.
    ASSERT_TRUE(save(0).ok);
    // Written by the saving thread and read by the upload loop at the same time, hence atomic.
    std::atomic<bool> saving{true};
    std::thread writer([&] {
        for (int v = 1; v <= 200; ++v) EXPECT_TRUE(save(v).ok);
        saving = false;
    });
    int uploads = 0;
    // The second condition guarantees one upload even if the writer finishes before the loop
    // begins.
    while (saving || uploads == 0) {
        ASSERT_TRUE(db_server_sync::enviar_csv_para_servidor(csv, "Suino").ok);
        ++uploads;
    }
    writer.join();
    const auto up = sent("/upload-csv");
    // One request per call: no upload needed a second attempt, so each body below belongs to one
    // successful call.
    ASSERT_EQ(up.size(), static_cast<std::size_t>(uploads));
    for (const auto& q : up) {
        std::istringstream lines(q.fields.at("file"));
        std::string line, version;
        // Takes off a carriage return at the end, so the comparisons work with either kind of line
        // ending.
        auto next = [&] {
            if (!std::getline(lines, line)) return false;
            if (line.ends_with('\r')) line.pop_back();
            return true;
        };
        ASSERT_TRUE(next());
        // The file may begin with the three bytes of a UTF-8 byte order mark; the search steps
        // over them to the first letter of the header.
        ASSERT_EQ(line.substr(line.find_first_not_of("\xEF\xBB\xBF")), "DATA,FERRO");
        std::size_t rows = 0;
        while (next()) {
            // From a row such as 05/03/2026,7 this takes the 7. The first row sets the version
            // that the rest of the file has to match.
            const std::string v = line.substr(line.find(',') + 1);
            if (version.empty()) version = v;
            ASSERT_EQ(v, version) << "row " << rows;
            ++rows;
        }
        // Equal versions would also pass in a file cut short, so the number of rows is checked as
        // well.
        EXPECT_EQ(rows, kRows);
    }
}

TEST_F(Uploads, EveryAttemptGoesOverOneConnection) {
    test_support::SinkHttp sink(500);
    // The new address takes effect with the reload; without it the upload would still go to the
    // fixture's own server.
    env.set("SERVER_URL", sink.url());
    config::reload();
    write_file(dir / "ferros_cidade.json", "{}");
    const OpResult r = db_server_sync::enviar_ferros_cidade_para_servidor(dir / "ferros_cidade.json");
    EXPECT_EQ(r.message, "Erro ao enviar ferros/cidades: 500 - {}");
    EXPECT_EQ(sink.requests(), 3);
    // Three failed attempts share one connection, so a retry costs no new handshake. The fixture's
    // sleeper skips the waits, so the connection is not left idle between them.
    EXPECT_EQ(sink.connections(), 1);
}

TEST_F(Uploads, ALargeReportGoesOutWithoutSittingInMemory) {
    test_support::SinkHttp sink;
    env.set("SERVER_URL", sink.url());
    config::reload();
    const fs::path report = dir / "2026-03-05" / "grande.pdf";
    fs::create_directories(report.parent_path());
    { std::ofstream(report, std::ios::binary) << "%PDF"; }
    // 209,715,200 bytes, far above the memory allowed below.
    constexpr std::uint64_t kSize = 200ull * 1024 * 1024;
    fs::resize_file(report, kSize);  // sparse: no disk and no memory to make it

    // The peak starts again from what the process holds now.
    const std::uint64_t before = test_support::reset_peak_memory();
    const OpResult r = db_server_sync::enviar_relatorio_para_servidor(report, "2026-03-05");
    ASSERT_TRUE(r.ok) << r.message;
    // The request must be larger than the file, because the form around it adds its own bytes; a
    // truncated upload would fall short.
    EXPECT_GT(sink.largest(), kSize);
    // The limit of 32 MiB is less than a sixth of the file, so the report has to be read and sent
    // in pieces. Loading it whole even once would exceed the limit.
    EXPECT_LT(test_support::peak_memory() - before, 32ull * 1024 * 1024);
}

}  // namespace
