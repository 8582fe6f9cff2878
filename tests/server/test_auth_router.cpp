// The company logins over real HTTP on loopback: "/api/auth" (login, register,
// login-app, check, me, logout) and the per-app form at "/login/{slug}", with
// file sessions (the desktop and the hosted server without PostgreSQL). A
// small browser keeps the two cookies the server sets: the company session
// ("session_token") and the signed browser session ("session") that holds the
// web-app flags.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "admin/routes/auth_router.hpp"
#include "admin/services/auth.hpp"
#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"
#include "live_server.hpp"
#include "server/middleware/session.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/session_store.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "support/test_env.hpp"

namespace {

namespace ca = server::company_access;
using test_server::LiveServer;
using test_support::HttpResult;

// start() gives this secret to the server, and Browser signs and verifies the "session" cookie
// with it. The two must stay the same, or the server would not accept flags set here and flags()
// could not open the server's cookies.
constexpr const char* kSecret = "segredo-dos-logins";
constexpr const char* kMaster = "mestre-forte-1";

// Wall-clock seconds with a fraction, the scale of the session store's created_at and expires_at,
// so tests can place a session in the past or the future by plain addition.
double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Every test logs in from addresses and e-mails of its own: the throttle is
// one for the whole process.
std::string fresh(const std::string& what) {
    // One counter serves all prefixes, so two calls never give the same number, even for different
    // words. It is atomic so that concurrent callers would still get different values.
    static std::atomic<int> n{0};
    return what + std::to_string(++n);
}
std::string fresh_address() {
    static std::atomic<int> n{10};
    const int i = ++n;
    return "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// A client with an address and a cookie jar of its own. Requests made through one object share
// both, as a person's browser would; a new object starts without cookies and with an unused
// throttle count.
struct Browser {
    std::string address = fresh_address();
    std::map<std::string, std::string> cookies;
    // The raw header values, kept because the jar holds names and values only. Attributes such as
    // HttpOnly or Max-Age can be checked only here, and only until the next send().
    std::vector<std::string> set_cookies;  // of the last answer

    std::vector<std::string> headers(std::vector<std::string> extra = {}) const {
        // The tests connect over loopback, so the forwarded address is what tells one Browser from
        // another. Without it the failed logins of different browsers would count together.
        extra.push_back("X-Forwarded-For: " + address);
        std::string c;
        // Joins the jar in the map's name order, for example "session=a; session_token=b". With an
        // empty jar no Cookie header is sent at all.
        for (const auto& [k, v] : cookies) c += (c.empty() ? "" : "; ") + k + "=" + v;
        if (!c.empty()) extra.push_back("Cookie: " + c);
        return extra;
    }
    HttpResult send(const std::string& method, const std::string& url, const std::string& body = "",
                    std::vector<std::string> extra = {}) {
        // The headers are built before the answer is read, so a request carries the cookies left
        // by earlier answers and the new ones count from the next request on.
        auto r = test_support::http_request(method, url, body, headers(std::move(extra)));
        set_cookies.clear();
        // An answer may carry several Set-Cookie headers, one for each cookie, so the loop goes
        // through them all instead of asking for a single header by name.
        for (const auto& [k, v] : r.headers) {
            if (k != "set-cookie") continue;
            set_cookies.push_back(v);
            // For "session_token=ab; Path=/" eq is 13 and semi is 16, so the value is the two
            // characters from 14 on. Without a semicolon semi is npos, the length becomes huge and
            // substr stops at the end of the text.
            const auto eq = v.find('='), semi = v.find(';');
            const std::string name = v.substr(0, eq), value = v.substr(eq + 1, semi - eq - 1);
            // The server deletes a cookie by sending an empty value or Max-Age=0, and the jar must
            // drop it then, or a logged-out browser would go on sending it. A lifetime such as
            // Max-Age=604800 does not contain the searched text.
            if (value.empty() || v.find("Max-Age=0") != std::string::npos) cookies.erase(name);
            else cookies[name] = value;
        }
        return r;
    }
    HttpResult post_json(const std::string& url, const Json& body, std::vector<std::string> extra = {}) {
        extra.push_back("Content-Type: application/json");
        return send("POST", url, body.dump(), std::move(extra));
    }
    // The body goes out as given, so the caller must already have percent-encoded the values in
    // it.
    HttpResult post_form(const std::string& url, const std::string& body, std::vector<std::string> extra = {}) {
        extra.push_back("Content-Type: application/x-www-form-urlencoded");
        return send("POST", url, body, std::move(extra));
    }
    // The signed browser session's keys.
    Json flags() const {
        auto it = cookies.find("session");
        // A missing cookie and one that does not verify both read as an empty object, so a test
        // can compare the result directly without telling the two apart.
        if (it == cookies.end()) return Json::object();
        return server::middleware::verify_session(it->second, kSecret, static_cast<long long>(now_s()))
            .value_or(Json::object());
    }
    // Puts a browser in the state an earlier login would have left, without doing that login. The
    // cookie is signed as the server signs it and goes out with the next request, replacing any
    // flags already in the jar.
    void set_flags(const Json& session) {
        cookies["session"] = server::middleware::sign_session(session, kSecret, static_cast<long long>(now_s()));
    }
    // Looks the token up in the session store itself instead of asking a route, so a test sees
    // what was really stored: the company, the times and whether it is a panel session.
    std::optional<auth_middleware::CompanySession> company_session() const {
        auto it = cookies.find("session_token");
        if (it == cookies.end()) return std::nullopt;
        return server::session_store::find_session(it->second);
    }
    // Returns the whole header value with its attributes, also when the server is deleting the
    // cookie. An empty result means that the last answer did not touch the company session.
    std::string session_cookie() const {
        for (const auto& c : set_cookies)
            if (c.starts_with("session_token=")) return c;
        return "";
    }
};

// A body that does not parse becomes a null Json, which equals none of the expected objects, so
// the comparison fails and shows it.
Json body_of(const HttpResult& r) { return json_utils::parse(r.body).value_or(Json()); }

// Keeps only the login flags, so that comparing them exactly does not depend on whatever else the
// signed session holds. Exact comparison matters: it also catches a flag that should have been
// removed.
Json app_keys(const Json& flags) {
    Json out = Json::object();
    for (auto it = flags.begin(); it != flags.end(); ++it)
        if (it.key().starts_with("auth_") || it.key().starts_with("user_")) out[it.key()] = it.value();
    return out;
}

// Gives each test a newly registered company. A test that wants the hosted server calls
// hosted_mode() before start(), because start() reads the hosted flag and the configuration. The
// server belongs to the test body and is gone before TearDown runs.
class AuthRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // env is a member and so exists before SetUp. The configuration has to be read again under
        // it before make_company() writes to the registry.
        config::reload();
        make_company();
    }
    // The company of the test, in the registry of the current mode.
    void make_company() {
        // Dropped first so that records cached by an earlier test, or under the other mode, do not
        // answer for the registry now in use.
        ca::forget_registry_cache();
        email = fresh("gerente") + "@frigo.test";
        Json rec = {{"company_id", fresh("frigo")},
                    {"name", "Frigorífico"},
                    {"email", email},
                    {"password_hash", security::hash_password(kMaster)},
                    {"app_passwords", R"({"escritorio": "senha-escritorio", "resumo": "senha-resumo"})"}};
        // On failure this leaves make_company() only. Called from SetUp it also keeps the test
        // body from running, as gtest skips the body after a fatal failure there; called through
        // hosted_mode() the body would go on.
        ASSERT_EQ(company_registry::add_company(rec), company_registry::AddOutcome::Added);
        // The server answers with the canonical spelling of the id, so the tests compare with this
        // one and not with the text that was registered.
        company = company_context::canonical_company_id(rec["company_id"].get<std::string>());
    }
    void TearDown() override {
        config::reload();
        ca::forget_registry_cache();
    }
    // The order counts: the variable must be set before the configuration is read, and the
    // configuration read before the company is added. Afterwards email and company name the new
    // company, and so does credentials().
    void hosted_mode() {
        env.set("SERVER_MODE", "1");
        config::reload();
        hosted = true;
        make_company();  // the hosted server keeps its companies elsewhere
    }
    std::unique_ptr<LiveServer> start() {
        auto o = test_server::options(hosted);
        o.settings.session_secret = kSecret;
        auto srv = std::make_unique<LiveServer>(server::build_app(o));
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(srv->ready());
        return srv;
    }
    Json credentials(const std::string& password) const { return {{"email", email}, {"password", password}}; }

