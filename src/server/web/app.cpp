/*
 * Holds the routes and middleware layers and takes each request through them: handle() classifies
 * it, Next calls the layers in the order they were added, and dispatch() finds the route and runs
 * its handler. Routes are tried in registration order and the first full match wins, so a specific
 * path must be added before a general one that also fits. A request marked `head_only` takes
 * another way, through admit_body(), which only decides how large a body may be. Registration
 * changes the containers without a lock, so it has to be finished before requests are handled in
 * parallel.
 */
#include "server/web/app.hpp"

#include <stdexcept>

#include "core/text/text_utils.hpp"
#include "server/middleware/database_unavailable.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"
#include "server/web/validation.hpp"

namespace server {

namespace {

// Splits "/a/b/" into {"a", "b", ""}: a final "/" is a last empty segment, so
// "/x" and "/x/" are different paths.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.empty() || path.front() != '/') return parts;
    size_t start = 1;
    while (true) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(path.substr(start));
            break;
        }
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    // The root has no segments at all, unlike "/x/", whose last empty segment is kept.
    if (parts.size() == 1 && parts[0].empty()) parts.clear();  // "/"
    return parts;
}

// A path that no route may answer: not absolute, a NUL byte, "." or ".." segments.
bool is_unroutable(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return true;
    for (auto seg : split_path(path))
        if (seg == "." || seg == "..") return true;
    return false;
}

// The presence of any of these marks a request as relayed; classify_request() takes values only
// from X-Forwarded-For, X-Forwarded-Proto and Forwarded.
const char* const kForwardingHeaders[] = {"X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host",
                                          "Forwarded",       "X-Real-IP",         "CF-Connecting-IP",
                                          "True-Client-IP",  "X-Forwarded-Server"};

}  // namespace

Response Next::operator()(Request& request) const {
    // `last_` is the last layer allowed to run, SIZE_MAX meaning no limit. With last_ = 2, layers
    // 0 to 2 run, and when layer 2 calls on, index 3 gets an empty response instead of the next
    // layer or the route.
    if (last_ != SIZE_MAX && index_ > last_) return Response();
    // Each layer receives its own Next for the following index; a layer that does not call it ends
    // the chain with its own answer.
    if (index_ < app_->layers_.size()) return app_->layers_[index_].second(request, Next(app_, index_ + 1, last_));
    return app_->dispatch(request);
}

bool Next::routes(const Request& request) const { return app_->find_route(request) != nullptr; }

App::App(bool hosted, AppInfo info) : hosted_(hosted), info_(std::move(info)) {}

void App::set_proxy_trust(trusted_proxies::ProxyTrust trust) {
    trust_ = std::move(trust);
    if (hosted_)
        structured_logging::StructuredLogger("server_config")
            .info("X-Forwarded-For accepted only from: " + trust_.describe(true));
}

void App::use(std::string name, Middleware layer) { layers_.emplace_back(std::move(name), std::move(layer)); }

std::vector<std::string> App::layer_names() const {
    std::vector<std::string> out;
    for (const auto& l : layers_) out.push_back(l.first);
    return out;
}

void App::add_route(std::string method, std::string path, Handler handler, RouteDoc doc) {
    if (path.empty() || path.front() != '/') throw std::invalid_argument("rota sem '/' inicial: " + path);
    Entry e;
    e.method = text::upper(method);
    for (auto seg : split_path(path)) {
        Segment s;
        // "{id}" takes one segment and "{p:path}" the whole remainder. Any other text after the
        // colon is cut off and does not affect matching.
        if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
            std::string inner(seg.substr(1, seg.size() - 2));
            s.param = true;
            if (auto colon = inner.find(':'); colon != std::string::npos) {
                s.rest = inner.substr(colon + 1) == "path";
                inner = inner.substr(0, colon);
            }
            s.text = inner;
        } else {
            s.text = std::string(seg);
        }
        e.segments.push_back(std::move(s));
    }
    e.handler = std::move(handler);
    // The entry's copy is made before `doc` is moved into route_info_ on the next line.
    e.doc = std::make_shared<const RouteDoc>(doc);
    route_info_.push_back({e.method, path, std::move(doc)});
    entries_.push_back(std::move(e));
    index_entry();
}

