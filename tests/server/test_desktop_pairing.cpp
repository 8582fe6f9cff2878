// The desktop token of a company and the pairing of its desktop over real
// HTTP on a hosted server (file registry): issuing, regenerating, binding one
// machine, the refusals and their throttle, and the revoked token's answer in
// the company guards.

#include <gtest/gtest.h>

#include <atomic>

#include "admin/routes/desktop_pairing.hpp"
#include "admin/services/company_registry.hpp"
#include "admin/services/desktop_tokens.hpp"
#include "admin/services/security.hpp"
#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"
#include "live_server.hpp"
#include "server/services/company_access.hpp"
#include "support/test_env.hpp"

namespace {

namespace ca = server::company_access;
namespace dp = admin::routes::desktop_pairing;
using test_server::LiveServer;
using test_support::HttpResult;

// The counter is shared by the whole process, so ids and e-mails do not repeat even between tests.
std::string fresh(const std::string& what) {
    static std::atomic<int> n{0};
    return what + std::to_string(++n);
}
// The pairing throttle is one for the process: every test its own address.
std::string fresh_address() {
    static std::atomic<int> n{10};
    // The increment is atomic, so no two calls share a number; the first gives i = 11 and the
    // address 10.63.0.12.
    const int i = ++n;
    return "X-Forwarded-For: 10.63." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Text that is not JSON becomes null, so the comparison that follows fails instead of throwing.
Json body_of(const HttpResult& r) { return json_utils::parse(r.body).value_or(Json()); }

// Runs one hosted server per test on the file registry. `email` and `api_token` belong to the
// company added last, and the helpers settings() and login_cookie() use them without being told
// whose they are.
class DesktopPairing : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("SERVER_MODE", "1");
        config::reload();
        ca::forget_registry_cache();
        // Built only after the settings are reloaded and the cache emptied, so that no company of
        // an earlier test is known to it.
        srv = std::make_unique<LiveServer>(server::build_app(test_server::options(true)));
        ASSERT_TRUE(srv->ready());
    }
    void TearDown() override {
        // Stopped before the reload, so no request is served while the settings change.
        srv.reset();
        config::reload();
        ca::forget_registry_cache();
    }
    // A company of its own; answers its canonical id.
    std::string add_company(Json extra = Json::object()) {
        // Overwrites the member, as the token below does. A test with two companies has to keep
        // the first one's token and cookie before it calls this again.
        email = fresh("g") + "@frigo.test";
        Json rec = {{"company_id", fresh("frigo")},
                    {"name", "Frigorífico Teste"},
                    {"email", email},
                    {"password_hash", security::hash_password("mestre-forte-1")}};
        // Runs after the defaults, so a key in `extra` replaces one of them; that is how a test
        // chooses its own company_id.
        for (auto it = extra.begin(); it != extra.end(); ++it) rec[it.key()] = it.value();
        EXPECT_EQ(company_registry::add_company(rec), company_registry::AddOutcome::Added);
        // The id is sent in lower case but stored in canonical form, so "frigo7" has to be asked
        // for as "FRIGO7" in exact comparisons.
        const std::string id = company_context::canonical_company_id(rec["company_id"].get<std::string>());
        api_token = ca::generate_company_api_token(id);
        return id;
    }
    HttpResult settings(const std::string& method, const std::string& path, const std::string& company) {
        // Authorised by the API token of the company added last, so `company` must be that one.
        return test_support::http_request(method, srv->url(path + "?company_id=" + company), "",
                                          {"X-API-Token: " + api_token});
    }
    HttpResult pair(const Json& body, const std::string& address) {
        // No session or API token is sent: the token and password in the body are the whole
        // credential. The caller picks the address, and with it which throttle count the attempt
        // falls under.
        return test_support::http_request("POST", srv->url("/api/desktop/pair"), body.dump(),
                                          {"Content-Type: application/json", address});
    }
    HttpResult probe(const std::string& company, const std::string& token) {
        // A cheap route behind the company guard: its status shows how the guard judges the token,
        // and its body carries the day-closing password.
        return test_support::http_get(srv->url("/api/company/close-report-password/" + company),
                                      {"X-API-Token: " + token});
    }

