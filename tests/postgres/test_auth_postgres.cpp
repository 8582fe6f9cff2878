// The company logins on a hosted server whose tenant database is PostgreSQL,
// over real HTTP on loopback: sessions are rows holding the token's digest,
// logout deletes the row, the file's app passwords reach the row hashed, and
// a session the table refuses is no login.

#include <gtest/gtest.h>

#include "admin/services/security.hpp"
#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"
#include "server/live_server.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/tenant_fixture.hpp"
#include "server/tenant/tenant_secrets.hpp"

namespace {

namespace ca = server::company_access;
namespace db = server::db_auth;
using test_support::HttpResult;

// Gives the cookie's value without its attributes, or an empty string if there is no such cookie.
// The login test checks the length before using it.
std::string session_token_of(const HttpResult& r) {
    for (const auto& [k, v] : r.headers)
        if (k == "set-cookie" && v.starts_with("session_token=")) return v.substr(14, v.find(';') - 14);
    return "";
}
// Looks only at whether the cookie is set, even with an empty value, which session_token_of()
// could not tell from a missing one. The refusal tests need this stricter answer.
bool sets_cookie(const HttpResult& r) {
    for (const auto& [k, v] : r.headers)
        if (k == "set-cookie" && v.starts_with("session_token=")) return true;
    return false;
}

// Every test starts with the company PGA split over the stores: the row has the e-mail and master
// password, and only the file has an app password, in plain text. The server is started last, when
// both are in place.
class AuthPostgres : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tenant_test::kPostgresUrl) GTEST_SKIP() << "DATABASE_URL is not set (scripts/test-postgres.sh sets it)";
        base.emplace(tenant_test::Backend::Postgres);
        base->create_postgres_database();
        base->env.set("SERVER_MODE", "1");
        config::reload();
        ca::forget_registry_cache();
        ASSERT_TRUE(server::db_models::init_database());
        ASSERT_TRUE(db::db_enabled());
        // The row has no app passwords; the file keeps an older plain one.
        ASSERT_TRUE(db::save_company_db({{"company_id", "PGA"},
                                         {"name", "Banco"},
                                         {"email", "pga@x.br"},
                                         {"password_hash", security::hash_password("mestre-pg")}}));
        // Only the id and the app passwords are given, so this save adds the older plain password
        // without repeating the row's other fields.
        ca::save_company_record({{"company_id", "PGA"}, {"app_passwords", R"({"resumo": "senha-resumo"})"}});
        auto o = test_server::options(true);
        // Must be set before the app is built from these options; base->logged() then finds the
        // server's messages in the same file.
        o.settings.log_file = base->log_file.string();  // the test reads its lines back
        srv.emplace(server::build_app(o));
        ASSERT_TRUE(srv->ready());
    }
    void TearDown() override {
        // The server stops before the mode is changed back, so it never runs under a configuration
        // other than the one it was started with.
        srv.reset();
        if (!base) return;
        base->env.set("SERVER_MODE", std::nullopt);
        config::reload();
        ca::forget_registry_cache();
    }
    // The content type is a parameter because the API logins take JSON and the login pages take a
    // form. Each test passes an address of its own.
    HttpResult post(const std::string& path, const std::string& body, const std::string& type,
                    const std::string& address) {
        return test_support::http_request("POST", srv->url(path), body,
                                          {"Content-Type: " + type, "X-Forwarded-For: " + address});
    }

    std::optional<tenant_test::Database> base;
    std::optional<test_server::LiveServer> srv;
};

}  // namespace