    test_support::TestEnv env;
    std::string email, company;
    bool hosted = false;
};

// One login and what it must leave behind. In flags, an empty "user_" value stands for the e-mail
// of the test's company, which is known only at run time.
struct LoginCase {
    const char* name;
    const char* redirect;  // nullptr: no query
    const char* password;
    const char* answered;  // "" for a refusal
    bool panel;
    Json flags;  // the app keys left in the browser session
};

}  // namespace

TEST(AuthRedirects, OnlyPathsOfThisSiteCount) {
    using admin::routes::auth_router::safe_redirect;
    // A browser takes "//x" for a host named x and reads a backslash as a slash, so both would
    // leave the site. A double slash further on, a tab and the DEL character are refused as well.
    for (const char* bad : {"", "x", "//x", "/\\evil.example", "https://e.example/", "/a//b", "/a\tb", "/a\x7f"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(safe_redirect(bad));
    }
    EXPECT_EQ(safe_redirect("/balanca/entrada/").value_or(""), "/balanca/entrada/");
}

TEST_F(AuthRoutes, LoginTargetSessionKindAndAppFlags) {
    auto srv = start();
    // Flags of an earlier login for another app. The table shows the three outcomes: a panel login
    // and a refusal leave them alone, while a login to a web app replaces them with its own.
    const Json earlier = {{"auth_balanca_visualizador", true}, {"user_balanca_visualizador", "antes@x"}};
    // The password and the target decide together. The master password goes to the asked path, or
    // to the hub if that is refused; only panel pages and the hub give a panel session. An app
    // password opens its own app even when another app was asked for, and is refused without an
    // app as target.
    const LoginCase cases[] = {
        {"no redirect: the hub, a panel session", nullptr, kMaster, "/empresa/hub/", true, earlier},
        {"protocol-relative target ignored", "//x", kMaster, "/empresa/hub/", true, earlier},
        {"backslash target ignored", "/\\evil.example", kMaster, "/empresa/hub/", true, earlier},
        {"scale entry: a web-app session with its flags only",
         "/balanca/entrada/",
         kMaster,
         "/balanca/entrada/",
         false,
         {{"auth_balanca_entrada", true}, {"user_balanca_entrada", ""}}},
        {"traceability path names its slug",
         "/app-rastreabilidade/",
         kMaster,
         "/app-rastreabilidade/",
         false,
         {{"auth_rastreabilidade", true}, {"user_rastreabilidade", ""}}},
        {"panel page keeps the earlier flags", "/empresa/modelos/", kMaster, "/empresa/modelos/", true, earlier},
        {"office app password opens the office",
         "/balanca/entrada/",
         "senha-escritorio",
         "/escritorio/",
         false,
         {{"auth_escritorio", true}, {"user_escritorio", ""}}},
        {"app password without a redirect", nullptr, "senha-escritorio", "", false, earlier},
        {"app password with a panel target", "/empresa/hub/", "senha-resumo", "", false, earlier},
        {"wrong password", "/resumo/", "errada", "", false, earlier},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new browser for each case has its own address, so the refused cases do not add up to a
        // lockout that would spoil the later ones.
        Browser b;
        b.set_flags(earlier);
        const std::string url =
            srv->url("/api/auth/login") + (c.redirect ? "?redirect=" + server::url_quote(c.redirect, "/") : "");
        auto r = b.post_json(url, credentials(c.password));
        // A refused login also answers 200; the outcome is in the body's "success".
        ASSERT_EQ(r.status, 200) << r.body;
        const Json j = body_of(r);
        Json expected_flags = c.flags;
        // Fills in the e-mail where the table left it empty. It works on a copy because the table
        // is const.
        for (auto it = expected_flags.begin(); it != expected_flags.end(); ++it)
            if (it.key().starts_with("user_") && it->get<std::string>().empty()) *it = email;
        EXPECT_EQ(app_keys(b.flags()), expected_flags);
        // The refusals share one message, so the answer does not tell an app password used in the
        // wrong place from a password that is simply wrong.
        if (std::string(c.answered).empty()) {
            EXPECT_EQ(j, (Json{{"success", false}, {"message", "Email ou senha inválidos"}}));
            EXPECT_EQ(b.session_cookie(), "");
            continue;
        }
        EXPECT_EQ(j["success"], true);
        EXPECT_EQ(j["message"], "Login realizado com sucesso");
        EXPECT_EQ(j["redirect"], c.answered);
        EXPECT_EQ(j["company"], (Json{{"company_id", company}, {"name", "Frigorífico"}, {"email", email}}));
        EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate, private");
        EXPECT_EQ(r.header("pragma"), "no-cache");
        EXPECT_EQ(r.header("expires"), "0");
        auto s = b.company_session();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->company_id, company);
        EXPECT_EQ(s->panel, c.panel);
        // 604800 seconds are seven days, the same lifetime as the cookie's Max-Age. The tolerance
        // covers rounding of the two times.
        EXPECT_NEAR(s->expires_at - s->created_at, 604800, 1);
    }
}

