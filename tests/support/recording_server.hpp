#pragma once
// A loopback HTTP server that records every request and answers each with a
// fixed status and body, after an optional delay: the stand-in for an office
// server the desktop posts to.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http.hpp"

namespace test_support {

struct RecordedRequest {
    std::string method, path, query, body;
    std::map<std::string, std::string> headers;  // names lower-cased
};

class RecordingServer {
public:
    RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    std::string base() const;  // "http://127.0.0.1:<port>"
    int port() const { return server_->port(); }
    std::vector<RecordedRequest> requests() const;
    // The answer of requests whose path is `path` (others: 200 "{}").
    void answer(const std::string& path, int status, std::string body);
    void delay(std::chrono::milliseconds d) { delay_ms_ = static_cast<int>(d.count()); }

private:
    RawReply reply_to(const RawRequest& raw);
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::atomic<int> delay_ms_{0};
    std::unique_ptr<LoopbackHttpServer> server_;  // last: stopped before the rest goes
};

}  // namespace test_support
