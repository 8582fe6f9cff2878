#pragma once
// The program's one HTTP client (libcurl): every call to another server goes
// through here. Blocking, one call per function call, failures as values.
//
//     auto r = http_client::perform({.method = "PUT", .url = u, .headers = {{"Authorization", "Bearer " + t}},
//                                    .upload_file = path});
//     if (!r.error.empty()) ...transport failure...; else if (r.status == 200) ...
//
// Only http and https are spoken, redirects are not followed, and nothing is
// added to the caller's headers: no content type, no "Expect". A body sent
// from memory or streamed from a file goes out with its length. Answers held
// in memory stop at `max_body` bytes (a transport error); an answer streamed
// into a file (`download_to`) has no such limit.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text/json_utils.hpp"

namespace http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url{};
    Headers headers{};
    std::string body{};
    // Streams this file as the body (in place of `body`).
    std::optional<std::filesystem::path> upload_file{};
    // Streams the answer's body into this file (created or truncated).
    std::optional<std::filesystem::path> download_to{};
    double connect_timeout_seconds = 10.0;
    double timeout_seconds = 300.0;  // the whole call
    std::size_t max_body = 32u * 1024 * 1024;
};

struct Reply {
    long status = 0;
    std::string reason{};  // the status line's phrase
    Headers headers{};     // names lower-cased, in order
    std::string body{};
    std::string error{};  // transport failure ("" when an answer came)
    std::optional<std::string> header(std::string_view lower_name) const;
    // The body as JSON; nothing when it is not JSON.
    std::optional<Json> json() const;
};

Reply perform(const Request& request);

inline Reply get(const std::string& url, const Headers& headers = {}, double timeout_seconds = 300.0) {
    return perform({.method = "GET", .url = url, .headers = headers, .timeout_seconds = timeout_seconds});
}
inline Reply request(const std::string& method, const std::string& url, const Headers& headers, double timeout_seconds,
                     const std::string& body = "") {
    return perform(
        {.method = method, .url = url, .headers = headers, .body = body, .timeout_seconds = timeout_seconds});
}
// POST of a JSON value ("Content-Type: application/json").
Reply post_json(const std::string& url, const Json& body, Headers headers = {}, double timeout_seconds = 300.0);

}  // namespace http_client