TEST_F(AuthRoutes, SessionCookieAttributesFollowTheConnection) {
    struct Case {
        const char* name;
        bool hosted;
        const char* proto;  // X-Forwarded-Proto from the (trusted) loopback proxy
        bool secure;
    };
    // The hosted case has to stay last: hosted_mode() changes the environment and the fixture for
    // the rest of the test, and the desktop cases would then run as hosted.
    const Case cases[] = {
        {"desktop over plain http", false, nullptr, false},
        {"desktop behind a trusted proxy over https", false, "https", true},
        {"hosted server", true, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hosted) hosted_mode();
        auto srv = start();
        std::vector<std::string> extra;
        if (c.proto) extra.push_back(std::string("X-Forwarded-Proto: ") + c.proto);
        // The JSON login and the form login are separate routes, and both must set the cookie with
        // the same attributes.
        Browser api, form;
        api.post_json(srv->url("/api/auth/login"), credentials(kMaster), extra);
        // The e-mail contains "@" and is quoted; the master password has only letters, digits and
        // hyphens and can go in as it is.
        form.post_form(srv->url("/login/resumo"), "email=" + server::url_quote(email) + "&password=" + kMaster, extra);
        for (const auto* b : {&api, &form}) {
            const std::string cookie = b->session_cookie();
            ASSERT_FALSE(cookie.empty());
            EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
            EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
            EXPECT_NE(cookie.find("; Max-Age=604800"), std::string::npos) << cookie;
            EXPECT_NE(cookie.find("; Path=/"), std::string::npos) << cookie;
            // Compares presence with the expected value, so the test also fails when Secure
            // appears on plain http, where a browser would not send the cookie back.
            EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
            // "session_token=" is 14 characters long, so this takes the 64 after it. A shorter
            // token would bring the semicolon into the range and fail the check for hexadecimal
            // digits.
            EXPECT_EQ(cookie.substr(14, 64).find_first_not_of("0123456789abcdef"), std::string::npos) << cookie;
        }
    }
}

