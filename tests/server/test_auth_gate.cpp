// The request gate over real HTTP on loopback, with a probe route under
// "/api/" that answers the company the gate set: public paths, the login
// redirects, a named company on the hosted server and on the desktop.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/net/relay_signature.hpp"
#include "core/text/json_utils.hpp"
#include "live_server.hpp"
#include "net_namespace.hpp"
#include "server/services/company_access.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/tenant/session_store.hpp"
#include "support/test_env.hpp"

namespace {

using test_server::LiveServer;
using test_support::http_get;

// A fake session store: "painel" is a panel session of ACME, "app" a web-app
// session of BETA.
std::optional<auth_middleware::CompanySession> sessions(const server::Request& r) {
    // An absent cookie gives an empty optional, which equals neither name, so the request falls
    // through to no session. The companies are in lower case on purpose: the probe has to answer
    // "BETA" for "beta", which shows that the gate normalises the name.
    const auto c = r.cookie("session_token");
    if (c == std::optional<std::string>("painel")) return auth_middleware::CompanySession{"acme", 0, 4e9, true};
    if (c == std::optional<std::string>("app")) return auth_middleware::CompanySession{"beta", 0, 4e9, false};
    return std::nullopt;
}

// Starts a server whose decisions about sessions and tokens are replaced by fixed ones, so no
// store or database takes part. The one accepted token is "token-acme", for exactly "ACME". The
// relay check is emptied here; the tests about signatures build their own app and keep it.
std::unique_ptr<LiveServer> start(bool hosted) {
    auto o = test_server::options(hosted);
    o.session_lookup = sessions;
    o.token_check = [](std::string_view company, std::string_view token) {
        return company == "ACME" && token == "token-acme";
    };
    o.relay_check = {};
    auto app = server::build_app(o);
    // The probe shows what the gate wrote into the request. An empty company in the answer would
    // mean that the request got through without one.
    app->get("/api/probe", [](server::Request& r) {
        return server::Response::json(200, {{"company", r.company_id.value_or("")}});
    });
    app->post("/api/probe", [](server::Request& r) {
        return server::Response::json(200, {{"company", r.company_id.value_or("")}});
    });
    auto srv = std::make_unique<LiveServer>(app);
    // Not a fatal check, because gtest allows those just in functions that return void.
    EXPECT_TRUE(srv->ready());
    return srv;
}

std::string company_of(const test_support::HttpResult& r) {
    // A body that is not JSON, or has no company, gives "?". A refusal then shows up as a plain
    // mismatch with the expected company.
    return json_utils::parse(r.body).value_or(Json::object()).value("company", "?");
}

class Gate : public ::testing::Test {
protected:
    // env is a member and thus built before SetUp runs, so the configuration is read under the
    // test's own environment. A test that changes a variable afterwards has to reload again.
    void SetUp() override { config::reload(); }
    void TearDown() override { config::reload(); }
    test_support::TestEnv env;
};

}  // namespace

