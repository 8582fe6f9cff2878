// The desktop's uploads and the active-data API at the service level: a
// 50,000-row record file (about 8.5 MB) checked and stored, a save-all of
// 5,000 rows, and the status with every record file local (no storage call).
// Then a history database near the 512 MiB limit posted over loopback to a real server,
// with the process's peak memory growth ("peak_growth_mib", the client
// streams its body from a file).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "core/config/secure_store.hpp"
#include "core/net/http_client.hpp"
#include "core/text/json_utils.hpp"
#include "server/main.hpp"
#include "server/services/exchange/active_data.hpp"
#include "server/services/exchange/uploads.hpp"

namespace {

namespace up = server::exchange::uploads;
namespace ad = server::exchange::active_data;

// Times the exchange services by direct calls, then one large upload through a server running in a
// thread of the same process. Each benchmark makes its own environment before it stores anything.
// For the large upload the body is first written to disk, the server is awaited through its health
// address, and the memory figures are read around the request; the server is stopped and joined at
// the end. The rows built here differ only in the brand, which counts up from 1000, so ten rows
// give 1000 to 1009.
std::string record_file(int rows) {
    std::string out =
        "DATA,HORA,FERRO,ESPÉCIE,MACHOS,FÊMEAS,TOTAL,CIDADE,PROPRIETARIO,FAZENDA,GTA,SERIE,CURRAL,OBS,"
        "TIMESTAMP_MODIFICACAO\n";
    for (int i = 0; i < rows; ++i)
        out += "15/12/2026,08:00," + std::to_string(1000 + i) +
               ",Bovino,3,2,5,FEIRA DE SANTANA,JOSE DA SILVA SANTOS,FAZENDA BOA VISTA,123456,A,12,sem "
               "observacao,2026-12-15 08:00:00.000000\n";
    return out;
}

void BM_RecordFileUpload50k(benchmark::State& state) {
    bench_support::make_bench_env();
    const std::string bytes = record_file(50000);
    for (auto _ : state) {
        const auto o = up::store_record_csv("Bovino", std::nullopt, bytes);
        if (!o.ok()) state.SkipWithError(o.message.c_str());
    }
    // Total bytes over all iterations, from which the library reports a rate per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RecordFileUpload50k)->Unit(benchmark::kMillisecond);

void BM_SaveAll5000(benchmark::State& state) {
    bench_support::make_bench_env();
    Json rows = Json::array();
    for (int i = 0; i < 5000; ++i)
        rows.push_back({{"DATA", "15/12/2026"},
                        {"FERRO", std::to_string(1000 + i)},
                        {"MACHOS", "3"},
                        {"FEMEAS", "2"},
                        {"CIDADE", "FEIRA DE SANTANA"},
                        {"OBS", "sem observacao"}});
    for (auto _ : state) {
        // The same rows are saved on each pass, so passes after the first work over data already
        // stored.
        const auto saved = ad::save_all("Bovino", "", rows);
        if (!saved.ok()) state.SkipWithError(saved.detail.c_str());
    }
}
BENCHMARK(BM_SaveAll5000)->Unit(benchmark::kMillisecond);

void BM_StatusAllLocal(benchmark::State& state) {
    bench_support::make_bench_env();
    // One file for each of two species; the loop below expects exactly these two entries in the
    // status.
    up::store_record_csv("Bovino", std::nullopt, record_file(10));
    up::store_record_csv("Suíno", std::nullopt, record_file(10));
    for (auto _ : state) {
        const Json s = ad::status("");
        if (s.size() != 2) state.SkipWithError("a species is missing");
    }
}
BENCHMARK(BM_StatusAllLocal)->Unit(benchmark::kMicrosecond);

// The field is passed with its colon. For "VmRSS:   5120 kB" the name is skipped, atol passes over
// the blanks and stops at the unit, giving 5120. A field that is not found gives 0.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::atol(line.c_str() + std::string_view(field).size());
    return 0;
}

// The port is left at zero in the bind, which makes the system choose one; getsockname then tells
// which. The socket is closed so that the server can bind that number itself.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A sound SQLite file of about `mib` MiB, wrapped in the multipart body the
// desktop sends; answers the body's path.
std::filesystem::path database_body(const std::filesystem::path& dir, int mib, const std::string& boundary) {
    const auto db = dir / "grande.db";
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    // Each MiB asked for becomes 1,024 rows of 1,000 random bytes. With 4,096-byte pages four rows
    // fit on a page, so 490 gives 501,760 rows and a file of about 490 MiB.
    const std::string fill =
        "CREATE TABLE t(x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < " +
        std::to_string(mib * 1024) + ") INSERT INTO t SELECT randomblob(1000) FROM n;";
    sqlite3_exec(h, fill.c_str(), nullptr, nullptr, nullptr);
    // Closed before the file is read back and later removed.
    sqlite3_close(h);
    const auto body = dir / "corpo.bin";
    std::ofstream out(body, std::ios::binary);
    out << "--" << boundary
        << "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"banco_rastreabilidade.db\"\r\n"
           "Content-Type: application/x-sqlite3\r\n\r\n";
    std::ifstream in(db, std::ios::binary);
    // Copies through the stream buffers, so the database is never held whole in memory.
    out << in.rdbuf();
    // The line break before the boundary belongs to the delimiter, not to the database, and the
    // two final dashes end the whole body.
    out << "\r\n--" << boundary << "--\r\n";
    std::filesystem::remove(db);
    return body;
}

void BM_DatabaseUploadNearLimit(benchmark::State& state) {
    const auto dir = bench_support::make_bench_env();
    // The company and token here must match the query and header of the request below.
    secure_store::save_company_config({{"company_id", "PLANTA"}, {"api_token", "tok-planta"}});
    // One string for both the body and the Content-Type header; if they differed, the server could
    // not find the parts.
    const std::string boundary = "----bench7e1";
    const auto body = database_body(dir, 490, boundary);  // about 500 MiB once stored, under the limit
    auto options = server::AppOptions::from_environment();
    options.settings.rate_limit_capacity = 1000000;
    auto app = server::build_app(options);
    server::ServerControl control;
    const int port = free_port();
    // The thread uses the application and the control by reference, so it must be joined before
    // they go out of scope.
    std::thread serving([&] { server::run_app_blocking(app, "127.0.0.1", port, false, &control); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Tries up to 100 times with 50 ms between, about five seconds of waiting. If the server never
    // answers, the upload below reports the failure.
    for (int i = 0; i < 100 && http_client::perform({.url = base + "/health"}).status != 200; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        // Read after the reset and before the request, as the base of the growth. Client and
        // server share this process, so the figure covers both: a peak 102,400 KiB above the base
        // is reported as 100 MiB.
        const long before = status_kib("VmRSS:");
        const auto reply = http_client::perform(
            {.method = "POST",
             .url = base + "/upload-database?company_id=PLANTA",
             .headers = {{"X-API-Token", "tok-planta"}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
             .upload_file = body,
             .timeout_seconds = 600});
        if (reply.status != 200) state.SkipWithError((std::to_string(reply.status) + " " + reply.error).c_str());
        state.counters["peak_growth_mib"] = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
    }
    state.counters["body_mib"] = static_cast<double>(std::filesystem::file_size(body)) / (1024.0 * 1024.0);
    control.request_stop();
    // Joined after the stop is requested, or it would wait forever; the body file is removed only
    // once nothing is being served.
    serving.join();
    std::filesystem::remove(body);
}
// Fixed at one iteration: the upload is long, and the growth counter keeps only the value of the
// last pass.
BENCHMARK(BM_DatabaseUploadNearLimit)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
