// What hostile peers cost the web server, measured against a real server on
// loopback running in a child process of this program:
//
//   flood      1,100 idle connections against a 1,024 descriptor limit: the
//              seconds until GET /health answers once the flood has gone
//              (with the built-in connection cap and with MAX_CONNECTIONS=5000,
//              where accepts fail for want of descriptors);
//   body       a 500 MB body sent in full to a path without a route: the
//              server's peak resident memory before and after;
//   scrape     10,000 made-up paths, then 64 clients scraping /metrics for
//              10 s while one client times GET /health: its median and p99;
//   paused     the hosted server on PostgreSQL (DATABASE_URL) through a relay
//              that stops passing bytes (a paused database): 64 clients send
//              session cookies for 10 s while one times GET /health (median,
//              p99), what the 64 got, and the seconds until a session answers
//              200 again once the database does;
//   slowloris  one network-namespace address opens 4,500 connections and
//              sends a byte a second on each for 60 s (reconnecting what the
//              server closes) while another address probes GET /health every
//              half second: each probe's time, and how many took over 100 ms
//              (needs root for the namespaces).
//
//   bench_hostile_peers [flood|body|scrape|paused|slowloris]...
//       (flood, body and scrape when none named)
//
// Runs in a temporary program folder of its own. Figures go to standard output.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "server/main.hpp"
#include "server/net_namespace.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_models.hpp"
#include "support/pausable_relay.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void use_temporary_folders() {
    const fs::path dir = fs::temp_directory_path() / ("tavernil-bench-hostile-" + std::to_string(::getpid()));
    fs::create_directories(dir / "app");
    platform::set_env("HOME", dir.string());
    platform::set_env("LOCALAPPDATA", (dir / "local").string());
    platform::set_env("TAVERNIL_APP_DIR", (dir / "app").string());
    if (!std::getenv("SERVER_MODE")) platform::set_env("SERVER_MODE", "");
    platform::set_env("LOG_LEVEL", "WARNING");
    platform::set_env("RATE_LIMIT_CAPACITY", "100000000");
    platform::set_env("RATE_LIMIT_REFILL_RATE", "100000000");
}

// The median, p99 and largest of `ms`.
struct Spread {
    double median = 0, p99 = 0, max = 0;
};
Spread spread(std::vector<double> ms) {
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
    };
    return {at(0.5), at(0.99), ms.back()};
}