// Must follow directly on the push_back, as it indexes the last entry. A literal first segment
// goes under that word; the root and paths that begin with a parameter go into the open list,
// which is considered for every request. Positions are stored, not pointers, because a growing
// vector moves its entries.
void App::index_entry() {
    const std::size_t at = entries_.size() - 1;
    const auto& segs = entries_.back().segments;
    if (segs.empty() || segs.front().param) open_first_.push_back(at);
    else by_first_[segs.front().text].push_back(at);
}

template <class Visit>
void App::for_candidates(const std::vector<std::string_view>& parts, Visit&& visit) const {
    // Stands in when no route begins with this word, so the merge below needs no special case.
    static const std::vector<std::size_t> none;
    const std::vector<std::size_t>* named = &none;
    if (!parts.empty()) {
        // Heterogeneous look-up is C++20 only for transparent hashes: a short copy.
        if (auto it = by_first_.find(std::string(parts.front())); it != by_first_.end()) named = &it->second;
    }
    auto a = named->begin();
    auto b = open_first_.begin();
    // Merges two ascending lists to restore registration order: named {1, 4} and open {2} are
    // visited as 1, 2, 4. A visitor returning true ends the walk.
    while (a != named->end() || b != open_first_.end()) {
        const bool take_a = b == open_first_.end() || (a != named->end() && *a < *b);
        const std::size_t at = take_a ? *a++ : *b++;
        if (visit(entries_[at])) return;
    }
}

void App::get(std::string path, Handler h, RouteDoc d) { add_route("GET", std::move(path), std::move(h), std::move(d)); }
void App::post(std::string path, Handler h, RouteDoc d) { add_route("POST", std::move(path), std::move(h), std::move(d)); }
void App::put(std::string path, Handler h, RouteDoc d) { add_route("PUT", std::move(path), std::move(h), std::move(d)); }
void App::del(std::string path, Handler h, RouteDoc d) { add_route("DELETE", std::move(path), std::move(h), std::move(d)); }

// Prefix segments are taken literally, braces included. The entry has no method, and match()
// accepts any for it.
void App::mount(std::string prefix, Handler handler) {
    Entry e;
    e.mount = true;
    for (auto seg : split_path(prefix)) e.segments.push_back({std::string(seg)});
    e.handler = std::move(handler);
    e.doc = std::make_shared<const RouteDoc>();
    entries_.push_back(std::move(e));
    index_entry();
}

void App::on_startup(std::function<void()> hook) { startup_hooks_.push_back(std::move(hook)); }

void App::run_startup() const {
    static structured_logging::StructuredLogger log("startup");
    // A FatalStartupError is rethrown and the remaining hooks do not run; after any other
    // exception the next hook still runs.
    for (const auto& hook : startup_hooks_) {
        try {
            hook();
        } catch (const FatalStartupError& e) {
            log.critical(std::string("Start-up failed: ") + e.what());
            throw;
        } catch (const std::exception& e) {
            log.error(std::string("Start-up step failed: ") + e.what());
        } catch (...) {
            log.error("Start-up step failed");
        }
    }
}

