// Request metrics: path normalisation, the registry and its text exposition,
// the host readers, and "/metrics" over real HTTP on the desktop and on the
// hosted server.

#include <gtest/gtest.h>

#include <limits>

#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "live_server.hpp"
#include "server/middleware/metrics.hpp"
#include "server/web/metrics.hpp"
#include "server/web/metrics_registry.hpp"
#include "server/web/system_stats.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
namespace metrics = server::metrics;
namespace stats = server::system_stats;
using server::Request;
using server::Response;
using test_server::LiveServer;
using test_support::http_get;
using test_support::http_request;

namespace {

// The value of the sample written exactly as `series` (name and labels), else nothing.
// What a missing series reads as: never equal to anything, so the check fails
// instead of reading an empty optional.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// The series must be followed at once by a space, so asking for "temp" does not pick up a longer
// name that begins the same way, nor a series whose labels differ. HELP and TYPE lines begin with
// "#" and so do not match a metric name. The first matching line wins.
std::optional<double> sample(const std::string& exposition, const std::string& series) {
    std::istringstream in(exposition);
    std::string line;
    while (std::getline(in, line)) {
        // The length test has to come first: it keeps line[series.size()] inside the string and
        // leaves at least the space after the name.
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    }
    return std::nullopt;
}

// The label order here must be the order the exposition writes, because sample() compares plain
// text. Values are pasted in without escaping, so pass only ones free of quotes, backslashes and
// newlines. Requests without a recognised session are expected under the company "unknown".
std::string requests_total(const std::string& method, const std::string& path, int status,
                           const std::string& company = "unknown") {
    return "http_requests_total{method=\"" + method + "\",path=\"" + path + "\",status_code=\"" +
           std::to_string(status) + "\",company_id=\"" + company + "\"}";
}

// The shell's "command -v" exits with 0 only when it finds the program, and both output streams
// are discarded to keep the test log readable.
bool have_promtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// promtool's verdict on an exposition: "" when accepted, else what it said.
std::string promtool_verdict(const std::string& exposition) {
    // promtool reads the text from standard input, so the exposition goes through a file and a
    // shell redirection. The directory can be removed before the verdict is built because r
    // already holds the exit code and both outputs.
    const fs::path dir = test_support::make_temp_dir();
    test_support::write_file(dir / "metrics.txt", exposition);
    auto r = test_support::run_process("/bin/sh", {"-c", "promtool check metrics < '" + (dir / "metrics.txt").string() + "'"});
    fs::remove_all(dir);
    return r.exit_code == 0 ? "" : r.out + r.err + " (exit " + std::to_string(r.exit_code) + ")";
}

// Stands in for the session store: one cookie value maps to the company EMPRESA1 and other
// requests get no session. The tests below expect that company name as the company_id label.
server::middleware::SessionLookup company_for_cookie() {
    return [](const Request& r) -> std::optional<auth_middleware::CompanySession> {
        if (r.cookie("session_token") != "sessao-empresa1") return std::nullopt;
        return auth_middleware::CompanySession{"EMPRESA1", 0, 4e9, false};
    };
}

}  // namespace

