// The operator's sign-in over real HTTP on loopback: login, logout, health,
// the signed expiring cookie, the login throttle, the cross-site check and the
// operator's "/metrics" on the hosted server.

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "admin/services/admin_auth.hpp"
#include "core/config/config.hpp"
#include "core/net/relay_signature.hpp"
#include "core/text/json_utils.hpp"
#include "live_server.hpp"
#include "server/web/structured_logging.hpp"
#include "support/log_lines.hpp"
#include "support/test_env.hpp"

namespace {

namespace aa = admin::services::admin_auth;
using test_server::LiveServer;
using test_support::HttpResult;

// The one right password of the fixture's operator; the tests type "errada" or nothing when a
// login has to fail.
constexpr const char* kPassword = "senha-do-operador-1";

// Fresh e-mails and addresses: the login throttle is one for the whole process.
std::string fresh_email() {
    // Atomic and static, so the number runs on across tests and no e-mail repeats within the
    // process. A lock earned by one test therefore cannot reach the next.
    static std::atomic<int> n{0};
    return "operador" + std::to_string(++n) + "@x.com";
}
std::string fresh_address() {
    static std::atomic<int> n{10};
    const int i = ++n;
    return "10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// A body that is not JSON becomes null, so a comparison with the expected object fails as a normal
// test failure.
Json body_of(const HttpResult& r) { return json_utils::parse(r.body).value_or(Json()); }

std::string set_cookie_of(const HttpResult& r, const std::string& name) {
    // The "=" in the prefix stops a longer cookie name from matching. The whole header comes back
    // with its attributes, and "" means that the cookie was not set.
    for (const auto& [k, v] : r.headers)
        if (k == "set-cookie" && v.starts_with(name + "=")) return v;
    return "";
}
std::string cookie_value(const std::string& set_cookie) {
    // For "admin_token=abc; Path=/", eq is 11 and semi is 15, so three characters from position 12
    // are taken. With an empty input both finds give npos, the unsigned sums wrap around, and the
    // result is "".
    const auto eq = set_cookie.find('='), semi = set_cookie.find(';');
    return set_cookie.substr(eq + 1, semi - eq - 1);
}

// Runs a hosted server next to an operator credential that the whole process shares. The
// credential reads its time from the fixture's clock, so a test makes a token expire by changing a
// number. Requests carry the fixture's address, and cookies are passed by hand from one answer to
// the next request.
class OperatorSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable has to be in place before the reload, and both before the app is built in
        // hosted mode.
        env.set("SERVER_MODE", "1");
        config::reload();
        email = fresh_email();
        // The lambda reads the member at each call, so later changes to clock take effect. It also
        // ties the credential to this fixture object, which is why TearDown uninstalls it.
        aa::install(std::make_shared<aa::OperatorCredential>(email, kPassword, [this] { return clock; }));
        srv = std::make_unique<LiveServer>(server::build_app(test_server::options(true)));
        ASSERT_TRUE(srv->ready());
    }
    void TearDown() override {
        // The server goes before the credential, so no request is answered while the credential is
        // being taken away.
        srv.reset();
        aa::install(nullptr);
        config::reload();
    }
    // Connections all come from loopback; this header is what gives each test its own address in
    // the throttle. It reads the member at the time of the call, so a test can change address
    // midway.
    std::vector<std::string> headers(std::vector<std::string> extra = {}) const {
        extra.push_back("X-Forwarded-For: " + address);
        return extra;
    }
    HttpResult login(const std::string& typed, const std::string& password) {
        return test_support::http_request("POST", srv->url("/api/admin/login"),
                                          Json{{"email", typed}, {"password", password}}.dump(),
                                          headers({"Content-Type: application/json"}));
    }
    // The "admin_token" value of a successful login.
    std::string token_of_login() {
        auto r = login(email, kPassword);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // fit only void functions.
        EXPECT_EQ(r.status, 200) << r.body;
        return cookie_value(set_cookie_of(r, "admin_token"));
    }
    HttpResult health(const std::string& token) {
        return test_support::http_get(srv->url("/api/admin/health"), headers({"Cookie: admin_token=" + token}));
    }

    test_support::TestEnv env;
    std::string email, address = fresh_address();
    // In seconds, like kTokenMaxAge. It stands still unless a test moves it, so expiry can be
    // checked to the second.
    double clock = 1'800'000'000;
    std::unique_ptr<LiveServer> srv;
};

}  // namespace