TEST_F(Gate, PathsAndRedirects) {
    auto srv = start(true);
    // The locations are compared exactly, encoding included. A panel page is sent to the company
    // login with its own path escaped, "/hub/" goes to the panel's hub written plainly, and the
    // API paths go to "/login". The "longer name" rows guard the open addresses: "/swx" or
    // "/loginx" merely begins like one of them and must stay closed.
    struct Case {
        const char* name;
        const char* path;
        const char* cookie;    // "" for none
        const char* location;  // nullptr: passes the gate (no redirect)
    } cases[] = {
        {"landing with a query", "/?x=1", "", nullptr},
        {"hub without a session", "/empresa/hub/", "", "/empresa/login?redirect=%2Fempresa%2Fhub%2F"},
        {"hub with a web-app session", "/hub/", "app", "/empresa/login?redirect=/empresa/hub/"},
        {"panel page with a web-app session", "/empresa/modelos/", "app",
         "/empresa/login?redirect=%2Fempresa%2Fmodelos%2F"},
        {"who am I needs a session", "/api/auth/me", "", "/login"},
        {"session check is open", "/api/auth/check", "", nullptr},
        {"online check is open", "/teste_imediato", "", nullptr},
        {"longer name than a family", "/api/speciesX", "", "/login"},
        {"longer name than the workers", "/swx", "", "/login"},
        {"longer name than the login", "/loginx", "", "/login"},
        {"longer name than the operator page", "/adminx", "", "/login"},
        {"below the metrics", "/metrics/x", "", "/login"},
        {"a worker file", "/sw.js", "", nullptr},
        {"a per-app login", "/api/auth/login-app/x", "", nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> h;
        if (*c.cookie) h.push_back(std::string("Cookie: session_token=") + c.cookie);
        const auto r = http_get(srv->url(c.path), h);
        if (c.location) {
            EXPECT_EQ(r.status, 302) << c.name;
            EXPECT_EQ(r.header("location"), c.location) << c.name;
        } else {
            // Passing the gate means no more than not being redirected here. What the route behind
            // it answers is another matter, and the message prints the location if a redirect does
            // come.
            EXPECT_NE(r.status, 302) << c.name << ": " << r.header("location");
        }
    }
    const auto online = http_get(srv->url("/teste_imediato"));
    EXPECT_EQ(online.status, 200);
    EXPECT_EQ(Json::parse(online.body), (Json{{"message", "Rota de teste imediato funcionando!"}}));
}

// A page of another site that makes the browser post with the company's
// session cookie changes nothing; our own pages, a tunnel's public name and
// callers that are not browsers do.
TEST_F(Gate, AChangeUnderASessionCookieFromAnotherSitesPageIsRefused) {
    // The mode is set in the configuration as well as in the options given to start, and the
    // reload is what makes the new variable count.
    env.set("SERVER_MODE", "1");
    config::reload();
    auto srv = start(true);
    // The server's own address with its port, which is what a browser would send as the origin of
    // our pages.
    const std::string self = srv->url("");
    // Origin is looked at first and Referer speaks for the page when there is no Origin. "null"
    // names a page without saying which, so it is refused, unlike a request with neither header. A
    // read passes from any page because it changes nothing. The token call passes too: the token
    // proves the company by itself, without leaning on the cookie that a browser adds unasked.
    const struct {
        const char* name;
        const char* method;
        std::vector<std::string> headers;
        const char* company;  // nullptr: refused with 403
    } cases[] = {
        {"our own page", "POST", {"Origin: " + self}, "BETA"},
        {"another site's page", "POST", {"Origin: http://evil.example"}, nullptr},
        {"another site named only by its address", "POST", {"Referer: https://evil.example/form"}, nullptr},
        {"an opaque page", "POST", {"Origin: null"}, nullptr},
        {"the tunnel's public name",
         "POST",
         {"Origin: https://abc.trycloudflare.com", "X-Forwarded-Host: abc.trycloudflare.com"},
         "BETA"},
        {"a caller that names no page", "POST", {}, "BETA"},
        {"a read from another site", "GET", {"Origin: http://evil.example"}, "BETA"},
        {"a token call",
         "POST",
         {"Origin: http://evil.example", "X-Company-Id: ACME", "X-API-Token: token-acme"},
         "ACME"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> h = c.headers;
        // The session of BETA goes along in each row, also in the token call. That call still has
        // to answer ACME, so the token decides before the cookie.
        h.push_back("Cookie: session_token=app");
        const auto r = test_support::http_request(c.method, srv->url("/api/probe"), "", h);
        if (!c.company) {
            EXPECT_EQ(r.status, 403) << c.name;
            // The exact detail is checked so that a 403 from some other rule does not pass for
            // this one.
            EXPECT_EQ(json_utils::parse(r.body).value_or(Json::object()).value("detail", ""),
                      "Origem da requisição não permitida")
                << c.name;
        } else {
            EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
            EXPECT_EQ(company_of(r), c.company) << c.name;
        }
    }
}

TEST_F(Gate, HostedNamedCompanyNeedsItsToken) {
    env.set("SERVER_MODE", "1");
    config::reload();
    auto srv = start(true);
    // On the hosted server a company's name is a claim that needs a matching token. "acme " is
    // sent in lower case with a trailing space, yet the token check accepts nothing but "ACME", so
    // the name is tidied before it is compared. In the last row the unproven name is ignored, not
    // punished: the session still stands and gives BETA.
    const struct {
        const char* name;
        std::vector<std::string> headers;
        const char* company;  // nullptr: refused to "/login"
    } cases[] = {
        {"no token", {"X-Company-Id: ACME"}, nullptr},
        {"another company's token", {"X-Company-Id: BETA", "X-API-Token: token-acme"}, nullptr},
        {"a wrong token", {"X-Company-Id: ACME", "X-API-Token: velho"}, nullptr},
        {"the company's token", {"X-Company-Id: acme ", "X-API-Token: token-acme"}, "ACME"},
        {"the token wins over a session",
         {"Cookie: session_token=app", "X-Company-Id: ACME", "X-API-Token: token-acme"},
         "ACME"},
        {"a wrong token leaves the session", {"Cookie: session_token=app", "X-Company-Id: ACME"}, "BETA"},
    };
    for (const auto& c : cases) {
        const auto r = http_get(srv->url("/api/probe"), c.headers);
        if (!c.company) {
            EXPECT_EQ(r.status, 302) << c.name;
            EXPECT_EQ(r.header("location"), "/login") << c.name;
        } else {
            EXPECT_EQ(r.status, 200) << c.name;
            EXPECT_EQ(company_of(r), c.company) << c.name;
        }
    }
}

TEST_F(Gate, DesktopTakesTheNamedCompanyFromItsOwnMachineOnly) {
    auto srv = start(false);
    // On the desktop, a caller from the same machine may name the company without a token, either
    // in the query or in the X-Company-Id header, and the gate turns it into upper case.
    const auto local = http_get(srv->url("/api/probe?company_id=acme"));
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(company_of(local), "ACME");
    EXPECT_EQ(company_of(http_get(srv->url("/api/probe"), {"X-Company-Id: beta"})), "BETA");

    // The tunnel client hands over callers from outside with forwarding headers.
    const std::string outside = "X-Forwarded-For: 203.0.113.9";
    // The connection still comes from loopback, as the tunnel client runs on the same machine. The
    // forwarding header alone must be enough to end the privilege of a local caller.
    const auto refused = http_get(srv->url("/api/probe?company_id=acme"), {outside});
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.header("location"), "/login");
    // The same outside call with the paired token is let in, so a forwarded caller is asked for
    // proof and not shut out.
    const auto paired = http_get(srv->url("/api/probe?company_id=acme"), {outside, "X-API-Token: token-acme"});
    EXPECT_EQ(paired.status, 200);
    EXPECT_EQ(company_of(paired), "ACME");

    // A page of another site open in the office's browser posts to the desktop
    // from the same machine: its change is refused; the desktop's own callers
    // (no page named) and its own pages go on.
    const auto post = [&](std::vector<std::string> h) {
        // A POST with an empty body, so that the page named in the headers is the one thing that
        // differs between the calls below.
        return test_support::http_request("POST", srv->url("/api/probe?company_id=acme"), "", h);
    };
    EXPECT_EQ(post({"Origin: http://evil.example"}).status, 403);
    // Here the page is weighed before the token: even with the right token, a change from another
    // site's page gets 403.
    EXPECT_EQ(post({"Referer: http://evil.example/x", "X-API-Token: token-acme"}).status, 403);
    EXPECT_EQ(company_of(post({})), "ACME");
    EXPECT_EQ(company_of(post({"Origin: " + srv->url("")})), "ACME");
    // The same foreign page may read, as on the hosted server; the rule is about changes.
    EXPECT_EQ(company_of(http_get(srv->url("/api/probe?company_id=acme"), {"Origin: http://evil.example"})), "ACME");
}

TEST_F(Gate, DesktopPeerOnTheNetworkProvesTheCompany) {
    // Skipped and not failed, as ordinary developer accounts cannot create network namespaces.
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    // Gives the test a peer whose address is not loopback, which a client on the same machine
    // could not otherwise have.
    test_server::NetNamespace ns("198.51.100.5", "198.51.100.6");
    if (!ns.available()) GTEST_SKIP() << "no network namespace here";
    auto o = test_server::options(false);
    o.session_lookup = sessions;
    o.token_check = [](std::string_view company, std::string_view token) {
        return company == "ACME" && token == "token-acme";
    };
    auto app = server::build_app(o);
    app->get("/api/probe", [](server::Request& r) {
        return server::Response::json(200, {{"company", r.company_id.value_or("")}});
    });
    // Listens on every interface, because a server bound to loopback could not be reached from the
    // other namespace.
    LiveServer srv(app, "0.0.0.0");
    ASSERT_TRUE(srv.ready());
    // The request is written by hand on a socket opened inside the namespace. Anything passed as
    // extra must be whole header lines ending in "\r\n", since it is pasted between Host and
    // Connection.
    auto get = [&](const std::string& extra) {
        const int fd = ns.connect_from(srv.port());
        return test_server::exchange_on(
            fd, "GET /api/probe?company_id=acme HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n");
    };
    // No forwarding header is sent, so the peer's address by itself is what makes the gate ask for
    // proof.
    EXPECT_EQ(test_server::raw_status(get("")), 302);
    EXPECT_EQ(test_server::raw_status(get("X-API-Token: outro\r\n")), 302);
    const std::string paired = get("X-API-Token: token-acme\r\n");
    EXPECT_EQ(test_server::raw_status(paired), 200);
    EXPECT_NE(paired.find(R"({"company":"ACME"})"), std::string::npos) << paired;

    // The hosted server's relay signs with the paired company's token.
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "acme"}, {"api_token", "token-acme"}}));
    // The relay remembers the signatures it has admitted, and that memory belongs to the process.
    // It is cleared before and after, so that the tests do not depend on each other's order.
    server::desktop_relay::reset_for_tests();
    // The age in seconds is taken off the signing time, which makes an old signature without
    // waiting. The signed target includes the query and has to match the request line written by
    // get.
    const auto signed_headers = [](long long age) {
        std::string out;
        for (const auto& [k, v] : relay_signature::headers_for(
                 "ACME", "token-acme", "GET", "/api/probe?company_id=acme", "", relay_signature::now_seconds() - age))
            out += k + ": " + v + "\r\n";
        return out;
    };
    const std::string fresh = signed_headers(0);
    const std::string relayed = get(fresh);
    EXPECT_EQ(test_server::raw_status(relayed), 200);
    EXPECT_NE(relayed.find(R"({"company":"ACME"})"), std::string::npos) << relayed;
    // The very same headers as in the call above, so the signature is still correct and still
    // recent. It is refused because it was already used.
    EXPECT_EQ(test_server::raw_status(get(fresh)), 302) << "replayed";
    EXPECT_EQ(test_server::raw_status(get(signed_headers(301))), 302) << "stale";
    server::desktop_relay::reset_for_tests();
}