TEST(MetricsPaths, NormalisationKeepsRouteShapes) {
    struct Case {
        std::string path, label;
    };
    // The expected labels pin the order of the rules. Leading digits of a segment go before the
    // run of capitals, digits, "_" and "-": "123E4567-..." becomes ":idE4567-...", whereas the
    // capitals rule applied first would have swallowed the whole segment as ":company_id". The
    // digits must open the segment, which is why "v2" stays, and a replaced run leaves the rest of
    // its segment in place, so "ABC_1-x" ends as ":company_idx".
    const Case cases[] = {
        {"/api/download/BROSK0001/CURRAIS.pdf", "/api/download/:company_id/:company_id.pdf"},
        {"/api/history/2024-05-01", "/api/history/:id-05-01"},
        {"/api/history/data", "/api/history/data"},
        {"/", "/"},
        {"/api/v2/exemplo", "/api/v2/exemplo"},
        {"/api/ocorrencia/123e4567-e89b-12d3-a456-426614174000/fotos", "/api/ocorrencia/:uuid/fotos"},
        // Upper-case hex is no UUID for the first rule; it falls to the later ones.
        {"/x/ABCDEF12-E89B-12D3-A456-426614174000", "/x/:company_id"},
        {"/x/123E4567-E89B-12D3-A456-426614174000", "/x/:idE4567-E89B-12D3-A456-426614174000"},
        {"/api/lote/42/7", "/api/lote/:id/:id"},
        {"/api/lote/12AB", "/api/lote/:idAB"},     // digits first, the rest of the segment stays
        {"/api/ferro/AB", "/api/ferro/AB"},        // fewer than three
        {"/api/ferro/ABC_1-x", "/api/ferro/:company_idx"},
        {"/api/ferro/abc", "/api/ferro/abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(metrics::normalize_path(c.path), c.label) << c.path;
}

TEST(MetricsPaths, AScannersMadeUpPathsCannotGrowTheLabelsWithoutBound) {
    // The bound is the process's: give it back for the tests that run after.
    struct GiveBack {
        // A destructor gives the bound back on whichever way the test is left, an exception
        // included.
        ~GiveBack() { metrics::_reset_path_labels(); }
    } give_back;
    // Labels admitted by tests that ran earlier in this process would already have used up part of
    // the bound, so counting starts from an empty set.
    metrics::_reset_path_labels();
    const std::string first = metrics::path_label("/varredura/a");
    EXPECT_EQ(first, "/varredura/a");
    // Starts at 1 for "/varredura/a". Each turn asks for a new path with one more "b" ("ab",
    // "abb", ...). With a bound of N, path N+1 is the first to get kOtherPath, which leaves
    // admitted at N. If the bound did not hold, the loop would still end, at N+1, and the check
    // after it would fail.
    std::size_t admitted = 1;
    while (admitted <= metrics::kMaxPathLabels &&
           metrics::path_label("/varredura/a" + std::string(admitted, 'b')) != metrics::kOtherPath)
        ++admitted;
    EXPECT_LE(admitted, metrics::kMaxPathLabels);
    EXPECT_EQ(metrics::path_label("/varredura/outra"), metrics::kOtherPath);
    EXPECT_EQ(metrics::path_label("/varredura/a"), first) << "paths seen before keep their label";
    // A second thread must get the same answer, which shows that admission does not depend on what
    // one thread has cached. Joining before the comparison makes the string safe to read.
    std::string seen_elsewhere;
    std::thread([&] { seen_elsewhere = metrics::path_label("/varredura/a"); }).join();
    EXPECT_EQ(seen_elsewhere, first);
}

TEST(MetricsRegistry, ExpositionWritesEveryKindInTheTextFormat) {
    struct Number {
        double v;
        std::string text;
    };
    // Whole numbers keep a ".0", and a million switches to an exponent while a hundred thousand
    // does not. 0.1 + 0.2 needs 17 significant digits to read back as the same double, so rounding
    // it to "0.3" would fail here.
    const Number numbers[] = {{1, "1.0"},          {0.025, "0.025"},     {100000, "100000.0"}, {1000000, "1e+06"},
                              {2500000, "2.5e+06"}, {0, "0.0"},          {-3, "-3.0"},         {1e-5, "1e-05"},
                              {1.0 / 0.0, "+Inf"},  {0.1 + 0.2, "0.30000000000000004"}};
    for (const auto& n : numbers) EXPECT_EQ(metrics::format_value(n.v), n.text) << n.text;

    metrics::Registry reg;
    // The exposition lists families in the order they are added here, and later calls must give
    // label values in the order of these label names.
    auto hits = reg.add_counter("hits_total", "Hits\nby path", {"path"});
    auto temp = reg.add_gauge("temp", "Temperature", {});
    auto size = reg.add_histogram("size_bytes", "Sizes", {"path"}, {100, 1000});
    // The label value holds a quote, a backslash and a newline, the three characters the text
    // format escapes. This call adds 2 and the next one adds the default of 1, giving 3.0.
    reg.inc(hits, {"/a\"b\\c\nd"}, 2);
    reg.inc(hits, {"/a\"b\\c\nd"});
    // The negative step is dropped, yet the series is still created: it shows up below as 0.0.
    reg.inc(hits, {"/x"}, -5);  // a counter never goes down
    reg.set(temp, {}, 21.5);
    // Upper bounds are inclusive and buckets cumulative: 50 and 100 count under 100.0 (2), 101
    // joins them under 1000.0 (3), and 5000 reaches only +Inf (4). The sum is 50 + 100 + 101 +
    // 5000 = 5251.
    for (double v : {50.0, 100.0, 101.0, 5000.0}) reg.observe(size, {"/x"}, v);
    EXPECT_EQ(reg.exposition(),
              "# HELP hits_total Hits\\nby path\n"
              "# TYPE hits_total counter\n"
              "hits_total{path=\"/a\\\"b\\\\c\\nd\"} 3.0\n"
              "hits_total{path=\"/x\"} 0.0\n"
              "# HELP temp Temperature\n"
              "# TYPE temp gauge\n"
              "temp 21.5\n"
              "# HELP size_bytes Sizes\n"
              "# TYPE size_bytes histogram\n"
              "size_bytes_bucket{path=\"/x\",le=\"100.0\"} 2.0\n"
              "size_bytes_bucket{path=\"/x\",le=\"1000.0\"} 3.0\n"
              "size_bytes_bucket{path=\"/x\",le=\"+Inf\"} 4.0\n"
              "size_bytes_count{path=\"/x\"} 4.0\n"
              "size_bytes_sum{path=\"/x\"} 5251.0\n");

    // A cleared family forgets its series, also in the caches of this thread.
    reg.clear(temp);
    // A write through a series remembered from before the clear would be lost, so the new value
    // has to show up in the exposition.
    reg.set(temp, {}, 3);
    EXPECT_EQ(sample(reg.exposition(), "temp").value_or(kMissing), 3);
}

TEST(MetricsRegistry, ConcurrentUpdatesAreNeverLost) {
    metrics::Registry reg;
    auto total = reg.add_counter("n_total", "N", {"k"});
    auto gauge = reg.add_gauge("g", "G", {"k"});
    auto hist = reg.add_histogram("h", "H", {"k"}, {0.5});
    // kEach must stay even, since the histogram checks rely on exactly half the observations going
    // to each side of the 0.5 bound. The largest total, 12 * 20000 = 240000, fits an int.
    constexpr int kThreads = 12, kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // other captures are shared and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Twelve threads over three names put four threads on each of t0, t1 and t2, so t0
            // must reach 4 * 20000 = 80000. This mixes heavily shared series with less contended
            // ones.
            const std::string own = "t" + std::to_string(t % 3);
            for (int i = 0; i < kEach; ++i) {
                reg.inc(total, {"shared"});
                reg.inc(total, {own});
                // Paired with the -1 at the end of the turn: the gauge returns to exactly 0 only
                // if no update in either direction is lost.
                reg.inc(gauge, {"shared"}, 1);
                reg.observe(hist, {"shared"}, i % 2 ? 1.0 : 0.25);
                reg.inc(gauge, {"shared"}, -1);
            }
        });
    }
    // The figures are final only once the threads have finished; an exposition taken earlier could
    // miss updates still on their way.
    for (auto& t : threads) t.join();
    const std::string text = reg.exposition();
    EXPECT_EQ(sample(text, "n_total{k=\"shared\"}").value_or(kMissing), kThreads * kEach);
    EXPECT_EQ(sample(text, "n_total{k=\"t0\"}").value_or(kMissing), 4 * kEach);
    EXPECT_EQ(sample(text, "g{k=\"shared\"}").value_or(kMissing), 0);
    EXPECT_EQ(sample(text, "h_bucket{k=\"shared\",le=\"0.5\"}").value_or(kMissing), kThreads * kEach / 2);
    EXPECT_EQ(sample(text, "h_count{k=\"shared\"}").value_or(kMissing), kThreads * kEach);
    // Each thread adds 10000 pairs of 0.25 and 1.0, so the sum is 12 * 10000 * 1.25 = 150000. Both
    // values are exact in binary, which keeps the result independent of the order in which the
    // threads add.
    EXPECT_DOUBLE_EQ(sample(text, "h_sum{k=\"shared\"}").value_or(kMissing), kThreads * (kEach / 2) * 1.25);
}

