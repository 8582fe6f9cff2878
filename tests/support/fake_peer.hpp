#pragma once
// A loopback HTTP/1.1 peer for tests of outgoing calls: it answers every
// request through a handler (one connection at a time, "Connection: close")
// and keeps what it was sent. Stands for a GTA portal, a desktop, a proxy.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_http.hpp"

namespace test_support {

using PeerRequest = RawRequest;

struct PeerAnswer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers{};  // without Content-Type: HTML
};

class FakePeer {
public:
    using Handler = std::function<PeerAnswer(const PeerRequest&)>;
    explicit FakePeer(Handler handler);
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    int port() const { return server_->port(); }
    std::string base() const { return server_->base(); }
    std::vector<PeerRequest> requests() const;
    int hits() const;

private:
    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<PeerRequest> requests_;
    std::unique_ptr<LoopbackHttpServer> server_;  // last: stopped before the rest goes
};

}  // namespace test_support
