#pragma once
// The application object: an ordered route table (the first match wins),
// mounts for path families (the static folder), a middleware chain, start-up
// hooks, and the description of every route from which the API document is
// generated. Route modules only see this header and http.hpp.
//
//     app.get("/api/meta", handler, {.summary = "Meta do dia"});
//     app.post("/api/obs", handler, {.summary = "Grava a observação",
//                                    .body = BodySchema{"Observacao", {{"texto", FieldType::String}}}});
//
// A route with a body schema gets its JSON body checked before the handler
// runs: a bad body answers 422 {"detail": [...]} naming each bad field, and the
// handler finds the checked object in `request.json_body`. Query fields are
// checked the same way and land in `request.query_values`.
//
// A handler refuses a request by throwing ApiError (api_error.hpp), answered
// here as {"detail": ...} with its status.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/web/http.hpp"
#include "server/web/trusted_proxies.hpp"

namespace server {

class App;

// A start-up hook's failure that must stop the start (every other failure of a
// hook is logged and the next hook runs): run_startup rethrows it.
class FatalStartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The rest of the chain behind a middleware layer; calling it runs the inner
// layers and then the route.
class Next {
public:
    Response operator()(Request& request) const;
    // Whether a route or mount of the application answers this method and path
    // (the router would run a handler for it, not answer 404, 405 or 307).
    bool routes(const Request& request) const;

private:
    friend class App;
    Next(const App* app, std::size_t index, std::size_t last = SIZE_MAX) : app_(app), index_(index), last_(last) {}
    const App* app_;
    std::size_t index_;
    std::size_t last_;  // layers past this one do not run (the gate's check before a body is read)
};

// One layer: may answer by itself, or call next and change what comes back.
using Middleware = std::function<Response(Request&, const Next&)>;

enum class FieldType { String, Integer, Number, Boolean, Array, Object, Any };

struct Field {
    std::string name{};
    FieldType type = FieldType::String;
    bool required = true;
    Json default_value = nullptr;  // taken when an optional field is absent (null: left out)
    std::string description{};
    // Longest text taken, in characters (0: any); longer answers 422 "string_too_long".
    std::size_t max_length = 0;
};

struct BodySchema {
    std::string title{};  // the schema's name in the API document
    std::vector<Field> fields{};
    bool required = true;  // an empty body is refused
};

struct RouteDoc {
    std::string summary{};
    std::optional<BodySchema> body{};
    std::vector<Field> query{};
    std::string tag{};
    bool in_schema = true;  // listed in the API document
    // The largest body the route takes, for routes that take uploads; 0 is
    // kDefaultBodyLimit. A larger limit applies only once the gate has passed
    // the request: a body beyond the limit is answered 413 before it is read.
    std::uint64_t max_body = 0;
    // For a route under a public path: whether the request head proves the
    // credential its larger limit needs (run after the gate; false, or an
    // error, keeps kDefaultBodyLimit). Routes the gate guards need none.
    std::function<bool(Request&)> admit_large_body{};
    // Runs on the request head, before any of the body is read, for a route
    // whose max_body is above the default (the route's own guard, typically): a
    // check that throws keeps the default limit, so a caller the route would
    // refuse never makes the server read and hold a large body: its ApiError is
    // answered at once, with "Connection: close", before any of a body larger
    // than the default is read.
    std::function<void(Request&)> head_check{};
    // A body above kDefaultBodyLimit is written to a temporary file as it
    // arrives (Request::body_file) instead of being held in memory; for the
    // routes that take large uploads and read them through Request::multipart().
    bool spool_body = false;
};

struct RouteInfo {
    std::string method;
    std::string path;  // as registered ("/api/download/{company}/{name:path}")
    RouteDoc doc;
};

struct AppInfo {
    std::string title = "Tavernil - API";
    std::string version = "1.0.0";
    std::string description;
};

class App {
public:
    explicit App(bool hosted = false, AppInfo info = {});

