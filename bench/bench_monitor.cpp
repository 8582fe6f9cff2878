// The connection monitor and the record-file watcher against a hosted server
// on loopback:
//
//  - a monitor pass with nothing due: the online check and the status, with
//    the record files as the server has them and already uploaded, and the
//    day's backup done (two requests, little CPU);
//  - the pull of a 17 MB record file that changed on the server, with the
//    longest the store lock was seen held while it ran;
//  - a watcher pass on the UI thread of the real main window when no record
//    file changed.
//
// Runs in a temporary program folder of its own; never touches the user's files.

#include <benchmark/benchmark.h>

#include <QApplication>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/text/files.hpp"
#include "core/text/time_utils.hpp"
#include "store/database.hpp"
#include "support/loopback_http.hpp"
#include "sync/cloud_link.hpp"
#include "sync/monitor.hpp"
#include "ui/cloud_link/ui_ops_sync.hpp"
#include "ui/main_window.hpp"

namespace fs = std::filesystem;
namespace sync_ = db_server_sync;

namespace {

std::atomic<double> g_status_time{0};
std::string g_download;
std::atomic<long> g_requests{0};
ui::MainWindow* g_window = nullptr;

test_support::RawReply answer(const test_support::RawRequest& q) {
    ++g_requests;
    if (q.path() == "/teste_imediato") return {200, "ok", "text/plain"};
    if (q.path() == "/api/active-data/status") {
        const std::string t = std::to_string(g_status_time.load());
        return {200, R"({"Bovino": )" + t + "}"};
    }
    return {200, g_download, "text/csv"};
}

double mtime(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

std::string record_file(std::size_t bytes) {
    std::string out = "HORA,CURRAL,FERRO,ESPECIE,CIDADE,FAZENDA\n";
    for (int i = 0; out.size() < bytes; ++i)
        out += "07:" + std::to_string(10 + i % 50) + "," + std::to_string(i % 60) + "," + std::to_string(i % 1500) +
               ",Bovino,CONCEIÇÃO DO COITÉ,FAZENDA BOA ESPERANÇA " + std::to_string(i) + "\n";
    return out;
}

void BM_MonitorPassNothingDue(benchmark::State& state) {
    const fs::path cattle = *config::get_csv_path("Bovino");
    files::write_atomic(cattle, record_file(4096));
    sync_::_set_last_server_push_mtime(cattle, mtime(cattle));
    g_status_time = mtime(cattle);
    (void)database::_update_meta_json(
        [](Json& meta) { meta[std::string(database::_DAILY_BACKUP_META_KEY)] = time_utils::format_local("%Y-%m-%d"); });
    sync_::ConnectionMonitor monitor;
    const long before = g_requests;
    for (auto _ : state) monitor.pass();
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(g_requests - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MonitorPassNothingDue)->Unit(benchmark::kMillisecond);

void BM_Pull17MB(benchmark::State& state) {
    g_download = record_file(17u * 1024 * 1024);
    const fs::path cattle = *config::get_csv_path("Bovino");
    std::error_code ec;
    fs::remove(cattle, ec);
    double server_time = 1'700'000'000.0;
    // The longest wait for the store lock seen beside the pulls: a bound on how long a pull holds it.
    std::atomic<bool> stop{false};
    std::atomic<double> longest_ms{0};
    std::thread probe([&] {
        while (!stop) {
            const auto t0 = std::chrono::steady_clock::now();
            { auto hold = database::csv_lock(); }
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (ms > longest_ms) longest_ms = ms;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto _ : state) {
        server_time += 10;  // newer each time: every pass downloads
        g_status_time = server_time;
        const auto r = sync_::puxar_dados_do_servidor();
        if (r.message != "Atualizado: Bovino") state.SkipWithError(r.message.c_str());
    }
    stop = true;
    probe.join();
    state.counters["lock_max_ms"] = longest_ms.load();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_download.size()));
}
BENCHMARK(BM_Pull17MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WatcherPassNothingChanged(benchmark::State& state) {
    ui::_watch_csv_pass(*g_window);  // takes the files' times
    for (auto _ : state) ui::_watch_csv_pass(*g_window);
}
BENCHMARK(BM_WatcherPassNothingChanged)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = bench_support::make_bench_env();
    if (dir.empty()) return 1;
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    test_support::LoopbackHttpServer server(&answer);
    ::setenv("SERVER_URL", server.base().c_str(), 1);
    config::reload();
    {
        QApplication app(argc, argv);
        auto window = std::make_unique<ui::MainWindow>();
        g_window = window.get();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_window = nullptr;
    }
    return 0;
}
