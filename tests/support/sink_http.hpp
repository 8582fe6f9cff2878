#pragma once
// A loopback HTTP/1.1 listener that reads each request and throws its body
// away, answering the status it was given with "{}" and keeping the connection
// open for the next request: what a large upload sends never sits in this
// process's memory (the peak helpers below read /proc/self/status), and a
// client that reuses its connection is seen doing so.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class SinkHttp {
public:
    explicit SinkHttp(int status = 200);
    ~SinkHttp();  // closes every connection and waits for them
    SinkHttp(const SinkHttp&) = delete;
    SinkHttp& operator=(const SinkHttp&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The largest Content-Length received whole so far.
    std::uint64_t largest() const { return largest_; }
    int connections() const { return connections_; }
    int requests() const { return requests_; }

private:
    void serve(int fd);
    bool one_request(int fd, std::string& pending);
    int status_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<std::uint64_t> largest_{0};
    std::atomic<int> connections_{0}, requests_{0};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// Starts the process's peak resident size again from its current size, and
// answers that size (bytes).
std::uint64_t reset_peak_memory();
// The peak resident size since the last reset (bytes).
std::uint64_t peak_memory();

}  // namespace test_support
