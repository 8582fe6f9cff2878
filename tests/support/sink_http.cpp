#include "support/sink_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace test_support {

SinkHttp::SinkHttp(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            ++connections_;
            std::lock_guard lock(mutex_);
            open_.push_back(c);
            workers_.emplace_back([this, c] { serve(c); });
        }
    });
}

SinkHttp::~SinkHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : open_) ::close(c);
}

void SinkHttp::serve(int c) {
    std::string pending;
    while (one_request(c, pending)) {}
    ::shutdown(c, SHUT_RDWR);
}

// Reads one request (head and Content-Length body, the body thrown away) and
// answers it; false when the peer has gone.
bool SinkHttp::one_request(int c, std::string& pending) {
    char buf[1 << 16];
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > (1 << 20)) return false;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
    std::string lower = pending.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const auto at = lower.find("content-length:");
    const std::uint64_t total = at == std::string::npos ? 0 : std::stoull(lower.substr(at + 15));
    const std::size_t have = pending.size() - end - 4;
    const std::uint64_t taken = std::min<std::uint64_t>(total, have);
    pending.erase(0, end + 4 + taken);
    std::uint64_t left = total - taken;
    while (left > 0) {
        const ssize_t n = ::recv(c, buf, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf)), 0);
        if (n <= 0) return false;
        left -= static_cast<std::uint64_t>(n);
    }
    largest_ = std::max<std::uint64_t>(largest_, total);
    ++requests_;
    const std::string reply =
        "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    return ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

namespace {
std::uint64_t status_bytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}
}  // namespace

std::uint64_t reset_peak_memory() {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    return status_bytes("VmRSS");
}

std::uint64_t peak_memory() { return status_bytes("VmHWM"); }

}  // namespace test_support
