// The assembled application over real HTTP on loopback: the middleware chain,
// the gate, the signed session, CORS, gzip, the static folder and the API
// documentation, on the desktop and on the hosted server.

#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <regex>

#include "core/config/company_context.hpp"
#include "live_server.hpp"
#include "server/middleware/auth_gate.hpp"
#include "server/middleware/session.hpp"
#include "server/web/path_policy.hpp"
#include "support/test_env.hpp"

using server::FieldType;
using server::Request;
using server::Response;
using test_server::LiveServer;
using test_support::http_get;
using test_support::http_request;

namespace {

const std::string kSecret = "segredo-dos-testes";

// The application of the program plus a few routes of the tests, under
// public prefixes so that the gate lets them through.
std::shared_ptr<server::App> app_for_tests(bool hosted, server::AppOptions o) {
    o.settings.session_secret = kSecret;
    auto app = server::build_app(o);
    app->get("/api/data/cache", [](Request&) {
        Response r = Response::json(200, {{"ok", true}});
        r.set_header("Cache-Control", "max-age=60");
        return r;
    });
    app->get("/api/sync/proprio-cache", [](Request&) {
        Response r = Response::json(200, {{"ok", true}});
        r.set_header("Cache-Control", "max-age=5");
        return r;
    });
    app->get("/api/sync/grande", [](Request&) { return Response::json(200, {{"dados", std::string(2048, 'a')}}); });
    app->get("/api/sync/pequeno", [](Request&) { return Response::json(200, {{"dados", std::string(80, 'a')}}); });
    app->get("/api/sync/falha", [](Request&) -> Response { throw std::runtime_error("quebrou"); });
    app->get("/api/sync/sessao", [](Request& r) { return Response::json(200, r.session); });
    app->post("/api/sync/sessao", [](Request& r) {
        r.session["auth_balanca_entrada"] = true;
        return Response::json(200, r.session);
    });
    app->post("/api/sync/sair", [](Request& r) {
        r.session = Json::object();
        return Response::json(200, {{"ok", true}});
    });
    app->get("/api/sync/empresa", [](Request& r) {
        return Response::json(200, {{"request", r.company_id ? Json(*r.company_id) : Json(nullptr)},
                                    {"current", company_context::get_current_company().value_or("")},
                                    {"outside", r.from_outside}});
    });
    app->post("/api/sync/lote", [](Request& r) { return Response::json(200, r.json_body); },
              {.summary = "Fecha um lote", .body = server::BodySchema{"FechaLote", {{"ferro", FieldType::String}}}});
    (void)hosted;
    return app;
}

std::shared_ptr<server::App> app_for_tests(bool hosted) { return app_for_tests(hosted, test_server::options(hosted)); }

std::string gunzip(const std::string& data) {
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[4096];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : "";
}

std::string session_cookie_of(const test_support::HttpResult& r) {
    std::string c = r.header("set-cookie");
    return c.substr(0, c.find(';'));
}

class WebChain : public ::testing::Test {
protected:
    test_support::TestEnv env;
};

}  // namespace

TEST_F(WebChain, EveryAnswerCarriesTheCorrelationIdAndTheSecurityHeaders) {
    const std::regex made_up("^[0-9a-f]{8}-[0-9a-f]{3}$");
    for (bool hosted : {false, true}) {
        LiveServer srv(app_for_tests(hosted));
        ASSERT_TRUE(srv.ready());
        struct Case {
            std::string path;
            int status;
        };
        const Case cases[] = {
            {"/health", 200},  {"/api/meta", 302},        {"/api/sync/falha", 500},
            {"/static/nada.js", 404}, {"/api/sync/lote", 405}, {"/docs", hosted ? 404 : 200},
        };
        for (const auto& c : cases) {
            auto r = http_get(srv.url(c.path));
            SCOPED_TRACE((hosted ? "hosted " : "desktop ") + c.path);
            EXPECT_EQ(r.status, c.status);
            EXPECT_TRUE(std::regex_match(r.header("x-correlation-id"), made_up)) << r.header("x-correlation-id");
            EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
            EXPECT_EQ(r.header("x-frame-options"), "SAMEORIGIN");
            EXPECT_EQ(r.header("referrer-policy"), "strict-origin-when-cross-origin");
            EXPECT_EQ(r.header("permissions-policy"), "camera=(self), microphone=(self), geolocation=(self)");
            EXPECT_EQ(r.header("strict-transport-security"), hosted ? "max-age=31536000; includeSubDomains" : "");
        }
    }

    LiveServer srv(app_for_tests(false));
    ASSERT_TRUE(srv.ready());
    const std::string sixty_four(64, 'a');
    struct Id {
        std::string sent;
        bool kept;
    };
    const Id ids[] = {{"abc", true},           {sixty_four, true},   {"Lote_42-b", true}, {sixty_four + "a", false},
                      {"a b", false},          {"<script>", false},  {"id;x=1", false},   {"ção", false}};
    for (const auto& id : ids) {
        auto r = http_get(srv.url("/api/meta"), {"X-Correlation-ID: " + id.sent});
        if (id.kept) {
            EXPECT_EQ(r.header("x-correlation-id"), id.sent);
        } else {
            EXPECT_TRUE(std::regex_match(r.header("x-correlation-id"), made_up)) << id.sent;
        }
    }
}

