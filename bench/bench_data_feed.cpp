// The scale floor's record feed on the hosted server: 50,000 cattle rows and
// 200 session rows of one company.
//
//   bench_data_feed                  a cold 50,000-row build (with its gzip form),
//                                    a cache hit of 100 rows, the change probe
//   bench_data_feed --serve PORT     serves the hosted application on 127.0.0.1 for
//                                    wrk (scripts/bench_http.sh, bench/compare_fastapi.sh);
//                                    prints "TOKEN <company A's token>" and "DADOS <folder>"
//
// Runs in a temporary data folder of its own; the rate limiter's bucket is
// raised so that one client is never throttled.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "core/platform/platform.hpp"
#include "core/text/file_fingerprint.hpp"
#include "core/text/time_utils.hpp"
#include "server/main.hpp"
#include "server/services/company_access.hpp"
#include "server/services/floor/data_feed.hpp"
#include "server/services/floor/feed_cache.hpp"
#include "server/services/floor/feed_rows.hpp"
#include "server/web/server_config.hpp"

namespace fs = std::filesystem;

namespace {

namespace feed = server::floor::data_feed;

// The 19 names must keep the order of the fields in the format string of cattle_rows(), which is
// where the values get their columns.
const char* const kColumns =
    "HORA,CURRAL,FERRO,ESPÉCIE,MACHOS,FÊMEAS,TOTAL,MUNICÍPIO (ORIGEM),NOME DA FAZENDA,PROP. (DESTINO),PROP. (ORIGEM),"
    "DATA,G.T.A.,OBSERVAÇÕES,CURRAL_MACHOS,CURRAL_FEMEAS,TIMESTAMP_GTA,MARCA,TIMESTAMP_MODIFICACAO\r\n";

// A species file the way the desktop writes it: accented text, quoted cells
// with commas and line breaks.
std::string cattle_rows(int n, const std::string& date) {
    static const char* cities[] = {"SÃO FÉLIX DO XINGU", "REDENÇÃO", "MARABÁ", "CONCEIÇÃO DO ARAGUAIA", "XINGUARA"};
    static const char* people[] = {"João da Silva", "José Antônio", "Frigorífico Central", "Conceição Araújo"};
    std::string out = kColumns;
    // Has to hold the longest row: snprintf() would cut a longer one short, losing its line end
    // and running it into the next.
    char line[1024];
    for (int i = 0; i < n; ++i) {
        // Males run from 0 to 20 and females from 0 to 15; row 37 gets 16 and 5, so its total is
        // 21.
        const int m = i % 21, f = i % 16;
        // Every tenth row has a comma and doubled quotes inside its cell. Multiples of 25 that are
        // not multiples of 10 hold a line break: row 25 does, row 50 takes the first form. A
        // reader that splits on line ends would therefore count too many rows.
        const char* obs =
            i % 10 == 0 ? "\"chegou agitado, \"\"bravo\"\"\"" : (i % 25 == 0 ? "\"linha 1\r\nlinha 2, fim\"" : "");
        // The destination and origin owners are neighbours in the list of four, so they differ in
        // every row. The brand cell is empty when the row number is a multiple of three.
        std::snprintf(
            line, sizeof line,
            "08:%02d:00,C%d,F%d,Bovino,%d,%d,%d,%s,\"Fazenda Boa Esperança, lote %d\",%s,%s,%s,BA-%d,%s,C%d,C%d,"
            "2025-05-10 08:00:00,%s,2025-05-10 08:00:00\r\n",
            i % 60, i % 40, i, m, f, m + f, cities[i % 5], i, people[i % 4], people[(i + 1) % 4], date.c_str(), i, obs,
            i % 7, i % 9, i % 3 ? "VERDE" : "");
        out += line;
    }
    return out;
}

struct Setup {
    fs::path dir;
    std::string token;
    fs::path company_dir;
};

// Builds the data once per process. The language makes the initialization of a local static
// thread-safe, which the benchmarks with several threads need, as all their threads call this.
Setup& setup() {
    static Setup s = [] {
        Setup st;
        st.dir = bench_support::make_bench_env();
        platform::set_env("SERVER_MODE", "1");
        // Values already in the environment win, so a caller can still choose its own limits.
        if (!platform::get_env("RATE_LIMIT_CAPACITY")) platform::set_env("RATE_LIMIT_CAPACITY", "100000000");
        if (!platform::get_env("RATE_LIMIT_REFILL_RATE")) platform::set_env("RATE_LIMIT_REFILL_RATE", "100000000");
        // Both reloads follow the variables and precede the first path lookup; otherwise the files
        // could be placed by the old settings.
        config::reload();
        server::server_config::reload();
        server::company_access::save_company_record({{"company_id", "A"}, {"name", "Frigorífico A"}});
        st.token = server::company_access::generate_company_api_token("A");
        const std::string today = time_utils::format_local("%d/%m/%Y");
        const fs::path record = *config::get_csv_path("Bovino", "A");
        fs::create_directories(record.parent_path());
        st.company_dir = record.parent_path();
        // Binary mode keeps the CR LF line ends exactly as built. Closing the file flushes it
        // before anything reads it.
        FILE* f = std::fopen(record.c_str(), "wb");
        const std::string rows = cattle_rows(50000, today);
        std::fwrite(rows.data(), 1, rows.size(), f);
        std::fclose(f);
        const fs::path session = *config::get_company_balanca_session_path("A");
        f = std::fopen(session.c_str(), "wb");
        const std::string srows = cattle_rows(200, today);
        std::fwrite(srows.data(), 1, srows.size(), f);
        std::fclose(f);
        return st;
    }();
    return s;
}

void BM_ColdBuild50000WithGzip(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        // Clearing inside the loop makes every iteration a cold build; without it, the later ones
        // could be answered from the cache.
        server::floor::feed_cache::process_cache().clear();
        auto a = feed::get_all_data({.species = "Bovino", .limit = 50000}, "A");
        // Reads through the cached entry, since that is where the answer keeps its gzip form.
        benchmark::DoNotOptimize(a.cached->gzip.size());
    }
    state.SetLabel("50,000 record rows, JSON text and gzip form");
}
// A build this large takes long enough that the longer minimum time is needed to gather more
// iterations.
BENCHMARK(BM_ColdBuild50000WithGzip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The two halves of the cold build: reading and writing the rows, and the gzip form.
void BM_ColdHalves(benchmark::State& state) {
    setup();
    server::floor::feed_cache::process_cache().clear();
    // Prepared outside the loop, so the compression half times gzip alone. The text comes from the
    // full feed, while the reading half below works on the record file only.
    const std::string json = feed::get_all_data({.species = "Bovino", .limit = 50000}, "A").text();
    for (auto _ : state) {
        // The argument picks the half: 0 reads and writes the rows, 1 compresses the finished
        // text.
        if (state.range(0) == 0) {
            server::floor::feed_rows::JsonRows rows;
            server::floor::feed_rows::append_file_rows(*config::get_csv_path("Bovino", "A"), {}, rows);
            benchmark::DoNotOptimize(rows.text().size());
        } else {
            benchmark::DoNotOptimize(server::floor::feed_cache::gzip_once(json));
        }
    }
    // Shifting by 20 divides by 1,048,576 and drops the remainder: 15,900,000 bytes are shown as
    // 15 MiB.
    state.SetLabel(std::to_string(json.size() >> 20) + " MiB of JSON");
}
BENCHMARK(BM_ColdHalves)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Hit100(benchmark::State& state) {
    setup();
    // Fills the cache with the same parameters the loop uses, so the measured calls begin with the
    // entry in place.
    feed::get_all_data({.species = "Bovino", .limit = 100}, "A");
    for (auto _ : state) {
        auto a = feed::get_all_data({.species = "Bovino", .limit = 100}, "A");
        benchmark::DoNotOptimize(a.cached.get());
    }
}
// Runs with 1, 2, 4 and 8 threads asking for the same entry, which shows what sharing the cache
// costs.
BENCHMARK(BM_Hit100)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 8);