// Full means path and method fit, Path that only the path does, which dispatch() turns into a 405.
// `params` may be null when just the verdict is wanted.
App::Match App::match(const Entry& e, const std::vector<std::string_view>& parts, const std::string& method,
                      Params* params) const {
    const auto& segs = e.segments;
    if (e.mount) {
        // prefix + "/" + anything (the rest may be empty: "/static/")
        if (parts.size() <= segs.size()) return Match::None;
        for (size_t i = 0; i < segs.size(); ++i)
            if (parts[i] != segs[i].text) return Match::None;
        // The segments after the prefix are joined again: under a mount at "/static",
        // "/static/css/a.css" gives path = "css/a.css", while "/static" alone does not match.
        std::string rest;
        for (size_t i = segs.size(); i < parts.size(); ++i) {
            if (i > segs.size()) rest.push_back('/');
            rest.append(parts[i]);
        }
        if (params) params->emplace_back("path", std::move(rest));
        return Match::Full;
    }
    // Collected apart, so a route that fails halfway leaves the caller's parameters untouched.
    Params found;
    size_t i = 0;
    for (; i < segs.size(); ++i) {
        const Segment& s = segs[i];
        // For "/files/{p:path}", "/files/a/b" gives p = "a/b" and "/files/" does not match.
        // Segments declared after such a parameter are never looked at.
        if (s.rest) {
            if (i >= parts.size()) return Match::None;
            std::string rest;
            for (size_t j = i; j < parts.size(); ++j) {
                if (j > i) rest.push_back('/');
                rest.append(parts[j]);
            }
            if (rest.empty()) return Match::None;
            found.emplace_back(s.text, std::move(rest));
            i = parts.size();
            break;
        }
        if (i >= parts.size()) return Match::None;
        if (s.param) {
            // An empty segment fills no parameter, so "/items/" is not "/items/{id}" with an empty
            // id.
            if (parts[i].empty()) return Match::None;
            found.emplace_back(s.text, std::string(parts[i]));
        } else if (parts[i] != s.text) {
            return Match::None;
        }
    }
    // Left-over segments mean the path is longer than the route: "/a/b" does not fit "/a".
    if (i != parts.size()) return Match::None;
    if (params) *params = std::move(found);
    // A HEAD request is answered by the GET route.
    bool method_ok = e.method == method || (e.method == "GET" && method == "HEAD");
    return method_ok ? Match::Full : Match::Path;
}

Response App::run_route(const Entry& e, Request& request) const {
    // Checked before the handler, so a handler with a declared body or query runs only on input
    // that passed.
    if (!e.mount && (e.doc->body || !e.doc->query.empty())) {
        if (auto refused = validation::check_request(request, *e.doc)) return std::move(*refused);
    }
    try {
        // Exceptions other than ApiError travel on through the layers and are caught in handle()
        // at the latest.
        return e.handler(request);
    } catch (const ApiError& error) {
        return error.response();
    }
}

// Finds the route dispatch() would run but leaves the request unchanged, so layers can ask before
// the route is reached.
const App::Entry* App::find_route(const Request& request) const {
    if (is_unroutable(request.path)) return nullptr;
    const auto parts = split_path(request.path);
    const Entry* found = nullptr;
    for_candidates(parts, [&](const Entry& e) {
        if (match(e, parts, request.method, nullptr) != Match::Full) return false;
        found = &e;
        return true;
    });
    return found;
}

Response App::dispatch(Request& request) const {
    if (is_unroutable(request.path)) return Response::not_found();
    const auto parts = split_path(request.path);
    const Entry* partial = nullptr;
    const Entry* full = nullptr;
    std::vector<std::string> allowed;
    for_candidates(parts, [&](const Entry& e) {
        Params params;
        Match m = match(e, parts, request.method, &params);
        if (m == Match::Full) {
            request.path_params = std::move(params);
            full = &e;
            return true;
        }
        // The search goes on after a wrong method, since a later entry may take the same path with
        // the right one. If GET and POST fit but DELETE was asked, the answer is a 405 with
        // "Allow: GET, POST".
        if (m == Match::Path) {
            if (!partial) partial = &e;
            allowed.push_back(e.method);
        }
        return false;
    });
    if (full) return run_route(*full, request);
    if (partial) {
        Response r = Response::json(405, {{"detail", "Method Not Allowed"}});
        r.set_header("Allow", text::join(allowed, ", "));
        return r;
    }
    // "/x/" for "/x" and the other way round, as browsers and old links ask.
    // Never towards "//host": a browser reads that as another site.
    if (request.path != "/" && !request.path.starts_with("//")) {
        std::string other = request.path.back() == '/' ? request.path.substr(0, request.path.size() - 1)
                                                       : request.path + "/";
        const auto other_parts = split_path(other);
        bool other_matches = false;
        for_candidates(other_parts, [&](const Entry& e) {
            // A path match with the wrong method is enough: the redirected request then gets the
            // 405. Mounts are left out, so "/static" is not sent to "/static/" on their account.
            other_matches = !e.mount && match(e, other_parts, request.method, nullptr) != Match::None;
            return other_matches;
        });
        if (other_matches) {
            std::string location = url_quote(other, "/");
            if (!request.raw_query.empty()) location += "?" + request.raw_query;
            // 307 makes the client repeat the same method and body, so a POST does not turn into a
            // GET.
            return Response::redirect(location, 307);
        }
    }
    return Response::not_found();
}

