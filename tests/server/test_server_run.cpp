// Running the application: the port fall-back, a start-up that fails to bind,
// and the start-up hooks before the first request.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/config/config.hpp"

#include "core/platform/platform.hpp"
#include "live_server.hpp"
#include "server/web/http_server.hpp"
#include "support/test_env.hpp"

namespace {

// Listening sockets on all interfaces that keep ports busy for a test.
class PortHolder {
public:
    ~PortHolder() {
        for (int fd : fds_) ::close(fd);
    }
    bool hold(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return false;
        }
        fds_.push_back(fd);
        return true;
    }

private:
    std::vector<int> fds_;
};

bool range_free(int base, int count) {
    for (int p = base; p < base + count; ++p)
        if (p >= 65536 || !server::port_is_free(static_cast<uint16_t>(p))) return false;
    return true;
}

// A base whose next `count` ports are free right now.
int free_range(int count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int base = test_support::free_port();
        if (range_free(base, count)) return base;
    }
    return 0;
}

// With base..base+3 held, the fall-back serves on base+4 and says so in chosen_port().
void expect_fallback_to_fifth_port(int base) {
    PortHolder busy;
    for (int p = base; p < base + 4; ++p) ASSERT_TRUE(busy.hold(p)) << p;
    const auto port_env = platform::get_env("PORT");
    server::ServerControl control;
    std::thread t([&] { server::run_server_blocking("127.0.0.1", base, true, &control); });
    const std::string url = "http://127.0.0.1:" + std::to_string(base + 4) + "/health";
    EXPECT_TRUE(test_support::wait_for_http(url));
    EXPECT_EQ(test_support::http_get(url).status, 200);
    EXPECT_EQ(server::chosen_port(), base + 4);
    EXPECT_EQ(platform::get_env("PORT"), port_env) << "the environment is never written once threads run";
    control.request_stop();
    t.join();
}

}  // namespace

TEST(ServerRun, WithPorts8000To8003BusyTheFallbackServesOn8004) {
    test_support::TestEnv env;
    if (!range_free(8000, 5)) GTEST_SKIP() << "ports 8000-8004 are in use on this machine";
    expect_fallback_to_fifth_port(8000);
}

TEST(ServerRun, FallbackFromAnyBaseTakesTheFirstFreePort) {
    test_support::TestEnv env;
    int base = free_range(5);
    ASSERT_NE(base, 0);
    expect_fallback_to_fifth_port(base);
}

TEST(ServerRun, WithAllTenPortsBusyTheBaseIsTriedAndTheFailureRaised) {
    test_support::TestEnv env;
    int base = free_range(10);
    ASSERT_NE(base, 0);
    PortHolder busy;
    for (int p = base; p < base + 10; ++p) ASSERT_TRUE(busy.hold(p));
    EXPECT_EQ(server::_find_free_port(base, 10), base);
    EXPECT_THROW(server::run_server_blocking("127.0.0.1", base, true), std::runtime_error);
    EXPECT_EQ(server::chosen_port(), base);
}

TEST(ServerRun, StartupHooksRunBeforeTheFirstRequest) {
    test_support::TestEnv env;
    auto app = server::build_app(test_server::options(false));
    std::atomic<int> starts{0};
    app->on_startup([&] { starts++; });
    app->get("/api/sync/inicio", [&](server::Request&) { return server::Response::json(200, {{"starts", starts.load()}}); });
    test_server::LiveServer srv(app);
    ASSERT_TRUE(srv.ready());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Json::parse(test_support::http_get(srv.url("/api/sync/inicio")).body)["starts"], 1);
}

// The desktop starts its server on a thread of its own while the UI thread, the
// save worker and the server's handlers read settings. Starting and stopping it
// over and over beside such readers must neither crash nor touch the
// environment; under ThreadSanitizer the same run shows any race.
TEST(ServerRun, StartsAndStopsManyTimesWhileOtherThreadsReadSettings) {
    test_support::TestEnv env;
    const auto port_env = platform::get_env("PORT");
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                (void)config::globals().DADOS_CURRAL_DIR;
                (void)config::is_server_mode();
                (void)platform::get_env("PORT");
                (void)platform::get_env("HOME");
                (void)server::chosen_port();
                reads++;
            }
        });
    }
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        const int port = test_support::free_port();
        server::ServerControl control;
        std::thread t([&] {
            try {
                server::run_server_blocking("127.0.0.1", port, false, &control);
            } catch (...) {}
        });
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
        EXPECT_TRUE(test_support::wait_for_http(url));
        EXPECT_EQ(server::chosen_port(), port);
        control.request_stop();
        t.join();
    }
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(platform::get_env("PORT"), port_env);
}
