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

// A TCP port that was free on loopback a moment ago.
int free_port();

// Polls until GET url answers (any status) or the time runs out.
bool wait_for_http(const std::string& url, int timeout_ms = 10000);

}  // namespace test_support
