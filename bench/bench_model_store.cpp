// The store's catalogue against the tests' loopback stand-in of the storage
// API: listing 200 published models (one listing, one "modelo.json" each), and
// building the download package of a 20 MB model (twenty 1 MB objects), with
// the peak of the memory the build adds as a multiple of the package's size.
//
//     build/bin/bench_model_store

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bench_support.hpp"
#include "core/platform/platform.hpp"
#include "models/model_store.hpp"
#include "support/r2_fake.hpp"

// The bytes the program holds through operator new (every std::string), and
// their peak: the package's memory, whatever the allocator keeps resident.
std::atomic<std::size_t> live_bytes{0}, peak_bytes{0};

// Counts the usable size of the block, which malloc may round above n, because counted_delete can
// only ask for that same figure later; the two then cancel out exactly. A request for zero bytes
// becomes one, since malloc(0) may return null and that would be thrown as bad_alloc.
void* counted_new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    const std::size_t now = live_bytes += malloc_usable_size(p);
    // The addition above yields this thread's own new total. A failed exchange reloads peak with
    // the stored value, so the loop ends once this total is stored or another thread has put a
    // higher one there.
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {}
    return p;
}
void counted_delete(void* p) noexcept {
    if (!p) return;
    // The size has to be read before the free, while the block still belongs to the program.
    live_bytes -= malloc_usable_size(p);
    std::free(p);
}

// These replace the operators for the whole program, so blocks of every thread count, not just
// those of the package. Plain, array and sized forms share one pair, which keeps malloc matched
// with free.
void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

namespace ms = model_store;

constexpr std::size_t kPackageFiles = 20;
constexpr std::size_t kFileBytes = 1024 * 1024;

struct Storage {
    test_support::R2Fake fake{"acc", "bkt", "tok", 1000};
    std::unique_ptr<r2_service::CloudflareR2Service> client;
    Storage() {
        bench_support::make_bench_env();
        platform::set_env("SERVER_MODE", "1");
        platform::set_env("R2_API_BASE", fake.base());
        config::reload();
        for (int i = 0; i < 200; ++i) {
            const std::string key = "Modelo" + std::to_string(1000 + i);
            fake.put("MODELOS/" + key + "/", "");
            fake.put("MODELOS/" + key + "/modelo.json", Json{{"nome", key}, {"tipo", "rastreabilidade"}}.dump());
            fake.put("MODELOS/" + key + "/fundo.png", "PNG");
        }
        std::string bytes(kFileBytes, '\0');
        for (std::size_t i = 0; i < kPackageFiles; ++i) {
            // Only every 97th byte is written, and the start shifts with the file: file 0 gets 0,
            // 97, 194, 35 (291 wraps at 256), file 1 gets 1, 98, 195, 36. The twenty objects
            // therefore differ, while the bytes between stay zero.
            for (std::size_t j = 0; j < bytes.size(); j += 97) bytes[j] = static_cast<char>(i + j);
            fake.put("MODELOS/Grande/arquivo" + std::to_string(i) + ".bin", bytes);
        }
        client = std::make_unique<r2_service::CloudflareR2Service>("acc", "tok", "bkt");
    }
};

// Built on the first call, which both benchmarks make ahead of their loops, so filling the store
// is not timed.
Storage& storage() {
    static Storage s;
    return s;
}

void BM_List200Models(benchmark::State& state) {
    auto& s = storage();
    for (auto _ : state) {
        auto models = ms::list_catalogue_models(*s.client);
        // "Grande" lies under the same prefix but has no "modelo.json", and the expected count
        // leaves it out.
        if (models.size() != 200) state.SkipWithError("not every model was listed");
        benchmark::DoNotOptimize(models);
    }
}
BENCHMARK(BM_List200Models)->Unit(benchmark::kMillisecond);

void BM_Package20MB(benchmark::State& state) {
    auto& s = storage();
    double peak_ratio = 0;
    for (auto _ : state) {
        const std::size_t before = live_bytes.load();
        // Starting the peak from what is already held drops earlier peaks and keeps the difference
        // below from going negative. With a 20 MB package, a peak 30 MB above the start gives 1.5;
        // the worst pass is the one reported.
        peak_bytes = before;
        auto package = ms::build_model_package("Grande", *s.client);
        if (package.status != 200) state.SkipWithError("no package");
        peak_ratio = std::max(
            peak_ratio, static_cast<double>(peak_bytes.load() - before) / static_cast<double>(package.zip.size()));
        benchmark::DoNotOptimize(package.zip);
    }
    state.counters["peak_over_size"] = peak_ratio;
    // Throughput counts the bytes of the stored objects, 20 x 1,048,576 = 20,971,520 a pass, not
    // the size of the zip.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageFiles * kFileBytes));
}
BENCHMARK(BM_Package20MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
