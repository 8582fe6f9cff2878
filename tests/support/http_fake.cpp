#include "support/http_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace test_support {

namespace {

std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

bool send_all(int fd, const char* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

HttpFake::HttpFake(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 64);
    thread_ = std::thread([this] { serve(); });
}

HttpFake::~HttpFake() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    for (auto& w : workers_) w.join();
}

std::string HttpFake::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeRequest> HttpFake::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeRequest> HttpFake::requests_to(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

void HttpFake::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        workers_.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
        });
    }
}

void HttpFake::handle(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[65536];
    size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, header_end);
    FakeRequest req;
    req.body = data.substr(header_end + 4);
    size_t length = 0;
    size_t pos = head.find("\r\n");
    const std::string request_line = head.substr(0, pos);
    pos = pos == std::string::npos ? head.size() : pos + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") length = std::stoul(value);
        req.headers[name] = value;
        pos = end + 2;
    }
    while (req.body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.body.append(buf, static_cast<size_t>(n));
    }
    req.method = request_line.substr(0, request_line.find(' '));
    std::string target = request_line.substr(req.method.size() + 1);
    target = target.substr(0, target.rfind(' '));
    const auto q = target.find('?');
    req.path = decode(target.substr(0, q));
    if (q != std::string::npos) {
        const std::string query = target.substr(q + 1);
        size_t p = 0;
        while (p <= query.size()) {
            size_t amp = query.find('&', p);
            if (amp == std::string::npos) amp = query.size();
            const std::string part = query.substr(p, amp - p);
            const auto eq = part.find('=');
            if (!part.empty())
                req.query[decode(part.substr(0, eq))] = eq == std::string::npos ? "" : decode(part.substr(eq + 1));
            p = amp + 1;
        }
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    const int now = ++in_flight_;
    for (int seen = max_in_flight_; now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {}
    FakeReply reply = handler_(req);
    --in_flight_;
    const std::string headers = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status < 400 ? " OK" : " Error") +
                                "\r\nContent-Type: " + reply.content_type +
                                "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                "\r\nConnection: close\r\n\r\n";
    send_all(fd, headers.data(), headers.size());
    const size_t n =
        reply.cut_after >= 0 ? std::min(reply.body.size(), static_cast<size_t>(reply.cut_after)) : reply.body.size();
    send_all(fd, reply.body.data(), n);
}

}  // namespace test_support