    // The "session_token" cookie of a login; `panel` a login to the company's panel.
    std::string login_cookie(bool panel) {
        // The redirect decides the kind of session: none gives the company's panel, /escritorio/
        // gives a web app.
        const std::string redirect = panel ? "" : "?redirect=%2Fescritorio%2F";
        auto r = test_support::http_request("POST", srv->url("/api/auth/login" + redirect),
                                            Json({{"email", email}, {"password", "mestre-forte-1"}}).dump(),
                                            {"Content-Type: application/json", fresh_address()});
        EXPECT_EQ(body_of(r)["success"], true) << r.body;
        // Cuts the cookie at its first ";" so that attributes are not sent back. Without a cookie
        // the result is "", which then acts as no session.
        for (const auto& [k, v] : r.headers)
            if (k == "set-cookie" && v.starts_with("session_token=")) return "Cookie: " + v.substr(0, v.find(';'));
        return "";
    }

    test_support::TestEnv env;
    std::unique_ptr<LiveServer> srv;
    std::string api_token, email;
};

}  // namespace

TEST(DesktopTokenText, LettersOfTheAlphabetOnly) {
    const std::string t = desktop_tokens::random_text(desktop_tokens::kTokenLength);
    ASSERT_EQ(t.size(), 20u);
    for (char c : t) EXPECT_NE(desktop_tokens::kAlphabet.find(c), std::string_view::npos) << c;
    // Two draws in a row must differ; at 20 random letters an equal pair by chance is out of the
    // question in practice.
    EXPECT_NE(t, desktop_tokens::random_text(20));
}

TEST_F(DesktopPairing, IssuesOnceKeepsItSealedAndBindsOneMachine) {
    // The CNPJ is set but the id is a generated one, so the two do not match; this decides what
    // the pairing answer may contain.
    const std::string company = add_company({{"cpf_cnpj", "12.345.678/0001-90"}});
    auto first = settings("GET", "/api/company/desktop-token", company);
    ASSERT_EQ(first.status, 200) << first.body;
    const Json issued = body_of(first);
    EXPECT_EQ(issued["success"], true);
    EXPECT_EQ(issued["desktop_token"].get<std::string>().size(), 20u);
    EXPECT_EQ(issued["confirm_password"].get<std::string>().size(), 8u);
    EXPECT_EQ(issued["machine_bound"], false);
    // The first GET issued the token, and the second must return it unchanged. Showing it again
    // means it can be opened, so it is sealed and not merely hashed.
    EXPECT_EQ(body_of(settings("GET", "/api/company/desktop-token", company)), issued);

    // Neither secret in the clear at rest.
    const std::string file = test_support::read_file(ca::companies_file());
    EXPECT_EQ(file.find(issued["desktop_token"].get<std::string>()), std::string::npos);
    EXPECT_EQ(file.find(issued["confirm_password"].get<std::string>()), std::string::npos);

    const std::string address = fresh_address();
    const Json m = {{"token", issued["desktop_token"]}, {"password", issued["confirm_password"]}, {"machine_id", "M"}};
    // Round 0 binds machine M and round 1 pairs the same machine again. The answers are equal, so
    // a desktop may repeat its pairing without being refused.
    for (int round = 0; round < 2; ++round) {
        auto r = pair(m, address);
        ASSERT_EQ(r.status, 200) << r.body;
        // The id is not the CNPJ's digits: no "cnpj" in the answer.
        EXPECT_EQ(body_of(r),
                  Json({{"company_id", company}, {"razao_social", "Frigorífico Teste"}, {"nome_fantasia", ""}}));
    }
    Json n = m;
    // Token and password are still right, so the 409 comes from the binding alone.
    n["machine_id"] = "N";
    auto other = pair(n, address);
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(body_of(other), Json({{"error", dp::kOtherMachine}}));
    // The binding made by the pairing route shows in the settings route, where `machine_bound` was
    // false before.
    EXPECT_EQ(body_of(settings("GET", "/api/company/desktop-token", company))["machine_bound"], true);
}

TEST_F(DesktopPairing, CnpjOnlyWhenItIsTheCompanyId) {
    // The chosen id equals the digits of 12.345.678/0001-90, so this time the answer includes the
    // CNPJ, with its punctuation as registered.
    const std::string company = add_company({{"company_id", "12345678000190"}, {"cpf_cnpj", "12.345.678/0001-90"}});
    const Json issued = body_of(settings("GET", "/api/company/desktop-token", company));
    auto r = pair({{"token", issued["desktop_token"]}, {"password", issued["confirm_password"]}, {"machine_id", "M"}},
                  fresh_address());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["cnpj"], "12.345.678/0001-90");
}