TEST_F(WebChain, RealTimeApiAnswersAreNeverCached) {
    LiveServer srv(app_for_tests(false));
    ASSERT_TRUE(srv.ready());
    // The route's own policy is overwritten under /api/data, also on a gate redirect under /api/history.
    for (const char* path : {"/api/data/cache", "/api/history/search"}) {
        auto r = http_get(srv.url(path));
        EXPECT_EQ(r.header("cache-control"), "no-store") << path;
        EXPECT_EQ(r.header("pragma"), "no-cache") << path;
        EXPECT_EQ(r.header("expires"), "0") << path;
    }
    EXPECT_EQ(http_get(srv.url("/api/history/search")).status, 302);
    // Elsewhere a route keeps its own policy; other API answers get no-store only.
    auto own = http_get(srv.url("/api/sync/proprio-cache"));
    EXPECT_EQ(own.header("cache-control"), "max-age=5");
    auto plain = http_get(srv.url("/api/sync/pequeno"));
    EXPECT_EQ(plain.header("cache-control"), "no-store");
    EXPECT_EQ(plain.header("pragma"), "");
    EXPECT_EQ(http_get(srv.url("/health")).header("cache-control"), "");
}

TEST_F(WebChain, LargeAnswersAreCompressedForClientsThatAcceptGzip) {
    LiveServer srv(app_for_tests(false));
    ASSERT_TRUE(srv.ready());
    const std::string plain = http_get(srv.url("/api/sync/grande")).body;
    ASSERT_GT(plain.size(), 2000u);

    auto packed = http_get(srv.url("/api/sync/grande"), {"Accept-Encoding: gzip, deflate"});
    EXPECT_EQ(packed.header("content-encoding"), "gzip");
    EXPECT_EQ(packed.header("vary"), "Accept-Encoding");
    EXPECT_LT(packed.body.size(), plain.size());
    EXPECT_EQ(gunzip(packed.body), plain);

    struct Case {
        std::string path, accept;
    };
    const Case untouched[] = {{"/api/sync/pequeno", "gzip"}, {"/api/sync/grande", "gzip;q=0"}, {"/api/sync/grande", "br"}};
    for (const auto& c : untouched) {
        auto r = http_get(srv.url(c.path), {"Accept-Encoding: " + c.accept});
        EXPECT_EQ(r.header("content-encoding"), "") << c.path << " " << c.accept;
        EXPECT_TRUE(Json::parse(r.body).is_object());
    }
}

