// The web-app pages through the whole application in process (every layer,
// the gate, the guards, the template): each page well under 5 ms, the QR-code
// page with its PNG under 20 ms.
//   build/bench/bench_paginas    (the templates are found beside the program)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/platform/platform.hpp"
#include "server/main.hpp"
#include "server/middleware/session.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/session_store.hpp"

namespace {

namespace fs = std::filesystem;

// Carries the process id, so two runs at once do not share a folder; main removes it at the end.
fs::path g_dir;
constexpr const char* kSecret = "segredo-do-benchmark";

// Has to run before the first call of app(), which reads its options from the environment and
// saves its records. The large bucket keeps the repeated requests of one address from being
// throttled, which would otherwise end a benchmark as an error.
void use_temporary_folders() {
    g_dir = fs::temp_directory_path() / ("tavernil-bench-paginas-" + std::to_string(::getpid()));
    fs::create_directories(g_dir / "app");
    platform::set_env("HOME", g_dir.string());
    platform::set_env("LOCALAPPDATA", (g_dir / "local").string());
    platform::set_env("TAVERNIL_APP_DIR", (g_dir / "app").string());
    platform::set_env("SERVER_MODE", "");
    platform::set_env("RATE_LIMIT_CAPACITY", "100000000");
    platform::set_env("RATE_LIMIT_REFILL_RATE", "100000000");
    if (!platform::get_env("LOG_LEVEL")) platform::set_env("LOG_LEVEL", "WARNING");
}

// Built once, on the first call from BM_Page and outside its timed loop. The company and its
// session are saved before the application is built.
server::App& app() {
    static auto a = [] {
        auto o = server::AppOptions::from_environment();
        // The same secret signs the cookie in app_session(); with different ones the office page
        // would not get a valid session.
        o.settings.session_secret = kSecret;
        server::company_access::save_company_record(
            {{"company_id", "FRIGO"}, {"name", "Frigorífico"}, {"app_passwords", R"({"resumo": "x"})"}});
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        // "painel" is the token that the hub benchmark sends in its cookie, and the later of the
        // two times lies 86,400 s, one day, ahead.
        server::session_store::save_file_session("painel", {"FRIGO", now, now + 86400, true});
        return server::build_app(o);
    }();
    return *a;
}

void BM_Page(benchmark::State& state, const char* path, const char* cookie) {
    server::App& a = app();
    server::Request proto;
    proto.method = "GET";
    proto.path = path;
    proto.peer_ip = "127.0.0.1";
    proto.peer_loopback = true;
    proto.headers = {{"Host", "127.0.0.1:8000"}, {"Accept", "text/html"}};
    if (cookie) proto.headers.emplace_back("Cookie", cookie);
    for (auto _ : state) {
        // handle() gets a fresh copy each pass, so nothing it may change in the request reaches
        // the next one. The copy is part of the time measured.
        server::Request r = proto;
        auto resp = a.handle(r);
        if (resp.status >= 400) state.SkipWithError("página com erro");
        benchmark::DoNotOptimize(resp);
    }
}

// Called while the benchmarks are being registered, before main runs, so it relies only on the
// constant secret and the clock, not on the folders or the application. The static string keeps
// the returned pointer valid for the later runs.
const char* app_session() {
    static const std::string c =
        "session=" + server::middleware::sign_session({{"auth_escritorio", true}}, kSecret, ::time(nullptr));
    return c.c_str();
}

BENCHMARK_CAPTURE(BM_Page, landing, "/", nullptr)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Page, terms, "/terms", nullptr)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Page, login, "/login", nullptr)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Page, app_login, "/login/resumo/", nullptr)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Page, hub, "/empresa/hub/", "session_token=painel")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Page, office_shell, "/escritorio/", app_session())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Page, qr_code, "/qr-code", nullptr)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    use_temporary_folders();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code form does not throw on a failed removal, so leftovers do not change the exit
    // status.
    fs::remove_all(g_dir, ec);
    return 0;
}
