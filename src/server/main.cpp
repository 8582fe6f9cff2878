/*
 * Assembles the web application from its options, runs it on a port and keeps the state that route
 * modules share. build_app sets up logging and the look-up hooks first, then adds the middleware
 * and the routes in an order that decides which one acts first, and leaves the start-up steps as a
 * hook. run_app_blocking settles the port, runs that hook and then serves, handing its server to a
 * ServerControl so that another thread can stop it. The process-wide objects (application, page
 * renderer, finished flags, chosen port) are function-local statics, built at their first use.
 */
#include "server/main.hpp"

#include "admin/routes/admin_companies.hpp"
#include "admin/routes/admin_models.hpp"
#include "admin/routes/admin_router.hpp"
#include "admin/routes/auth_pages.hpp"
#include "admin/routes/auth_router.hpp"
#include "admin/routes/company_router.hpp"
#include "admin/routes/desktop_pairing.hpp"
#include "admin/routes/feature_flags.hpp"
#include "admin/routes/installation_router.hpp"
#include "admin/routes/lgpd.hpp"
#include "admin/routes/webhooks.hpp"
#include "admin/services/admin_auth.hpp"
#include "admin/services/company_registry.hpp"
#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/platform/platform.hpp"
#include "server/middleware/correlation.hpp"
#include "server/middleware/cors.hpp"
#include "server/middleware/database_unavailable.hpp"
#include "server/middleware/gzip.hpp"
#include "server/middleware/metrics.hpp"
#include "server/middleware/no_store.hpp"
#include "server/middleware/rate_limit.hpp"
#include "server/middleware/security_headers.hpp"
#include "server/middleware/session.hpp"
#include "server/routes/active_data.hpp"
#include "server/routes/aggregates.hpp"
#include "server/routes/assets.hpp"
#include "server/routes/balanca.hpp"
#include "server/routes/company_close.hpp"
#include "server/routes/desktop.hpp"
#include "server/routes/desktop_models.hpp"
#include "server/routes/ferros.hpp"
#include "server/routes/ferros_backup.hpp"
#include "server/routes/files.hpp"
#include "server/routes/fluxo.hpp"
#include "server/routes/geral.hpp"
#include "server/routes/gta.hpp"
#include "server/routes/history.hpp"
#include "server/routes/lotes.hpp"
#include "server/routes/merge_pdf.hpp"
#include "server/routes/meta.hpp"
#include "server/routes/observations.hpp"
#include "server/routes/ocorrencias.hpp"
#include "server/routes/paginas.hpp"
#include "server/routes/sync.hpp"
#include "server/routes/teste.hpp"
#include "server/routes/tv_monitor.hpp"
#include "server/routes/upload.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_work.hpp"
#include "server/web/docs.hpp"
#include "server/web/http_server.hpp"
#include "server/web/static_files.hpp"
#include "server/web/structured_logging.hpp"

