#include "support/central_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace test_support {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void send_all(int fd, const std::string& s) {
    size_t sent = 0;
    while (sent < s.size()) {
        ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// The value of a parameter of a header line (`name="value"`).
std::string param(const std::string& line, const std::string& name) {
    const std::string key = name + "=\"";
    auto at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return line.substr(at, line.find('"', at) - at);
}

void read_multipart(CentralRequest& r) {
    const std::string type = r.headers["content-type"];
    auto b = type.find("boundary=");
    if (b == std::string::npos) return;
    const std::string boundary = "--" + type.substr(b + 9);
    size_t pos = r.body.find(boundary);
    while (pos != std::string::npos) {
        pos += boundary.size();
        if (r.body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CR LF
        const size_t head_end = r.body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) break;
        const std::string head = r.body.substr(pos, head_end - pos);
        const size_t next = r.body.find("\r\n" + boundary, head_end + 4);
        if (next == std::string::npos) break;
        const std::string name = param(head, "name");
        r.fields[name] = r.body.substr(head_end + 4, next - head_end - 4);
        if (head.find("filename=\"") != std::string::npos) r.file_names[name] = param(head, "filename");
        pos = next + 2;
    }
}

}  // namespace

CentralFake::CentralFake() {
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

CentralFake::~CentralFake() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    for (auto& w : workers_) w.join();
}

std::string CentralFake::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<CentralRequest> CentralFake::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void CentralFake::answer_with(int status, int first_n) {
    std::lock_guard lock(mutex_);
    status_ = status;
    remaining_ = first_n;
}

bool CentralFake::wait_for(std::size_t n, int timeout_ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(mutex_);
            if (requests_.size() >= n) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void CentralFake::serve() {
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

void CentralFake::handle(int fd) {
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
    CentralRequest r;
    const std::string head = data.substr(0, header_end);
    r.body = data.substr(header_end + 4);
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[lower(line.substr(0, colon))] = value;
        pos = end + 2;
    }
    const size_t length = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (r.body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        r.body.append(buf, static_cast<size_t>(n));
    }
    const std::string request_line = head.substr(0, head.find("\r\n"));
    r.method = request_line.substr(0, request_line.find(' '));
    std::string target = request_line.substr(r.method.size() + 1);
    target = target.substr(0, target.rfind(' '));
    r.path = target.substr(0, target.find('?'));
    r.query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    read_multipart(r);

    int status = 200;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
        if (remaining_ != 0) status = status_;
        if (remaining_ > 0) --remaining_;
    }
    const std::string body = status == 200 ? R"({"status": "success"})" : R"({"status": "error", "message": "falha"})";
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + (status < 400 ? " OK" : " Error") +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace test_support
