/*
 * Serves one HTTP request per connection. The constructor binds the socket and starts a thread on
 * serve(), which accepts connections and passes each to handle(), on that same thread or on a new
 * one. handle() reads the request, calls the handler, writes its reply and closes the socket. The
 * destructor signals through stop_ and joins the accepting thread before the workers, so that no
 * worker can be added while it waits.
 */
#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace test_support {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    const auto a = s.find_first_not_of(" \t\r\n");
    const auto b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // A status without its own case gets "OK" below 400, as 204 does, and "Error" from there
        // up, as 422 does.
        default: return status < 400 ? "OK" : "Error";
    }
}

bool send_all(int fd, const char* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a client that
        // hung up an error return instead of a SIGPIPE, which would end the test process.
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads one request; false when the peer hung up before its head was whole.
bool read_request(int fd, RawRequest& req) {
    std::string data;
    char buf[65536];
    size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, header_end);
    const size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so 4 characters from index 4 give "/a?b".
    req.target = sp1 == std::string::npos ? "" : first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t at = line_end == std::string::npos ? head.size() : line_end + 2; at < head.size();) {
        size_t e = head.find("\r\n", at);
        if (e == std::string::npos) e = head.size();
        const std::string line = head.substr(at, e - at);
        if (const auto colon = line.find(':'); colon != std::string::npos)
            req.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
        at = e + 2;
    }
    const std::string cl = req.header("content-length");
    const size_t want = cl.empty() ? 0 : std::stoul(cl);
    // The receives for the head may already have brought in the start of the body, so the loop
    // fetches only what is still short of Content-Length. A hang-up or timeout there drops the
    // request, and the handler never sees it.
    req.body = data.substr(header_end + 4);
    while (req.body.size() < want) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        req.body.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void write_reply(int fd, const RawReply& a) {
    const std::string& body = a.shared_body ? *a.shared_body : a.body;
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_of(a.status) + "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : a.headers) {
        out += k + ": " + v + "\r\n";
        has_type = has_type || lower(k) == "content-type";
    }
    // A Content-Type among the extra headers replaces content_type instead of being sent beside
    // it.
    if (!has_type && !a.content_type.empty()) out += "Content-Type: " + a.content_type + "\r\n";
    // Announces the full size even when cut_after shortens what is sent: with a body of 10 and
    // cut_after at 4, the client gets 4 of 10 bytes and can tell the download broke off.
    if (!a.no_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    send_all(fd, out.data(), out.size());
    const size_t n = a.cut_after >= 0 ? std::min(body.size(), static_cast<size_t>(a.cut_after)) : body.size();
    if (a.slow_piece == 0) {
        send_all(fd, body.data(), n);
        return;
    }
    // With n at 10 and slow_piece at 4 this sends 4, 4 and 2 bytes, pausing after each.
    for (size_t at = 0; at < n; at += a.slow_piece) {
        if (!send_all(fd, body.data() + at, std::min(a.slow_piece, n - at))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(a.slow_pause_ms));
    }
}

}  // namespace

std::string RawRequest::header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return "";
}

std::string RawRequest::path() const { return target.substr(0, target.find('?')); }

std::string RawRequest::query() const {
    const auto q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
}

std::string url_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Decodes "%" only when two hex digits follow and keeps it otherwise: "a%2Fb%zz" gives
        // "a/b%zz".
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, bool serial, int port)
    : handler_(std::move(handler)), serial_(serial) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    listening_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Asks for the port actually bound, since with port 0 the system chose it.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listening_ = listening_ && ::listen(listen_fd_, 64) == 0;
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    std::lock_guard lock(workers_mutex_);
    for (auto& w : workers_) w.join();
}

void LoopbackHttpServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Wakes at least every 50 ms to look at stop_; a blocking accept would keep the destructor
        // waiting for a client.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (serial_) {
            handle(fd);
            continue;
        }
        std::lock_guard lock(workers_mutex_);
        // A finished thread stays in workers_ until the destructor joins it.
        workers_.emplace_back([this, fd] { handle(fd); });
    }
}

void LoopbackHttpServer::handle(int fd) {
    // Makes a receive give up after 10 seconds, so a client that connects and stays silent cannot
    // hold up the destructor's join for good.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    RawRequest req;
    if (read_request(fd, req)) write_reply(fd, handler_(req));
    ::close(fd);
}

}  // namespace test_support