TEST_F(WebChain, SignedSessionRoundTripsAndTamperedCookiesAreIgnored) {
    LiveServer srv(app_for_tests(false));
    ASSERT_TRUE(srv.ready());
    auto login = http_request("POST", srv.url("/api/sync/sessao"));
    const std::string set_cookie = login.header("set-cookie");
    for (const char* attr : {"Path=/", "Max-Age=2592000", "HttpOnly", "SameSite=Lax"})
        EXPECT_NE(set_cookie.find(attr), std::string::npos) << set_cookie;
    EXPECT_EQ(set_cookie.find("Secure"), std::string::npos) << "plain http";
    const std::string cookie = session_cookie_of(login);
    ASSERT_EQ(cookie.rfind("session=", 0), 0u);

    auto back = http_get(srv.url("/api/sync/sessao"), {"Cookie: " + cookie});
    EXPECT_EQ(Json::parse(back.body), (Json{{"auth_balanca_entrada", true}}));

    // A payload changed by the client, another key's signature, an expired cookie.
    std::string changed = cookie;
    changed[std::string("session=").size() + 2] ^= 1;
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Json forged = {{"auth_escritorio", true}};
    for (const std::string& bad : {changed,
                                   "session=" + server::middleware::sign_session(forged, "outra-chave", now),
                                   "session=" + server::middleware::sign_session(forged, kSecret, now - 2592001),
                                   std::string("session=lixo")}) {
        auto r = http_get(srv.url("/api/sync/sessao"), {"Cookie: " + bad});
        EXPECT_EQ(Json::parse(r.body), Json::object()) << bad;
        EXPECT_EQ(r.header("set-cookie"), "") << bad;
    }
    // A fresh cookie of this key is accepted.
    auto ours = http_get(srv.url("/api/sync/sessao"),
                         {"Cookie: session=" + server::middleware::sign_session(forged, kSecret, now)});
    EXPECT_EQ(Json::parse(ours.body), forged);

    // Over https (the tunnel client on loopback says so) the cookie is Secure;
    // such a request counts as coming from outside.
    auto https = http_request("POST", srv.url("/api/sync/sessao"), "",
                              {"X-Forwarded-Proto: https", "X-Forwarded-For: 200.1.2.3"});
    EXPECT_NE(https.header("set-cookie").find("; Secure"), std::string::npos);
    EXPECT_EQ(Json::parse(http_get(srv.url("/api/sync/empresa"), {"X-Forwarded-For: 200.1.2.3"}).body)["outside"], true);
    EXPECT_EQ(Json::parse(http_get(srv.url("/api/sync/empresa")).body)["outside"], false);

    // Emptying the session deletes the cookie.
    auto out = http_request("POST", srv.url("/api/sync/sair"), "", {"Cookie: " + cookie});
    EXPECT_NE(out.header("set-cookie").find("Max-Age=0"), std::string::npos) << out.header("set-cookie");
}

TEST_F(WebChain, CorsPreflightsAreAnsweredAheadOfTheGate) {
    const std::vector<std::string> preflight = {"Origin: http://localhost:8000", "Access-Control-Request-Method: POST",
                                                "Access-Control-Request-Headers: content-type, x-api-token"};
    {
        LiveServer srv(app_for_tests(false));
        ASSERT_TRUE(srv.ready());
        // "/api/meta" is not public: a plain GET is redirected, the preflight is answered.
        auto r = http_request("OPTIONS", srv.url("/api/meta"), "", preflight);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:8000");
        EXPECT_EQ(r.header("access-control-allow-credentials"), "true");
        EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, PUT, DELETE");
        EXPECT_EQ(r.header("access-control-allow-headers"), "content-type, x-api-token");
        EXPECT_EQ(r.header("location"), "");
        EXPECT_NE(r.header("x-correlation-id"), "");

        auto other = http_request("OPTIONS", srv.url("/api/meta"), "",
                                  {"Origin: http://evil.example", "Access-Control-Request-Method: POST"});
        EXPECT_EQ(other.status, 400);
        EXPECT_EQ(other.header("access-control-allow-origin"), "");
        auto bad_method = http_request("OPTIONS", srv.url("/api/meta"), "",
                                       {"Origin: http://127.0.0.1:8002", "Access-Control-Request-Method: PATCH"});
        EXPECT_EQ(bad_method.status, 400);

        auto simple = http_get(srv.url("/api/sync/pequeno"), {"Origin: http://127.0.0.1:8000"});
        EXPECT_EQ(simple.header("access-control-allow-origin"), "http://127.0.0.1:8000");
        EXPECT_EQ(simple.header("vary"), "Origin");
        EXPECT_EQ(http_get(srv.url("/api/sync/pequeno"), {"Origin: http://evil.example"})
                      .header("access-control-allow-origin"),
                  "");
    }
    {
        env.set("PUBLIC_URL", "https://painel.exemplo.com.br/");
        LiveServer srv(app_for_tests(true));
        ASSERT_TRUE(srv.ready());
        EXPECT_EQ(http_request("OPTIONS", srv.url("/api/meta"), "", preflight).status, 400);
        auto pub = http_request("OPTIONS", srv.url("/api/meta"), "",
                                {"Origin: https://painel.exemplo.com.br", "Access-Control-Request-Method: GET"});
        EXPECT_EQ(pub.status, 200);
        EXPECT_EQ(pub.header("access-control-allow-origin"), "https://painel.exemplo.com.br");
    }
}

