// The self-update's costs: a 300 MB runtime put in place by renames, how soon
// the watcher notices that the old program ended, and building the installer
// scripts.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "core/platform/process.hpp"
#include "sync/install.hpp"
#include "sync/update_scripts.hpp"
#include "sync/update_watcher.hpp"

namespace fs = std::filesystem;

namespace {

void write_bytes(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (std::size_t done = 0; done < n; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), n - done)));
}

// 300 files of 1 MB and the Qt plugins folder; the old runtime is small, so
// what is timed is the renames, the check and the removal of the old one.
void BM_SwapRuntime300MB(benchmark::State& state) {
    const fs::path root = bench_support::make_bench_env();
    const fs::path target = root / "Tavernil";
    const fs::path staging = root / "Tavernil.new_internal";
    for (int i = 0; i < 300; ++i) write_bytes(staging / "lib" / ("part" + std::to_string(i) + ".dll"), 1 << 20);
    write_bytes(staging / "platforms" / "qwindows.dll", 1 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        write_bytes(target / "_internal" / "platforms" / "qwindows.dll", 4096);
        state.ResumeTiming();
        if (!install::_swap_internal(staging, target).ok) state.SkipWithError("swap failed");
        state.PauseTiming();
        fs::rename(target / "_internal", staging);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SwapRuntime300MB)->Unit(benchmark::kMillisecond)->Iterations(10);

// The removal that follows the swap when the old runtime is as large as the new.
void BM_RemoveOldRuntime300MB(benchmark::State& state) {
    const fs::path old = bench_support::make_bench_env() / "Tavernil" / "_internal.old";
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 300; ++i) write_bytes(old / "lib" / ("part" + std::to_string(i) + ".dll"), 1 << 20);
        state.ResumeTiming();
        if (!install::_rmtree_retry(old)) state.SkipWithError("not removed");
    }
}
BENCHMARK(BM_RemoveOldRuntime300MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// From the old process's end to the watcher's answer (default 0.5 s polling).
void BM_WatcherNoticesTheOldProcessEnd(benchmark::State& state) {
    for (auto _ : state) {
        auto child = platform::spawn_process({.argv = {"/bin/sleep", "60"}});
        if (!child.ok) {
            state.SkipWithError("no child");
            break;
        }
        std::thread killer([p = child.process] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            p.kill();
        });
        const auto t0 = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        install::_wait_app_gone(child.process.pid());
        killer.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        child.process.wait_for(std::chrono::seconds(1));
    }
}
BENCHMARK(BM_WatcherNoticesTheOldProcessEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

const update_scripts::ScriptContext kContext{R"(C:\Users\ana\AppData\Local\Temp)", 4321, 1700000000};

void BM_BuildInstallerPs1(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(update_scripts::_build_installer_run_ps1(
            R"(C:\Users\ana\AppData\Local\Tavernil\Tavernil.exe)", R"(C:\Users\ana\AppData\Local\Temp\qzv_setup.exe)",
            R"(C:\Users\ana\AppData\Local\Temp\qzv_extract_1)", kContext));
}
BENCHMARK(BM_BuildInstallerPs1)->Unit(benchmark::kMicrosecond);

void BM_BuildInstallerBat(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(update_scripts::_build_installer_run_bat(
            R"(C:\Users\ana\AppData\Local\Tavernil\Tavernil.exe)", R"(C:\Users\ana\AppData\Local\Temp\qzv_setup.exe)",
            R"(C:\Users\ana\AppData\Local\Temp\qzv_extract_1)", kContext));
}
BENCHMARK(BM_BuildInstallerBat)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
