// The GTA routes on the hosted server of company A: the status check in
// process and over HTTP (keep-alive connections on loopback, one per thread), a
// refused prefill, which must answer before anything is read or written, and a
// prefill relayed to the company's paired desktop, a second process of this
// program in desktop mode on loopback ("p50_ms", "p90_ms": the latencies).
//
//   bench_gta_actions                          the benchmarks
//   bench_gta_actions --serve PORT             the hosted server on 127.0.0.1 for wrk
//                                              (GET /api/gta/status needs no credentials; a
//                                              signal stops it, leaving its folder in TMPDIR)
//   bench_gta_actions --desktop PORT TOKEN     the paired desktop (started by the benchmark)

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/config/secure_store.hpp"
#include "server/main.hpp"
#include "server/services/company_access.hpp"
#include "server/services/desktop_relay.hpp"

namespace {

namespace fs = std::filesystem;

std::string g_token;
fs::path g_dir;

server::AppOptions bench_options(bool hosted) {
    auto o = server::AppOptions::from_environment();
    o.settings.hosted = hosted;
    o.settings.rate_limit_capacity = 1000000000;  // one client on one address is never throttled
    return o;
}

// The hosted process: company A with its token.
void make_hosted_env() {
    g_dir = bench_support::make_bench_env();
    ::setenv("SERVER_MODE", "1", 1);
    ::setenv("OUTGOING_ALLOW_LOOPBACK", "1", 1);  // the paired desktop listens on loopback
    config::reload();
    database::reload_values();
    server::company_access::save_company_record({{"company_id", "A"}, {"name", "Empresa A"}});
    g_token = server::company_access::generate_company_api_token("A");
    config::ensure_company_dirs("A");
}

server::App& app() {
    static std::shared_ptr<server::App> a = server::build_app(bench_options(true));
    return *a;
}

server::Request request(const char* method, const char* path, std::string body = "", bool credentials = true) {
    server::Request r;
    r.method = method;
    r.path = path;
    r.peer_loopback = true;
    r.peer_ip = "127.0.0.1";
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
    if (credentials) {
        r.headers.emplace_back("X-API-Token", g_token);
        r.headers.emplace_back("X-Company-Id", "A");
        r.raw_query = "company_id=A";
    }
    return r;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool wait_listening(int port, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
        if (const int fd = connect_loopback(port); fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One keep-alive connection: sends a request, reads its answer whole (by
// Content-Length) and answers the status; 0 when the connection failed.
class KeepAlive {
public:
    explicit KeepAlive(int port) : fd_(connect_loopback(port)) {}
    ~KeepAlive() {
        if (fd_ >= 0) ::close(fd_);
    }
    int exchange(const std::string& text) {
        if (fd_ < 0 || ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return 0;
        std::string in;
        char buf[8192];
        std::size_t head_end = std::string::npos, need = 0;
        while (true) {
            if (head_end == std::string::npos) {
                head_end = in.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    const auto cl = in.find("ontent-Length: ");
                    need = head_end + 4 + (cl < head_end ? std::strtoul(in.c_str() + cl + 15, nullptr, 10) : 0);
                }
            }
            if (head_end != std::string::npos && in.size() >= need) break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return 0;
            in.append(buf, static_cast<std::size_t>(n));
        }
        return in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
    }

private:
    int fd_;
};

// The hosted application served on loopback for the HTTP benchmarks.
struct Served {
    server::ServerControl control;
    std::thread thread;
    int port = 0;
};
Served* g_served = nullptr;

int served_port() {
    if (!g_served) {
        g_served = new Served;
        const int p = free_port();
        g_served->thread = std::thread([p] {
            server::run_app_blocking(std::shared_ptr<server::App>(&app(), [](server::App*) {}), "127.0.0.1", p, false,
                                     &g_served->control);
        });
        g_served->port = wait_listening(p) ? p : 0;
    }
    return g_served->port;
}

// The paired desktop: this program again, in desktop mode, its folders inside
// this run's; registered for A.
struct Desktop {
    pid_t pid = -1;
    int port = 0;
};
Desktop* g_desktop = nullptr;

const Desktop& desktop() {
    if (!g_desktop) {
        g_desktop = new Desktop;
        g_desktop->port = free_port();
        const std::string port_text = std::to_string(g_desktop->port);
        g_desktop->pid = ::fork();
        if (g_desktop->pid == 0) {
            ::setenv("TMPDIR", g_dir.c_str(), 1);
            ::execl("/proc/self/exe", "bench_gta_actions", "--desktop", port_text.c_str(), g_token.c_str(), nullptr);
            ::_exit(127);
        }
        if (!wait_listening(g_desktop->port)) g_desktop->port = 0;
        if (g_desktop->port)
            server::desktop_relay::_set_company_desktop_base("A", "http://127.0.0.1:" + port_text + "/", std::nullopt,
                                                             0);
    }
    return *g_desktop;
}

void stop_servers() {
    if (g_desktop && g_desktop->pid > 0) {
        ::kill(g_desktop->pid, SIGKILL);
        ::waitpid(g_desktop->pid, nullptr, 0);
    }
    if (g_served) {
        g_served->control.request_stop();
        g_served->thread.join();
    }
}

void BM_GtaStatus(benchmark::State& state) {
    auto& a = app();
    for (auto _ : state) {
        auto r = request("GET", "/api/gta/status", "", false);
        auto resp = a.handle(r);
        if (resp.status != 200) state.SkipWithError("status did not answer 200");
        benchmark::DoNotOptimize(resp.body);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GtaStatus)->ThreadRange(1, 8)->UseRealTime();

// Requests per second through the server's own HTTP layer: "items_per_second".
void BM_GtaStatusHttp(benchmark::State& state) {
    const int port = served_port();
    if (port == 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    KeepAlive conn(port);
    const std::string text = "GET /api/gta/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
        if (conn.exchange(text) != 200) {
            state.SkipWithError("status did not answer 200");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GtaStatusHttp)->ThreadRange(1, 64)->UseRealTime();

void BM_GtaPrefillRefused(benchmark::State& state) {
    auto& a = app();
    for (auto _ : state) {
        auto r = request("POST", "/api/gta/prefill", R"({"payload": "x"})");
        auto resp = a.handle(r);
        if (resp.status != 400) state.SkipWithError("the refusal did not answer 400");
        benchmark::DoNotOptimize(resp.body);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GtaPrefillRefused)->Unit(benchmark::kMicrosecond);

// Each call is a GTA of its own: the desktop refuses a signature it has seen.
void BM_GtaPrefillRelayed(benchmark::State& state) {
    if (desktop().port == 0) {
        state.SkipWithError("the desktop did not start");
        return;
    }
    auto& a = app();
    static std::atomic<long> counter{0};
    std::vector<double> ms;
    for (auto _ : state) {
        const std::string body = R"({"payload": {"gta": "B)" + std::to_string(++counter) +
                                 R"(", "fazenda": "Boa Vista", "municipio": "Feira de Santana"}})";
        auto r = request("POST", "/api/gta/prefill", body);
        const auto start = std::chrono::steady_clock::now();
        auto resp = a.handle(r);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (resp.status != 200 || resp.body.find("direct_desktop") == std::string::npos) {
            state.SkipWithError(("not relayed: " + resp.body).c_str());
            break;
        }
    }
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}
BENCHMARK(BM_GtaPrefillRelayed)->Unit(benchmark::kMillisecond)->Iterations(500);

// The paired desktop's server until it is stopped.
int run_desktop(int port, const std::string& token) {
    bench_support::make_bench_env();
    secure_store::save_company_config({{"company_id", "A"}, {"api_token", token}});
    server::run_app_blocking(server::build_app(bench_options(false)), "127.0.0.1", port, false);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The access records of every request (a refusal is a warning) would fill the report.
    if (!std::getenv("LOG_LEVEL")) ::setenv("LOG_LEVEL", "ERROR", 1);
    if (argc >= 4 && std::strcmp(argv[1], "--desktop") == 0) return run_desktop(std::atoi(argv[2]), argv[3]);
    make_hosted_env();
    if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) {
        std::cerr << "bench_gta_actions: servidor hospedado na porta " << argv[2] << std::endl;
        server::run_app_blocking(server::build_app(bench_options(true)), "127.0.0.1", std::atoi(argv[2]), false);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    const bool unknown = benchmark::ReportUnrecognizedArguments(argc, argv);
    if (!unknown) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_servers();
    std::error_code ec;
    if (!g_dir.empty()) fs::remove_all(g_dir, ec);
    return unknown ? 1 : 0;
}
