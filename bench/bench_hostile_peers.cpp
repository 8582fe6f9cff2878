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
//              10 s while one client times GET /health: its median and p99.
//
//   bench_hostile_peers [flood|body|scrape]...     (all three when none named)
//
// Runs in a temporary program folder of its own. Figures go to standard output.

#include <arpa/inet.h>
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

#include "core/platform/platform.hpp"
#include "server/main.hpp"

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
    platform::set_env("SERVER_MODE", "");
    platform::set_env("LOG_LEVEL", "WARNING");
    platform::set_env("RATE_LIMIT_CAPACITY", "100000000");
    platform::set_env("RATE_LIMIT_REFILL_RATE", "100000000");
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

    ChildServer(const char* self, int port_, std::vector<std::pair<std::string, std::string>> env, bool low_limit)
        : port(port_) {
        pid = ::fork();
        if (pid == 0) {
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            const std::string p = std::to_string(port_);
            ::execl(self, self, "--serve", p.c_str(), low_limit ? "low" : "normal", nullptr);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--serve") == 0) {
        if (std::strcmp(argv[3], "low") == 0) {
            rlimit low{1024, 1024};
            ::setrlimit(RLIMIT_NOFILE, &low);
        }
        use_temporary_folders();
        auto app = server::build_app(server::AppOptions::from_environment());
        server::run_app_blocking(app, "127.0.0.1", std::atoi(argv[2]), false);
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> which(argv + 1, argv + argc);
    if (which.empty()) which = {"flood", "body", "scrape"};
    for (const auto& w : which) {
        if (w == "flood") flood(argv[0]);
        if (w == "body") body(argv[0]);
        if (w == "scrape") scrape(argv[0]);
    }
    return 0;
}
