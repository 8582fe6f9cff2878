// The company logins through the whole application in process (every layer,
// the gate, the throttle, the registry, "sessions.json"), on the desktop's
// file sessions:
//   - a master-password login against one password derivation alone: the
//     login should cost at most the derivation and 5 ms more (median);
//   - "/api/auth/check" with a live session among 500 others: under 1 ms;
//   - 200 logins of distinct companies at once: the slowest under 2 s
//     (counter "slowest_ms").
//   build/bin/bench_auth

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "server/main.hpp"
#include "server/tenant/session_store.hpp"

namespace {

namespace fs = std::filesystem;

// The derivation and the login benchmarks use this same password, so the gap between their times
// is what a login adds.
constexpr const char* kPassword = "senha-do-benchmark";
// It also sets how many companies app() registers: indexes 0 to 200, so 201. The concurrent logins
// take 1 to 200 and the single logins take 0.
constexpr int kConcurrent = 200;

// Has to run before the registry is written and the application is built, since both follow these
// variables. The process id in the folder name keeps two simultaneous runs apart.
void use_temporary_folders() {
    const fs::path dir = fs::temp_directory_path() / ("tavernil-bench-auth-" + std::to_string(::getpid()));
    fs::create_directories(dir / "app");
    platform::set_env("HOME", dir.string());
    platform::set_env("LOCALAPPDATA", (dir / "local").string());
    platform::set_env("TAVERNIL_APP_DIR", (dir / "app").string());
    platform::set_env("SERVER_MODE", "");
    platform::set_env("RATE_LIMIT_CAPACITY", "100000000");
    platform::set_env("RATE_LIMIT_REFILL_RATE", "100000000");
    if (!platform::get_env("LOG_LEVEL")) platform::set_env("LOG_LEVEL", "WARNING");
    config::reload();
}

// Derived on the first call and shared by the 201 records, which saves 200 slow derivations during
// setup.
const std::string& password_hash() {
    static const std::string h = security::hash_password(kPassword);
    return h;
}

std::string email_of(int i) { return "empresa" + std::to_string(i) + "@bench.test"; }

// The lambda runs once, for whichever benchmark gets here first. It sets the folders, then
// registers the companies, then builds the application; in another order the records could land
// outside the temporary folder.
server::App& app() {
    static auto a = [] {
        use_temporary_folders();
        for (int i = 0; i <= kConcurrent; ++i)
            company_registry::add_company({{"company_id", "BENCH" + std::to_string(i)},
                                           {"name", "Empresa"},
                                           {"email", email_of(i)},
                                           {"password_hash", password_hash()}});
        return server::build_app(server::AppOptions::from_environment());
    }();
    return *a;
}

server::Request login_request(int company) {
    server::Request r;
    r.method = "POST";
    r.path = "/api/auth/login";
    r.peer_ip = "127.0.0.1";
    r.peer_loopback = true;
    r.headers = {{"Host", "127.0.0.1:8000"}, {"Content-Type", "application/json"}};
    r.body = Json{{"email", email_of(company)}, {"password", kPassword}}.dump();
    return r;
}

// Cuts the attributes off, leaving the form a Cookie header takes: "session_token=abc; Path=/"
// gives "session_token=abc". Without a ';' the whole value is kept. An empty result means that no
// session was granted, and callers treat it as a failed login.
std::string session_cookie(const server::Response& resp) {
    for (const auto& [k, v] : resp.headers)
        if (server::iequals(k, "Set-Cookie") && v.starts_with("session_token=")) return v.substr(0, v.find(';'));
    return "";
}

void BM_Derivation(benchmark::State& state) {
    // Called for its setup alone. It also fills password_hash(), so the loop below times the
    // verification and not the first hashing.
    app();
    for (auto _ : state) benchmark::DoNotOptimize(security::verify_password(password_hash(), kPassword));
}

void BM_Login(benchmark::State& state) {
    server::App& a = app();
    for (auto _ : state) {
        server::Request r = login_request(0);
        auto resp = a.handle(r);
        if (session_cookie(resp).empty()) state.SkipWithError("login sem sessão");
    }
}

void BM_Check(benchmark::State& state) {
    server::App& a = app();
    // A file that holds a busy week's other sessions.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Saved straight into the store, so the 500 sessions cost no derivation. Times are in seconds,
    // and 86400 puts the second one a day ahead.
    for (int i = 0; i < 500; ++i)
        server::session_store::save_file_session("outra-" + std::to_string(i), {"BENCH1", now, now + 86400, false});
    server::Request login = login_request(0);
    const std::string cookie = session_cookie(a.handle(login));
    server::Request proto;
    proto.method = "GET";
    proto.path = "/api/auth/check";
    proto.peer_ip = "127.0.0.1";
    proto.peer_loopback = true;
    proto.headers = {{"Host", "127.0.0.1:8000"}, {"Cookie", cookie}};
    for (auto _ : state) {
        // A fresh copy gives each call the same starting request, whatever the layers write into
        // it; the copy is part of the measured time.
        server::Request r = proto;
        auto resp = a.handle(r);
        if (resp.body.find("\"authenticated\":true") == std::string::npos) state.SkipWithError("sessão perdida");
    }
}

// What a login adds to its derivation: the registry look-up, the session
// written to "sessions.json" (synced to disk), the answer.
void BM_SessionWrite(benchmark::State& state) {
    app();
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Restarts at 0 whenever the library calls this function again, so keys repeat between runs
    // but not within one.
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(server::session_store::save_file_session("escrita-" + std::to_string(++i),
                                                                          {"BENCH1", now, now + 60, false}));
}

void BM_ConcurrentLogins(benchmark::State& state) {
    server::App& a = app();
    double slowest = 0;
    for (auto _ : state) {
        // Sized before the threads start: each thread writes just its own element, so no lock is
        // needed, and the joins make the values visible to the maximum below.
        std::vector<double> ms(kConcurrent, 0);
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kConcurrent; ++i)
            threads.emplace_back([&, i] {
                // Read inside the thread, so the time includes waiting for other logins but not
                // the thread's creation.
                const auto t0 = std::chrono::steady_clock::now();
                // Threads 0 to 199 log in companies 1 to 200, so no company logs in twice in one
                // round.
                server::Request r = login_request(i + 1);
                if (session_cookie(a.handle(r)).empty()) ++failed;
                ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            });
        for (auto& t : threads) t.join();
        if (failed) state.SkipWithError("login sem sessão");
        // Keeps the worst login of all rounds: rounds peaking at 900, 1200 and 1100 ms report
        // 1200.
        slowest = std::max(slowest, *std::max_element(ms.begin(), ms.end()));
    }
    state.counters["slowest_ms"] = slowest;
}

}  // namespace

// Five repetitions give the aggregates a median, which is the figure the login target is stated
// in.
BENCHMARK(BM_Derivation)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Check)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionWrite)->Unit(benchmark::kMillisecond);
// Real time is needed because the work happens on other threads while this one sleeps in join();
// its own CPU time would show almost nothing.
BENCHMARK(BM_ConcurrentLogins)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
