// Running the application: the port fall-back, a start-up that fails to bind,
// and the start-up hooks before the first request.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>
#include <utility>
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
    ~PortHolder() { release(); }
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
    void release() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }
    void release_last() {
        if (fds_.empty()) return;
        ::close(fds_.back());
        fds_.pop_back();
    }

private:
    std::vector<int> fds_;
};

// The system's range of ports for outgoing connections ("low high").
std::pair<int, int> ephemeral_ports() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768, high = 60999;
    in >> low >> high;
    return {low, high};
}

// `count` consecutive ports, each held by `holder`, answered by their first.
// Bases come from below the ports of outgoing connections, which a busy machine
// may have taken nearly all of, and the ports are held at once rather than
// found free and taken later: nothing can take them in between. 0 when no base
// could be held.
int hold_range(PortHolder& holder, int count) {
    const auto [low, high] = ephemeral_ports();
    const bool below = low - count > 10000;
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> base_of(below ? 10000 : high + 1, below ? low - count : 65535 - count);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int base = base_of(pick);
        int p = base;
        while (p < base + count && holder.hold(p)) ++p;
        if (p == base + count) return base;
        holder.release();
    }
    return 0;
}

// With base..base+3 held, the fall-back serves on base+4 and says so in chosen_port().
// The caller holds base..base+4; the fifth is let go just before the server starts.
void expect_fallback_to_fifth_port(PortHolder& busy, int base) {
    busy.release_last();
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
    PortHolder busy;
    for (int p = 8000; p < 8005; ++p)
        if (!busy.hold(p)) GTEST_SKIP() << "ports 8000-8004 are in use on this machine";
    expect_fallback_to_fifth_port(busy, 8000);
}

TEST(ServerRun, FallbackFromAnyBaseTakesTheFirstFreePort) {
    test_support::TestEnv env;
    PortHolder busy;
    const int base = hold_range(busy, 5);
    ASSERT_NE(base, 0);
    expect_fallback_to_fifth_port(busy, base);
}

TEST(ServerRun, WithAllTenPortsBusyTheBaseIsTriedAndTheFailureRaised) {
    test_support::TestEnv env;
    PortHolder busy;
    const int base = hold_range(busy, 10);
    ASSERT_NE(base, 0);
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
