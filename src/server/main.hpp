#pragma once
// The web application: its assembly (logging, the middleware chain, the API
// documentation, the static folder, the routers in their order, the start-up
// sequence), the in-memory structures several route modules share, and the
// two ways to run it. The same application serves the desktop's local network
// and, with SERVER_MODE set, the hosted multi-company server.
//
// Middleware chain, outermost first (the way out is the reverse):
//   1 no-store for the real-time API     6 rate limiting
//   2 request authentication (the gate)  7 gzip
//   3 security headers                   8 signed browser session
//   4 request metrics                    9 CORS (answers preflights)
//   5 correlation id and access log
// A refusal of layer 2 is answered just inside layer 5 (it is counted, logged
// and carries the correlation id and the security headers); a CORS preflight
// passes layer 2 untouched and is answered by layer 9.
//
// Route table, first match wins: "/openapi.json", "/docs", "/redoc" (desktop
// only), "/metrics", the "/static" folder, then the routers in their fixed
// order (see build_app). A route module adds itself with a
// `register_routes(App&)` called at its place in build_app.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/middleware/auth_gate.hpp"
#include "server/services/company_access.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/startup.hpp"
#include "server/tenant/session_store.hpp"
#include "server/web/app.hpp"
#include "server/web/http.hpp"
#include "server/web/metrics.hpp"
#include "server/web/rate_limiter.hpp"
#include "server/web/server_config.hpp"
#include "server/web/templates.hpp"

namespace server {

class HttpServer;

struct AppOptions {
    server_config::Settings settings;
    std::filesystem::path static_dir;  // served under "/static"; "" is the web server's "static"
    middleware::SessionLookup session_lookup = session_store::get_session_from_request;
    // Whether a token is a company's API token (the gate's "/api/" admission).
    middleware::TokenCheck token_check = company_access::token_admits;
    // The desktop's check of calls the hosted server relayed (the hosted server
    // takes no relayed calls).
    middleware::RelayCheck relay_check = desktop_relay::relay_signature_company;
    // Who may read "/metrics" on the hosted server.
    metrics::OperatorCheck operator_check = auth_middleware::admin_logged_in;
    // The rate limiter's buckets; none: a new limiter from the settings. The
    // process's application takes the process's limiter.
    std::shared_ptr<rate_limit::InMemoryRateLimiter> rate_limiter;
    // Both on in the program; a benchmark turns them off to measure what they cost.
    bool request_metrics = true;
    bool rate_limiting = true;
    // What the start-up sequence calls (empty members: the program's own).
    startup::Steps startup_steps{};

    // Settings from the environment.
    static AppOptions from_environment();
};

// Assembles a new application: sets up the structured logs, then the layers
// and the routes. The mode (hosted or desktop) is fixed here.
std::shared_ptr<App> build_app(const AppOptions& options = AppOptions::from_environment());
// The process's application, assembled at its first use.
std::shared_ptr<App> application();

// Lets another thread (a signal watcher, a test) stop a running server.
class ServerControl {
public:
    void request_stop();
    bool stop_requested() const;

private:
    friend void run_app_blocking(std::shared_ptr<App>, const std::string&, int, bool, ServerControl*);
    void attach(HttpServer* server);
    void detach();
    mutable std::mutex mutex_;
    HttpServer* server_ = nullptr;
    bool stop_requested_ = false;
};

// Serves `app` on the calling thread until the server stops: port 0 is 8000;
// with the fall-back the first free port of port..port+9 is taken. Writes the
// chosen port where chosen_port() reads it, runs the start-up hooks, then serves. Throws
// std::runtime_error (after logging it) when it cannot start.
void run_app_blocking(std::shared_ptr<App> app, const std::string& host, int port, bool allow_port_fallback,
                      ServerControl* control = nullptr);

// run_app_blocking with the process's application.
void run_server_blocking(const std::string& host = "0.0.0.0", int port = 8000, bool allow_port_fallback = true,
                         ServerControl* control = nullptr);

// The port the server chose at its last start (after the fall-back search), for
// any thread to read; 0 before the first start. The environment is never
// written once threads run (the C library's setenv is not safe beside getenv).
int chosen_port();

// The desktop's way: run_server_blocking on a detached thread that swallows every error.
void start_server(const std::string& host = "0.0.0.0", int port = 8000);

// First port of base..base+attempts-1 that binds on all interfaces; base when none does.
int _find_free_port(int base, int attempts = 10);

// ---- structures shared by the route modules (empty at every start) ----

// The answers of "/api/data" live in services/floor/feed_cache.

// The "finished" signal of the scale apps, per company and species ("Bovino",
// "Suíno"): the brand being weighed is finished. Memory only; a company's
// entries start {"active": false, "ferro": ""} and the day close resets them.
struct FinalizadoFlag {
    bool active = false;
    std::string ferro;
    std::optional<double> ts;  // seconds since the epoch of the last change
};
class FinalizadoState {
public:
    FinalizadoFlag get(std::string_view company, std::string_view species) const;
    void set(std::string_view company, std::string_view species, FinalizadoFlag flag);
    // Every entry of the company back to its start.
    void reset(std::string_view company);
    void clear_all();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, FinalizadoFlag, std::less<>>, std::less<>> flags_;
};
FinalizadoState& FINALIZADO_STATE();

// Lifetimes of the history answers kept in the history cache, in seconds.
inline constexpr double _HISTORY_CACHE_TTL_DATES = 12.0;
inline constexpr double _HISTORY_CACHE_TTL_DATA = 15.0;
inline constexpr double _HISTORY_CACHE_TTL_SEARCH = 20.0;

// The page renderer: "templates" beside the web server's folder, then inside it.
const TemplateRenderer& templates();

}  // namespace server