TEST_F(DesktopPairing, RefusalsAndTheThrottle) {
    const std::string company = add_company();
    const Json issued = body_of(settings("GET", "/api/company/desktop-token", company));
    const Json good = {
        {"token", issued["desktop_token"]}, {"password", issued["confirm_password"]}, {"machine_id", "M"}};
    // A wrong password and an unknown token get the same 404 and the same text, so the answer does
    // not reveal which half was right. A body of the wrong shape is told apart by 422.
    struct Case {
        const char* name;
        Json body;
        long status;
    } cases[] = {
        {"wrong password", {{"token", good["token"]}, {"password", "AAAAAAAA"}, {"machine_id", "M"}}, 404},
        {"unknown token",
         {{"token", "ZZZZZZZZZZZZZZZZZZZZ"}, {"password", good["password"]}, {"machine_id", "M"}},
         404},
        {"no machine id", {{"token", good["token"]}, {"password", good["password"]}}, 422},
        {"machine id of 65 characters",
         {{"token", good["token"]}, {"password", good["password"]}, {"machine_id", std::string(65, 'a')}},
         422},
        {"token not text", {{"token", 5}, {"password", good["password"]}, {"machine_id", "M"}}, 422},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new address per row keeps these failures from adding up to a lockout.
        auto r = pair(c.body, fresh_address());
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 404) {
            EXPECT_EQ(body_of(r), Json({{"error", dp::kWrongCredentials}}));
        }
    }
    // 64 characters of two bytes each still fit.
    std::string wide;
    // The text is 128 bytes long but 64 characters; since 65 one-byte characters were refused
    // above, the limit counts characters and not bytes.
    for (int i = 0; i < 64; ++i) wide += "é";
    Json wide_body = good;
    wide_body["machine_id"] = wide;
    // This succeeds, and so binds the company to that long machine id and no longer leaves it free
    // for "M".
    EXPECT_EQ(pair(wide_body, fresh_address()).status, 200);

    const std::string address = fresh_address();
    Json wrong = good;
    wrong["password"] = "AAAAAAAA";
    // Five failures from one address use up its attempts. Each is still a 404 although the company
    // is now bound to another machine, so the password is judged before the binding.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pair(wrong, address).status, 404);
    // The sixth attempt has the right credentials but names machine "M", which would be a 409 by
    // now. The 429 shows that the throttle answers before anything else is looked at.
    auto locked = pair(good, address);
    EXPECT_EQ(locked.status, 429);
    // Only the start is compared, because the waiting time that follows varies.
    EXPECT_TRUE(body_of(locked)["error"].get<std::string>().starts_with("Muitas tentativas. Tente novamente em "));
}

TEST_F(DesktopPairing, InactiveCompanyIsRefused) {
    const std::string company = add_company();
    const Json issued = body_of(settings("GET", "/api/company/desktop-token", company));
    // The token was issued while the company was active and stays correct, so the 403 comes from
    // the status and is answered apart from wrong credentials.
    ASSERT_EQ(company_registry::update_company(company, {{"status", "inactive"}}),
              company_registry::UpdateOutcome::Updated);
    auto r = pair({{"token", issued["desktop_token"]}, {"password", issued["confirm_password"]}, {"machine_id", "M"}},
                  fresh_address());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(body_of(r), Json({{"error", dp::kInactive}}));
}

TEST_F(DesktopPairing, RegenerateRevokesUnbindsAndGuardsSayWhy) {
    const std::string company = add_company();
    const Json old = body_of(settings("GET", "/api/company/desktop-token", company));
    const std::string old_token = old["desktop_token"];
    // Binds machine M first, so that regenerating has a binding to remove.
    ASSERT_EQ(pair({{"token", old_token}, {"password", old["confirm_password"]}, {"machine_id", "M"}}, fresh_address())
                  .status,
              200);
    EXPECT_EQ(probe(company, old_token).status, 200);  // the desktop token opens the company's routes

    auto regen = settings("POST", "/api/company/desktop-token/regenerate", company);
    ASSERT_EQ(regen.status, 200) << regen.body;
    const Json fresh_token = body_of(regen);
    EXPECT_NE(fresh_token["desktop_token"], old_token);
    // A new token starts without a machine, even though M was bound a moment ago.
    EXPECT_EQ(fresh_token["machine_bound"], false);

    // A token that was once valid gets 401 and its own text, so a desktop can learn that it was
    // replaced.
    auto revoked = probe(company, old_token);
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(body_of(revoked), Json({{"detail", ca::kRevokedDesktopToken}}));
    // As long as a real token but never issued, so it falls to the general 403. The guard
    // therefore recognises old tokens and does not call every unknown one revoked.
    auto made_up = probe(company, "ABCDEFGHJKLMNPQRSTUV");
    EXPECT_EQ(made_up.status, 403);
    EXPECT_EQ(body_of(made_up), Json({{"detail", "Token de API inválido para esta empresa"}}));
    EXPECT_EQ(probe(company, fresh_token["desktop_token"]).status, 200);
    // Another machine may now pair with the new token; the old one is gone.
    EXPECT_EQ(pair({{"token", fresh_token["desktop_token"]},
                    {"password", fresh_token["confirm_password"]},
                    {"machine_id", "N"}},
                   fresh_address())
                  .status,
              200);
    // For pairing, the old token is simply unknown: 404 with its old password, and not the 401 the
    // guards give.
    EXPECT_EQ(pair({{"token", old_token}, {"password", old["confirm_password"]}, {"machine_id", "M"}}, fresh_address())
                  .status,
              404);
}

