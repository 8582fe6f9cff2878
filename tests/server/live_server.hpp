#pragma once
// A real server on a free loopback port for one test, and a raw HTTP/1.1
// exchange for requests a client library would tidy up ("/static/../x").

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "server/main.hpp"
#include "support/http_client.hpp"

namespace test_server {

// Options of an application for a test: the environment's, with the mode set.
inline server::AppOptions options(bool hosted) {
    auto o = server::AppOptions::from_environment();
    o.settings.hosted = hosted;
    o.settings.rate_limit_capacity = 1000000;  // loopback tests share one client address
    return o;
}

class LiveServer {
public:
    // host: the address to listen on ("0.0.0.0" for a peer in a network namespace).
    explicit LiveServer(std::shared_ptr<server::App> app, std::string host = "127.0.0.1")
        : app_(std::move(app)), host_(std::move(host)) {
        port_ = test_support::free_port();
        thread_ = std::thread([this] {
            try {
                server::run_app_blocking(app_, host_, port_, false, &control_);
            } catch (...) {
                failed_ = true;
            }
        });
        ready_ = test_support::wait_for_http(url("/health"));
    }
    ~LiveServer() {
        control_.request_stop();
        thread_.join();
    }
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    bool ready() const { return ready_ && !failed_; }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    server::App& app() { return *app_; }

private:
    std::shared_ptr<server::App> app_;
    std::string host_;
    server::ServerControl control_;
    std::thread thread_;
    int port_ = 0;
    bool ready_ = false;
    bool failed_ = false;
};

// A socket connected to the loopback port with the given send and receive
// time limit; -1 when nothing listens there.
inline int connect_loopback(int port, int timeout_seconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Everything the server writes on the socket until it closes it.
inline std::string read_until_closed(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Sends the request text as it is and answers everything the server wrote
// until it closed the connection ("Connection: close" is up to the caller).
inline std::string raw_exchange(int port, const std::string& request) {
    int fd = connect_loopback(port, 5);
    if (fd < 0) return "";
    (void)::send(fd, request.data(), request.size(), 0);
    std::string out = read_until_closed(fd);
    ::close(fd);
    return out;
}

// Sends the request on an open socket and answers what came back until the
// server closed it; the socket is closed.
inline std::string exchange_on(int fd, const std::string& request) {
    if (fd < 0) return "";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out = read_until_closed(fd);
    ::close(fd);
    return out;
}

// "HTTP/1.1 404 Not Found..." -> 404.
inline int raw_status(const std::string& answer) {
    if (answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

}  // namespace test_server
