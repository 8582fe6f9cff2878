// The tenant database and the hosted start-up:
//   - one company look-up on SQLite (the target: under 1 ms);
//   - 200 look-ups at once, the 99th percentile of their latencies (under
//     50 ms), on SQLite and, with DATABASE_URL set, on that PostgreSQL server;
//   - the first "/health" answer of a hosted server whose 100 companies' stores
//     accept connections and never answer (under 2 s).
//
//   bench_tenant [--benchmark_filter=...]
//   DATABASE_URL=postgresql://tavernil@127.0.0.1:PORT/postgres bench_tenant
//
// Runs in a temporary program folder of its own; on PostgreSQL it adds its
// companies ("BENCH0"...) to the database given.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "server/main.hpp"
#include "server/services/r2_sync.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_models.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_dir;
// The DATABASE_URL the program was started with, kept here because the variable itself is set and
// unset between benchmarks. Empty means the PostgreSQL round is skipped.
std::string g_postgres_url;

// Must run before the benchmarks: it points the environment at the temporary folders and then
// reloads the configuration. The process id in the folder name keeps runs at the same time apart.
void use_temporary_folders() {
    g_dir = fs::temp_directory_path() / ("tavernil-bench-tenant-" + std::to_string(::getpid()));
    fs::create_directories(g_dir / "app");
    platform::set_env("HOME", g_dir.string());
    platform::set_env("LOCALAPPDATA", (g_dir / "local").string());
    platform::set_env("TAVERNIL_APP_DIR", (g_dir / "app").string());
    platform::set_env("SERVER_MODE", "");
    platform::set_env("LOG_LEVEL", "WARNING");
    // The address is saved before the variable is removed; use_engine puts it back for the
    // PostgreSQL round.
    if (auto url = platform::get_env("DATABASE_URL")) g_postgres_url = *url;
    platform::unset_env("DATABASE_URL");
    config::reload();
}

// The engine of the run: SQLite, or the PostgreSQL server of DATABASE_URL.
bool use_engine(bool postgres) {
    if (postgres) {
        if (g_postgres_url.empty()) return false;
        platform::set_env("DATABASE_URL", g_postgres_url);
    } else {
        platform::unset_env("DATABASE_URL");
    }
    // The variable is settled first, then the old engine is dropped, so init_database starts
    // afresh with the choice just made.
    server::db_models::reset_engine();
    if (!server::db_models::init_database()) return false;
    // Fills BENCH0 to BENCH49, the ids the look-ups reach with their index modulo 50. The rows are
    // saved again at each call, under the same ids.
    for (int i = 0; i < 50; ++i) {
        const std::string id = "BENCH" + std::to_string(i);
        server::db_auth::save_company_db({{"company_id", id},
                                          {"name", "Frigorífico " + id},
                                          {"email", id + "@bench.example"},
                                          {"password_hash", "x"},
                                          {"api_token", std::string(64, 'f')}});
    }
    return true;
}

// Takes the samples by value, so sorting leaves the caller's order alone. With four samples, p =
// 0.50 picks index 2; p = 1.0 gives index 4, which is cut to 3, the largest value. No samples give
// 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_LookupSqlite(benchmark::State& state) {
    if (!use_engine(false)) return state.SkipWithError("SQLite tenant database unavailable");
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Walks through the companies in turn: the 51st look-up is back at BENCH0.
        auto c = server::db_auth::get_company_by_id_db("BENCH" + std::to_string(i++ % 50));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!c) return state.SkipWithError("company not found");
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_LookupSqlite)->Unit(benchmark::kMicrosecond);