TEST_F(DesktopPairing, SettingsNeedTheApiTokenNotTheDesktopToken) {
    const std::string company = add_company();
    const Json issued = body_of(settings("GET", "/api/company/desktop-token", company));
    // An empty token and the company's own desktop token are both refused. The desktop token opens
    // the company's other routes, but it must not be able to replace itself.
    for (const std::string& token : {std::string(), issued["desktop_token"].get<std::string>()}) {
        // Written out because settings() would send the API token.
        auto r =
            test_support::http_request("POST", srv->url("/api/company/desktop-token/regenerate?company_id=" + company),
                                       "", {"X-API-Token: " + token});
        EXPECT_EQ(r.status, 403) << r.body;
    }
    // Nothing changed.
    EXPECT_EQ(body_of(settings("GET", "/api/company/desktop-token", company))["desktop_token"],
              issued["desktop_token"]);
}

TEST_F(DesktopPairing, RevokedListKeepsTheNewest) {
    const std::string company = add_company();
    // Each regeneration retires the token before it and keeps that one's hash, so 23 in a row fill
    // the list up to its limit.
    for (int i = 0; i < 23; ++i) ASSERT_TRUE(desktop_tokens::regenerate(company));
    auto rec = ca::get_company_record(company);
    ASSERT_TRUE(rec);
    // The list must stop growing at kRevokedKept, or a company's record would get larger with
    // every new token.
    EXPECT_EQ((*rec)["desktop_revoked_sha256"].size(), desktop_tokens::kRevokedKept);
}

TEST_F(DesktopPairing, SettingsPageShowsTheTokenAndItsFormMakesANewOne) {
    const std::string company = add_company();
    const std::string page_url = srv->url("/empresa/configuracoes/");
    const std::string form_url = srv->url("/empresa/configuracoes/desktop-token");

    // Neither visitor has a panel session. Both are sent to the login with the page's own path,
    // encoded, as the place to return to.
    for (const std::string& who : {std::string(), login_cookie(false)}) {
        SCOPED_TRACE(who.empty() ? "no session" : "a web-app session");
        auto r = test_support::http_get(page_url, who.empty() ? std::vector<std::string>{} : std::vector{who});
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("location"), "/empresa/login?redirect=%2Fempresa%2Fconfiguracoes%2F");
    }

    const std::string panel = login_cookie(true);
    // The page is opened before the API is asked for the token, so the page itself issues it, and
    // the GET below must then answer the same one.
    auto page = test_support::http_get(page_url, {panel});
    ASSERT_EQ(page.status, 200) << page.body;
    const Json issued = body_of(settings("GET", "/api/company/desktop-token", company));
    for (const std::string& text :
         {std::string("Token do desktop"), std::string("Gerar novo token"), std::string("Nenhum computador vinculado"),
          "<code data-desktop-token>" + issued["desktop_token"].get<std::string>() + "</code>",
          "<code data-confirm-password>" + issued["confirm_password"].get<std::string>() + "</code>",
          std::string("action=\"/empresa/configuracoes/desktop-token\"")})
        EXPECT_NE(page.body.find(text), std::string::npos) << text;
    // The page shows the token and password in the clear, so browsers and proxies must not keep a
    // copy.
    EXPECT_NE(page.header("cache-control").find("no-store"), std::string::npos);

    // The form from another site, or from nowhere said, changes nothing.
    const std::string own = "Origin: " + srv->url("");
    // The three 403 rows carry a valid panel session, so only where the form came from can refuse
    // them. The last row is the reverse: its Origin is right and the missing session redirects to
    // the login.
    const struct {
        const char* name;
        std::vector<std::string> headers;
        long status;
    } posts[] = {
        {"another site", {panel, "Origin: https://evil.example"}, 403},
        {"another site's page as Referer", {panel, "Referer: https://evil.example/x"}, 403},
        {"no Origin nor Referer", {panel}, 403},
        {"this site but no session", {own}, 302},
    };
    for (const auto& p : posts) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(test_support::http_request("POST", form_url, "", p.headers).status, p.status);
    }
    // Asks for the token again after the four posts, since a status alone would not prove that
    // nothing was replaced.
    EXPECT_EQ(body_of(settings("GET", "/api/company/desktop-token", company))["desktop_token"],
              issued["desktop_token"]);

    // Session and Origin are both right here. The 303 makes the browser fetch the page with GET,
    // so reloading it does not post the form again and replace the token once more.
    auto made = test_support::http_request("POST", form_url, "", {panel, own});
    EXPECT_EQ(made.status, 303) << made.body;
    EXPECT_EQ(made.header("location"), "/empresa/configuracoes/?novo=1");
    const Json now = body_of(settings("GET", "/api/company/desktop-token", company));
    EXPECT_NE(now["desktop_token"], issued["desktop_token"]);
    // The page after the redirect has the new token and the notice asked for by novo=1, and no
    // trace of the old token.
    auto after = test_support::http_get(srv->url("/empresa/configuracoes/?novo=1"), {panel});
    EXPECT_NE(after.body.find(now["desktop_token"].get<std::string>()), std::string::npos);
    EXPECT_NE(after.body.find("Novo token gerado."), std::string::npos);
    EXPECT_EQ(after.body.find(issued["desktop_token"].get<std::string>()), std::string::npos);
}