TEST_F(AuthRoutes, SixthWrongLoginIsRefusedForThatAddressOnly) {
    auto srv = start();
    Browser b;
    // Five failures are still answered in the ordinary way; they only fill the count.
    for (int i = 0; i < 5; ++i) {
        auto r = b.post_json(srv->url("/api/auth/login"), credentials("errada"));
        ASSERT_EQ(r.status, 200);
    }
    // The right password on purpose: once the address is locked, the refusal must not depend on
    // whether the credentials are good.
    auto locked = b.post_json(srv->url("/api/auth/login"), credentials(kMaster));
    ASSERT_EQ(locked.status, 429);
    const std::string detail = body_of(locked)["detail"];
    EXPECT_TRUE(detail.starts_with("Muitas tentativas. Tente novamente em ")) << detail;
    EXPECT_TRUE(detail.ends_with("s.")) << detail;
    EXPECT_EQ(locked.header("cache-control"), "no-store, no-cache, must-revalidate, private");
    EXPECT_EQ(b.session_cookie(), "");
    // The per-app login shares the key and says so before it looks at the slug.
    auto app = b.post_json(srv->url("/api/auth/login-app/xyz"), credentials(kMaster));
    EXPECT_EQ(app.status, 429);

    // The same e-mail from another address gets in, so failures from one place do not lock the
    // company out everywhere.
    Browser other;
    auto ok = other.post_json(srv->url("/api/auth/login"), credentials(kMaster));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(body_of(ok)["success"], true);
}

