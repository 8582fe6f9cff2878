#pragma once
// A loopback HTTP listener that reads each request and throws its body away,
// answering 200 "{}": what a large upload sends never sits in this process's
// memory, so the sender's own memory can be measured (with the peak helpers
// below, which read /proc/self/status).

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace test_support {

class SinkHttp {
public:
    SinkHttp();
    ~SinkHttp();
    SinkHttp(const SinkHttp&) = delete;
    SinkHttp& operator=(const SinkHttp&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The largest Content-Length received whole so far.
    std::uint64_t largest() const { return largest_; }

private:
    void serve(int fd);
    int fd_ = -1;
    int port_ = 0;
    std::atomic<std::uint64_t> largest_{0};
    std::thread thread_;
};

// Starts the process's peak resident size again from its current size, and
// answers that size (bytes).
std::uint64_t reset_peak_memory();
// The peak resident size since the last reset (bytes).
std::uint64_t peak_memory();

}  // namespace test_support