TEST_F(DesktopPairing, DayClosingPasswordIsSetShownAsStateAndClearedByItsOwnCompany) {
    const std::string other = add_company();
    // Token and cookie are copied now because the next add_company() replaces the members they
    // come from.
    const std::string other_token = api_token;
    const std::string other_panel = login_cookie(true);
    const std::string company = add_company();
    const std::string company_token = api_token;
    const std::string panel = login_cookie(true);
    // The request names no company: the session decides whose password is set. Headers are taken
    // by value so the content type can be appended for each call.
    auto set = [&](const std::string& password, std::vector<std::string> headers) {
        headers.push_back("Content-Type: application/json");
        return test_support::http_request("POST", srv->url("/api/company/close-report-password"),
                                          Json({{"password", password}}).dump(), headers);
    };
    // Reads the password the way a desktop does, with the company's own API token, so it comes
    // back in plain text although it is sealed in the file.
    auto asked = [&](const std::string& id, const std::string& token) {
        return body_of(probe(id, token))["close_report_password"];
    };

    // Sent without an Origin and accepted, unlike the token form above, which refuses a panel
    // session that does not say where it came from.
    auto ok = set("1234", {panel});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(body_of(ok), Json({{"success", true}}));
    EXPECT_EQ(asked(company, company_token), "1234") << "the desktop's day close asks for it";
    EXPECT_EQ(asked(other, other_token), "") << "another company's password changed";
    const std::string file = test_support::read_file(config::get_license_dir() / "companies.json");
    // The quotes are part of the search, so the four digits turning up inside some longer stored
    // value do not count.
    EXPECT_EQ(file.find("\"1234\""), std::string::npos) << "stored in the clear";

    auto page = test_support::http_get(srv->url("/empresa/configuracoes/"), {panel});
    EXPECT_NE(page.body.find("Senha definida."), std::string::npos);
    EXPECT_EQ(page.body.find("1234"), std::string::npos) << "shown back";

    // The first two rows lack a panel session and get 401. The last two have one: a foreign Origin
    // gives 403, and 65 characters are over the length limit and give 400.
    const struct {
        const char* name;
        std::vector<std::string> headers;
        std::string password;
        long status;
    } refusals[] = {
        {"a web-app session", {login_cookie(false)}, "9", 401},
        {"no session", {}, "9", 401},
        {"another site's page", {panel, "Origin: https://evil.example"}, "9", 403},
        {"65 characters", {panel}, std::string(65, 'x'), 400},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set(c.password, c.headers).status, c.status);
    }
    // After the four refusals the first password is still there, so none of them was stored before
    // being turned down.
    EXPECT_EQ(asked(company, company_token), "1234");

    // Another company's session sets its own password only.
    EXPECT_EQ(set("777", {other_panel}).status, 200);
    EXPECT_EQ(asked(company, company_token), "1234");

    // An empty password is a valid request that removes the stored one, not an error; the desktop
    // then reads "" and the page says that none is set.
    EXPECT_EQ(set("", {panel}).status, 200);
    EXPECT_EQ(asked(company, company_token), "") << "cleared: the day closes without one";
    page = test_support::http_get(srv->url("/empresa/configuracoes/"), {panel});
    EXPECT_NE(page.body.find("Nenhuma senha definida"), std::string::npos);
}
