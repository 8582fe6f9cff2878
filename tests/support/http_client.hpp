#pragma once
// A small loopback HTTP client for server tests (libcurl).

#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct HttpResult {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    std::string error;
    std::string header(const std::string& lower_name) const;
};

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body = "",
                        const std::vector<std::string>& headers = {}, long timeout_seconds = 10);
inline HttpResult http_get(const std::string& url, const std::vector<std::string>& headers = {}) {
    return http_request("GET", url, "", headers);
}

// A TCP port for a test's server: free now, and handed to no other test
// process (nor taken by an outgoing connection) while this process lives.
int free_port();
// The first of `n` consecutive such ports (0 when none was found).
int free_port_run(int n);

// A loopback port where nothing answers, for as long as this lives: bound, never
// listening, so a connection is refused at once and no other test's server
// can take the number (a port that was merely free may be taken by then).
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Polls until GET url answers (any status) or the time runs out.
bool wait_for_http(const std::string& url, int timeout_ms = 10000);

}  // namespace test_support
