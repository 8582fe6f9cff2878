// The GTA portal reader on the scale floor.
//
//   BM_CachedScan   the same QR code scanned again within 300 s: the reading
//                   comes from the response cache, no network (target < 1 ms)
//   BM_PageRead200K a 200 KB consultation page (fields at its start, a long
//                   table of animals after them) read into its payload:
//                   visible text, blocks, labels and patterns (target < 5 ms)
//
// The first scan fetches the page from a loopback stand-in of the portal.
// Runs in a temporary program folder of its own; never touches the user's files.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "server/services/gta_portal.hpp"
#include "server/services/history_rows.hpp"
#include "support/fake_peer.hpp"

namespace fs = std::filesystem;
namespace gp = server::gta_portal;

namespace {

std::string page(std::size_t target_bytes) {
    std::string html =
        "<html><head><script>var a = 1;</script></head><body><table>"
        "<tr><td>N&ordm; GTA:</td><td>12345678</td></tr><tr><td>S&eacute;rie:</td><td>K</td></tr>"
        "<tr><td>Proced&ecirc;ncia:</td><td></td></tr><tr><td>Nome:</td><td>Jos&eacute; da Silva</td></tr>"
        "<tr><td>Estabelecimento:</td><td>Fazenda Boa Vista</td></tr>"
        "<tr><td>Munic&iacute;pio:</td><td>Feira de Santana</td></tr>"
        "<tr><td>Destino:</td><td></td></tr><tr><td>Nome:</td><td>Frigor&iacute;fico Tavernil</td></tr>"
        "<tr><td>Estabelecimento:</td><td>Matadouro Central</td></tr>"
        "<tr><td>Esp&eacute;cie:</td><td>BOVINOS</td></tr><tr><td>Finalidade:</td><td>Abate</td></tr></table>"
        "<table class=\"animais\">";
    for (int i = 0; html.size() < target_bytes; ++i) {
        html += "<tr><td>Brinco " + std::to_string(100000 + i) +
                "</td><td>Macho</td><td>24 a 36 meses</td><td>Nelore &amp; cruzados</td><td>Vacinado</td></tr>\n";
    }
    return html + "</table></body></html>";
}

void BM_CachedScan(benchmark::State& state) {
    const std::string html = page(20 * 1024);
    test_support::FakePeer portal([&](const test_support::PeerRequest&) {
        return test_support::PeerAnswer{200, html};
    });
    const std::string url = portal.base() + "/gta/consulta?numero=12345678";
    gp::_fetch_gta_payload_from_url(url, "ACME");  // the first scan reaches the portal
    for (auto _ : state) benchmark::DoNotOptimize(gp::_fetch_gta_payload_from_url(url, "ACME"));
    state.counters["portal_hits"] = portal.hits();
    server::history_rows::_history_cache_invalidate();
}
BENCHMARK(BM_CachedScan)->Unit(benchmark::kMicrosecond);

void BM_PageRead200K(benchmark::State& state) {
    const std::string html = page(200 * 1024);
    const std::string url = "https://sistemas.adab.ba.gov.br/gta/consulta?numero=12345678";
    for (auto _ : state) {
        Json p = gp::_parse_gta_page_payload(url, html);
        if (p["gta"] != "12345678" || p["municipio"] != "Feira de Santana") state.SkipWithError("reading failed");
        benchmark::DoNotOptimize(p);
    }
    state.counters["page_bytes"] = static_cast<double>(html.size());
}
BENCHMARK(BM_PageRead200K)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = bench_support::make_bench_env();
    if (dir.empty()) return 1;
    ::setenv("OUTGOING_ALLOW_LOOPBACK", "1", 1);  // the portal stand-in listens on 127.0.0.1
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
