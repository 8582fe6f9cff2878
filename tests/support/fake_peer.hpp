#pragma once
// A loopback HTTP/1.1 peer for tests of outgoing calls: it answers every
// request through a handler (one connection per request, "Connection: close")
// and keeps what it was sent. Stands for a GTA portal, a desktop, a proxy.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct PeerRequest {
    std::string method, target;                                // target: path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& lower_name) const;
};

struct PeerAnswer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers{};
};

class FakePeer {
public:
    using Handler = std::function<PeerAnswer(const PeerRequest&)>;
    explicit FakePeer(Handler handler);
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<PeerRequest> requests() const;
    int hits() const;

private:
    void serve();
    void handle(int fd);
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<PeerRequest> requests_;
    std::thread thread_;
};

}  // namespace test_support