TEST_F(WebChain, PublicPathsAreWholePathsOrPrefixesFollowedBySlash) {
    struct Case {
        std::string path;
        bool open;
    };
    const Case cases[] = {
        {"/", true},
        {"/login", true},
        {"/login/balanca_entrada", true},
        {"/loginx", false},
        {"/health", true},
        {"/healthz", false},
        {"/static/app.js", true},
        {"/static", false},
        {"/staticx/a", false},
        {"/api/data/meta", true},
        {"/api/data", false},
        {"/api/installation/create", true},
        {"/api/installation", false},
        {"/balanca/entrada/", true},
        {"/balancas", false},
        {"/manifest.json", true},
        {"/manifest_escritorio.json", true},
        {"/manifest_x.json", false},
        {"/manifest", false},
        {"/sw.js", true},
        {"/sw_rastreabilidade.js", true},
        {"/swagger", false},
        {"/sw", false},
        {"/logobrosk.png", true},
        {"/metrics", true},
        {"/metrics/x", false},
        {"/teste_imediato", true},
        {"/teste_imediato/x", false},
        {"/api/meta", false},
        {"/painel", false},
        {"/api/tv/estado", false},
    };
    for (const auto& c : cases) EXPECT_EQ(server::path_policy::is_public_path(c.path), c.open) << c.path;

    EXPECT_EQ(server::middleware::login_redirect_for("/api/meta"), "/login");
    EXPECT_EQ(server::middleware::login_redirect_for("/painel/dados da empresa+1?"),
              "/empresa/login?redirect=%2Fpainel%2Fdados+da+empresa%2B1%3F");
    EXPECT_EQ(server::middleware::login_redirect_for("/hub"), "/empresa/login?redirect=%2Fhub");
}

TEST_F(WebChain, TheGateRedirectsWithoutASessionAndSetsTheSessionsCompany) {
    {
        LiveServer srv(app_for_tests(false));
        ASSERT_TRUE(srv.ready());
        auto r = http_get(srv.url("/api/meta"));
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("location"), "/login");
        EXPECT_EQ(http_get(srv.url("/painel/empresa")).header("location"),
                  "/empresa/login?redirect=%2Fpainel%2Fempresa");
        // A public path without a session: no company on the request or the thread.
        auto open = Json::parse(http_get(srv.url("/api/sync/empresa")).body);
        EXPECT_EQ(open["request"], nullptr);
        EXPECT_EQ(open["current"], "");
    }

    // With the tenant sessions' look-up answering a session for a cookie.
    auto options = test_server::options(false);
    options.session_lookup = [](const Request& r) -> std::optional<auth_middleware::CompanySession> {
        auto token = r.cookie("session_token");
        if (!token) return std::nullopt;
        return auth_middleware::CompanySession{" brosk0001 ", 0, 0, *token == "painel"};
    };
    auto app = app_for_tests(false, options);
    app->get("/api/meta", [](Request& r) {
        return Response::json(200, {{"company", r.company_id.value_or("")},
                                    {"current", company_context::get_current_company().value_or("")}});
    });
    LiveServer srv(app);
    ASSERT_TRUE(srv.ready());
    auto meta = http_get(srv.url("/api/meta"), {"Cookie: session_token=app"});
    ASSERT_EQ(meta.status, 200);
    EXPECT_EQ(Json::parse(meta.body), (Json{{"company", "BROSK0001"}, {"current", "BROSK0001"}}));
    EXPECT_EQ(Json::parse(http_get(srv.url("/api/sync/empresa"), {"Cookie: session_token=app"}).body)["request"],
              "BROSK0001");
    // A web-app session does not open the company panel.
    struct Case {
        std::string path, location;
    };
    const Case panel[] = {{"/painel/x", "/empresa/login?redirect=/empresa/hub/"},
                          {"/hub", "/empresa/login?redirect=/empresa/hub/"},
                          {"/empresa/dados", "/empresa/login?redirect=%2Fempresa%2Fdados"}};
    for (const auto& c : panel) {
        auto r = http_get(srv.url(c.path), {"Cookie: session_token=app"});
        EXPECT_EQ(r.status, 302) << c.path;
        EXPECT_EQ(r.header("location"), c.location) << c.path;
        // A panel session passes the gate ("/hub" then meets its own redirect, the others no route).
        auto passed = http_get(srv.url(c.path), {"Cookie: session_token=painel"});
        EXPECT_EQ(passed.status, c.path == "/hub" ? 307 : 404) << c.path;
        EXPECT_NE(passed.header("location"), c.location) << c.path;
    }
}