TEST_F(AuthPostgres, SessionsAreDigestRowsAndLogoutDeletesThem) {
    auto r =
        post("/api/auth/login", R"({"email": "PGA@x.br", "password": "mestre-pg"})", "application/json", "10.77.0.1");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string token = session_token_of(r);
    // Stops here on a missing cookie. With an empty token the search for the plain text below
    // would find 0 rows and pass without proving anything.
    ASSERT_EQ(token.size(), 64u);
    const std::string digest = server::tenant_secrets::session_digest(token);
    // The row is found by the token's digest and must be marked as a panel session; the next check
    // shows that the token itself is not stored.
    EXPECT_EQ(tenant_test::count("SELECT COUNT(*) FROM sessions WHERE session_token = '" + digest + "' AND panel"), 1);
    EXPECT_EQ(tenant_test::count("SELECT COUNT(*) FROM sessions WHERE session_token = '" + token + "'"), 0);

    auto check = test_support::http_get(srv->url("/api/auth/check"), {"Cookie: session_token=" + token});
    EXPECT_EQ(json_utils::parse(check.body).value_or(Json())["company_id"], "PGA") << check.body;
    test_support::http_request("POST", srv->url("/api/auth/logout"), "", {"Cookie: session_token=" + token});
    // No company filter is needed: the database is the test's own and this was its single session.
    EXPECT_EQ(tenant_test::count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(AuthPostgres, TheFilesAppPasswordReachesTheRowHashed) {
    // The login page is the one for "escritorio", but the password belongs to "resumo". The
    // redirect to /resumo/ shows that the password decides which app is opened.
    auto r = post("/login/escritorio", "email=pga%40x.br&password=senha-resumo", "application/x-www-form-urlencoded",
                  "10.77.0.2");
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("location"), "/resumo/");
    // The row began without app passwords, so whatever is found here was copied from the file
    // during the login above.
    const std::string stored = tenant_test::scalar("SELECT app_passwords FROM companies WHERE company_id = 'PGA'");
    EXPECT_EQ(stored.find("senha-resumo"), std::string::npos) << stored;
    // Not finding the plain text would also hold for an empty column, so the stored value must
    // still accept the right password.
    EXPECT_TRUE(security::app_password_matches(stored, "resumo", "senha-resumo")) << stored;
    EXPECT_TRUE(base->logged("Synced app_passwords to PostgreSQL for PGA"));
}

TEST_F(AuthPostgres, ASessionTheTableRefusesIsNoLogin) {
    tenant_test::exec(
        "CREATE FUNCTION refuse_session() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'sessions fechada'; END $$ "
        "LANGUAGE plpgsql");
    // An exception in a BEFORE INSERT trigger aborts the insert. Reads go on working, so the
    // company is found and its password is accepted, and only the writing of the session fails.
    tenant_test::exec(
        "CREATE TRIGGER no_sessions BEFORE INSERT ON sessions FOR EACH ROW EXECUTE FUNCTION refuse_session()");

    auto r =
        post("/api/auth/login", R"({"email": "pga@x.br", "password": "mestre-pg"})", "application/json", "10.77.0.3");
    ASSERT_EQ(r.status, 200);
    // The credentials are right, so the answer speaks of the session and not of a wrong password.
    // The status stays 200, and the failure is carried by the success field.
    EXPECT_EQ(json_utils::parse(r.body).value_or(Json()),
              (Json{{"success", false}, {"message", "Não foi possível abrir a sessão. Tente novamente."}}));
    // A cookie here would name a session that has no row.
    EXPECT_FALSE(sets_cookie(r));
    // Only the start of the line is compared, because the database's own error text follows it.
    EXPECT_TRUE(base->logged("Erro ao criar sessao no DB: "));

    auto app = post("/api/auth/login-app/resumo", R"({"email": "pga@x.br", "password": "mestre-pg"})",
                    "application/json", "10.77.0.3");
    EXPECT_NE(app.body.find("Não foi possível abrir a sessão"), std::string::npos) << app.body;
    EXPECT_FALSE(sets_cookie(app));

    auto form =
        post("/login/resumo", "email=pga%40x.br&password=mestre-pg", "application/x-www-form-urlencoded", "10.77.0.3");
    // The form login reports the same failure through its status, 503, where the JSON login
    // answered 200.
    EXPECT_EQ(form.status, 503);
    EXPECT_FALSE(sets_cookie(form));
}