TEST(MetricsHost, ReadersParseProcFilesAndSkipWhatTheyCannotRead) {
    const fs::path dir = test_support::make_temp_dir();
    // Used memory is the total less MemAvailable, 16000000 - 4000000 = 12000000 kB, and kB here
    // means 1024 bytes. MemFree is far smaller and would give another result if it were taken
    // instead.
    test_support::write_file(dir / "meminfo", "MemTotal:       16000000 kB\nMemFree:  1000 kB\nMemAvailable:   4000000 kB\n");
    auto m = stats::read_memory(dir / "meminfo");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->total, 16000000.0 * 1024);
    EXPECT_EQ(m->available, 4000000.0 * 1024);
    EXPECT_EQ(m->used, 12000000.0 * 1024);
    // Without a MemAvailable line the reader gives nothing rather than falling back to MemFree; a
    // missing file also gives nothing.
    test_support::write_file(dir / "meminfo_velho", "MemTotal: 100 kB\nMemFree: 50 kB\n");
    EXPECT_FALSE(stats::read_memory(dir / "meminfo_velho"));
    EXPECT_FALSE(stats::read_memory(dir / "nada"));

    // user nice system idle iowait irq softirq steal guest guest_nice
    test_support::write_file(dir / "stat1", "cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 2 3 4\n");
    test_support::write_file(dir / "stat2", "cpu  160 0 140 760 140 0 0 0 90 0\n");
    auto a = stats::read_cpu_times(dir / "stat1");
    auto b = stats::read_cpu_times(dir / "stat2");
    ASSERT_TRUE(a && b);
    // Between the files user grows by 60, system by 40, idle by 60 and iowait by 40. Waiting for
    // I/O counts as idle, hence 100 of 200. The 40 guest ticks are already inside user; adding
    // them again would give 140 of 240.
    EXPECT_DOUBLE_EQ(stats::cpu_percent(*a, *b), 50.0);  // 100 busy of 200 ticks; guest time counted once
    // With the readings swapped both differences are negative, and their plain ratio would again
    // be 50%. Counters that run backwards must read as 0.
    EXPECT_EQ(stats::cpu_percent(*b, *a), 0.0);
    test_support::write_file(dir / "stat_ruim", "intr 1 2 3\n");
    EXPECT_FALSE(stats::read_cpu_times(dir / "stat_ruim"));

    // Types marked "nodev" have no disk behind them, which leaves ext4 and vfat as the ones whose
    // mounts are listed.
    test_support::write_file(dir / "filesystems", "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\tvfat\nnodev\toverlay\n");
    test_support::write_file(dir / "mounts",
                             "sysfs /sys sysfs rw 0 0\n"
                             "/dev/vda1 / ext4 rw 0 0\n"
                             "tmpfs /run tmpfs rw 0 0\n"
                             "/dev/sdb1 /mnt/pen\\040drive vfat rw 0 0\n"
                             "/dev/vda1 / ext4 rw 0 0\n"
                             "none /x ext4 rw 0 0\n"
                             "overlay /var/lib/docker overlay rw 0 0\n");
    // Only two of the seven mounts remain: sysfs, tmpfs and overlay are nodev types, the second
    // "/" is a duplicate, and "none" is no device although its type is ext4. The octal escape \040
    // in the mount table is decoded to a space.
    EXPECT_EQ(stats::disk_partitions(dir / "mounts", dir / "filesystems"),
              (std::vector<std::string>{"/", "/mnt/pen drive"}));
    auto root = stats::disk_usage("/");
    ASSERT_TRUE(root);
    EXPECT_GT(root->total, 0);
    // An inequality, because a file system may hold back reserved blocks that count as neither
    // used nor free.
    EXPECT_LE(root->used + root->free, root->total);
    EXPECT_FALSE(stats::disk_usage((dir / "nao-existe").string()));
    fs::remove_all(dir);
}