TEST_F(AuthRoutes, RegisterRefusesTakenAndBadValuesAndStoresNoSecretInTheClear) {
    auto srv = start();
    const std::string mail = fresh("novo") + "@x.com";
    const std::string id = fresh("acme");
    // Starts from a valid sign-up and lets the caller replace single fields, so each refusal below
    // has one cause. Each call uses a new browser, which keeps the sign-up throttle out of it, and
    // hands it back so that the session can be examined.
    auto reg = [&](Json fields) {
        Json body = {{"company_id", id},
                     {"name", "Acme"},
                     {"email", mail},
                     {"password", "senha-acme"},
                     {"city", " Feira de Santana "}};
        for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = it.value();
        Browser b;
        auto r = b.post_json(srv->url("/api/auth/register"), body);
        EXPECT_EQ(r.status, 200) << r.body;
        return std::pair(body_of(r), b);
    };
    auto [first, browser] = reg({});
    ASSERT_EQ(first["success"], true) << first;
    EXPECT_EQ(first["message"], "Empresa cadastrada com sucesso");
    EXPECT_EQ(first["redirect"], "/empresa/hub/");
    const std::string upper = company_context::canonical_company_id(id);
    EXPECT_EQ(first["company"], (Json{{"company_id", upper}, {"name", "Acme"}, {"email", mail}}));
    const std::string token = first["api_token"];
    EXPECT_EQ(token.size(), 64u);
    auto s = browser.company_session();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->panel);
    EXPECT_EQ(s->company_id, upper);

    std::string shouted = mail;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The fields not under test get fresh values, since reg() would otherwise send the e-mail and
    // id already registered and a different check could answer first.
    const struct {
        const char* name;
        Json fields;
        const char* message;
    } refused[] = {
        {"e-mail in other letters", {{"email", shouted}, {"company_id", fresh("outra")}}, "Email já cadastrado"},
        {"id with blanks and other letters",
         {{"email", fresh("o") + "@x.com"}, {"company_id", " " + id + " "}},
         "Empresa já cadastrada"},
        {"id that is no path segment",
         {{"email", fresh("o") + "@x.com"}, {"company_id", "../x"}},
         "Identificador de empresa inválido"},
        {"empty password",
         {{"email", fresh("o") + "@x.com"}, {"company_id", fresh("v")}, {"password", ""}},
         "Senha obrigatória"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reg(c.fields).first, (Json{{"success", false}, {"message", c.message}}));
    }

    // Read as raw text, past the registry, because the registry gives the token back in the clear,
    // as the check on the record below shows.
    const std::string file = test_support::read_file(ca::companies_file());
    EXPECT_EQ(file.find(token), std::string::npos) << "the API token is sealed at rest";
    EXPECT_EQ(file.find("senha-acme"), std::string::npos);
    auto rec = company_registry::get_company_by_id(upper);
    ASSERT_TRUE(rec);
    // The cost parameters are stored in front of the hash, so a change to them shows up here.
    EXPECT_TRUE((*rec)["password_hash"].get<std::string>().starts_with("scrypt$n=16384,r=8,p=1$"));
    EXPECT_EQ((*rec)["api_token"], token);
    // The city was sent with blanks around it and must be stored without them.
    EXPECT_EQ(company_registry::read_address((*rec)["address"])["city"], "Feira de Santana");
    // The new company logs in with its password.
    Browser again;
    EXPECT_EQ(
        body_of(again.post_json(srv->url("/api/auth/login"), {{"email", mail}, {"password", "senha-acme"}}))["success"],
        true);
    // A body without a required field never reaches the handler.
    EXPECT_EQ(Browser().post_json(srv->url("/api/auth/register"), {{"email", "a@b.c"}}).status, 422);
}

TEST_F(AuthRoutes, SignUpsFromOneAddressAreThrottled) {
    auto srv = start();
    Browser b;
    // These sign-ups are refused for their id, yet they count. The eleventh has good values and is
    // still stopped, so the limit is on attempts and not on companies created.
    for (int i = 0; i < 10; ++i) {
        auto r = b.post_json(srv->url("/api/auth/register"),
                             {{"company_id", "../x"}, {"name", "x"}, {"email", "x@x"}, {"password", "p"}});
        ASSERT_EQ(r.status, 200);
    }
    auto r = b.post_json(srv->url("/api/auth/register"),
                         {{"company_id", fresh("t")}, {"name", "x"}, {"email", fresh("t") + "@x"}, {"password", "p"}});
    ASSERT_EQ(r.status, 429);
    const std::string detail = body_of(r)["detail"];
    EXPECT_TRUE(detail.starts_with("Muitas solicitações. Aguarde ")) << detail;
    EXPECT_TRUE(detail.ends_with("s.")) << detail;
}

TEST_F(AuthRoutes, PerAppLogin) {
    auto srv = start();
    Browser b;
    // An earlier flag for another app, which the successful login below must remove: only the
    // office's keys may be left.
    b.set_flags({{"auth_resumo", true}});
    auto unknown_app = b.post_json(srv->url("/api/auth/login-app/xyz"), credentials(kMaster));
    // The slug is checked even with the master password, and an unknown one is a 404 instead of a
    // failed login.
    EXPECT_EQ(unknown_app.status, 404);
    EXPECT_EQ(body_of(unknown_app), (Json{{"detail", "App não reconhecido"}}));

    auto ok = b.post_json(srv->url("/api/auth/login-app/escritorio"), credentials("senha-escritorio"));
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(body_of(ok)["redirect"], "/escritorio/");
    EXPECT_EQ(app_keys(b.flags()), (Json{{"auth_escritorio", true}, {"user_escritorio", email}}));
    ASSERT_TRUE(b.company_session());
    // A login to one app does not open the panel.
    EXPECT_FALSE(b.company_session()->panel);
    // Another app's password is not this app's.
    Browser other;
    EXPECT_EQ(body_of(other.post_json(srv->url("/api/auth/login-app/escritorio"), credentials("senha-resumo"))),
              (Json{{"success", false}, {"message", "Senha incorreta para este app"}}));

    // An unknown e-mail answers like a wrong password, and counts.
    Browser stranger;
    // The e-mail belongs to no company, but the message is the one for a wrong password, so the
    // answer does not reveal which e-mails exist.
    const Json nobody = {{"email", fresh("ninguem") + "@x"}, {"password", "p"}};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(body_of(stranger.post_json(srv->url("/api/auth/login-app/resumo"), nobody)),
                  (Json{{"success", false}, {"message", "Senha incorreta para este app"}}));
    EXPECT_EQ(stranger.post_json(srv->url("/api/auth/login-app/resumo"), nobody).status, 429);
}

