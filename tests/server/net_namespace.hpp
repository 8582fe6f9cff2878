#pragma once
// A peer that is not loopback: a network namespace of this test joined to the
// host by a veth pair, each end with its own address. Sockets opened through
// connect_from() come from the namespace's address, as a phone on the floor or a
// client on the internet would. Needs root; available() is false otherwise (the
// test then skips).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace test_server {

class NetNamespace {
public:
    // host_ip and peer_ip in one /24 ("203.0.113.1", "203.0.113.2").
    NetNamespace(std::string host_ip, std::string peer_ip)
        : host_ip_(std::move(host_ip)), peer_ip_(std::move(peer_ip)) {
        static std::atomic<int> counter{0};
        const std::string id = std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
        name_ = "tvn" + id;
        host_if_ = "tvh" + id;
        peer_if_ = "tvp" + id;
        const std::string& peer_if = peer_if_;
        available_ = sh("ip netns add " + name_) && sh("ip link add " + host_if_ + " type veth peer name " + peer_if) &&
                     sh("ip link set " + peer_if + " netns " + name_) &&
                     sh("ip addr add " + host_ip_ + "/24 dev " + host_if_) && sh("ip link set " + host_if_ + " up") &&
                     sh("ip netns exec " + name_ + " ip addr add " + peer_ip_ + "/24 dev " + peer_if) &&
                     sh("ip netns exec " + name_ + " ip link set " + peer_if + " up") &&
                     sh("ip netns exec " + name_ + " ip link set lo up");
    }
    ~NetNamespace() {
        sh("ip link del " + host_if_);
        sh("ip netns del " + name_);
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool available() const { return available_; }

    // Caps what the namespace sends to the host at `rate` ("32mbit": a 4 MB/s
    // link), as a slow uplink would; false when tc refuses.
    bool limit_rate(const std::string& rate) const {
        return sh("ip netns exec " + name_ + " tc qdisc replace dev " + peer_if_ + " root tbf rate " + rate +
                  " burst 64kb latency 400ms");
    }
    const std::string& host_ip() const { return host_ip_; }
    const std::string& peer_ip() const { return peer_ip_; }

    // Moves the calling thread into the namespace for good (a thread of its
    // own that opens many sockets there); false when it could not.
    bool enter() const {
        const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return false;
        const bool ok = ::setns(ns, CLONE_NEWNET) == 0;
        ::close(ns);
        return ok;
    }

    // A TCP socket opened inside the namespace and connected to the host's end
    // (receive and send time limit `timeout_seconds`); -1 on failure.
    int connect_from(int port, int timeout_seconds = 5) const {
        int fd = -1;
        // setns changes only the calling thread, so a short-lived one makes the socket.
        std::thread t([&] {
            const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
            if (::setns(ns, CLONE_NEWNET) == 0) {
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(static_cast<uint16_t>(port));
                ::inet_pton(AF_INET, host_ip_.c_str(), &addr.sin_addr);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                    ::close(fd);
                    fd = -1;
                }
            }
            ::close(ns);
        });
        t.join();
        if (fd >= 0) {
            timeval tv{timeout_seconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        return fd;
    }

private:
    static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

    std::string host_ip_, peer_ip_, name_, host_if_, peer_if_;
    bool available_ = false;
};

}  // namespace test_server