TEST(MetricsLayer, AFailureThatEscapesIsCountedAs500AndGoesOn) {
    server::App app;
    app.use("metrics", server::middleware::PrometheusMiddleware());
    // The handler throws instead of answering, so the middleware has no response to take a status
    // from and must count the request as 500 itself.
    app.get("/api/quebra/{id}", [](Request&) -> Response { throw std::runtime_error("quebrou"); });
    Request r;
    r.method = "GET";
    r.path = "/api/quebra/77";
    const std::string series = requests_total("GET", "/api/quebra/:id", 500);
    // The registry belongs to the process, so the check is on growth. Before the first such
    // request the series may not exist, and that counts as 0.
    const double before = sample(metrics::METRICS_REGISTRY().exposition(), series).value_or(0);
    EXPECT_EQ(app.handle(r).status, 500);
    const std::string after = metrics::METRICS_REGISTRY().exposition();
    EXPECT_EQ(sample(after, series).value_or(kMissing), before + 1);
    // The in-flight gauge must come back down on the exception path too. kMissing makes an absent
    // gauge fail, so the series has to have been created.
    EXPECT_EQ(sample(after, "http_requests_in_flight{method=\"GET\",path=\"/api/quebra/:id\"}").value_or(kMissing), 0);
    // No answer, so no answer size.
    EXPECT_EQ(sample(after, "http_response_size_bytes_count{method=\"GET\",path=\"/api/quebra/:id\"}").value_or(0), 0);
}

