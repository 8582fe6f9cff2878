#pragma once
// A loopback HTTP server that records every request and answers each with a
// fixed status and body, after an optional delay: the stand-in for an office
// server the desktop posts to.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct RecordedRequest {
    std::string method, path, query, body;
    std::map<std::string, std::string> headers;  // names lower-cased
};

class RecordingServer {
public:
    RecordingServer();
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    std::string base() const;  // "http://127.0.0.1:<port>"
    int port() const { return port_; }
    std::vector<RecordedRequest> requests() const;
    // The answer of requests whose path is `path` (others: 200 "{}").
    void answer(const std::string& path, int status, std::string body);
    void delay(std::chrono::milliseconds d) { delay_ms_ = static_cast<int>(d.count()); }

private:
    void serve();
    void handle(int fd);
    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::atomic<int> delay_ms_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

}  // namespace test_support