// An operator without e-mail and password must not match empty input: comparing "" with "" would
// otherwise let in anyone who typed nothing.
TEST(OperatorCredentialRules, UnconfiguredRefusesEveryCookie) {
    aa::OperatorCredential none("", "");
    EXPECT_FALSE(none.configured());
    EXPECT_FALSE(none.check_password(""));
    // An empty string instead of a signed token, so there is nothing to put in a cookie.
    EXPECT_EQ(none.issue_token(), "");
    // The signature an empty hash would give a nonce.
    EXPECT_FALSE(none.token_valid("n:" + relay_signature::sha256_hex(":n")));
    EXPECT_FALSE(none.check_login("", ""));
}

TEST(OperatorCredentialRules, AnUnconfiguredOperatorIsWarnedOnce) {
    test_support::TestEnv env;
    const auto log_file = env.root() / "log.jsonl";
    // Comes before the credentials are built, since the warning is written while one is being
    // constructed.
    server::structured_logging::configure_structured_logging("INFO", true, log_file.string());
    // Reads the whole file again at each call, so the count is a running total: 1 after the first
    // credential, and still 1 after the second.
    const auto warnings = [&] {
        int n = 0;
        for (const auto& l : test_support::json_lines(test_support::read_file(log_file)))
            if (l["level"] == "WARNING" && l["logger"] == "admin_auth" &&
                l["message"] ==
                    "ADMIN_EMAIL/ADMIN_PASSWORD não configurados via env var. O login de administrador está "
                    "DESABILITADO.")
                ++n;
        return n;
    };
    // An e-mail alone is not enough; a missing password leaves the operator unconfigured.
    aa::OperatorCredential no_password("op@x.com", "");
    EXPECT_EQ(warnings(), 1);
    aa::OperatorCredential configured("op@x.com", "senha");
    EXPECT_EQ(warnings(), 1) << "a configured operator warns nothing";
    // Sets logging up again without the file, so later tests do not write into this one's log.
    server::structured_logging::configure_structured_logging("INFO", true);
}

TEST(OperatorCredentialRules, TokenIsBoundToItsProcessAndExpiry) {
    double now = 1'800'000'000;
    aa::OperatorCredential one("op@x.com", "s1", [&] { return now; });
    // E-mail, password and clock are the same as for the first credential. The refusal below can
    // therefore come only from something each instance holds for itself.
    aa::OperatorCredential other("op@x.com", "s1", [&] { return now; });  // another process, or a restart
    const std::string t = one.issue_token();
    ASSERT_TRUE(one.token_valid(t));
    EXPECT_FALSE(other.token_valid(t));
    // A token has three fields split by colons, with the expiry in the middle. "expiry moved on"
    // replaces the character at index 49, the expiry's first digit when the field before it has 48
    // characters: a leading 1 becomes 9, far in the future, and the signature no longer fits.
    const struct {
        const char* name;
        std::string token;
    } forged[] = {
        {"empty", ""},
        {"no expiry", t.substr(0, t.find(':')) + ":" + t.substr(t.rfind(':') + 1)},
        {"expiry moved on", t.substr(0, 49) + "9" + t.substr(50)},
        {"signature cut", t.substr(0, t.size() - 2)},
        {"extra field", t + ":x"},
    };
    for (const auto& c : forged) EXPECT_FALSE(one.token_valid(c.token)) << c.name;
    // Both sides of the limit: one second before the full age the token still holds, and at
    // exactly the full age it is refused.
    now += aa::kTokenMaxAge - 1;
    EXPECT_TRUE(one.token_valid(t));
    now += 1;
    EXPECT_FALSE(one.token_valid(t)) << "expired";
}

TEST(OperatorCredentialRules, CrossSiteCheck) {
    // The public address is shared by the process. It has a path here, yet the case with the bare
    // origin must pass, so only scheme and host may count.
    aa::set_public_url("https://painel.tavernil.test/base");
    // A matching token is enough without any Origin. Otherwise Origin or Referer must name the
    // request's Host or the public address. The near misses matter most: an allowed host in the
    // path of another site's Referer, or before the "@" of an Origin, must not count, while a
    // difference in letter case must.
    struct Case {
        const char* name;
        const char* method;
        std::vector<std::pair<std::string, std::string>> headers;
        bool ok;
    } cases[] = {
        {"GET passes", "GET", {{"Origin", "https://evil.example"}}, true},
        {"token matches", "POST", {{"Cookie", "admin_csrf=abc123"}, {"X-CSRF-Token", "abc123"}}, true},
        {"token differs, no origin", "POST", {{"Cookie", "admin_csrf=abc123"}, {"X-CSRF-Token", "abc124"}}, false},
        {"evil origin", "POST", {{"Host", "srv.test:8000"}, {"Origin", "https://evil.example"}}, false},
        {"origin is the host", "POST", {{"Host", "SRV.test:8000"}, {"Origin", "http://srv.test:8000"}}, true},
        {"origin is the public address",
         "POST",
         {{"Host", "srv.test"}, {"Origin", "https://painel.tavernil.test"}},
         true},
        {"allowed referer only", "DELETE", {{"Host", "srv.test"}, {"Referer", "https://srv.test/admin/x?y=1"}}, true},
        {"evil referer", "POST", {{"Host", "srv.test"}, {"Referer", "https://evil.example/srv.test"}}, false},
        {"user part is not the host",
         "POST",
         {{"Host", "srv.test"}, {"Origin", "https://srv.test@evil.example"}},
         false},
        {"neither origin nor referer", "POST", {{"Host", "srv.test"}}, false},
        {"opaque origin", "POST", {{"Host", "srv.test"}, {"Origin", "null"}}, false},
    };
    // The check is called directly on a request built by hand, so no server or login takes part.
    for (const auto& c : cases) {
        server::Request r;
        r.method = c.method;
        r.headers = c.headers;
        EXPECT_EQ(aa::_admin_csrf_ok(r), c.ok) << c.name;
    }
    // Cleared again, or later tests would accept this address as an allowed origin.
    aa::set_public_url("");
}