namespace server {

namespace {

namespace sl = structured_logging;

// The gate's token check, bounded in time like every database look-up of a
// request. Without PostgreSQL it reads the registry file alone and runs on the
// request's thread, as a file session's look-up does: handing it to the
// database threads would cost more than the check.
middleware::TokenCheck bounded_token_check(middleware::TokenCheck check) {
    // An empty check is handed back unwrapped, because the gate tests for emptiness to refuse
    // tokens; a wrapper around it would look usable and throw when called.
    if (!check) return check;
    return [check](std::string_view company, std::string_view token) {
        if (!db_auth::db_enabled()) return check(company, token);
        // The job owns copies of both strings, since the views point at text of the caller and the
        // job runs on another thread. No result from the run counts as a token that does not
        // match.
        return db_work::run<bool>([check, c = std::string(company), t = std::string(token)] { return check(c, t); })
            .value_or(false);
    };
}

// Adds the layers from the outermost to the innermost, so moving a line changes what a layer sees.
// With rate limiting off the limiter stays null, and that one pointer switches off both the gate's
// charge for refusals and the rate limit layer.
void use_middleware(App& app, const AppOptions& o) {
    const auto& s = o.settings;
    std::shared_ptr<rate_limit::InMemoryRateLimiter> limiter;
    if (o.rate_limiting) {
        limiter = o.rate_limiter;
        if (!limiter) {
            // Only a limiter made here gets the default rules; one passed in the options is used
            // with the rules it already has.
            limiter = std::make_shared<rate_limit::InMemoryRateLimiter>(s.rate_limit_capacity, s.rate_limit_refill_rate);
            rate_limit::register_default_rules(*limiter);
        }
    }
    app.use("no_store", middleware::no_store_middleware);
    // The gate's refusals draw from the client address's bucket of the same limiter.
    app.use("auth", middleware::AuthGate(o.session_lookup, bounded_token_check(o.token_check), limiter,
                                         app.hosted() ? middleware::RelayCheck{} : o.relay_check, app.hosted()));
    app.use("security_headers", middleware::SecurityHeadersMiddleware(app.hosted()));
    if (o.request_metrics) app.use("metrics", middleware::PrometheusMiddleware());
    app.use("correlation", middleware::CorrelationIdMiddleware());
    // The gate only stores its refusal in the request and lets the call go on, so the layers added
    // above still work on it. This layer then answers without calling further in: a refused
    // request does not reach the rate limit layer, and the gate's own draw is not doubled.
    app.use("auth_refusal", middleware::answer_refusal);
    app.use("database_unavailable", middleware::answer_database_unavailable);
    // The gate already holds its own copy of the pointer, so both draw from the same buckets; this
    // is the last use here and may move it.
    if (limiter) app.use("rate_limit", middleware::RateLimitMiddleware(std::move(limiter)));
    app.use("gzip", middleware::GZipMiddleware(800));
    app.use("session", middleware::SessionMiddleware(s.session_secret));
    app.use("cors", middleware::CORSMiddleware(middleware::cors_origins(app.hosted(), s.public_url)));
}

// The routers, in their fixed order: where two declare the same path, the
// earlier one answers. Each router module adds its register_routes call at
// its place:
//    1 admin_router (/api/admin)          17 pages (HTML pages)
//    2 auth_router (/api/auth)            18 assets (manifests, service workers, logo)
//    3 installation_router                19 ocorrencias (/api/ocorrencia/)
//    4 company_router (/api/company)      20 active_data (/api/active-data/)
//    5 exemplo (/api/v2/exemplo)          21 balanca (/api/data, /api/balanca/)
//    6 auth (/login/{slug}, /logout/...)  22 fluxo (/api/descida/, /api/subida/)
//    7 meta                               23 tv_monitor (/api/tv/)
//    8 utility                            24 geral (/health, /api/generate/...)
//    9 ferros (/api/species)              25 merge_pdf
//   10 ferros_backup (/api/ferros/dia)    26 sync (/api/sync/)
//   11 upload (/upload-...)               27 desktop (/api/desktop/...)
//   12 observations (/api/obs)            28 gta (/api/gta/)
//   13 teste (/api/teste_ferros)          29 lgpd
//   14 lotes (/api/close-lote)            30 feature_flags
//   15 files (/api/files, /api/download/) 31 aggregates
//   16 history (/api/history/)            32 webhooks
void include_routers(App& app, const AppOptions& o) {
    // The calls follow the numbers at their right. A new module's place matters only where its
    // paths overlap those of another one, but there the earlier call wins.
    admin::routes::admin_router::register_routes(app, o.settings.public_url);  //  1
    admin::routes::admin_models::register_routes(app);                         //  1 (models, releases)
    admin::routes::admin_companies::register_routes(app);                      //  1 (the companies)
    admin::routes::auth_router::register_routes(app);                          //  2
    admin::routes::installation_router::register_routes(app);                  //  3
    admin::routes::company_router::register_routes(app);                       //  4
    routes::company_close::register_routes(app);                               //  4 (the day-closing password)
    admin::routes::desktop_pairing::register_routes(app, templates());         //  4 (the desktop token and its pairing)
    admin::routes::auth_pages::register_routes(app, templates());              //  6
    routes::meta::register_routes(app);                                        //  7
    routes::ferros::register_routes(app);                                      //  9
    routes::ferros_backup::register_routes(app);                               // 10
    routes::upload::register_routes(app);                                      // 11
    routes::observations::register_routes(app);                                // 12
    routes::teste::register_routes(app);                                       // 13
    routes::lotes::register_routes(app);                                       // 14
    routes::files::register_routes(app);                                       // 15
    routes::history::register_routes(app);                                     // 16
    routes::paginas::register_routes(                                          // 17
        app, templates(), {o.settings.public_url, routes::paginas::contact_email_from_environment(), app.hosted()});
    // The folder is the one build_app settled, the same that is mounted under "/static".
    routes::assets::register_routes(app, o.static_dir);     // 18
    routes::ocorrencias::register_routes(app);              // 19
    routes::active_data::register_routes(app);              // 20
    routes::balanca::register_routes(app);                  // 21
    routes::fluxo::register_routes(app);                    // 22
    routes::tv_monitor::register_routes(app);               // 23
    routes::geral::register_routes(app, o.operator_check);  // 24
    routes::merge_pdf::register_routes(app);                // 25
    routes::sync::register_routes(app);                     // 26
    routes::desktop::register_routes(app);                  // 27
    routes::desktop_models::register_routes(app);           // 27 (the store's catalogue)
    routes::gta::register_routes(app);                      // 28
    admin::routes::lgpd::register_routes(app);              // 29
    admin::routes::feature_flags::register_routes(app);     // 30
    routes::aggregates::register_routes(app);               // 31
    admin::routes::webhooks::register_routes(app);          // 32
}

// Missing folders are only warned about, and the application is still built.
void log_missing_folders(const AppOptions& o) {
    static const sl::StructuredLogger log("startup");
    std::error_code ec;
    // The error_code overload makes an unreadable path count as missing instead of throwing.
    if (!std::filesystem::is_directory(o.static_dir, ec))
        log.warning("Static folder not found: " + o.static_dir.string());
    if (templates().folders().empty()) {
        std::string tried;
        // Joins the folders with ", ", the separator being left out before the first.
        for (const auto& f : default_template_folders()) tried += (tried.empty() ? "" : ", ") + f.string();
        log.warning("No template folder found (tried " + tried + ")");
    }
}

}  // namespace

// Fills the settings alone. The checks keep their default members, static_dir stays empty until
// build_app resolves it, and no limiter is set.
AppOptions AppOptions::from_environment() {
    AppOptions o;
    o.settings = server_config::settings_from_environment();
    return o;
}

// Order matters from the first line on: logging is configured before anything below can log, and
// the documentation, metrics and static routes are added before the routers so that they win over
// an equal path.
std::shared_ptr<App> build_app(const AppOptions& given) {
    sl::configure_structured_logging(given.settings.log_level, given.settings.log_json, given.settings.log_file);
    // A copy, because the static folder may be filled in below while the caller's options stay as
    // they are.
    AppOptions options = given;
    // These hooks are not tied to one application: building a second one in the same process sets
    // them again.
    auth_middleware::set_session_store(session_store::get_session_from_request);
    auth_middleware::set_operator_check(admin::services::admin_auth::admin_logged_in);
    // The company's own storage credentials, table first and then the
    // registry file, their token opened (it is sealed at rest in both).
    config::set_r2_record_lookup([](const std::string& id) -> std::optional<Json> {
        auto rec = company_registry::get_company_by_id(id);
        // An unknown company, a record without "r2_config" and one where it is null all give
        // nullopt, so the reader below only gets a value that is present.
        if (!rec || !rec->is_object()) return std::nullopt;
        auto it = rec->find("r2_config");
        if (it == rec->end() || it->is_null()) return std::nullopt;
        return company_registry::read_r2_config(*it);
    });
    if (options.static_dir.empty()) options.static_dir = server_config::current_dir() / "static";
    const auto& s = options.settings;

    AppInfo info;
    info.title = "Tavernil - API";
    info.version = "1.0.0";
    info.description =
        "API do Tavernil: controle de currais, balança e rastreabilidade animal para frigoríficos. "
        "Atende os aplicativos do chão de fábrica e a sincronização com o programa do escritório.";
    auto app = std::make_shared<App>(s.hosted, info);
    app->set_proxy_trust(s.proxy_trust);
    metrics::set_app_info(s.app_version, s.hosted ? "server" : "desktop", s.git_commit);
    use_middleware(*app, options);

    // The hosted server gets no documentation routes at all, rather than routes that refuse.
    if (!app->hosted()) docs::register_routes(*app, templates());
    app->get("/metrics", metrics::metrics_route(app->hosted(), options.operator_check),
             {.summary = "Métricas do servidor", .tag = "geral", .in_schema = false});
    app->mount("/static", static_files::make_handler(options.static_dir));
    include_routers(*app, options);

    // Only stored here; run_app_blocking triggers it through run_startup. The values are captured
    // by copy because options ends with this function, and the mode is taken as a plain bool so
    // that the application does not hold a pointer to itself.
    app->on_startup([hosted = app->hosted(), steps = options.startup_steps] { startup::lifespan(hosted, steps); });
    log_missing_folders(options);
    return app;
}

std::shared_ptr<App> application() {
    // The language runs this initialiser once even when several threads arrive together, so the
    // environment is read for a single application. If it throws, the next call tries again.
    static std::shared_ptr<App> app = [] {
        AppOptions o = AppOptions::from_environment();
        // Set before build_app, which would otherwise create a separate limiter with buckets of
        // its own.
        o.rate_limiter = rate_limit::get_rate_limiter();
        return build_app(o);
    }();
    return app;
}

// Works before, during and after a run. With no server attached only the flag is set, and attach
// acts on it later. The flag is not cleared again, so a control that was once asked to stop also
// stops a server attached afterwards.
void ServerControl::request_stop() {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    // Called under the lock, so detach has to wait and the server cannot be destroyed during the
    // call.
    if (server_) server_->stop();
}

bool ServerControl::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
}

