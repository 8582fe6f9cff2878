// The hosted server while its PostgreSQL server is slow, locked or stopped,
// and under made-up session cookies. The server reaches the database through
// a loopback relay of this test that can stop passing bytes (a paused server:
// its connections stay open, nothing comes back).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "server/live_server.hpp"
#include "server/main.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/tenant_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A TCP relay on loopback to the test's PostgreSQL server. pause() stops it
// passing bytes either way; it counts the session look-ups it passes.
class PausableRelay {
public:
    PausableRelay(std::string host, int port) : host_(std::move(host)), port_(port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        listen_port_ = ntohs(addr.sin_port);
        ::listen(listener_, 64);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~PausableRelay() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : pipes_) t.join();
        for (int fd : fds_) ::close(fd);
    }
    int port() const { return listen_port_; }
    void pause() { paused_ = true; }
    void resume() { paused_ = false; }
    int session_lookups() const { return lookups_; }

private:
    void accept_loop() {
        while (!stop_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port_));
            ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
            if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                ::close(upstream);
                continue;
            }
            std::lock_guard lock(mutex_);
            fds_.push_back(client);
            fds_.push_back(upstream);
            pipes_.emplace_back([this, client, upstream] { pipe(client, upstream, true); });
            pipes_.emplace_back([this, client, upstream] { pipe(upstream, client, false); });
        }
    }
    void pipe(int from, int to, bool to_server) {
        static const std::string lookup = "FROM sessions WHERE session_token";
        std::string tail;
        char buf[16384];
        while (!stop_) {
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (to_server) {
                tail.append(buf, static_cast<size_t>(n));
                for (auto at = tail.find(lookup); at != std::string::npos; at = tail.find(lookup, at + 1)) ++lookups_;
                tail = tail.substr(tail.size() > lookup.size() ? tail.size() - lookup.size() + 1 : 0);
            }
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) return;
                sent += m;
            }
        }
        ::shutdown(to, SHUT_RDWR);
    }

    std::string host_;
    int port_;
    int listener_ = -1;
    int listen_port_ = 0;
    std::atomic<bool> stop_{false}, paused_{false};
    std::atomic<int> lookups_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pipes_;
    std::vector<int> fds_;
};

// "postgresql://user@host:port/db?x" -> {host, port}.
std::pair<std::string, int> host_and_port(const std::string& url) {
    const auto at = url.find('@');
    const auto start = at == std::string::npos ? url.find("://") + 3 : at + 1;
    const auto end = url.find_first_of("/?", start);
    const std::string hp = url.substr(start, end - start);
    const auto colon = hp.rfind(':');
    if (colon == std::string::npos) return {hp, 5432};
    return {hp.substr(0, colon), std::stoi(hp.substr(colon + 1))};
}

std::string through(const std::string& url, int relay_port) {
    const auto [host, port] = host_and_port(url);
    const std::string from = host + ":" + std::to_string(port);
    std::string out = url;
    out.replace(out.find(from), from.size(), "127.0.0.1:" + std::to_string(relay_port));
    return out;
}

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
        const auto [host, port] = host_and_port(real_url);
        relay = std::make_unique<PausableRelay>(host, port);
        db.env.set("DATABASE_URL", through(real_url, relay->port()));
        db.env.set("DB_STATEMENT_TIMEOUT", "1");
        db.env.set("SERVER_MODE", "1");
        config::reload();
        ASSERT_TRUE(server::db_models::init_database());
        ASSERT_TRUE(server::db_auth::save_company_db({{"company_id", "LENTA"}, {"name", "Lenta"}, {"email", "l@x.br"}}));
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
    std::unique_ptr<PausableRelay> relay;
};

const std::string kUnavailable = R"({"detail":"Banco de dados indisponível. Tente novamente em instantes."})";

}  // namespace

// A stopped database: /health and the public pages answer at once; requests
// that need it get 503 (not the login page) within the statement time limit,
// then at once while it stays stopped; once it answers again, so does the
// server, by itself.
TEST_F(SlowDatabase, AStoppedDatabaseHoldsNoOtherRequestAndTheServerRecoversByItself) {
    test_server::LiveServer srv(app());
    ASSERT_TRUE(srv.ready());
    ASSERT_EQ(ask(srv.port(), "/empresa/hub/", session).status, 200);

    relay->pause();
    std::vector<std::future<Answer>> waiting;
    for (int i = 0; i < 15; ++i)
        waiting.push_back(std::async(std::launch::async, [&, i] {
            return ask(srv.port(), "/empresa/hub/", "inventado-" + std::to_string(i));
        }));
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
        waiting.push_back(std::async(std::launch::async, [&, i] {
            return ask(srv.port(), "/empresa/hub/", "trancado-" + std::to_string(i));
        }));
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