// A call relayed by the hosted server reaches the desktop through the tunnel
// client (forwarding headers): its signature stands for the paired token, once.
TEST_F(Gate, DesktopRelaySignatureAdmitsOnceAndReachesAGuardedRoute) {
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "acme"}, {"api_token", "token-acme"}}));
    server::desktop_relay::reset_for_tests();
    auto o = test_server::options(false);
    // The session lookup is the one thing replaced here. The token and the signatures are checked
    // against the pairing saved above, which therefore has to be in place before the requests.
    o.session_lookup = sessions;  // the paired token and the relay check are the program's own
    auto app = server::build_app(o);
    app->get("/api/probe", [](server::Request& r) {
        return server::Response::json(200, {{"company", r.company_id.value_or("")}});
    });
    // The handler asks for company access a second time, after the gate. If the guard refused, the
    // return below would not be reached and the row for this route would not see 200.
    app->get("/api/guarded", [](server::Request& r) {
        server::company_access::require_company_access(r, std::nullopt);
        return server::Response::json(200, {{"company", r.company_id.value_or("")}});
    });
    LiveServer srv(app);
    ASSERT_TRUE(srv.ready());
    const std::string outside = "X-Forwarded-For: 203.0.113.9";
    // Every set of headers starts with the forwarding header, so none of these calls can pass as a
    // local one. Company, method and body are the same throughout; token, path and age are what a
    // row can get wrong.
    const auto signed_by = [&](const std::string& token, const std::string& path, long long age) {
        std::vector<std::string> h{outside};
        for (const auto& [k, v] :
             relay_signature::headers_for("ACME", token, "GET", path, "", relay_signature::now_seconds() - age))
            h.push_back(k + ": " + v);
        return h;
    };
    // Signed once and used by two rows, so that the second sends identical headers. Signing again
    // for that row could produce a new signature and would not test a repeat.
    const auto fresh = signed_by("token-acme", "/api/probe", 0);
    // The order matters: the repeated signature is refused because the row before it has already
    // used it up. The signed rows name no company in the query, so ACME has to come from the
    // signed headers.
    const struct {
        const char* name;
        std::string path;
        std::vector<std::string> headers;
        const char* company;  // nullptr: refused to "/login"
    } rows[] = {
        {"nothing from outside", "/api/probe?company_id=acme", {outside}, nullptr},
        {"the paired token", "/api/probe?company_id=acme", {outside, "X-API-Token: token-acme"}, "ACME"},
        {"a fresh signature", "/api/probe", fresh, "ACME"},
        {"the same signature again", "/api/probe", fresh, nullptr},
        {"a stale signature", "/api/probe", signed_by("token-acme", "/api/probe", 301), nullptr},
        {"signed with another token", "/api/probe", signed_by("token-beta", "/api/probe", 0), nullptr},
        {"signed for another path", "/api/probe", signed_by("token-acme", "/api/outra", 0), nullptr},
        // The guard trusts the gate's mark: a second look would see a replay.
        {"a signed call to a guarded route", "/api/guarded", signed_by("token-acme", "/api/guarded", 0), "ACME"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = http_get(srv.url(row.path), row.headers);
        if (!row.company) {
            EXPECT_EQ(r.status, 302) << r.body;
            EXPECT_EQ(r.header("location"), "/login");
        } else {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(company_of(r), row.company);
        }
    }
    server::desktop_relay::reset_for_tests();
}

