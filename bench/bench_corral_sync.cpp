// The desktop exchange: unpacking a corral-data archive of 2,000 members
// (100 MB, stored incompressible) into a company folder, a desktop
// registration, and the base lookup of a current entry.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bench_support.hpp"
#include "server/services/exchange/corral_sync.hpp"
#include "server/services/exchange/desktop_registry.hpp"
#include "server/web/server_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = server::exchange::corral_sync;
namespace reg = server::exchange::desktop_registry;

// Writes the archive to disk with libzip and returns its bytes. The member contents sit in one
// vector that outlives zip_close(), because libzip keeps pointers to the buffers and reads them
// only when closing.
std::string archive_of(int members, std::size_t bytes_each, const fs::path& scratch) {
    fs::create_directories(scratch);
    const fs::path file = scratch / "dados_curral.zip";
    // ZIP_EXCL makes the open fail on an existing file, so a leftover has to go first.
    fs::remove(file);
    // The fixed seed gives the same bytes in every run, keeping results comparable.
    std::mt19937_64 rng(56);
    std::vector<std::string> data(static_cast<std::size_t>(members));
    int err = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    for (int i = 0; i < members; ++i) {
        auto& d = data[static_cast<std::size_t>(i)];
        d.resize(bytes_each);
        // Fills eight bytes per draw: 51,200 bytes take 6,400 draws exactly. With a size that is
        // not a multiple of eight, the tail would stay zero.
        for (std::size_t k = 0; k + 8 <= d.size(); k += 8) {
            const auto v = rng();
            std::memcpy(d.data() + k, &v, 8);
        }
        // Twenty day folders, 10 to 29: member 37 goes to 2026-12-27/doc_37.pdf.
        const std::string name = "2026-12-" + std::to_string(10 + i % 20) + "/doc_" + std::to_string(i) + ".pdf";
        zip_source_t* src = zip_source_buffer(za, d.data(), d.size(), 0);
        const auto idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        // Stored without deflate, so unpacking is measured without decompression work.
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    zip_close(za);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void BM_Unpack2000Members(benchmark::State& state) {
    const fs::path root = bench_support::make_bench_env();
    const std::string zip = archive_of(2000, 50 * 1024, root / "scratch");
    const fs::path folder = root / "empresa";
    for (auto _ : state) {
        // Every pass unpacks into the same folder: the first creates the files, and the other four
        // find them already there.
        const auto done = cs::unpack_archive(zip, folder);
        if (done.outcome != cs::Unpacked::Outcome::Written || done.written != 2000) state.SkipWithError("members lost");
    }
    // Counts member contents only, 102,400,000 bytes a pass, leaving out the archive's own
    // headers.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2000 * 50 * 1024);
    fs::remove_all(root);
}
BENCHMARK(BM_Unpack2000Members)->Unit(benchmark::kMillisecond)->Iterations(5);

// The hosted server's registry in a fresh data root.
fs::path hosted_env() {
    const fs::path root = bench_support::make_bench_env();
    ::setenv("SERVER_MODE", "1", 1);
    // Both configurations are reloaded after the variable is set, so neither keeps values from
    // before the switch to hosted mode.
    config::reload();
    server::server_config::reload();
    return root;
}

void BM_Registration(benchmark::State& state) {
    const fs::path root = hosted_env();
    const Json body = {{"company_id", "ACME"},
                       {"base", "https://acme.example.com"},
                       {"lan_base", "http://192.168.0.10:8000"},
                       {"channel", "app"}};
    // The same company registers each time, so after the first iteration the call meets an
    // existing entry.
    for (auto _ : state) benchmark::DoNotOptimize(reg::register_desktop("ACME", body, true));
    fs::remove_all(root);
}
BENCHMARK(BM_Registration)->Unit(benchmark::kMicrosecond);

void BM_FreshEntryBase(benchmark::State& state) {
    const fs::path root = hosted_env();
    // Registered just before the loop, so the lookups find a current entry. Its cost stays outside
    // the measured time.
    reg::register_desktop("ACME", {{"base", "https://acme.example.com"}}, true);
    for (auto _ : state) benchmark::DoNotOptimize(reg::company_base("ACME", true));
    fs::remove_all(root);
}
BENCHMARK(BM_FreshEntryBase)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