// Returns the largest body this request may send, judged before the body is read. Each refusal on
// the way yields the default limit, not an error.
std::uint64_t App::admit_body(Request& request) const {
    const Entry* route = find_route(request);
    if (!route || route->mount || route->doc->max_body <= kDefaultBodyLimit) return kDefaultBodyLimit;
    // Only the layers up to the gate run (never the rate limiter, the metrics
    // or the route): a refusal is left on the request by the gate.
    std::size_t gate = SIZE_MAX;
    // If several layers bear this name the last one is the gate; if none does, no layer runs here.
    for (std::size_t i = 0; i < layers_.size(); ++i)
        if (layers_[i].first == "auth") gate = i;
    if (gate != SIZE_MAX) {
        // The response is dropped; only `refusal` tells whether the gate let the request through.
        Next(this, 0, gate)(request);
        if (request.refusal) return kDefaultBodyLimit;
    }
    if (route->doc->admit_large_body) {
        try {
            if (!route->doc->admit_large_body(request)) return kDefaultBodyLimit;
        } catch (...) {
            return kDefaultBodyLimit;
        }
    }
    if (route->doc->head_check) {
        try {
            route->doc->head_check(request);
        } catch (const ApiError& error) {
            // The ready answer is left on the request, because this function can return nothing
            // but a limit.
            request.head_refusal = error.response();
            return kDefaultBodyLimit;
        } catch (...) {
            return kDefaultBodyLimit;
        }
    }
    // Reached only after every check has passed, so a refused request never has spooling switched
    // on here.
    request.spool_body = route->doc->spool_body;
    return route->doc->max_body;
}

Response App::handle(Request& request) const {
    try {
        database_unavailable::clear();  // a note of the thread's previous request
        classify_request(request, hosted_, trust_);
        // In this pass the results are the fields set on the request; the response is an empty
        // placeholder.
        if (request.head_only) {
            request.body_limit = admit_body(request);
            return Response();
        }
        return Next(this, 0)(request);
    } catch (...) {
        // A fixed text, so the exception's message does not reach the client.
        return Response::text(500, "Internal Server Error");
    }
}

void classify_request(Request& request, bool hosted, const trusted_proxies::ProxyTrust& trust) {
    request.forwarded = false;
    for (const char* h : kForwardingHeaders) {
        if (request.header(h)) {
            request.forwarded = true;
            break;
        }
    }
    // Settled before the trust test: a forwarding header can only make a request count as outside,
    // never as local. A loopback peer that sends one is relaying for somebody else.
    request.from_outside = !request.peer_loopback || request.forwarded;
    request.scheme = "http";
    request.client_ip = request.peer_ip;
    // For a peer that is not trusted the address stays its own and the scheme "http", whatever its
    // headers say.
    if (!trust.trusts(request.peer_ip, request.peer_loopback, hosted)) return;
    if (request.forwarded) {
        std::vector<std::string> values;
        // The header may occur several times, so all its values are gathered in the order
        // received.
        for (const auto& [name, value] : request.headers)
            if (iequals(name, "X-Forwarded-For")) values.push_back(value);
        if (auto client = trusted_proxies::last_forwarded_address(values)) request.client_ip = *client;
    }
    if (auto proto = request.header("X-Forwarded-Proto")) {
        // Of a list such as "https, http" the first item counts. "Forwarded" is consulted only
        // when X-Forwarded-Proto is absent, so an explicit "http" there is not overruled.
        auto first = text::split(*proto, ",");
        if (!first.empty() && text::lower(text::trim(first[0])) == "https") request.scheme = "https";
    } else if (auto fwd = request.header("Forwarded")) {
        if (text::contains(text::lower(*fwd), "proto=https")) request.scheme = "https";
    }
}

}  // namespace server
