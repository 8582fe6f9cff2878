#include "support/recording_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace test_support {

RecordingServer::RecordingServer() {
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

RecordingServer::~RecordingServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    for (auto& w : workers_) w.join();
}

std::string RecordingServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> RecordingServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RecordingServer::answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[path] = {status, std::move(body)};
}

void RecordingServer::serve() {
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

void RecordingServer::handle(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[65536];
    std::size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
    }
    RecordedRequest req;
    const std::string head = data.substr(0, header_end);
    req.body = data.substr(header_end + 4);
    std::size_t length = 0;
    std::size_t pos = head.find("\r\n");
    const std::string request_line = head.substr(0, pos);
    pos = pos == std::string::npos ? head.size() : pos + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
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
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    req.method = request_line.substr(0, request_line.find(' '));
    std::string target = request_line.substr(req.method.size() + 1);
    target = target.substr(0, target.rfind(' '));
    req.path = target.substr(0, target.find('?'));
    if (auto q = target.find('?'); q != std::string::npos) req.query = target.substr(q + 1);
    std::pair<int, std::string> reply{200, "{}"};
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        if (auto it = answers_.find(req.path); it != answers_.end()) reply = it->second;
    }
    if (int d = delay_ms_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    const std::string out = "HTTP/1.1 " + std::to_string(reply.first) +
                            " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(reply.second.size()) + "\r\n\r\n" + reply.second;
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

}  // namespace test_support
