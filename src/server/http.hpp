#pragma once
// The request and answer types of the web application. Routes and middleware
// see only these; the HTTP framework stays inside http_server.cpp.

#include "json_utils.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
    std::string method;     // "GET", "POST", ...
    std::string path;       // decoded path without the query
    std::string raw_query;  // the text after "?", undecoded
    Headers headers;
    std::string body;
    std::string peer_ip;
    bool peer_loopback = false;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    // First value of a query parameter, percent-decoded ("+" is a blank).
    std::optional<std::string> query(std::string_view name) const;
    std::vector<std::pair<std::string, std::string>> query_params() const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    // Replaces every header of that name.
    void set_header(std::string name, std::string value);
    bool has_header(std::string_view name) const { return find_header(headers, name).has_value(); }
    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }

    static Response json(int status, const Json& body);
    static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

using Handler = std::function<Response(Request&)>;

// "application/x-www-form-urlencoded" decoding of one component.
std::string url_decode(std::string_view s, bool plus_is_space = true);
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view s);

// Standard reason phrase of a status code ("OK", "Not Found", ...).
const char* reason_phrase(int status);

}  // namespace server