TEST_F(OperatorSignIn, UnconfiguredOperatorIsRefused) {
    // Replaces the fixture's credential while the server is running. The server looks the
    // credential up per request, so the next call already meets the unconfigured one.
    aa::install(std::make_shared<aa::OperatorCredential>("", ""));
    EXPECT_EQ(login("", "").status, 401);
    auto r = health("n:" + relay_signature::sha256_hex(":n"));
    EXPECT_EQ(r.status, 401);
    // The outer parentheses keep the preprocessor from splitting the braces at their commas into
    // extra macro arguments.
    EXPECT_EQ(body_of(r), (Json{{"detail", "Não autorizado"}}));
}

TEST_F(OperatorSignIn, LoginSetsBothCookiesAndOpensHealth) {
    std::string upper = email;
    // The e-mail is typed in capitals to show that letter case does not matter at login. The cast
    // is needed because toupper is undefined for negative char values.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto r = login(upper, kPassword);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), (Json{{"success", true}, {"message", "Login efetuado"}}));
    const std::string token = set_cookie_of(r, "admin_token"), csrf = set_cookie_of(r, "admin_csrf");
    // "Secure" can be checked over plain HTTP because the test reads the header itself and sends
    // the value back by hand, where a browser might withhold it.
    for (const char* attr : {"HttpOnly", "SameSite=Lax", "Max-Age=86400", "Path=/", "Secure"})
        EXPECT_NE(token.find(attr), std::string::npos) << attr << " in " << token;
    // Page script must be able to read this cookie to repeat its value in X-CSRF-Token; HttpOnly
    // would prevent that.
    EXPECT_EQ(csrf.find("HttpOnly"), std::string::npos) << "the page reads it";
    EXPECT_NE(csrf.find("SameSite=Lax"), std::string::npos) << csrf;
    EXPECT_EQ(cookie_value(csrf).size(), 48u);

    auto h = health(cookie_value(token));
    ASSERT_EQ(h.status, 200) << h.body;
    const Json b = body_of(h);
    EXPECT_EQ(b["environment"], "Produção (Servidor)");
    EXPECT_EQ(b["admin_configured"], true);
    EXPECT_EQ(b["server"], "tavernil_web (C++)");
    // Only the type is checked, as the values depend on the configuration.
    EXPECT_TRUE(b["db_enabled"].is_boolean() && b["r2_enabled"].is_boolean());

    // A wrong password, an unknown e-mail and an empty password get the same answer, so it does
    // not reveal which part was wrong. Three failures stay below the five that lock.
    for (const auto& [typed, password] :
         std::vector<std::pair<std::string, std::string>>{{email, "errada"}, {"outro@x.com", kPassword}, {email, ""}}) {
        auto bad = login(typed, password);
        EXPECT_EQ(bad.status, 401) << typed;
        EXPECT_EQ(body_of(bad), (Json{{"detail", "Email ou senha inválidos"}}));
        EXPECT_EQ(set_cookie_of(bad, "admin_token"), "");
    }
    // A missing field is a malformed request, answered with 422 before any credential is compared.
    EXPECT_EQ(test_support::http_request("POST", srv->url("/api/admin/login"), R"({"email": "x"})",
                                         headers({"Content-Type: application/json"}))
                  .status,
              422);
}

