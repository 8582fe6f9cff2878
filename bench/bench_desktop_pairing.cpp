// The desktop's credentials on the hosted server with 1,000 companies in
// "companies.json", each holding a desktop token and the one benchmarked 20
// revoked ones, through the whole application chain without the socket:
//   - POST "/api/desktop/pair" of the machine already bound (the check of
//     token and password over the registry, no write): under 2 ms;
//   - a request guarded by require_company_access with the desktop token:
//     at most 0.2 ms;
//   - a request the gate admits by its company session, looked up in the
//     sessions file (the store of a server without PostgreSQL) and in the
//     tenant table on SQLite: under 0.2 ms each.
//
//     build/bin/bench_desktop_pairing

#include <benchmark/benchmark.h>

#include <filesystem>

#include "admin/services/desktop_tokens.hpp"
#include "bench_support.hpp"
#include "core/platform/platform.hpp"
#include "server/main.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/session_store.hpp"
#include "server/tenant/tenant_secrets.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = server::company_access;
namespace secrets = server::tenant_secrets;

// Measures what the hosted server spends on admitting a request, by giving hand-built requests
// straight to the application's handle(). hosted() prepares the registry and one company's
// credentials once per process, and has to run before an application is built or a session stored,
// because it also sets the environment. Each benchmark then builds its own application through
// app_with(), which adds two small routes, and repeats one request. An answer other than 200 stops
// the run, so a refusal is not timed as a success. The name here must be one that Hosted
// generates, EMPRESA0 to EMPRESA999.
constexpr const char* kCompany = "EMPRESA777";

struct Hosted {
    std::string api_token, desktop_token, desktop_password;
    Hosted() {
        bench_support::make_bench_env();
        platform::set_env("SERVER_MODE", "1");
        // The reload comes after the variable is set, so that the configuration is read with
        // server mode on.
        config::reload();
        Json list = Json::array();
        for (int i = 0; i < 1000; ++i) {
            // Kept in a variable because the entry needs it twice, in clear and as a digest, and
            // the two must agree.
            const std::string token = desktop_tokens::random_text(desktop_tokens::kTokenLength);
            list.push_back({{"company_id", "EMPRESA" + std::to_string(i)},
                            {"name", "Frigorífico " + std::to_string(i)},
                            {"email", "e" + std::to_string(i) + "@x.com"},
                            {"desktop_token", token},
                            {"desktop_password", desktop_tokens::random_text(8)},
                            {"desktop_token_sha256", secrets::session_digest(token)},
                            {"desktop_machine_id", ""}});
        }
        fs::create_directories(ca::companies_file().parent_path());
        ca::save_company_list(list);  // seals the secrets as the server keeps them
        for (std::size_t i = 0; i < desktop_tokens::kRevokedKept; ++i) desktop_tokens::regenerate(kCompany);
        // Asked for after the regenerations, since those replace the token the list was saved
        // with. Without a result both strings stay empty and the requests are refused.
        const auto issued = desktop_tokens::current_or_issue(kCompany);
        desktop_token = issued ? issued->token : "";
        desktop_password = issued ? issued->password : "";
        api_token = ca::generate_company_api_token(kCompany);
    }
};

Hosted& hosted() {
    // Built on the first call and shared by the benchmarks after it, which saves making the 1,000
    // companies again. The session benchmarks call this for that effect and ignore the result.
    static Hosted h;
    return h;
}

// Takes the options by value and overrides three settings only, so a session lookup installed by
// the caller survives.
std::shared_ptr<server::App> app_with(server::AppOptions o) {
    o.settings.hosted = true;
    o.settings.log_level = "WARNING";
    // The loop sends its requests from a single address, so an ordinary limit would soon have it
    // measuring refusals.
    o.settings.rate_limit_capacity = 1000000000;
    auto app = server::build_app(o);
    app->get("/api/bench/probe", [](server::Request& r) {
        // The guard has to run before the company is read, because the optional below is
        // dereferenced without a check.
        ca::require_company_access(r, std::nullopt);
        return server::Response::json(200, {{"company", *ca::_get_company_id_from_request(&r)}});
    });
    app->get("/api/bench/session", [](server::Request& r) {
        // This route has no guard of its own: it reports the company already placed on the request
        // before the handler ran.
        return server::Response::json(200, {{"company", r.company_id.value_or("")}});
    });
    return app;
}

// Fills in by hand the peer fields that a connection would supply. A new request is made for each
// pass, so nothing left by the handling of one reaches the next.
server::Request request(const char* method, const char* path) {
    server::Request r;
    r.method = method;
    r.path = path;
    r.peer_ip = "127.0.0.1";
    r.peer_loopback = true;
    return r;
}