TEST_F(WebChain, DocumentationIsGeneratedFromTheRouteTableOnTheDesktopOnly) {
    LiveServer desk(app_for_tests(false));
    ASSERT_TRUE(desk.ready());
    auto doc = Json::parse(http_get(desk.url("/openapi.json")).body);
    EXPECT_EQ(doc["openapi"].get<std::string>().substr(0, 2), "3.");
    EXPECT_EQ(doc["info"]["title"], "Tavernil - API");
    EXPECT_EQ(doc["info"]["version"], "1.0.0");
    EXPECT_EQ(doc["paths"]["/health"]["get"]["summary"], "Estado do servidor");
    const Json& lote = doc["paths"]["/api/sync/lote"]["post"];
    EXPECT_EQ(lote["summary"], "Fecha um lote");
    EXPECT_EQ(lote["requestBody"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/FechaLote");
    EXPECT_EQ(doc["components"]["schemas"]["FechaLote"]["required"], Json::array({"ferro"}));
    EXPECT_EQ(doc["components"]["schemas"]["FechaLote"]["properties"]["ferro"]["type"], "string");
    for (const char* hidden : {"/docs", "/redoc", "/openapi.json"}) EXPECT_FALSE(doc["paths"].contains(hidden));

    for (const char* page : {"/docs", "/redoc"}) {
        auto r = http_get(desk.url(page));
        EXPECT_EQ(r.status, 200) << page;
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
        EXPECT_NE(r.body.find("/api/sync/lote"), std::string::npos) << page;
        EXPECT_NE(r.body.find("Fecha um lote"), std::string::npos) << page;
    }
    EXPECT_NE(http_get(desk.url("/docs")).body.find("<form class=\"testar\""), std::string::npos);
    EXPECT_EQ(http_get(desk.url("/redoc")).body.find("<form class=\"testar\""), std::string::npos);

    LiveServer hosted(app_for_tests(true));
    ASSERT_TRUE(hosted.ready());
    for (const char* page : {"/docs", "/redoc", "/openapi.json"}) EXPECT_EQ(http_get(hosted.url(page)).status, 404) << page;
}

TEST_F(WebChain, StaticFolderServesItsFilesOnly) {
    const auto folder = env.root() / "static";
    test_support::write_file(folder / "app.js", "console.log('ok');");
    test_support::write_file(folder / "css" / "estilo.css", "body{}");
    test_support::write_file(folder / "manifest.json", "{}");
    test_support::write_file(folder / ".env", "SESSION_SECRET=x");
    std::string big(5 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    test_support::write_file(folder / "fotos" / "grande.jpg", big);  // streamed from disk, not held in memory
    test_support::write_file(env.root() / "x", "segredo de fora da pasta");
    auto options = test_server::options(false);
    options.static_dir = folder;
    LiveServer srv(app_for_tests(false, options));
    ASSERT_TRUE(srv.ready());

    struct Case {
        std::string path;
        int status;
        std::string type;
    };
    const Case cases[] = {
        {"/static/app.js", 200, "application/javascript"},
        {"/static/css/estilo.css", 200, "text/css; charset=utf-8"},
        {"/static/manifest.json", 200, "application/json"},
        {"/static/css", 404, ""},
        {"/static/", 404, ""},
        {"/static/nada.js", 404, ""},
        {"/static/.env", 404, ""},
    };
    for (const auto& c : cases) {
        auto r = http_get(srv.url(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(r.header("content-type"), c.type) << c.path;
        }
    }
    auto large = http_get(srv.url("/static/fotos/grande.jpg"), {"Accept-Encoding: gzip"});
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.header("content-type"), "image/jpeg");
    EXPECT_EQ(large.header("content-encoding"), "");
    EXPECT_TRUE(large.body == big) << large.body.size();
    auto head = http_request("HEAD", srv.url("/static/fotos/grande.jpg"));
    EXPECT_EQ(head.header("content-length"), std::to_string(big.size()));
    EXPECT_EQ(head.body, "");

    auto js = http_get(srv.url("/static/app.js"));
    EXPECT_EQ(js.body, "console.log('ok');");
    auto cached = http_get(srv.url("/static/app.js"), {"If-None-Match: " + js.header("etag")});
    EXPECT_EQ(cached.status, 304);
    EXPECT_EQ(http_request("POST", srv.url("/static/app.js")).status, 405);

    // Names that climb out of the folder, sent as written.
    for (const char* target : {"/static/../x", "/static/%2e%2e/x", "/static/css/../../x", "/static/..%2fx"}) {
        std::string answer = test_server::raw_exchange(
            srv.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(test_server::raw_status(answer), 404) << target;
        EXPECT_EQ(answer.find("segredo"), std::string::npos) << target;
    }
}
