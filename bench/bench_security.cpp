// Password checks and the login guard:
//   - one verify of a current hash (the target: 20 to 80 ms);
//   - 64 verifies at once: the peak resident memory over the baseline stays
//     within SCRYPT_MAX_PARALLEL × 16 MiB (counters peak_mib and limit_mib);
//   - one guard operation (a look-up and a failure) with 100,000 keys held
//     (under 2 µs).
//
//   bench_security [--benchmark_filter=...]
//   SCRYPT_MAX_PARALLEL=4 bench_security --benchmark_filter=Concurrent

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admin/services/security.hpp"

namespace {

// VmHWM or VmRSS of this process, in KiB.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Starts a new high-water mark of the resident memory (Linux 4.0 and later).
bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

// Touches the first 64 KiB of the calling thread's stack, so what the verify
// itself uses of it is resident before the baseline.
[[gnu::noinline]] void touch_stack() {
    volatile char block[64 * 1024];
    for (std::size_t i = 0; i < sizeof block; i += 4096) block[i] = 1;
}

const std::string& stored_hash() {
    static const std::string h = security::hash_password("senha-do-benchmark");
    return h;
}

void BM_VerifyPassword(benchmark::State& state) {
    const std::string& h = stored_hash();
    for (auto _ : state)
        if (!security::verify_password(h, "senha-do-benchmark")) return state.SkipWithError("hash did not verify");
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ConcurrentVerifyPeakMemory(benchmark::State& state) {
    const std::string& h = stored_hash();
    constexpr int kThreads = 64;
    double worst_mib = 0;
    for (auto _ : state) {
        // The threads exist, their stacks touched, before the baseline is taken.
        std::latch ready(kThreads + 1), go(1);
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                touch_stack();
                ready.count_down();
                go.wait();
                if (!security::verify_password(h, "senha-do-benchmark")) ++wrong;
            });
        ready.arrive_and_wait();
        if (!reset_peak_rss()) return state.SkipWithError("/proc/self/clear_refs is not writable");
        const long baseline = status_kib("VmRSS");
        go.count_down();
        for (auto& th : threads) th.join();
        worst_mib = std::max(worst_mib, static_cast<double>(status_kib("VmHWM") - baseline) / 1024.0);
        if (wrong) return state.SkipWithError("a hash did not verify");
    }
    const double limit = 16.0 * security::scrypt_max_parallel();
    state.counters["peak_mib"] = worst_mib;
    state.counters["limit_mib"] = limit;
    state.counters["within"] = worst_mib <= limit ? 1 : 0;
    state.counters["parallel"] = security::scrypt_peak_parallel();
}
BENCHMARK(BM_ConcurrentVerifyPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GuardOperation(benchmark::State& state) {
    double now = 1e9;
    security::LoginGuard guard(5, 900, [&] { return now; });
    constexpr int kKeys = 100000;
    std::vector<std::string> emails;
    emails.reserve(kKeys * 2);
    for (int i = 0; i < kKeys * 2; ++i) emails.push_back("pessoa" + std::to_string(i) + "@frigorifico.com.br");
    for (int i = 0; i < kKeys; ++i) guard.record_failure({emails[i], "10.0.0.1"});
    std::mt19937 rng(7);
    // Half the operations hit held keys, half bring new ones (each then drops the oldest).
    std::uniform_int_distribution<int> pick(0, kKeys * 2 - 1);
    for (auto _ : state) {
        const std::string& e = emails[pick(rng)];
        benchmark::DoNotOptimize(guard.is_locked({e, "10.0.0.1"}));
        guard.record_failure({e, "10.0.0.1"});
        now += 0.001;
    }
    state.counters["keys"] = static_cast<double>(guard.key_count());
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_GuardOperation)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