TEST_F(AuthRoutes, CheckMeAndLogout) {
    auto srv = start();
    const double t = now_s();
    // Stored directly with an end ten seconds in the past, since no login would create a session
    // that has already expired.
    ASSERT_TRUE(server::session_store::save_file_session("vencida", {company, t - 20, t - 10, true}));
    Browser expired;
    expired.cookies["session_token"] = "vencida";
    EXPECT_EQ(body_of(expired.send("GET", srv->url("/api/auth/check"))),
              (Json{{"authenticated", false}, {"company_id", nullptr}}));
    // Checking an expired session also removes it from the file. The file is keyed by the token's
    // digest, so the search is for the digest and not for the token.
    const std::string file = test_support::read_file(server::session_store::sessions_file());
    EXPECT_EQ(file.find(server::tenant_secrets::session_digest("vencida")), std::string::npos) << file;

    Browser b;
    // The app target makes the login set flags as well, so that logout has both cookies to clear.
    b.post_json(srv->url("/api/auth/login?redirect=/resumo/"), credentials(kMaster));
    EXPECT_EQ(body_of(b.send("GET", srv->url("/api/auth/check"))),
              (Json{{"authenticated", true}, {"company_id", company}}));
    EXPECT_EQ(body_of(b.send("GET", srv->url("/api/auth/me"))),
              (Json{{"authenticated", true},
                    {"company",
                     {{"company_id", company}, {"name", "Frigorífico"}, {"email", email}, {"status", "active"}}}}));
    // Copied before the logout, whose answer removes the cookie from the jar. The token is needed
    // afterwards to show that the session itself has ended and not only the cookie.
    const std::string token = b.cookies["session_token"];
    auto out = b.send("POST", srv->url("/api/auth/logout"));
    EXPECT_EQ(body_of(out), (Json{{"success", true}, {"redirect", "/login"}}));
    EXPECT_NE(b.session_cookie().find("Max-Age=0"), std::string::npos);
    EXPECT_FALSE(server::session_store::find_session(token));
    EXPECT_EQ(app_keys(b.flags()), Json::object());
}

TEST_F(AuthRoutes, FormLogin) {
    auto srv = start();
    const std::string url = srv->url("/login/escritorio");
    const std::string who = "email=" + server::url_quote(email);

    auto page = Browser().send("GET", url);
    ASSERT_EQ(page.status, 200);
    for (const char* text : {"<title>Login</title>", "<h1>Login</h1>", "action=\"/login/escritorio\"",
                             ">Entrar</button>", "name=\"email\"", "name=\"password\"", "#2563eb", "max-width: 360px",
                             "Use sua senha global ou a senha específica de qualquer app."})
        EXPECT_NE(page.body.find(text), std::string::npos) << text;

    // The summary's password on the office's page grants the summary only.
    Browser b;
    b.set_flags({{"auth_balanca_entrada", true}});
    auto r = b.post_form(url, who + "&password=senha-resumo");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/resumo/");
    EXPECT_EQ(app_keys(b.flags()), (Json{{"auth_resumo", true}, {"user_resumo", email}}));
    ASSERT_TRUE(b.company_session());
    EXPECT_FALSE(b.company_session()->panel);

    // A browser that already holds the office's flag goes there unread and keeps its session.
    Browser office;
    office.set_flags({{"auth_escritorio", true}});
    // Empty fields would otherwise give the 400 of the first case below, so the redirect shows
    // that the form's contents were not looked at.
    auto unread = office.post_form(url, "email=&password=");
    EXPECT_EQ(unread.status, 302);
    EXPECT_EQ(unread.header("location"), "/escritorio/");
    EXPECT_EQ(office.session_cookie(), "");

    // Unlike the JSON login, the form reports a refusal in its status: 400 for missing fields and
    // 401 for bad credentials, with the same text for an unknown e-mail and a wrong password.
    const struct {
        const char* name;
        std::string body;
        long status;
        const char* text;
    } refused[] = {
        {"empty fields", "email=&password=x", 400, "Email e senha obrigatorios."},
        {"unknown e-mail", "email=ninguem%40x&password=x", 401, "Email ou senha invalidos."},
        {"wrong password", who + "&password=errada", 401, "Email ou senha invalidos."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto f = Browser().post_form(url, c.body);
        EXPECT_EQ(f.status, c.status);
        EXPECT_NE(f.body.find(c.text), std::string::npos) << f.body;
        EXPECT_NE(f.body.find("<a href=\"/login/escritorio\">Voltar</a>"), std::string::npos) << f.body;
    }

    Browser tries;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tries.post_form(url, who + "&password=errada").status, 401);
    // The sixth attempt has the right password and is refused all the same, as in the JSON login.
    auto locked = tries.post_form(url, who + "&password=" + kMaster);
    EXPECT_EQ(locked.status, 429);
    EXPECT_NE(locked.body.find("Muitas tentativas. Aguarde "), std::string::npos) << locked.body;
    EXPECT_NE(locked.body.find("s e tente novamente."), std::string::npos) << locked.body;
}