// Googletest builds a new fixture for each test, so env is ready before the body starts and
// outlives the servers declared inside it.
class MetricsOverHttp : public ::testing::Test {
protected:
    test_support::TestEnv env;
};

TEST_F(MetricsOverHttp, DesktopExpositionCountsRequestsByRouteShape) {
    auto o = test_server::options(false);
    // These two values come back as the version and git_commit labels of the information family
    // checked further down.
    o.settings.app_version = "2.3.4";
    o.settings.git_commit = "abc123";
    o.session_lookup = company_for_cookie();
    auto app = server::build_app(o);
    app->get("/api/sync/lote/{id}", [](Request& r) { return Response::json(200, {{"eco", r.body.size()}}); });
    // The echo is as long as the request body, so one POST puts both the request and the response
    // size in the same bucket.
    app->post("/api/sync/lote/{id}", [](Request& r) { return Response::json(200, {{"eco", std::string(r.body.size(), 'x')}}); });
    app->get("/api/sync/falha", [](Request&) -> Response { throw std::runtime_error("quebrou"); });
    LiveServer srv(app);
    ASSERT_TRUE(srv.ready());

    // EXPECT rather than ASSERT, since ASSERT can only be used where the function returns nothing
    // and this lambda returns the body.
    auto exposition = [&] {
        auto r = http_get(srv.url("/metrics"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        return r.body;
    };
    // The registry is the process's, and other tests count into it too: what
    // this test adds is the growth of each series.
    const std::string start = exposition();
    // A series missing from either text counts as 0. An expected growth of 0 would therefore also
    // pass for a misspelt series, so such a check needs a neighbour that expects growth.
    auto grew = [&](const std::string& text, const std::string& series) {
        return sample(text, series).value_or(0) - sample(start, series).value_or(0);
    };
    const std::string lote = requests_total("GET", "/api/sync/lote/:id", 200);
    http_get(srv.url("/api/sync/lote/1"));
    EXPECT_EQ(grew(exposition(), lote), 1.0);
    for (const char* p : {"/api/sync/lote/22", "/api/sync/lote/333"}) http_get(srv.url(p));
    http_get(srv.url("/api/sync/lote/4"), {"Cookie: session_token=sessao-empresa1"});
    http_get(srv.url("/api/sync/falha"));
    http_get(srv.url("/api/meta"));  // refused by the gate: counted with its redirect
    // Requested only so that its absence from the labels can be checked below.
    http_get(srv.url("/health"));
    http_request("POST", srv.url("/api/sync/lote/5"), std::string(1500, 'a'), {"Content-Type: text/plain"});

    const std::string text = exposition();
    // Lots 1, 22 and 333 carry no cookie and share one series, giving 3. Lot 4 has the same shape
    // but a session, so it is counted under EMPRESA1 alone.
    EXPECT_EQ(grew(text, lote), 3.0);
    EXPECT_EQ(grew(text, requests_total("GET", "/api/sync/lote/:id", 200, "EMPRESA1")), 1.0);
    EXPECT_EQ(grew(text, requests_total("GET", "/api/sync/falha", 500)), 1.0);
    // Refused by the gate: counted with its redirect under the one shape of
    // refused and unrouted requests.
    EXPECT_EQ(grew(text, requests_total("GET", "/:other", 302)), 1.0);
    // The search covers the whole text rather than growth, and /metrics has already been fetched
    // twice before this reading.
    EXPECT_EQ(text.find("path=\"/metrics\""), std::string::npos) << "the exposition itself is not counted";
    EXPECT_EQ(text.find("path=\"/health\""), std::string::npos);
    // Sizes: the 1,500-byte body and its 1,500-letter echo fall between 1,000 and 10,000.
    for (const char* family : {"http_request_size_bytes", "http_response_size_bytes"}) {
        const std::string labels = "{method=\"POST\",path=\"/api/sync/lote/:id\",le=\"";
        EXPECT_EQ(grew(text, std::string(family) + "_bucket" + labels + "1000.0\"}"), 0.0) << family;
        // Buckets are cumulative, so the single POST raises this bound and the larger one below
        // while 1000.0 stays put. The "le" text must match the number format exactly, which is why
        // a million is written 1e+06.
        EXPECT_EQ(grew(text, std::string(family) + "_bucket" + labels + "10000.0\"}"), 1.0) << family;
        EXPECT_EQ(grew(text, std::string(family) + "_bucket" + labels + "1e+06\"}"), 1.0) << family;
    }
    EXPECT_EQ(grew(text, "http_request_duration_seconds_count{method=\"GET\",path=\"/api/sync/lote/:id\","
                         "company_id=\"unknown\"}"),
              3.0);

    // The information family and the host figures.
    EXPECT_NE(text.find("\n# TYPE tavernil_app_info_info gauge\n"
                        "tavernil_app_info_info{version=\"2.3.4\",environment=\"desktop\",git_commit=\"abc123\"} 1.0\n"),
              std::string::npos);
    for (const char* family : {"http_requests_total", "http_request_duration_seconds", "http_request_size_bytes",
                               "http_response_size_bytes", "http_requests_in_flight", "tavernil_app_info_info",
                               "system_memory_usage_bytes", "system_cpu_usage_percent", "system_disk_usage_bytes"}) {
        // The space after the family name stops a longer name with the same beginning from
        // satisfying the search.
        EXPECT_NE(text.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
        EXPECT_NE(text.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
    }
    EXPECT_GT(sample(text, "system_memory_usage_bytes{type=\"total\"}").value_or(0), 0);
    EXPECT_TRUE(sample(text, "system_memory_usage_bytes{type=\"available\"}"));
    // A missing series reads as -1, which falls outside the range and fails the check.
    const double cpu = sample(text, "system_cpu_usage_percent").value_or(-1);
    EXPECT_TRUE(cpu >= 0 && cpu <= 100) << cpu;
    // Reads the real mounts of the machine running the test. Those whose usage cannot be read are
    // passed over, since no figure can be expected for them.
    for (const auto& mount : stats::disk_partitions()) {
        if (!stats::disk_usage(mount)) continue;
        EXPECT_TRUE(sample(text, "system_disk_usage_bytes{mount_point=\"" + mount + "\",type=\"total\"}")) << mount;
    }

    // promtool is optional: without it only this last check is skipped, with a note in the output,
    // and the rest of the test still counts.
    if (!have_promtool()) {
        std::cout << "promtool não encontrado (pacote prometheus): a verificação do formato foi pulada\n";
    } else {
        EXPECT_EQ(promtool_verdict(text), "");
    }
}

TEST_F(MetricsOverHttp, RequestsInFlightAreSeenWhileTheyRun) {
    auto app = server::build_app(test_server::options(false));
    // entered tells the test that the handler is running, and release holds it there until the
    // gauge has been read. The route must be requested only once, as setting a promise a second
    // time throws.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    app->get("/api/sync/demorado", [&](Request&) {
        entered.set_value();
        released.wait();
        return Response::json(200, {{"ok", true}});
    });
    LiveServer srv(app);
    ASSERT_TRUE(srv.ready());
    const std::string gauge = "http_requests_in_flight{method=\"GET\",path=\"/api/sync/demorado\"}";
    // The request needs a thread of its own because it gets no answer until release is set.
    std::thread slow([&] { http_get(srv.url("/api/sync/demorado")); });
    // Without this wait the gauge could be read before the slow request has reached its handler.
    entered.get_future().wait();
    // Relies on the server answering /metrics while another request is still blocked. Comparing
    // the optional directly means a missing series is unequal to 1.0 and fails.
    EXPECT_EQ(sample(http_get(srv.url("/metrics")).body, gauge), 1.0);
    // Must come before the join: the handler waits for this value and the thread waits for the
    // handler.
    release.set_value();
    slow.join();
    EXPECT_EQ(sample(http_get(srv.url("/metrics")).body, gauge), 0.0);
}

TEST_F(MetricsOverHttp, RateLimitRefusalsAreCountedWithTheirStatus) {
    auto o = test_server::options(false);
    // Three requests fit the bucket, and the refill is too slow to let a fourth through while the
    // test runs.
    o.settings.rate_limit_capacity = 3;
    o.settings.rate_limit_refill_rate = 0.001;
    o.session_lookup = company_for_cookie();
    auto app = server::build_app(o);
    // A path whose session is looked up (the app files never ask for one).
    app->get("/api/sync/contado", [](Request&) { return Response::json(200, {{"ok", true}}); });
    LiveServer srv(app);
    ASSERT_TRUE(srv.ready());
    // A rate-limit refusal keeps the real path and the company in its labels, unlike a refusal by
    // the gate, which goes under "/:other".
    const std::string refused = requests_total("GET", "/api/sync/contado", 429, "EMPRESA1");
    const std::string served = requests_total("GET", "/api/sync/contado", 200, "EMPRESA1");
    const std::string start = http_get(srv.url("/metrics")).body;
    std::vector<long> statuses;
    for (int i = 0; i < 4; ++i)
        statuses.push_back(http_get(srv.url("/api/sync/contado"), {"Cookie: session_token=sessao-empresa1"}).status);
    EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200, 429}));
    // The exposition is read from another bucket (no session: the client address).
    const std::string text = http_get(srv.url("/metrics")).body;
    EXPECT_EQ(sample(text, refused).value_or(0) - sample(start, refused).value_or(0), 1.0);
    EXPECT_EQ(sample(text, served).value_or(0) - sample(start, served).value_or(0), 3.0);
}

