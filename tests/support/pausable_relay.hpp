/*
 * Gives each client a connection of its own to the server and copies bytes between the two. One
 * thread accepts clients and starts two pipe() threads per joined pair, one for each direction,
 * which watch the atomic flags stop_ and paused_. The sockets of a pair belong to the relay
 * object, not to its pipes, and stay open until the destructor. host_and_port() yields what the
 * constructor takes, and through() the address for clients, given port().
 */
#pragma once
// A TCP relay on loopback to a server (the tests' PostgreSQL): pause() stops it
// passing bytes either way while every connection stays open, as a paused or
// cut-off server looks to its clients. It counts the occurrences of a text in
// what the clients send (the statements they ask for).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

class PausableRelay {
public:
    // `counted`: the text counted in what clients send (the session look-up by default).
    PausableRelay(std::string host, int port, std::string counted = "FROM sessions WHERE session_token")
        : host_(std::move(host)), port_(port), counted_(std::move(counted)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        listen_port_ = ntohs(addr.sin_port);
        ::listen(listener_, 64);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~PausableRelay() {
        // The order matters: the shutdown wakes the acceptor from accept, and once that thread has
        // ended, pipes_ and fds_ can no longer grow. The pairs' sockets are closed after the pipes
        // are joined, so that no pipe uses a descriptor number the system has handed out again.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : pipes_) t.join();
        for (int fd : fds_) ::close(fd);
    }
    int port() const { return listen_port_; }
    void pause() { paused_ = true; }
    void resume() { paused_ = false; }
    // How often the counted text went to the server.
    int session_lookups() const { return lookups_; }

private:
    void accept_loop() {
        while (!stop_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
            // inet_pton reads numeric IPv4 addresses only; no host name is looked up.
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port_));
            ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
            // With the server unreachable the client is hung up on, and the relay goes on
            // accepting others.
            if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                ::close(upstream);
                continue;
            }
            std::lock_guard lock(mutex_);
            fds_.push_back(client);
            fds_.push_back(upstream);
            pipes_.emplace_back([this, client, upstream] { pipe(client, upstream, true); });
            pipes_.emplace_back([this, client, upstream] { pipe(upstream, client, false); });
        }
    }
    void pipe(int from, int to, bool to_server) {
        const std::string& lookup = counted_;
        // Keeps bytes from earlier receives, so that a text split between two of them is still
        // found, such as "FROM ses" and then "sions WHERE session_token".
        std::string tail;
        char buf[16384];
        while (!stop_) {
            // Nothing is read while paused, so bytes wait in the socket buffers until resume();
            // the short sleep keeps stop_ in view.
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(from, buf, sizeof buf, 0);
            // An end or error on this side leaves the loop, and the shutdown after it makes the
            // opposite pipe's recv report the end too.
            if (n <= 0) break;
            if (to_server) {
                tail.append(buf, static_cast<size_t>(n));
                // Counted before the bytes are sent on, so the number is already up when the
                // server acts on the statement.
                for (auto at = tail.find(lookup); at != std::string::npos; at = tail.find(lookup, at + 1)) ++lookups_;
                tail = tail.substr(tail.size() > lookup.size() ? tail.size() - lookup.size() + 1 : 0);
            }
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) return;
                sent += m;
            }
        }
        ::shutdown(to, SHUT_RDWR);
    }

    std::string host_;
    int port_;
    std::string counted_;
    int listener_ = -1;
    int listen_port_ = 0;
    std::atomic<bool> stop_{false}, paused_{false};
    std::atomic<int> lookups_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pipes_;
    std::vector<int> fds_;
};

// "postgresql://user@host:port/db?x" -> {host, port}.
inline std::pair<std::string, int> host_and_port(const std::string& url) {
    const auto at = url.find('@');
    const auto start = at == std::string::npos ? url.find("://") + 3 : at + 1;
    const auto end = url.find_first_of("/?", start);
    const std::string hp = url.substr(start, end - start);
    const auto colon = hp.rfind(':');
    if (colon == std::string::npos) return {hp, 5432};
    return {hp.substr(0, colon), std::stoi(hp.substr(colon + 1))};
}

// The address with its host and port replaced by the relay's (on 127.0.0.1).
inline std::string through(const std::string& url, int relay_port) {
    const auto [host, port] = host_and_port(url);
    const std::string from = host + ":" + std::to_string(port);
    std::string out = url;
    out.replace(out.find(from), from.size(), "127.0.0.1:" + std::to_string(relay_port));
    return out;
}

}  // namespace test_support
