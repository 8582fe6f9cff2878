/*
 * Compares a request's origin, as an exact string, with a fixed list and sets the CORS headers
 * accordingly. A preflight is answered here without calling next; any other request runs through
 * the inner layers first and gets its headers on the way back. An origin outside the list does not
 * stop an ordinary request: its response just returns without these headers added.
 */
#include "server/middleware/cors.hpp"

#include <algorithm>

#include "core/text/text_utils.hpp"

namespace server::middleware {

namespace {

constexpr const char* kMethods = "GET, POST, PUT, DELETE";

// Extends an existing Vary instead of replacing it, ignoring case: "Accept-Encoding" becomes
// "Accept-Encoding, Origin", while "origin" stays as it is.
void add_vary(Response& r, const std::string& value) {
    if (auto v = r.header("Vary"); v && !v->empty()) {
        if (!text::contains(text::lower(*v), text::lower(value))) r.set_header("Vary", *v + ", " + value);
    } else {
        r.set_header("Vary", value);
    }
}

}  // namespace

bool is_cors_preflight(const Request& request) {
    return request.method == "OPTIONS" && request.header("Origin") && request.header("Access-Control-Request-Method");
}

std::vector<std::string> cors_origins(bool hosted, const std::string& public_url) {
    std::vector<std::string> out;
    if (!hosted)
        out = {"http://localhost:8000", "http://localhost:8002", "http://127.0.0.1:8000", "http://127.0.0.1:8002"};
    // The search keeps a public URL that equals a local origin from being listed twice. Hosted
    // with an empty URL gives an empty list, which allows no origin.
    if (!public_url.empty() && std::find(out.begin(), out.end(), public_url) == out.end()) out.push_back(public_url);
    return out;
}

CORSMiddleware::CORSMiddleware(std::vector<std::string> allowed_origins) : origins_(std::move(allowed_origins)) {}

bool CORSMiddleware::allowed(const std::string& origin) const {
    return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

Response CORSMiddleware::preflight(const Request& request) const {
    // Both headers are dereferenced unchecked, so is_cors_preflight must have returned true first.
    const std::string origin = *request.header("Origin");
    const std::string method = text::upper(text::trim(*request.header("Access-Control-Request-Method")));
    std::vector<std::string> failures;
    // Both checks run so that the 400 can name both: PATCH from an unlisted origin gives
    // "Disallowed CORS origin, method".
    if (!allowed(origin)) failures.push_back("origin");
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") failures.push_back("method");

    Response r = failures.empty() ? Response::text(200, "OK")
                                  : Response::text(400, "Disallowed CORS " + text::join(failures, ", "));
    if (allowed(origin)) r.set_header("Access-Control-Allow-Origin", origin);
    r.set_header("Access-Control-Allow-Methods", kMethods);
    r.set_header("Access-Control-Max-Age", "600");
    r.set_header("Access-Control-Allow-Credentials", "true");
    if (auto h = request.header("Access-Control-Request-Headers"); h && !h->empty())
        r.set_header("Access-Control-Allow-Headers", *h);
    add_vary(r, "Origin");
    return r;
}

Response CORSMiddleware::operator()(Request& request, const Next& next) const {
    if (is_cors_preflight(request)) return preflight(request);
    Response r = next(request);
    auto origin = request.header("Origin");
    if (!origin || !allowed(*origin)) return r;
    r.set_header("Access-Control-Allow-Origin", *origin);
    r.set_header("Access-Control-Allow-Credentials", "true");
    add_vary(r, "Origin");
    return r;
}

}  // namespace server::middleware