    // Read once, when the application is assembled: true on the hosted server.
    bool hosted() const { return hosted_; }
    // Which peers may name the client and its scheme (TRUSTED_PROXIES); the
    // hosted server logs the ranges it trusts.
    void set_proxy_trust(trusted_proxies::ProxyTrust trust);
    const trusted_proxies::ProxyTrust& proxy_trust() const { return trust_; }
    const AppInfo& info() const { return info_; }

    // Layers run in the order they are added: the first added is the outermost
    // on the way in and the last to see the answer on the way out.
    void use(std::string name, Middleware layer);
    std::vector<std::string> layer_names() const;

    // "{name}" matches one path segment, "{name:path}" the rest of the path.
    // A GET route also answers HEAD.
    void add_route(std::string method, std::string path, Handler handler, RouteDoc doc = {});
    void get(std::string path, Handler handler, RouteDoc doc = {});
    void post(std::string path, Handler handler, RouteDoc doc = {});
    void put(std::string path, Handler handler, RouteDoc doc = {});
    void del(std::string path, Handler handler, RouteDoc doc = {});
    // Every path under prefix + "/" (any method) goes to handler, with the rest of
    // the path in the path parameter "path". Keeps its place in the table.
    void mount(std::string prefix, Handler handler);

    void on_startup(std::function<void()> hook);
    // Runs every start-up hook; a failing hook is logged and the next one runs,
    // except a FatalStartupError, which is logged and rethrown.
    void run_startup() const;

    // The whole chain: request classification, every layer, then the router.
    // Never throws: an error that escapes answers a plain 500. A head_only
    // request only gets its body_limit (admit_body).
    Response handle(Request& request) const;
    // The body limit of the request's route; above kDefaultBodyLimit only when
    // the layers up to the gate ("auth") pass the request.
    std::uint64_t admit_body(Request& request) const;
    // The router alone: the first matching route, 405 when only the method
    // differs, a 307 to the path with or without its final "/" when that one
    // matches, else 404.
    Response dispatch(Request& request) const;

    const std::vector<RouteInfo>& routes() const { return route_info_; }

private:
    friend class Next;
    struct Segment {
        std::string text;
        bool param = false;
        bool rest = false;  // "{name:path}"
    };
    struct Entry {
        std::string method;  // "" for a mount
        std::vector<Segment> segments;
        Handler handler;
        std::shared_ptr<const RouteDoc> doc;
        bool mount = false;
    };
    enum class Match { None, Path, Full };
    Match match(const Entry& e, const std::vector<std::string_view>& parts, const std::string& method,
                Params* params) const;
    Response run_route(const Entry& e, Request& request) const;
    const Entry* find_route(const Request& request) const;
    void index_entry();
    // Calls `visit` with each entry that may match a path of these parts, in
    // the order they were added, until it answers true.
    template <class Visit>
    void for_candidates(const std::vector<std::string_view>& parts, Visit&& visit) const;

    bool hosted_;
    trusted_proxies::ProxyTrust trust_;
    AppInfo info_;
    std::vector<std::pair<std::string, Middleware>> layers_;
    std::vector<Entry> entries_;
    // Positions in entries_ by the text of a literal first segment; those that
    // begin with a parameter or have no segment in open_first_. A path is
    // matched against its first segment's list and open_first_ only, not
    // against every route.
    std::unordered_map<std::string, std::vector<std::size_t>> by_first_;
    std::vector<std::size_t> open_first_;
    std::vector<RouteInfo> route_info_;
    std::vector<std::function<void()>> startup_hooks_;
};

// Sets scheme, forwarded, from_outside and client_ip from the peer and the
// forwarding headers. Forwarding headers are believed only from a proxy we
// trust: by default a loopback peer (the tunnel client on the desktop) or, on
// the hosted server, the platform's proxy in front of it; with TRUSTED_PROXIES
// only the peers of its ranges.
void classify_request(Request& request, bool hosted, const trusted_proxies::ProxyTrust& trust = {});

}  // namespace server
