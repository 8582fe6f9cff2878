#include "support/sink_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace test_support {

SinkHttp::SinkHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            serve(c);
            ::close(c);
        }
    });
}

SinkHttp::~SinkHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
}

void SinkHttp::serve(int c) {
    std::string head;
    char buf[1 << 16];
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < (1 << 20)) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) return;
    std::string lower = head.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const auto at = lower.find("content-length:");
    const std::uint64_t total = at == std::string::npos ? 0 : std::stoull(lower.substr(at + 15));
    std::uint64_t left = total - std::min<std::uint64_t>(total, head.size() - end - 4);
    while (left > 0) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n));
    }
    largest_ = std::max<std::uint64_t>(largest_, total);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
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