int connect_to(int port, int timeout_seconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of one request on a fresh connection (0 when none came).
int request_status(int port, const std::string& request, int timeout_seconds = 2) {
    int fd = connect_to(port, timeout_seconds);
    if (fd < 0) return 0;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got.size() >= 12 ? std::atoi(got.substr(9, 3).c_str()) : 0;
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A server in a child process: this program again with --serve.
struct ChildServer {
    pid_t pid = -1;
    int port = 0;

    ChildServer(const char* self, int port_, std::vector<std::pair<std::string, std::string>> env, bool low_limit,
                const char* host = "127.0.0.1")
        : port(port_) {
        pid = ::fork();
        if (pid == 0) {
            // The server's log (a line per refused request under a flood) would
            // cost the figures its writing: it goes nowhere.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            const std::string p = std::to_string(port_);
            ::execl(self, self, "--serve", p.c_str(), low_limit ? "low" : "normal", host, nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 200 && request_status(port, kHealth, 1) != 200; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ChildServer() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Peak resident memory (VmHWM) in KiB.
    long peak_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1;
    }
};

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

void flood(const char* self) {
    for (const char* cap : {"", "5000"}) {
        std::vector<std::pair<std::string, std::string>> env;
        if (*cap) env.emplace_back("MAX_CONNECTIONS", cap);
        ChildServer srv(self, free_port(), env, true);
        std::vector<int> fds;
        for (int i = 0; i < 1100; ++i)
            if (int fd = connect_to(srv.port, 2); fd >= 0) fds.push_back(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        for (int fd : fds) ::close(fd);
        const auto ended = Clock::now();
        double recovered = -1;
        while (seconds_since(ended) < 10) {
            if (request_status(srv.port, kHealth, 1) == 200) {
                recovered = seconds_since(ended);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::printf("flood: %zu connections, limit 1024, MAX_CONNECTIONS=%s: /health answered %.3f s after the flood\n",
                    fds.size(), *cap ? cap : "(padrão)", recovered);
    }
}

void body(const char* self) {
    ChildServer srv(self, free_port(), {}, false);
    const long before = srv.peak_kib();
    const std::uint64_t size = 500ull * 1000 * 1000;
    int fd = connect_to(srv.port, 10);
    const std::string head =
        "POST /api/nada HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(1 << 20, 'x');
    std::uint64_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), size - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
    }
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = srv.peak_kib();
    std::printf(
        "body: %.0f of 500 MB sent before the server stopped reading (answer %s); peak memory %ld KiB -> %ld KiB "
        "(+%.1f MB)\n",
        static_cast<double>(sent) / 1e6, n > 12 ? std::string(buf + 9, 3).c_str() : "none", before, after,
        static_cast<double>(after - before) / 1024.0);
}

void scrape(const char* self) {
    ChildServer srv(self, free_port(), {}, false);
    {
        std::vector<std::thread> makers;
        for (int t = 0; t < 8; ++t)
            makers.emplace_back([&, t] {
                for (int i = t; i < 10000; i += 8)
                    request_status(srv.port, "GET /inventado/" + std::to_string(i) +
                                                 "/x HTTP/1.1\r\nHost: x\r\n"
                                                 "Connection: close\r\n\r\n");
            });
        for (auto& m : makers) m.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<long> scrapes{0};
    std::vector<std::thread> scrapers;
    for (int i = 0; i < 64; ++i)
        scrapers.emplace_back([&] {
            while (!stop) {
                if (request_status(srv.port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30) ==
                    200)
                    ++scrapes;
            }
        });
    std::vector<double> ms;
    const auto start = Clock::now();
    while (seconds_since(start) < 10) {
        const auto t = Clock::now();
        const int status = request_status(srv.port, kHealth, 30);
        ms.push_back(status == 200 ? seconds_since(t) * 1000 : 1e9);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (auto& s : scrapers) s.join();
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
    };
    std::printf(
        "scrape: 10000 made-up paths, 64 scrapers (%ld scrapes in 10 s): /health median %.2f ms, p99 %.2f ms, "
        "max %.2f ms over %zu requests; peak memory %.1f MB\n",
        scrapes.load(), at(0.5), at(0.99), ms.back(), ms.size(), static_cast<double>(srv.peak_kib()) / 1024.0);
}

// A session of a company made for the benchmark in the database of
// DATABASE_URL; empty when that database cannot be reached.
std::string bench_session() {
    if (!server::db_models::init_database()) return "";
    if (!server::db_auth::save_company_db({{"company_id", "BENCH"}, {"name", "Bench"}, {"email", "bench@x.br"}}))
        return "";
    server::Request login;
    server::Response answer;
    return server::db_auth::create_session_db("BENCH", login, answer, true).value_or("");
}

void paused(const char* self) {
    const char* url = std::getenv("DATABASE_URL");
    if (!url || !*url) {
        std::printf("paused: DATABASE_URL not set (a PostgreSQL server is needed)\n");
        return;
    }
    use_temporary_folders();
    platform::set_env("SERVER_MODE", "1");
    config::reload();
    const std::string session = bench_session();
    if (session.empty()) {
        std::printf("paused: the database of DATABASE_URL could not be prepared\n");
        return;
    }
    const auto [host, pg_port] = test_support::host_and_port(url);
    test_support::PausableRelay relay(host, pg_port);
    ChildServer srv(self, free_port(),
                    {{"DATABASE_URL", test_support::through(url, relay.port())}, {"SERVER_MODE", "1"}}, false);
    const std::string hub =
        "GET /empresa/hub/ HTTP/1.1\r\nHost: x\r\nCookie: session_token=" + session + "\r\nConnection: close\r\n\r\n";
    if (request_status(srv.port, hub, 10) != 200) {
        std::printf("paused: the server did not answer the session before the pause\n");
        return;
    }
    relay.pause();
    std::atomic<bool> stop{false};
    std::atomic<long> unavailable{0}, other{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i)
        clients.emplace_back([&] {
            // The clients stand for machines of their own: on this one they
            // yield the processor to the server and to the timed client.
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
            while (!stop) (request_status(srv.port, hub, 30) == 503 ? unavailable : other)++;
        });
    std::vector<double> ms, connect_ms;
    const auto start = Clock::now();
    while (seconds_since(start) < 10) {
        const auto t = Clock::now();
        int status = 0;
        if (int fd = connect_to(srv.port, 30); fd >= 0) {
            connect_ms.push_back(seconds_since(t) * 1000);
            ::send(fd, kHealth.data(), kHealth.size(), MSG_NOSIGNAL);
            char buf[4096];
            std::string got;
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
            ::close(fd);
            if (got.size() >= 12) status = std::atoi(got.substr(9, 3).c_str());
        }
        ms.push_back(status == 200 ? seconds_since(t) * 1000 : 1e9);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (auto& c : clients) c.join();
    relay.resume();
    const Spread c = spread(connect_ms);
    const auto resumed = Clock::now();
    double recovered = -1;
    while (seconds_since(resumed) < 30) {
        if (request_status(srv.port, hub, 10) == 200) {
            recovered = seconds_since(resumed);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Spread h = spread(ms);
    std::printf(
        "paused: database paused 10 s, 64 clients with session cookies (%ld answers 503, %ld other): /health median "
        "%.2f ms, p99 %.2f ms, max %.2f ms over %zu requests (of which connecting: p99 %.2f ms); a session answered "
        "200 again %.2f s after the database did\n",
        unavailable.load(), other.load(), h.median, h.p99, h.max, ms.size(), c.p99, recovered);
}

void slowloris(const char* self) {
    test_server::NetNamespace flooder("203.0.113.1", "203.0.113.2");
    test_server::NetNamespace prober("198.51.100.1", "198.51.100.2");
    if (!flooder.available() || !prober.available()) {
        std::printf("slowloris: network namespaces unavailable (needs root and iproute2)\n");
        return;
    }
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    const int port = free_port();
    ChildServer srv(self, port, {}, false, "0.0.0.0");
    constexpr int kConnections = 4500;
    const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Lento: " + std::string(200, 'a') + "\r\n\r\n";
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0}, cut{0};
    // One thread, inside the flooding namespace, keeps the connections open
    // (opening again what the server closed) and sends each one more byte of a
    // head every second.
    std::thread flood([&] {
        if (!flooder.enter()) return;
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);  // a machine of its own
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, flooder.host_ip().c_str(), &to.sin_addr);
        std::vector<int> fds(kConnections, -1);
        std::vector<std::size_t> sent(kConnections, 0);
        while (!stop) {
            const auto round = Clock::now();
            for (int i = 0; i < kConnections && !stop; ++i) {
                if (fds[i] < 0) {
                    // Connected in the background; the first byte goes at the next round.
                    fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                    ::connect(fds[i], reinterpret_cast<sockaddr*>(&to), sizeof to);
                    sent[i] = 0;
                    ++opened;
                    continue;
                }
                const char c = head[sent[i] % head.size()];
                const ssize_t n = ::send(fds[i], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n == 1) {
                    ++sent[i];
                } else if (!(n < 0 && (errno == EAGAIN || errno == ENOTCONN))) {
                    ::close(fds[i]);
                    fds[i] = -1;
                    ++cut;
                }
            }
            const auto left = std::chrono::seconds(1) - (Clock::now() - round);
            if (left > std::chrono::seconds(0)) std::this_thread::sleep_for(left);
        }
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    });
    std::vector<double> ms;
    long failed = 0;
    const auto start = Clock::now();
    while (seconds_since(start) < 60) {
        // Timed from the connected socket: the server still has to accept it.
        const int fd = prober.connect_from(port, 1);
        const auto t = Clock::now();
        int status = 0;
        if (fd >= 0) {
            ::send(fd, kHealth.data(), kHealth.size(), MSG_NOSIGNAL);
            std::string got;
            char buf[2048];
            while (true) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            ::close(fd);
            if (got.size() >= 12) status = std::atoi(got.substr(9, 3).c_str());
        }
        if (status == 200) ms.push_back(seconds_since(t) * 1000);
        else ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    stop = true;
    flood.join();
    const Spread p = spread(ms);
    const long slow = std::count_if(ms.begin(), ms.end(), [](double v) { return v >= 100; });
    std::printf(
        "slowloris: one address, %d connections a byte a second for 60 s (%ld opened, %ld closed by the server); "
        "probes from another address: %zu answered, %ld failed, %ld over 100 ms; median %.2f ms, p99 %.2f ms, max "
        "%.2f ms\n",
        kConnections, opened.load(), cut.load(), ms.size(), failed, slow, p.median, p.p99, p.max);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--serve") == 0) {
        if (std::strcmp(argv[3], "low") == 0) {
            rlimit low{1024, 1024};
            ::setrlimit(RLIMIT_NOFILE, &low);
        }
        use_temporary_folders();
        auto app = server::build_app(server::AppOptions::from_environment());
        server::run_app_blocking(app, argv[4], std::atoi(argv[2]), false);
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> which(argv + 1, argv + argc);
    if (which.empty()) which = {"flood", "body", "scrape"};
    for (const auto& w : which) {
        if (w == "flood") flood(argv[0]);
        if (w == "body") body(argv[0]);
        if (w == "scrape") scrape(argv[0]);
        if (w == "paused") paused(argv[0]);
        if (w == "slowloris") slowloris(argv[0]);
    }
    return 0;
}