// The whole chain in-process: the gate's token check, the layers, the route
// and the cached gzip bytes.
void BM_HitThroughTheApplication(benchmark::State& state) {
    static auto app = server::build_app(server::AppOptions::from_environment());
    const auto& s = setup();
    for (auto _ : state) {
        server::Request r;
        r.method = "GET";
        r.path = "/api/data";
        r.raw_query = "species=Bovino&limit=100&company_id=A";
        // The gzip header asks for the compressed form, so the body size read below is that of the
        // compressed bytes.
        r.headers = {{"X-API-Token", s.token}, {"Accept-Encoding", "gzip"}};
        r.peer_ip = "127.0.0.1";
        r.peer_loopback = true;
        auto res = app->handle(r);
        if (res.status != 200) state.SkipWithError("status");
        benchmark::DoNotOptimize(res.body.size());
    }
}
BENCHMARK(BM_HitThroughTheApplication)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 8);

// What a hit costs apart: the two files' fingerprints and their paths.
void BM_HitParts(benchmark::State& state) {
    setup();
    // Found before the loop, so argument 0 times the fingerprint without the path lookup, which
    // argument 1 measures on its own.
    const fs::path record = *config::get_csv_path("Bovino", "A");
    for (auto _ : state) {
        if (state.range(0) == 0) benchmark::DoNotOptimize(file_fingerprint::fingerprint(record));
        if (state.range(0) == 1) benchmark::DoNotOptimize(config::get_csv_path("Bovino", "A"));
        if (state.range(0) == 2) benchmark::DoNotOptimize(config::get_company_balanca_session_path("A"));
    }
}
BENCHMARK(BM_HitParts)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_Meta(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        auto a = feed::get_data_meta(std::nullopt, false, false, "A");
        benchmark::DoNotOptimize(a.json.size());
    }
}
BENCHMARK(BM_Meta)->Unit(benchmark::kMicrosecond);

// Prints the token and the folder first, because the next call holds this thread while the server
// runs. The flush matters when a script reads through a pipe, where the text would otherwise wait
// in the buffer.
int serve(int port) {
    const auto& s = setup();
    std::printf("TOKEN %s\nDADOS %s\n", s.token.c_str(), s.company_dir.c_str());
    std::fflush(stdout);
    server::run_app_blocking(server::build_app(server::AppOptions::from_environment()), "127.0.0.1", port, false);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before the benchmark library sees the arguments, as the switch is not one of its own.
    // It needs the port as well: "--serve" alone falls through to the benchmarks.
    if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return serve(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
