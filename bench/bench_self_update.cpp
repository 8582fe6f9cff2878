// The update download: a 300 MB release from a loopback server, streamed into
// its file and hashed on the way. The server runs in a child process, so the
// rate and the growth of this process (the release is never held in memory)
// are the downloader's alone.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/loopback_http.hpp"
#include "sync/self_update.hpp"

namespace {

long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

// A release server in a child process; its port.
struct ChildServer {
    pid_t pid = -1;
    int port = 0;
    ChildServer() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            test_support::RawReply reply;
            reply.body.assign(300u << 20, 'x');
            reply.content_type = "application/octet-stream";
            test_support::LoopbackHttpServer server([&](const test_support::RawRequest&) { return reply; });
            const int p = server.port();
            (void)!::write(fds[1], &p, sizeof p);
            for (;;) ::pause();
        }
        (void)!::read(fds[0], &port, sizeof port);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    ~ChildServer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

void BM_Download300MB(benchmark::State& state) {
    ::setenv("OUTGOING_ALLOW_LOOPBACK", "1", 1);
    ChildServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/Tavernil.zip";
    const auto target = std::filesystem::temp_directory_path() / "qzv_bench_download.bin";
    long grown_kb = 0;
    for (auto _ : state) {
        const long before = rss_kb();
        long peak = before;
        const auto d = self_update::download(url, target, [&](double, int) {
            const long now = rss_kb();
            if (now > peak) peak = now;
        });
        if (!d.ok) state.SkipWithError(d.error.c_str());
        grown_kb = std::max(grown_kb, peak - before);
        std::filesystem::remove(target);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(300u << 20));
    state.counters["grown_MB"] = static_cast<double>(grown_kb) / 1024.0;
}
BENCHMARK(BM_Download300MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