void BM_PairTheBoundMachineAgain(benchmark::State& state) {
    const auto& h = hosted();
    auto app = app_with(server::AppOptions::from_environment());
    // Serialized once, outside the timing. The machine is the same in each request, so whatever
    // the first pairing binds, the later ones repeat it.
    const std::string body =
        Json({{"token", h.desktop_token}, {"password", h.desktop_password}, {"machine_id", "MAQUINA-1"}}).dump();
    for (auto _ : state) {
        auto r = request("POST", "/api/desktop/pair");
        r.headers = {{"Content-Type", "application/json"}};
        r.body = body;
        auto answer = app->handle(r);
        if (answer.status != 200) state.SkipWithError("the pairing was refused");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_PairTheBoundMachineAgain)->Unit(benchmark::kMicrosecond);

// The company goes in the query and its token in the header; both must belong to the same company
// for the guard to answer 200.
void guarded(benchmark::State& state, const std::string& token) {
    auto app = app_with(server::AppOptions::from_environment());
    for (auto _ : state) {
        auto r = request("GET", "/api/bench/probe");
        r.raw_query = std::string("company_id=") + kCompany;
        r.headers = {{"X-API-Token", token}};
        auto answer = app->handle(r);
        if (answer.status != 200) state.SkipWithError("the guard refused the token");
        benchmark::DoNotOptimize(answer);
    }
}

// hosted() is evaluated as an argument, so the registry and environment are ready before guarded()
// builds its application.
void BM_GuardedRequestWithTheDesktopToken(benchmark::State& state) { guarded(state, hosted().desktop_token); }
BENCHMARK(BM_GuardedRequestWithTheDesktopToken)->Unit(benchmark::kMicrosecond);

// The same with the company's API token, for comparison.
void BM_GuardedRequestWithTheApiToken(benchmark::State& state) { guarded(state, hosted().api_token); }
BENCHMARK(BM_GuardedRequestWithTheApiToken)->Unit(benchmark::kMicrosecond);

// Only the cookie identifies the company here; the request names none. The options are a parameter
// because the SQLite case brings its own lookup.
void gated_by_session(benchmark::State& state, server::AppOptions o, const std::string& token) {
    auto app = app_with(std::move(o));
    for (auto _ : state) {
        auto r = request("GET", "/api/bench/session");
        r.headers = {{"Cookie", "session_token=" + token}};
        auto answer = app->handle(r);
        if (answer.status != 200) state.SkipWithError("the gate refused the session");
        benchmark::DoNotOptimize(answer);
    }
}

void BM_GatedRequestFileSession(benchmark::State& state) {
    hosted();
    const std::string token = server::db_auth::new_session_token();
    const double now = static_cast<double>(std::time(nullptr));
    // The session expires an hour after it is made, well beyond the length of the run.
    server::session_store::save_file_session(token, {kCompany, now, now + 3600, true});
    gated_by_session(state, server::AppOptions::from_environment(), token);
}
BENCHMARK(BM_GatedRequestFileSession)->Unit(benchmark::kMicrosecond);

void BM_GatedRequestSqliteSession(benchmark::State& state) {
    hosted();
    // The order matters: the company is saved only if the database opened, and the session further
    // down is created for that company.
    if (!server::db_models::init_database(10, 20, true) ||
        !server::db_auth::save_company_db({{"company_id", kCompany}, {"name", "x"}, {"email", "s@x.com"}})) {
        state.SkipWithError("the SQLite tenant database could not be made");
        return;
    }
    server::Request login;
    server::Response answer;
    // The blank request and the answer serve only this call. The token it returns is what the
    // benchmark sends back as a cookie.
    const auto token = server::db_auth::create_session_db(kCompany, login, answer, true);
    if (!token) {
        state.SkipWithError("the session could not be stored");
        return;
    }
    auto o = server::AppOptions::from_environment();
    // Points the gate at the tenant table. A missing cookie is looked up as an empty token, and no
    // row means no session; otherwise the four stored fields become the gate's own session type.
    o.session_lookup = [](const server::Request& r) -> std::optional<auth_middleware::CompanySession> {
        const auto s = server::db_auth::get_session_db(r.cookie("session_token").value_or(""));
        if (!s) return std::nullopt;
        return auth_middleware::CompanySession{(*s)["company_id"], (*s)["created_at"], (*s)["expires_at"],
                                               (*s)["panel"]};
    };
    gated_by_session(state, std::move(o), *token);
}
BENCHMARK(BM_GatedRequestSqliteSession)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
