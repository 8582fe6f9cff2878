#pragma once
// Calls of the web server to other servers (the hosted server, a desktop): a
// plain HTTP request with headers and a time limit. Failures are values.

#include <string>
#include <utility>
#include <vector>

namespace server::outgoing_http {

struct Reply {
    long status = 0;
    std::string body;
    std::string error;  // transport failure; "" when an answer came
};

Reply request(const std::string& method, const std::string& url,
              const std::vector<std::pair<std::string, std::string>>& headers, double timeout_seconds,
              const std::string& body = "");
inline Reply get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                 double timeout_seconds) {
    return request("GET", url, headers, timeout_seconds);
}

}  // namespace server::outgoing_http
