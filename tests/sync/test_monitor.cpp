// The connection monitor's online check and pull against a hosted server on
// loopback: the retry of the check, how the status times are read, which
// species are downloaded, and the rules that keep a local file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/text/files.hpp"
#include "support/http_fake.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "sync/monitor.hpp"

using namespace test_support;
namespace fs = std::filesystem;
namespace sync_ = db_server_sync;

namespace {

const std::string kCsv = "HORA,CURRAL,FERRO\n07:10,3,10\n";

// The last-upload record the uploads keep: a map of the test's own.
std::mutex g_mu;
std::map<std::string, double> g_uploaded;
double last_upload_of(const fs::path& p) {
    std::lock_guard lock(g_mu);
    auto it = g_uploaded.find(p.string());
    return it == g_uploaded.end() ? 0.0 : it->second;
}
void mark_uploaded(const fs::path& p, double t) {
    std::lock_guard lock(g_mu);
    g_uploaded[p.string()] = t;
}

double mtime(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(g_mu);
            g_uploaded.clear();
        }
        sync_::_set_upload_record(&last_upload_of, &mark_uploaded);
        fake = std::make_unique<HttpFake>([this](const FakeRequest& q) {
            std::lock_guard lock(mu);
            if (q.path == "/teste_imediato") return online.empty() ? FakeReply{200, "ok"} : next(online);
            if (q.path == "/api/active-data/status") return FakeReply{200, status.dump()};
            return download;
        });
        env.set("SERVER_URL", fake->base());
        config::reload();
        cloud_link_calls::clear();
    }
    void TearDown() override {
        sync_::_set_upload_record(nullptr, nullptr);
        fake.reset();
        config::reload();
    }
    static FakeReply next(std::vector<int>& codes) {
        const int c = codes.front();
        codes.erase(codes.begin());
        return FakeReply{c, "x"};
    }
    fs::path cattle() { return *config::get_csv_path("Bovino"); }
    size_t downloads() {
        size_t n = 0;
        for (const auto& r : fake->requests())
            if (r.path.ends_with("/download")) ++n;
        return n;
    }
    bool push_requested() {
        const auto calls = cloud_link_calls::recorded();
        return std::find(calls.begin(), calls.end(), "agendar_envio_servidor(0.5)") != calls.end();
    }

    TestEnv env;
    std::mutex mu;
    Json status = Json::object();
    FakeReply download{200, kCsv, "text/csv"};
    std::vector<int> online;  // the check's statuses in turn; empty: always 200
    std::unique_ptr<HttpFake> fake;
};

TEST_F(MonitorTest, OnlineCheckRetriesOnce) {
    struct Case {
        const char* name;
        std::vector<int> statuses;
        bool online;
        size_t requests;
    };
    for (const Case& c : {Case{"answers", {200}, true, 1}, Case{"second try answers", {503, 200}, true, 2},
                          Case{"both fail", {503, 500}, false, 2}}) {
        const size_t before = fake->requests_to("/teste_imediato").size();
        {
            std::lock_guard lock(mu);
            online = c.statuses;
        }
        EXPECT_EQ(sync_::verificar_servidor_online(), c.online) << c.name;
        EXPECT_EQ(fake->requests_to("/teste_imediato").size() - before, c.requests) << c.name;
    }
    env.set("SERVER_URL", "http://127.0.0.1:1");
    config::reload();
    EXPECT_FALSE(sync_::verificar_servidor_online());
}

TEST_F(MonitorTest, AMissingFileIsPulledWithTheServersTimeAndNotPushedBack) {
    // Milliseconds read as seconds; the pigs are absent from the status.
    status = {{"Bovino", 1'700'000'000'000.0}};
    auto r = sync_::puxar_dados_do_servidor();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Atualizado: Bovino");
    EXPECT_EQ(read_file(cattle()), kCsv);
    EXPECT_DOUBLE_EQ(mtime(cattle()), 1'700'000'000.0);
    EXPECT_EQ(downloads(), 1u);
    const auto dl = fake->requests().back();
    EXPECT_EQ(dl.path, "/api/active-data/Bovino/download");
    EXPECT_TRUE(dl.query.count("company_id"));
    EXPECT_FALSE(fs::exists(*config::get_csv_path("Suíno")));

    r = sync_::puxar_dados_do_servidor();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Já está atualizado");
    EXPECT_EQ(downloads(), 1u);
    EXPECT_FALSE(push_requested());
}

TEST_F(MonitorTest, LocalWorkNotYetUploadedIsNeverOverwritten) {
    files::write_atomic(cattle(), "HORA,CURRAL,FERRO\n08:00,9,LOCAL\n");
    mark_uploaded(cattle(), mtime(cattle()) - 60);  // saved after its last upload
    status = {{"Bovino", mtime(cattle()) + 3600}};
    auto r = sync_::puxar_dados_do_servidor();
    EXPECT_EQ(r.message, "Já está atualizado");
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(push_requested());
    EXPECT_NE(read_file(cattle()).find("LOCAL"), std::string::npos);
}

TEST_F(MonitorTest, ADownloadThatIsNotARecordFileLeavesTheLocalOne) {
    status = {{"Bovino", 1'700'000'000.0}};
    for (const FakeReply& bad : {FakeReply{200, "<html>erro</html>\n", "text/html"}, FakeReply{200, "{}\n"},
                                 FakeReply{200, ""}, FakeReply{404, kCsv}}) {
        download = bad;
        const auto r = sync_::puxar_dados_do_servidor();
        EXPECT_EQ(r.message, "Já está atualizado") << bad.body;
        EXPECT_FALSE(fs::exists(cattle())) << bad.body;
    }
}

TEST_F(MonitorTest, StatusFailures) {
    fake = std::make_unique<HttpFake>([](const FakeRequest&) { return FakeReply{500, "{}"}; });
    env.set("SERVER_URL", fake->base());
    config::reload();
    auto r = sync_::puxar_dados_do_servidor();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Erro ao consultar status do servidor");

    env.set("SERVER_URL", "http://127.0.0.1:1");
    config::reload();
    r = sync_::puxar_dados_do_servidor();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("Servidor offline ou erro: ")) << r.message;
}

}  // namespace
