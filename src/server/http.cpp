/*
 * Turns raw request text into values the routes can read and builds their answers. The query stays
 * undecoded in the request: each look-up first splits it at "&" and "=" and decodes the pieces
 * afterwards, so an encoded "%26" inside a value is not taken for a separator. Header names are
 * matched without regard to case, both when a header is read and when it is set. The JSON and text
 * builders set their content type through that same setter.
 */
#include "server/http.hpp"

#include <cctype>

namespace server {

namespace {
// The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
// -1 marks a character that is no hex digit, which lets url_decode tell an escape from a stray
// "%".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::string url_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size()) {
            // Both digits must be valid before anything is consumed: "%41" gives 4 * 16 + 1 = 65,
            // "A", and skips two characters, while "%4z" keeps its "%" and goes on with the "4".
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
            } else {
                out.push_back(c);
            }
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view s) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    // After a trailing "&" start equals the size; substr accepts that and gives an empty part,
    // which is skipped like the one in "a&&b".
    while (start <= s.size()) {
        size_t amp = s.find('&', start);
        std::string_view part = s.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!part.empty()) {
            // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
            size_t eq = part.find('=');
            if (eq == std::string_view::npos) out.emplace_back(url_decode(part), "");
            else out.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// Decodes the whole query at each call. A parameter without a value gives "", an absent one
// nullopt.
std::optional<std::string> Request::query(std::string_view name) const {
    for (auto& [k, v] : parse_urlencoded(raw_query))
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::query_params() const { return parse_urlencoded(raw_query); }

void Response::set_header(std::string name, std::string value) {
    // The comparison reads name, so it must come before the move below.
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
}

Response Response::json(int status, const Json& body) {
    Response r;
    r.status = status;
    // Invalid UTF-8 in a string becomes a replacement character; the default handler would throw.
    r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    r.set_header("Content-Type", "application/json");
    return r;
}

Response Response::text(int status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.set_header("Content-Type", std::move(content_type));
    return r;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Unknown";
    }
}

}  // namespace server