TEST_F(OperatorSignIn, TokenDiesAtRestartExpiryAndLogout) {
    const std::string token = token_of_login();
    ASSERT_EQ(health(token).status, 200);
    // Moves the clock by the full age, which is the first second at which the token no longer
    // holds.
    clock += aa::kTokenMaxAge;
    EXPECT_EQ(health(token).status, 401) << "expired";

    // The clock stays where it was moved, so this token counts its age from the new time.
    const std::string fresh = token_of_login();
    auto out = test_support::http_request("POST", srv->url("/api/admin/logout"), "",
                                          headers({"Cookie: admin_token=" + fresh}));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(body_of(out), (Json{{"success", true}, {"message", "Logout efetuado"}}));
    EXPECT_NE(set_cookie_of(out, "admin_token").find("Max-Age=0"), std::string::npos);
    EXPECT_NE(set_cookie_of(out, "admin_csrf").find("Max-Age=0"), std::string::npos);
    // Max-Age=0 only asks the browser to forget the cookie. Sending the old value once more shows
    // that the server refuses it as well.
    EXPECT_EQ(health(fresh).status, 401) << "revoked by the logout";

    const std::string before_restart = token_of_login();
    // The same e-mail, password and clock in a new instance, which stands for a restarted process.
    aa::install(std::make_shared<aa::OperatorCredential>(email, kPassword, [this] { return clock; }));
    EXPECT_EQ(health(before_restart).status, 401) << "a new process knows no earlier token";
}

TEST_F(OperatorSignIn, FiveWrongLoginsLockEvenTheRightPassword) {
    // The fifth failure is itself still answered with 401; the lock shows from the sixth attempt
    // on.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login(email, "errada").status, 401);
    auto r = login(email, kPassword);
    EXPECT_EQ(r.status, 429);
    const std::string detail = body_of(r).value("detail", "");
    // Only the ends of the text are compared, because the number of seconds left varies.
    EXPECT_TRUE(detail.starts_with("Muitas tentativas. Aguarde ") && detail.ends_with("s.")) << detail;
    // The next login goes out under the new address with the same e-mail, and passes.
    address = fresh_address();
    EXPECT_EQ(login(email, kPassword).status, 200) << "the lock is the address's and the e-mail's";
}

TEST_F(OperatorSignIn, HostedMetricsAskTheOperator) {
    auto none = test_support::http_get(srv->url("/metrics"), headers());
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(body_of(none), (Json{{"error", "Não autenticado"}}));
    EXPECT_EQ(test_support::http_get(srv->url("/metrics"), headers({"Cookie: admin_token=" + token_of_login()})).status,
              200);
}

// A call that changes something, over HTTP, on a route guarded like the
// operator's: the logged-in operator's own page passes, another site's does not.
TEST_F(OperatorSignIn, GuardedPostRefusesAnotherSitesPage) {
    auto o = test_server::options(true);
    o.settings.public_url = "https://painel.tavernil.test";
    auto app = server::build_app(o);
    // The result of require_admin is not looked at: a refusal leaves the handler there, and the
    // line that answers 200 is not reached.
    app->post("/api/admin/probe", [](server::Request& r) {
        aa::require_admin(r);
        return server::Response::json(200, {{"ok", true}});
    });
    // A second server beside the fixture's. The login below goes to the first one, and its cookies
    // work here because both use the one installed credential.
    LiveServer guarded(app);
    ASSERT_TRUE(guarded.ready());
    auto r = login(email, kPassword);
    ASSERT_EQ(r.status, 200);
    const std::string token = cookie_value(set_cookie_of(r, "admin_token"));
    const std::string csrf = cookie_value(set_cookie_of(r, "admin_csrf"));
    const std::string cookies = "Cookie: admin_token=" + token + "; admin_csrf=" + csrf;
    // Built after the start, as the origin has to contain the port the server got.
    const std::string own = "http://127.0.0.1:" + std::to_string(guarded.port());
    // The first case passes despite a foreign Origin, since the matching token decides. The last
    // has an allowed Origin but no cookie, so its 401 comes from the missing login and not from
    // the origin check.
    const struct {
        const char* name;
        std::vector<std::string> headers;
        long status;
    } cases[] = {
        {"the page's token", {cookies, "X-CSRF-Token: " + csrf, "Origin: https://evil.example"}, 200},
        {"another site", {cookies, "Origin: https://evil.example"}, 403},
        {"the Host's origin", {cookies, "Origin: " + own}, 200},
        {"the public address's origin", {cookies, "Origin: https://painel.tavernil.test"}, 200},
        {"only an allowed Referer", {cookies, "Referer: " + own + "/admin/"}, 200},
        {"another site's Referer", {cookies, "Referer: https://evil.example/admin/"}, 403},
        {"neither", {cookies}, 403},
        {"not logged in", {"Origin: " + own}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = test_support::http_request("POST", guarded.url("/api/admin/probe"), "", headers(c.headers));
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 403) {
            EXPECT_EQ(body_of(answer), (Json{{"detail", "Origem da requisição não permitida"}}));
        }
    }
    // Building the guarded app set the shared public address; it is cleared for the tests that
    // follow.
    aa::set_public_url("");
}
