// The desktop's local servers:
//   - the four local servers healthy from their start: the web server in this
//     process and the three channel servers, children of the program started
//     side by side as the main window does (the target: under 3 s);
//   - the close's share: the three channel servers ended (under 3 s).
//
//   bench_local_servers [--benchmark_filter=...]
//
// Runs in a temporary program folder of its own; the children are the
// program built beside this benchmark.

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "server/main.hpp"
#include "sync/local_servers.hpp"

namespace {

namespace ls = local_servers;

const ls::ChannelLaunch kLaunch{.executable = TAVERNIL_EXE, .session_secret = "chave-de-bancada"};

// Four free ports, the first at or above `from`.
int four_free(int from) {
    for (int base = from; base < from + 4000; base += 4) {
        bool all = true;
        for (int p = base; p < base + 4 && all; ++p) all = ls::port_binds(p);
        if (all) return base;
    }
    return 0;
}

bool start_three(ls::ChannelProcessTable& table, int base) {
    std::vector<std::future<bool>> started;
    for (std::size_t i = 0; i < ls::kChannelServers.size(); ++i)
        started.push_back(std::async(std::launch::async, [&table, base, i] {
            return ls::start_channel_server(table, ls::kChannelServers[i], base + 1 + static_cast<int>(i), kLaunch);
        }));
    bool all = true;
    for (auto& s : started) all = s.get() && all;
    return all;
}

void BM_FourLocalServersHealthy(benchmark::State& state) {
    bench_support::make_bench_env();
    for (auto _ : state) {
        const int base = four_free(24000);
        server::ServerControl control;
        std::thread app([&control, base] {
            try {
                server::run_server_blocking("0.0.0.0", base, false, &control);
            } catch (...) {}
        });
        ls::ChannelProcessTable table;
        const bool children = start_three(table, base);
        while (!ls::_is_local_server_healthy(base, 0.5)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.PauseTiming();
        if (!children) state.SkipWithError("um servidor auxiliar não respondeu");
        ls::stop_channel_servers(table);
        control.request_stop();
        app.join();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FourLocalServersHealthy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CloseEndsThreeChannelServers(benchmark::State& state) {
    bench_support::make_bench_env();
    for (auto _ : state) {
        state.PauseTiming();
        ls::ChannelProcessTable table;
        if (!start_three(table, four_free(28000))) state.SkipWithError("um servidor auxiliar não respondeu");
        state.ResumeTiming();
        ls::stop_channel_servers(table);
    }
}
BENCHMARK(BM_CloseEndsThreeChannelServers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