// Each round: 200 threads released at once, one look-up each.
void BM_ConcurrentLookups(benchmark::State& state) {
    const bool postgres = state.range(0) == 1;
    if (!use_engine(postgres))
        return state.SkipWithError(postgres ? "DATABASE_URL not set or unreachable" : "SQLite unavailable");
    state.SetLabel(postgres ? "PostgreSQL" : "SQLite");
    constexpr int kThreads = 200;
    std::vector<double> all;
    int failures = 0;
    for (auto _ : state) {
        // One slot per thread, written by that thread alone and read after the joins, so the
        // samples need no lock.
        std::vector<double> ms(kThreads);
        // Holds the threads back until count_down. Without it the early ones would finish while
        // later ones were still being created, and the look-ups would not compete.
        std::latch go(1);
        std::atomic<int> ready{0}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index t is copied because the loop goes on changing it; the rest is captured by
            // reference and outlives the threads, which are joined within the round.
            threads.emplace_back([&, t] {
                ++ready;
                go.wait();
                // Read after the release, so waiting at the latch is not part of the latency.
                const auto t0 = Clock::now();
                if (!server::db_auth::get_company_by_id_db("BENCH" + std::to_string(t % 50))) ++failed;
                ms[t] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        // The round is timed from the release to the last join; creating the 200 threads stays
        // outside.
        const auto round = Clock::now();
        go.count_down();
        for (auto& th : threads) th.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - round).count());
        // Samples of all rounds are pooled: 20 rounds of 200 threads give 4,000 values for the
        // percentiles.
        all.insert(all.end(), ms.begin(), ms.end());
        failures += failed.load();
    }
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.counters["max_ms"] = percentile(all, 1.0);
    // A failed look-up does not stop the run; its latency is among the samples and it is counted
    // here.
    state.counters["failures"] = failures;
}
BENCHMARK(BM_ConcurrentLookups)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// A loopback peer that accepts connections and never answers.
struct SilentStore {
    int fd = -1;
    int port = 0;
    // There is no accept call: the kernel completes the connections from the listen queue, and
    // nothing ever reads or answers them. Port 0 lets the kernel choose, and getsockname tells
    // which port it was.
    SilentStore() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 1024);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentStore() { ::close(fd); }
    // What a storage call meets: a connection, then silence until its time-out.
    void call() const {
        // A socket of its own for each call and no change to the object, so several threads may
        // call this at once.
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Bounds the recv below, which would otherwise block for good on a peer that sends
        // nothing.
        timeval tv{static_cast<long>(server::r2_sync::STARTUP_CONNECT_TIMEOUT_SECONDS), 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        char b;
        ::recv(c, &b, 1, 0);
        ::close(c);
        // Thrown whatever recv returned, so a call never ends normally.
        throw std::runtime_error("Read timed out");
    }
};

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// True when GET /health on the port answers 200.
bool health_ok(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Keeps one try from blocking for good when the port accepts but does not answer; recv gives
    // up after two seconds.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ::send(fd, req.data(), req.size(), 0);
        char buf[64] = {};
        // "HTTP/1.1 200" has 12 characters, so a shorter reply fails at once; rfind from position
        // 0 is a starts-with test. The zero-filled buffer, read one byte short, keeps the text
        // terminated.
        ok = ::recv(fd, buf, sizeof buf - 1, 0) > 12 && std::string(buf).rfind("HTTP/1.1 200", 0) == 0;
    }
    ::close(fd);
    return ok;
}

void BM_FirstHealthWithHangingStores(benchmark::State& state) {
    platform::unset_env("DATABASE_URL");
    platform::set_env("SERVER_MODE", "1");
    config::reload();
    // Shared with the restore step below, which holds its own reference, so the listener stays
    // open as long as a copy of that step exists.
    auto store = std::make_shared<SilentStore>();
    Json list = Json::array();
    // EMP0 to EMP99, all with the one silent store as their endpoint.
    for (int i = 0; i < 100; ++i)
        list.push_back({{"company_id", "EMP" + std::to_string(i)},
                        {"r2_config", {{"endpoint", "http://127.0.0.1:" + std::to_string(store->port)}}}});
    fs::create_directories(config::get_license_dir());
    json_utils::atomic_write_text(config::get_license_dir() / "companies.json", list.dump());
    std::vector<double> ms;
    for (auto _ : state) {
        auto options = server::AppOptions::from_environment();
        options.settings.hosted = true;
        // Stands in for the real restore: it blocks until the receive time-out and then throws, so
        // the return after it only satisfies the signature.
        options.startup_steps.restore_db = [store](const std::string&) -> fs::path {
            store->call();
            return {};
        };
        const int port = free_port();
        server::ServerControl control;
        // Started before the thread, so building the app counts towards the first answer.
        const auto t0 = Clock::now();
        std::thread serving([&] {
            // An exception that left the thread function would end the whole program.
            try {
                server::run_app_blocking(server::build_app(options), "127.0.0.1", port, false, &control);
            } catch (...) {}
        });
        // Asks again every 2 ms until the first 200. After ten seconds it stops asking, and the
        // time so far is recorded as the result.
        while (!health_ok(port) && Clock::now() - t0 < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1000);
        // The time is already taken, so stopping is not measured. The request must come before
        // join, which waits for the server to return.
        control.request_stop();
        serving.join();
    }
    state.counters["max_ms"] = percentile(ms, 1.0);
    // Puts back the mode set at start-up, so a benchmark run after this one does not find the
    // hosted setting.
    platform::set_env("SERVER_MODE", "");
    config::reload();
}
BENCHMARK(BM_FirstHealthWithHangingStores)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    use_temporary_folders();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
