// The update download: a 300 MB release from a loopback server, streamed into
// its file and hashed on the way. The server runs in a child process, so the
// rate and the growth of this process (the release is never held in memory)
// are the downloader's alone.
//
// Side by side in one run, against the same server:
//   Reference_CurlToNull   the curl program, nothing written: the server and loopback's ceiling
//   Reference_CurlToFile   the curl program into a file: the ceiling with the file's writes
//   Reference_Sha256       hashing 300 MB in memory, in the download's pieces
//   Download300MB          self_update::download (file and digest on the way)
//   WindowDownload300MB    the same from the update window (offscreen), a timer on
//                          the UI thread keeping the largest gap between its ticks
//
// Memory: the peak resident size (VmHWM, reset before each download) above the
// size before it.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/loopback_http.hpp"
#include "sync/self_update.hpp"
#include "ui/cloud_link/self_update_window.hpp"
#include "ui/main_window.hpp"
#include "ui/window/ui_ops_splash.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSize = 300u << 20;

fs::path g_dir;
int g_port = 0;
ui::MainWindow* g_window = nullptr;

std::string url() { return "http://127.0.0.1:" + std::to_string(g_port) + "/Tavernil.zip"; }

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == field) {
            in >> value;
            return value;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

// Resets the peak resident size to the current one; answers the current one.
long reset_peak_kb() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kb("VmRSS:");
}

// A release server in a child process, started before any thread of this one.
pid_t start_server() {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto body = std::make_shared<const std::string>(kSize, 'x');
        test_support::LoopbackHttpServer server([&](const test_support::RawRequest&) {
            test_support::RawReply reply;
            reply.shared_body = body;
            reply.content_type = "application/octet-stream";
            return reply;
        });
        const int p = server.port();
        (void)!::write(fds[1], &p, sizeof p);
        for (;;) ::pause();
    }
    (void)!::read(fds[0], &g_port, sizeof g_port);
    ::close(fds[0]);
    ::close(fds[1]);
    return pid;
}

void finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void run_curl(benchmark::State& state, const std::string& out) {
    for (auto _ : state) {
        std::vector<std::string> args{"curl", "-s", "-f", "-o", out, url()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = 0;
        if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
            ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("curl failed");
    }
    // Only the benchmark's own file goes: "/dev/null" is the system's.
    if (out.rfind(g_dir.string(), 0) == 0) {
        std::error_code ec;
        fs::remove(out, ec);
    }
    finish(state);
}

void BM_Reference_CurlToNull(benchmark::State& state) { run_curl(state, "/dev/null"); }
BENCHMARK(BM_Reference_CurlToNull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Reference_CurlToFile(benchmark::State& state) { run_curl(state, (g_dir / "curl.bin").string()); }
BENCHMARK(BM_Reference_CurlToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Reference_Sha256(benchmark::State& state) {
    const std::string data(kSize, 'x');
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        for (std::size_t at = 0; at < data.size(); at += 131072)
            EVP_DigestUpdate(ctx, data.data() + at, std::min<std::size_t>(131072, data.size() - at));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, md, &n);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(md);
    }
    finish(state);
}
BENCHMARK(BM_Reference_Sha256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Download300MB(benchmark::State& state) {
    const fs::path target = g_dir / "qzv_bench_download.bin";
    long grown_kb = 0;
    for (auto _ : state) {
        const long before = reset_peak_kb();
        int last = -1;
        const auto d = self_update::download(url(), target, [&](double, int percent) { last = percent; });
        grown_kb = std::max(grown_kb, status_kb("VmHWM:") - before);
        if (!d.ok || last != 100) state.SkipWithError(d.error.c_str());
        std::error_code ec;
        fs::remove(target, ec);
    }
    finish(state);
    state.counters["grown_MB"] = static_cast<double>(grown_kb) / 1024.0;
}
BENCHMARK(BM_Download300MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The largest gap between the ticks of a 5 ms timer on the UI thread while
// `busy` holds (checked at each tick), the UI thread in its event loop meanwhile.
long long largest_tick_gap_us(const std::function<bool()>& busy) {
    long long worst_us = 0;
    auto last = std::chrono::steady_clock::now();
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = std::chrono::steady_clock::now();
        const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
        // A gap that ends after `busy` stopped holds what came after (the error window's build).
        if (busy()) worst_us = std::max<long long>(worst_us, gap);
        else loop.quit();
        last = now;
    });
    tick.start(5);
    loop.exec();
    return worst_us;
}

// The same timer with the main window idle for as long as a download takes:
// what the UI thread's gaps are without one.
void BM_Reference_UiIdle(benchmark::State& state) {
    long long worst_us = 0;
    for (auto _ : state) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
        worst_us = std::max(worst_us, largest_tick_gap_us([&] { return std::chrono::steady_clock::now() < until; }));
    }
    state.counters["ui_gap_max_ms"] = static_cast<double>(worst_us) / 1000.0;
}
BENCHMARK(BM_Reference_UiIdle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void close_error_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "janela_erro_download") w->close();
    QApplication::processEvents();
}

// The update from its window: the download runs on its own thread and its
// progress is posted to the UI thread; a 5 ms timer there measures how long
// the UI thread was kept from it while the download ran. The published digest
// does not match, so the update stops after the whole download is hashed.
void BM_WindowDownload300MB(benchmark::State& state) {
    auto& seams = ui::_self_update_seams();
    seams.adjust = [](self_update::UpdateRequest& r) {
        r.exe = g_dir / "Tavernil" / "Tavernil.exe";
        r.context.temp_dir = g_dir;
        r.windows = false;
    };
    long long worst_us = 0;
    long grown_kb = 0;
    for (auto _ : state) {
        const long before = reset_peak_kb();
        ui::_apply_self_update(*g_window, url(), "", std::string(64, '0'));
        worst_us = std::max(worst_us, largest_tick_gap_us([] { return ui::_is_self_updating(*g_window); }));
        grown_kb = std::max(grown_kb, status_kb("VmHWM:") - before);
        close_error_window();
    }
    seams = {};
    finish(state);
    state.counters["ui_gap_max_ms"] = static_cast<double>(worst_us) / 1000.0;
    state.counters["grown_MB"] = static_cast<double>(grown_kb) / 1024.0;
}
BENCHMARK(BM_WindowDownload300MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Nothing leaves this machine: the window's own update check finds no server.
    ::setenv("SERVER_URL", "http://127.0.0.1:9", 1);
    ::setenv("OUTGOING_ALLOW_LOOPBACK", "1", 1);
    g_dir = bench_support::make_bench_env();
    if (g_dir.empty()) return 1;
    const pid_t server = start_server();
    if (server <= 0 || g_port == 0) return 1;
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    {
        QApplication app(argc, argv);
        auto window = std::make_unique<ui::MainWindow>();
        g_window = window.get();
        // The splash's own animation ends first: the gaps measured are the update's.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until &&
               !(window->janela_principal->isVisible() && window->find_feature_state<ui::SplashState>() &&
                 !window->find_feature_state<ui::SplashState>()->splash))
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_window = nullptr;
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