// The control borrows the server and does not own it. A stop requested before this point is passed
// on at once, so a request made during start-up is not lost.
void ServerControl::attach(HttpServer* server) {
    std::lock_guard lock(mutex_);
    server_ = server;
    if (stop_requested_) server_->stop();
}

// Must run before the server object goes out of scope; from then on request_stop touches no
// server.
void ServerControl::detach() {
    std::lock_guard lock(mutex_);
    server_ = nullptr;
}

namespace {
// Atomic because the serving thread writes it while others may read it through chosen_port.
std::atomic<int>& chosen_port_value() {
    static std::atomic<int> port{0};
    return port;
}
}  // namespace

int chosen_port() { return chosen_port_value().load(); }

int _find_free_port(int base, int attempts) {
    // With base 8000 and 10 attempts this tries 8000 to 8009. With base 65530 only 65530 to 65535
    // are probed, as the range test skips the rest before the cast to 16 bits could wrap them.
    for (int i = 0; i < attempts; ++i) {
        int p = base + i;
        if (p > 0 && p < 65536 && port_is_free(static_cast<std::uint16_t>(p))) return p;
    }
    // Giving back base leaves the failure to the bind in run_app_blocking, where it is logged.
    return base;
}

void run_app_blocking(std::shared_ptr<App> app, const std::string& host, int port, bool allow_port_fallback,
                      ServerControl* control) {
    // Negative ports are treated like 0.
    if (port <= 0) port = 8000;
    if (allow_port_fallback) port = _find_free_port(port, 10);
    // Stored before the start-up hooks run, so that they can already read the final port.
    chosen_port_value().store(port);

    app->run_startup();
    // A proxy we trust carries many clients over its connections: the cap per
    // client address leaves it alone (the rate limiter still sees each client).
    HttpServer::Options http_options = HttpServer::Options::from_environment();
    // The lambdas here and below hold the application by shared pointer, which keeps it alive as
    // long as the server can call them.
    http_options.uncapped = [app](const std::string& ip, bool loopback) {
        return app->proxy_trust().trusts(ip, loopback, app->hosted());
    };
    HttpServer http([app](Request& r) { return app->handle(r); }, 0, std::move(http_options));
    // Attached before run, which blocks: afterwards this thread could no longer hand the server
    // over.
    if (control) control->attach(&http);
    try {
        // Checked inside the try so that it is logged and detached like a failed bind. Without it
        // the cast below would wrap: 70000 would become 70000 - 65536 = 4464. The fall-back search
        // does not catch this, as it returns a base of 70000 unchanged.
        if (port > 65535) throw std::runtime_error("invalid port: " + std::to_string(port));
        http.run(host, static_cast<std::uint16_t>(port));
    } catch (const std::exception& e) {
        // The server is a local of this function, so the control has to let go of it before the
        // exception leaves.
        if (control) control->detach();
        // Also in the program's own log file: on the desktop the server's thread
        // swallows the error, and that file is where it is looked for.
        logging_config::get_logger("server")->error("Falha ao iniciar o servidor HTTP: {}", e.what());
        throw;
    }
    if (control) control->detach();
}

