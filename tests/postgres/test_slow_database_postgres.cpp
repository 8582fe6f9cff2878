// The hosted server while its PostgreSQL server is slow, locked or stopped,
// and under made-up session cookies. The server reaches the database through
// a loopback relay of this test that can stop passing bytes (a paused server:
// its connections stay open, nothing comes back).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "server/live_server.hpp"
#include "server/main.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/tenant_fixture.hpp"
#include "support/pausable_relay.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One request on its own connection: status, body and seconds taken.
struct Answer {
    int status = 0;
    std::string text;
    double seconds = 0;
};

Answer ask(int port, const std::string& path, const std::string& cookie = "") {
    const auto start = Clock::now();
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                (cookie.empty() ? "" : "Cookie: session_token=" + cookie + "\r\n") + "\r\n";
    Answer a;
    a.text = test_server::raw_exchange(port, request);
    a.status = test_server::raw_status(a.text);
    a.seconds = seconds_since(start);
    return a;
}

class SlowDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tenant_test::kPostgresUrl) GTEST_SKIP() << "DATABASE_URL is not set (scripts/test-postgres.sh sets it)";
        db.create_postgres_database();
        real_url = platform::get_env("DATABASE_URL").value_or("");
        const auto [host, port] = test_support::host_and_port(real_url);
        relay = std::make_unique<test_support::PausableRelay>(host, port);
        db.env.set("DATABASE_URL", test_support::through(real_url, relay->port()));
        db.env.set("DB_STATEMENT_TIMEOUT", "1");
        db.env.set("SERVER_MODE", "1");
        config::reload();
        ASSERT_TRUE(server::db_models::init_database());
        ASSERT_TRUE(
            server::db_auth::save_company_db({{"company_id", "LENTA"}, {"name", "Lenta"}, {"email", "l@x.br"}}));
        server::Request login;
        server::Response answer;
        auto token = server::db_auth::create_session_db("LENTA", login, answer, true);
        ASSERT_TRUE(token);
        session = *token;
    }
    void TearDown() override {
        relay.reset();
        db.env.set("SERVER_MODE", "");
        config::reload();
    }
    std::shared_ptr<server::App> app(int capacity = 1000000) {
        auto o = test_server::options(true);
        o.settings.rate_limit_capacity = capacity;
        o.settings.rate_limit_refill_rate = 0.001;
        return server::build_app(o);
    }

    tenant_test::Database db{tenant_test::Backend::Postgres};
    std::string real_url, session;
    std::unique_ptr<test_support::PausableRelay> relay;
};

const std::string kUnavailable = R"({"detail":"Banco de dados indisponível. Tente novamente em instantes."})";

}  // namespace