TEST_F(AuthRoutes, FormMasterPasswordOnAnySlugAndLogout) {
    auto srv = start();
    Browser b;
    // The slug belongs to no known app. The master password is accepted anyway and sets a flag
    // under that name, but there is no page to go to, so the redirect leads to the root.
    auto r =
        b.post_form(srv->url("/login/fora-da-lista"), "email=" + server::url_quote(email) + "&password=" + kMaster);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/");
    EXPECT_EQ(app_keys(b.flags()), (Json{{"auth_fora-da-lista", true}, {"user_fora-da-lista", email}}));
    // A second login in the same browser adds the summary's flags and a new token, so the logout
    // below is checked against a session known to exist.
    b.post_json(srv->url("/api/auth/login?redirect=/resumo/"), credentials(kMaster));
    const std::string token = b.cookies["session_token"];
    ASSERT_TRUE(server::session_store::find_session(token));

    // The slug in the logout path makes no difference: the session, its cookie and the app flags
    // all go, not just those of one app.
    auto out = b.send("GET", srv->url("/logout/qualquer"));
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.header("location"), "/login");
    EXPECT_FALSE(server::session_store::find_session(token));
    EXPECT_EQ(b.cookies.count("session_token"), 0u);
    EXPECT_EQ(app_keys(b.flags()), Json::object());
}

TEST_F(AuthRoutes, FormPageEscapesTheSlug) {
    auto srv = start();
    // The slug is percent-encoded to travel in the path; the server decodes it and writes it into
    // an HTML attribute, where the raw quote would end the attribute and the raw tag would become
    // markup.
    auto page = Browser().send("GET", srv->url("/login/" + server::url_quote("<x>\"", "")));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("<x>"), std::string::npos);
    EXPECT_NE(page.body.find("action=\"/login/&lt;x&gt;&quot;\""), std::string::npos) << page.body;
    // Empty fields bring up the refusal page, which repeats the slug in its link back and has to
    // escape it too.
    auto refused = Browser().post_form(srv->url("/login/" + server::url_quote("<x>\"", "")), "email=&password=");
    EXPECT_EQ(refused.body.find("<x>"), std::string::npos);
    EXPECT_NE(refused.body.find("href=\"/login/&lt;x&gt;&quot;\""), std::string::npos) << refused.body;
}

TEST_F(AuthRoutes, AnOlderFilesNumericAppPasswordMatchesItsDigits) {
    // Written by hand, as an older program left it: a number, not hashed.
    ASSERT_TRUE(ca::update_company_list([&](Json& list) {
        // The list holds the whole registry, so only the record of this test's company is changed.
        // Its app passwords are replaced as a whole, leaving just the summary's.
        for (auto& rec : list)
            if (rec.value("company_id", "") == company) rec["app_passwords"] = Json{{"resumo", 1234}};
        return true;
    }));
    // The list was changed underneath the registry's cache; without this the login could still be
    // checked against the old passwords.
    ca::forget_registry_cache();
    auto srv = start();
    Browser b;
    auto r = b.post_form(srv->url("/login/resumo"), "email=" + server::url_quote(email) + "&password=1234");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/resumo/");
    // An empty typed password never matches an empty stored one.
    ASSERT_TRUE(ca::update_company_list([&](Json& list) {
        for (auto& rec : list)
            if (rec.value("company_id", "") == company) rec["app_passwords"] = Json{{"resumo", ""}};
        return true;
    }));
    ca::forget_registry_cache();
    // Both logins send a single blank, as " " in JSON and %20 in the form, and both are refused as
    // a wrong password: success false from the first, 401 from the second.
    EXPECT_EQ(body_of(Browser().post_json(srv->url("/api/auth/login?redirect=/resumo/"), credentials(" "))),
              (Json{{"success", false}, {"message", "Email ou senha inválidos"}}));
    EXPECT_EQ(
        Browser().post_form(srv->url("/login/resumo"), "email=" + server::url_quote(email) + "&password=%20").status,
        401);
}

