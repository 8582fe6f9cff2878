// The company hub when the tenant database runs on PostgreSQL: the table's
// record, filled from the registry file where the table's value is blank, the
// same record the app pages check.

#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "server/main.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/tenant_fixture.hpp"

namespace {

namespace ca = server::company_access;

// Goes through App::handle in-process, with no socket, so the peer address and loopback flag that
// a connection would supply are filled in by hand. The session travels as the session_token
// cookie.
server::Response get(server::App& app, const std::string& path, const std::string& session) {
    server::Request r;
    r.method = "GET";
    r.path = path;
    r.peer_ip = "127.0.0.1";
    r.peer_loopback = true;
    r.headers = {{"Host", "127.0.0.1"}, {"Cookie", "session_token=" + session}};
    return app.handle(r);
}

TEST(PaginasPostgres, HubShowsAndAdmitsTheSameAppsWhenTheTableLacksPasswords) {
    if (!tenant_test::kPostgresUrl) GTEST_SKIP() << "DATABASE_URL is not set (scripts/test-postgres.sh sets it)";
    tenant_test::Database db(tenant_test::Backend::Postgres);
    db.create_postgres_database();
    // Set before config::reload() and before AppOptions::from_environment() below, so both see the
    // server mode.
    db.env.set("SERVER_MODE", "1");
    config::reload();
    ca::forget_registry_cache();
    ASSERT_TRUE(server::db_models::init_database());
    ASSERT_TRUE(server::db_auth::db_enabled());
    // The table: allowed apps but no passwords. The file: both.
    ASSERT_TRUE(server::db_auth::save_company_db(
        {{"company_id", "PG2"}, {"name", "Banco"}, {"email", "pg2@x.br"}, {"allowed_apps", "escritorio"}}));
    // The two PG2 records disagree in name and allowed apps, so each check below tells which
    // source a value came from: "Banco" and escritorio are the table's, "Arquivo" and resumo the
    // file's. Only app_passwords is absent from the table.
    ca::save_company_record({{"company_id", "PG2"},
                             {"name", "Arquivo"},
                             {"allowed_apps", "resumo"},
                             {"app_passwords", R"({"resumo": "senha-do-arquivo"})"}});
    // A company only in the table, with both values: the file is not asked.
    ASSERT_TRUE(server::db_auth::save_company_db({{"company_id", "PG3"},
                                                  {"name", "So Banco"},
                                                  {"email", "pg3@x.br"},
                                                  {"allowed_apps", "escritorio"},
                                                  {"app_passwords", R"({"escritorio": "s"})"}}));

    auto o = server::AppOptions::from_environment();
    o.settings.hosted = true;
    // Switched off so that no limit on requests can change the statuses checked below.
    o.rate_limiting = false;
    auto app = server::build_app(o);
    server::Request login;
    server::Response answer;
    // The tokens are made straight in the database, without a login request to the app; the blank
    // request and response only fill the parameters.
    auto pg2 = server::db_auth::create_session_db("PG2", login, answer, true);
    auto pg3 = server::db_auth::create_session_db("PG3", login, answer, true);
    ASSERT_TRUE(pg2 && pg3);

    auto hub = get(*app, "/empresa/hub/", *pg2);
    ASSERT_EQ(hub.status, 200) << hub.body;
    EXPECT_NE(hub.body.find("Banco"), std::string::npos) << "the panel company is the table's";
    // Only the file has a password for resumo, so this mark can come from nowhere else.
    EXPECT_NE(hub.body.find("data-app=\"resumo\" data-senha=\"definida\""), std::string::npos)
        << "the file's passwords fill the table's blank";
    EXPECT_NE(hub.body.find("href=\"/escritorio/\">Abrir"), std::string::npos) << "the table's allowed apps";
    // The file allows resumo, but the table's list is not blank and so stands: a password alone
    // does not open an app.
    EXPECT_EQ(hub.body.find("href=\"/resumo/\">Abrir"), std::string::npos);
    // The page may say that a password is set, never what it is.
    EXPECT_EQ(hub.body.find("senha-do-arquivo"), std::string::npos);
    // The app pages admit exactly what the hub shows open.
    EXPECT_EQ(get(*app, "/escritorio/", *pg2).status, 200);
    auto refused = get(*app, "/resumo/", *pg2);
    // A refusal is a redirect, not an error status. A missing Location header becomes "" and fails
    // the comparison.
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.header("Location").value_or(""), "/hub/");

    auto only_db = get(*app, "/empresa/hub/", *pg3);
    ASSERT_EQ(only_db.status, 200);
    EXPECT_NE(only_db.body.find("data-app=\"escritorio\" data-senha=\"definida\""), std::string::npos);
    EXPECT_NE(only_db.body.find("href=\"/escritorio/\">Abrir"), std::string::npos);
    db.env.set("SERVER_MODE", "");
    config::reload();
    ca::forget_registry_cache();
}

}  // namespace