void run_server_blocking(const std::string& host, int port, bool allow_port_fallback, ServerControl* control) {
    run_app_blocking(application(), host, port, allow_port_fallback, control);
}

void start_server(const std::string& host, int port) {
    // Host and port are captured by copy, since the caller's string may be gone before the thread
    // reads it. No control is passed, so this server cannot be stopped through one.
    std::thread([host, port] {
        try {
            // An exception leaving a thread's function would end the whole process through
            // std::terminate.
            run_server_blocking(host, port, true);
        } catch (...) {
        }
    }).detach();
}

// Returns a copy, so the caller can read it after the lock is released. An unknown company or
// species gives the default flag (inactive, empty ferro, no time) and adds no entry.
FinalizadoFlag FinalizadoState::get(std::string_view company, std::string_view species) const {
    std::lock_guard lock(mutex_);
    auto c = flags_.find(company);
    if (c == flags_.end()) return {};
    auto it = c->second.find(species);
    return it == c->second.end() ? FinalizadoFlag{} : it->second;
}

void FinalizadoState::set(std::string_view company, std::string_view species, FinalizadoFlag flag) {
    std::lock_guard lock(mutex_);
    auto c = flags_.find(company);
    // The maps compare through std::less<>, so the look-up above needs no std::string; one is
    // built here only for a company seen for the first time.
    if (c == flags_.end()) c = flags_.emplace(std::string(company), decltype(flags_)::mapped_type{}).first;
    // Replaces the whole flag, its time included: a caller that wants to keep a field has to pass
    // it again.
    c->second.insert_or_assign(std::string(species), std::move(flag));
}

// Dropping the company's entries is enough, because get answers a missing one with the start
// values. Other companies are untouched, and an unknown company is no error.
void FinalizadoState::reset(std::string_view company) {
    std::lock_guard lock(mutex_);
    if (auto c = flags_.find(company); c != flags_.end()) flags_.erase(c);
}

void FinalizadoState::clear_all() {
    std::lock_guard lock(mutex_);
    flags_.clear();
}

// One state for the whole process, shared by every application built in it; its own mutex guards
// each call, but not a get followed by a set.
FinalizadoState& FINALIZADO_STATE() {
    static FinalizadoState state;
    return state;
}

const TemplateRenderer& templates() {
    // The folder list is settled at the first call. The renderer lives until the process ends, so
    // routes may keep the reference.
    static const TemplateRenderer renderer(default_template_folders());
    return renderer;
}

}  // namespace server