// Uses the store without a server. It needs a TestEnv of its own because it does not run on the
// fixture.
TEST(FileSessions, ConcurrentWritersLoseNoSessionAndAnotherWriterIsSeen) {
    test_support::TestEnv env;
    config::reload();
    const double t = now_s();
    std::vector<std::thread> threads;
    // The sessions share one file, so a writer that read it before another had finished would
    // write back a list without the other's entry. i is captured by value, as the loop changes it
    // while the threads run.
    for (int i = 0; i < 64; ++i)
        threads.emplace_back([i, t] {
            EXPECT_TRUE(server::session_store::save_file_session("tok-" + std::to_string(i),
                                                                 {"C" + std::to_string(i), t, t + 600, i % 2 == 0}));
        });
    // The reads start only after the last writer is done, so a session not found below was really
    // lost and not merely late.
    for (auto& th : threads) th.join();
    for (int i = 0; i < 64; ++i) {
        auto s = server::session_store::find_session("tok-" + std::to_string(i));
        ASSERT_TRUE(s) << i;
        EXPECT_EQ(s->company_id, "C" + std::to_string(i));
        EXPECT_EQ(s->panel, i % 2 == 0);
    }
    // Another process replaces the file: its sessions count, the earlier ones are gone.
    const std::string digest = server::tenant_secrets::session_digest("de-fora");
    Json other = {{digest, {{"company_id", "FORA"}, {"created_at", t}, {"expires_at", t + 600}, {"panel", true}}}};
    test_support::write_file(server::session_store::sessions_file(), other.dump());
    // The loop above has just found this token. That it is gone now shows that a lookup follows
    // the file and does not answer from sessions remembered in memory.
    EXPECT_FALSE(server::session_store::find_session("tok-1"));
    auto outside = server::session_store::find_session("de-fora");
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->company_id, "FORA");
    config::reload();
}

TEST_F(AuthRoutes, ALoginPostedFromAnotherSitesPageIsRefused) {
    auto srv = start();
    // Sent explicitly so that the site's name is fixed whatever port the test server got. The
    // accepted Origin names port 1234 and this header none, so the host has to match but the port
    // does not.
    const std::string host = "Host: 127.0.0.1";
    // With neither header there is no page to judge and the login goes through, which keeps
    // programs that are not browsers working. "Origin: null" is what browsers send for a page
    // without an origin of its own, and it counts as foreign.
    const struct {
        const char* name;
        std::vector<std::string> headers;
        bool accepted;
    } cases[] = {
        {"no Origin nor Referer (no browser)", {}, true},
        {"this site's page", {"Origin: http://127.0.0.1:1234", host}, true},
        {"only this site's Referer", {"Referer: http://127.0.0.1/empresa/login", host}, true},
        {"another site", {"Origin: https://evil.example", host}, false},
        {"another site's Referer", {"Referer: https://evil.example/x", host}, false},
        {"an opaque origin", {"Origin: null", host}, false},
    };
    // The credentials are right in each case, so a refusal can come only from the headers. The
    // three ways to log in are tried separately because each is a route of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Browser json_login;
        auto r = json_login.post_json(srv->url("/api/auth/login"), credentials(kMaster), c.headers);
        EXPECT_EQ(r.status, c.accepted ? 200 : 403) << r.body;
        // The refusal's body must still be a JSON object, since value() throws on anything else; a
        // missing "success" reads as false.
        EXPECT_EQ(body_of(r).value("success", false), c.accepted);
        // A refused login must not set the session cookie either: the browser would keep it even
        // though the page shows an error.
        EXPECT_EQ(json_login.cookies.contains("session_token"), c.accepted);

        Browser app_login;
        auto a = app_login.post_json(srv->url("/api/auth/login-app/escritorio"),
                                     {{"email", email}, {"password", "senha-escritorio"}}, c.headers);
        EXPECT_EQ(a.status, c.accepted ? 200 : 403) << a.body;
        EXPECT_EQ(app_login.cookies.contains("session_token"), c.accepted);

        Browser form;
        auto f = form.post_form(srv->url("/login/escritorio"),
                                "email=" + server::url_quote(email) + "&password=" + kMaster, c.headers);
        EXPECT_EQ(f.status, c.accepted ? 302 : 403) << f.body;
        EXPECT_EQ(form.cookies.contains("session_token"), c.accepted);
    }
}