TEST_F(MetricsOverHttp, HostedServerShowsTheFiguresToAnOperatorOnly) {
    auto o = test_server::options(true);
    // Replaces the program's own check with one that accepts a single cookie value, so the test
    // needs no real operator credential.
    o.operator_check = [](const Request& r) { return r.cookie("admin_token") == "operador"; };
    LiveServer srv(server::build_app(o));
    ASSERT_TRUE(srv.ready());
    // No cookie, a wrong operator cookie and a company session cookie are refused alike: on the
    // hosted server a session does not open the figures.
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{}, {"Cookie: admin_token=outro"}, {"Cookie: session_token=qualquer"}}) {
        auto r = http_get(srv.url("/metrics"), headers);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(Json::parse(r.body), (Json{{"error", "Não autenticado"}}));
    }
    auto ok = http_get(srv.url("/metrics"), {"Cookie: admin_token=operador"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("environment=\"server\""), std::string::npos);

    // The program's own check asks the operator's credential: a made-up cookie is nobody.
    LiveServer plain(server::build_app(test_server::options(true)));
    ASSERT_TRUE(plain.ready());
    // The cookie accepted by the first server is refused here, because these options leave
    // operator_check as it was.
    EXPECT_EQ(http_get(plain.url("/metrics"), {"Cookie: admin_token=operador"}).status, 401);
}

TEST_F(MetricsOverHttp, OnTheDesktopVisitorsFromOutsideNeedASession) {
    auto o = test_server::options(false);
    o.session_lookup = company_for_cookie();
    LiveServer srv(server::build_app(o));
    ASSERT_TRUE(srv.ready());
    EXPECT_EQ(http_get(srv.url("/metrics")).status, 200) << "the machine itself";
    // Relayed by the tunnel client: it adds the forwarding headers.
    const std::string relayed = "X-Forwarded-For: 203.0.113.9";
    // The request comes from the same machine as the one before; the forwarding header alone makes
    // it count as a visitor from outside.
    auto refused = http_get(srv.url("/metrics"), {relayed});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(Json::parse(refused.body), (Json{{"error", "Não autenticado"}}));
    // On the desktop a company session is enough for a relayed visitor, and no operator cookie is
    // asked for.
    EXPECT_EQ(http_get(srv.url("/metrics"), {relayed, "Cookie: session_token=sessao-empresa1"}).status, 200);
}