// The landing and the other pages that show no company never read the
// session store (they answer while the store is locked or the database is
// down): an expired session there names no company and stays in
// "sessions.json" until the next read of the store, which purges it.
TEST_F(Gate, AnExpiredFileSessionOnTheLandingNamesNoCompanyAndGoesAtTheNextRead) {
    env.set("SERVER_MODE", "1");
    config::reload();
    // One reading of the clock serves both sessions: the first ran out a second ago, the second
    // has an hour left. Neither depends on how long the test takes.
    const double now = static_cast<double>(std::time(nullptr));
    ASSERT_TRUE(server::session_store::save_file_session("vencida", {"ACME", now - 7200, now - 1, true}));
    ASSERT_TRUE(server::session_store::save_file_session("viva", {"BETA", now, now + 3600, true}));
    // No session lookup is given, unlike in the tests above, so the server goes to the real store
    // that was filled just now.
    auto app = server::build_app(test_server::options(true));
    LiveServer srv(app);
    ASSERT_TRUE(srv.ready());
    const std::string expired = "Cookie: session_token=vencida";
    const auto stored = [] { return test_support::read_file(server::session_store::sessions_file()); };
    // Taken before the first request, since any read of the store may rewrite the file. Comparing
    // the whole text also catches a rewrite that keeps the same sessions.
    const std::string before = stored();

    const auto landing = http_get(srv.url("/?x=1"), {expired});
    EXPECT_EQ(landing.status, 200);
    // The landing does not clear the stale cookie either; it takes no notice of it.
    EXPECT_EQ(landing.header("set-cookie"), "");
    EXPECT_EQ(stored(), before) << "the landing read nothing";

    // This address has to know the company, so it reads the store, and that read is what drops the
    // expired entry. The caller still gets a 200 saying that nobody is logged in, not a redirect.
    const auto check = http_get(srv.url("/api/auth/check"), {expired});
    ASSERT_EQ(check.status, 200);
    EXPECT_EQ(Json::parse(check.body), (Json{{"authenticated", false}, {"company_id", nullptr}}));
    const Json left = Json::parse(stored());
    EXPECT_EQ(left.size(), 1u) << "the expired entry is gone, the live one kept";
    // Asked after the purge, the live session must still name its company, so the surviving entry
    // is the right one.
    EXPECT_EQ(Json::parse(http_get(srv.url("/api/auth/check"), {"Cookie: session_token=viva"}).body)["company_id"],
              "BETA");
}