// A stopped database: /health and the public pages answer at once; requests
// that need it get 503 (not the login page) within the statement time limit,
// then at once while it stays stopped; once it answers again, so does the
// server, by itself.
TEST_F(SlowDatabase, AStoppedDatabaseHoldsNoOtherRequestAndTheServerRecoversByItself) {
    auto application = app();
    application->get("/api/sync/consulta", [](server::Request&) {
        int one = 0;
        server::db_models::get_readonly_session([&](soci::session& s) { s << "SELECT 1", soci::into(one); });
        return server::Response::json(200, {{"um", one}});
    });
    test_server::LiveServer srv(application);
    ASSERT_TRUE(srv.ready());
    ASSERT_EQ(ask(srv.port(), "/empresa/hub/", session).status, 200);

    relay->pause();
    std::vector<std::future<Answer>> waiting;
    for (int i = 0; i < 15; ++i)
        waiting.push_back(std::async(
            std::launch::async, [&, i] { return ask(srv.port(), "/empresa/hub/", "inventado-" + std::to_string(i)); }));
    waiting.push_back(std::async(std::launch::async, [&] { return ask(srv.port(), "/empresa/hub/", session); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const char* path : {"/health", "/", "/login", "/manifest.json"}) {
        const Answer a = ask(srv.port(), path, session);
        EXPECT_NE(a.status, 503) << path;
        EXPECT_NE(a.status, 0) << path;
        EXPECT_LT(a.seconds, 0.5) << path << " waited for the database";
    }
    for (auto& w : waiting) {
        const Answer a = w.get();
        EXPECT_EQ(a.status, 503) << a.text.substr(0, 300);
        EXPECT_NE(a.text.find(kUnavailable), std::string::npos);
        EXPECT_LT(a.seconds, 4.0) << "beyond the statement time limit";
    }
    const Answer again = ask(srv.port(), "/empresa/hub/", session);
    EXPECT_EQ(again.status, 503);
    EXPECT_LT(again.seconds, 0.5) << "a database known stopped is not waited for again";

    relay->resume();
    const auto start = Clock::now();
    int status = 0;
    while (seconds_since(start) < 15 && (status = ask(srv.port(), "/empresa/hub/", session).status) != 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(status, 200) << "the server did not recover";

    // A route's own statement, with nothing else asking the database: its
    // connection is cut a second past the statement limit.
    relay->pause();
    const Answer own = ask(srv.port(), "/api/sync/consulta");
    EXPECT_EQ(own.status, 503) << own.text.substr(0, 300);
    EXPECT_LT(own.seconds, 4.0);
    relay->resume();
}

// A locked "sessions" table: the look-ups end at the statement time limit
// with 503, /health never waits, and the table works again once released.
TEST_F(SlowDatabase, ALockedSessionsTableEndsLookUpsAtTheTimeLimit) {
    test_server::LiveServer srv(app());
    ASSERT_TRUE(srv.ready());
    soci::session locker(soci::postgresql, server::db_models::pg_connect_string(real_url, 5));
    locker << "BEGIN";
    locker << "LOCK TABLE sessions IN ACCESS EXCLUSIVE MODE";

    std::vector<std::future<Answer>> waiting;
    for (int i = 0; i < 15; ++i)
        waiting.push_back(std::async(
            std::launch::async, [&, i] { return ask(srv.port(), "/empresa/hub/", "trancado-" + std::to_string(i)); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Answer health = ask(srv.port(), "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_LT(health.seconds, 0.5);
    for (auto& w : waiting) {
        const Answer a = w.get();
        EXPECT_EQ(a.status, 503) << a.text.substr(0, 300);
        EXPECT_LT(a.seconds, 4.0);
    }
    locker << "COMMIT";
    const auto start = Clock::now();
    int status = 0;
    while (seconds_since(start) < 10 && (status = ask(srv.port(), "/empresa/hub/", session).status) != 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(status, 200);
}

// 1,000 made-up cookies from one address in a burst: the database sees at
// most the bucket's allowance of them, refusals spend that bucket, and the
// rest are answered 429 without a look-up. A cookie the table did not know is
// not asked for again.
TEST_F(SlowDatabase, MadeUpCookiesReachTheDatabaseOnlyUpToTheBucketsAllowance) {
    constexpr int kCapacity = 20;
    test_server::LiveServer srv(app(kCapacity));
    ASSERT_TRUE(srv.ready());
    const int before = relay->session_lookups();
    std::map<int, int> statuses;
    for (int i = 0; i < 1000; ++i) ++statuses[ask(srv.port(), "/empresa/hub/", "rajada-" + std::to_string(i)).status];
    const int lookups = relay->session_lookups() - before;
    EXPECT_LE(lookups, kCapacity);
    EXPECT_EQ(statuses[302], kCapacity);
    EXPECT_EQ(statuses[429], 1000 - kCapacity);

    // One made-up cookie again and again (a fresh server, a full bucket): one look-up.
    test_server::LiveServer other(app(kCapacity));
    ASSERT_TRUE(other.ready());
    const int start = relay->session_lookups();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ask(other.port(), "/", "sempre-o-mesmo").status, 200);
    for (int i = 0; i < 10; ++i) ask(other.port(), "/empresa/hub/", "sempre-o-mesmo");
    EXPECT_EQ(relay->session_lookups() - start, 1);
}
