// Company records, tokens and sessions when the tenant database runs on
// PostgreSQL: the table answers first, and a token saved to the registry is
// mirrored into the company's row.

#include <gtest/gtest.h>

#include "admin/services/desktop_tokens.hpp"
#include "core/config/config.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/session_store.hpp"
#include "server/tenant/tenant_fixture.hpp"

namespace {

namespace ca = server::company_access;

// Follows one company through the record, the API token and the session, each written by one
// function and read back by another. There is no fixture, so the set-up and the return to the
// normal mode are in the test body.
TEST(CompanyAccessPostgres, TableFirstTokenMirroredSessionsFromTheTable) {
    if (!tenant_test::kPostgresUrl) GTEST_SKIP() << "DATABASE_URL is not set (scripts/test-postgres.sh sets it)";
    tenant_test::Database db(tenant_test::Backend::Postgres);
    db.create_postgres_database();
    db.env.set("SERVER_MODE", "1");
    config::reload();
    ca::forget_registry_cache();
    ASSERT_TRUE(server::db_models::init_database());
    ASSERT_TRUE(server::db_auth::db_enabled());
    // Saved to the table alone; the lookup below, with the id in lower case, has no registry file
    // to fall back on.
    ASSERT_TRUE(server::db_auth::save_company_db({{"company_id", "PG1"}, {"name", "Banco"}, {"email", "pg@x.br"}}));

    auto rec = ca::get_company_record("pg1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->value("name", ""), "Banco") << "the table answers without a registry file";
    // The registry issues the token. Reading it back from the row shows the mirroring, and the
    // verification shows that it is accepted.
    const std::string token = ca::generate_company_api_token("PG1");
    EXPECT_EQ(server::db_auth::get_company_by_id_db("PG1", false)->value("api_token", ""), token);
    EXPECT_TRUE(ca::verify_company_api_token("PG1", token));

    server::Request login;
    server::Response answer;
    // Default-built request and response objects are enough to create a session without a server.
    // The returned token is then put into a cookie by hand, as a browser would send it.
    auto session = server::db_auth::create_session_db("PG1", login, answer);
    ASSERT_TRUE(session);
    server::Request r;
    r.headers.emplace_back("Cookie", "session_token=" + *session);
    auto found = server::session_store::get_session_from_request(r);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->company_id, "PG1");
    EXPECT_EQ(ca::_resolve_company_id(r), "PG1");
    // The mode is put back while db, which owns the environment, is still in scope.
    db.env.set("SERVER_MODE", "");
    config::reload();
    ca::forget_registry_cache();
}

// A save of other fields leaves the table's token alone, and the desktop
// token the table keeps follows every change the registry makes to it.
TEST(CompanyAccessPostgres, PartialSavesKeepTheTokenAndTheTableFollowsTheDesktopToken) {
    if (!tenant_test::kPostgresUrl) GTEST_SKIP() << "DATABASE_URL is not set (scripts/test-postgres.sh sets it)";
    tenant_test::Database db(tenant_test::Backend::Postgres);
    db.create_postgres_database();
    db.env.set("SERVER_MODE", "1");
    config::reload();
    ca::forget_registry_cache();
    ASSERT_TRUE(server::db_models::init_database());
    ASSERT_TRUE(server::db_auth::save_company_db({{"company_id", "PG2"}, {"name", "Banco"}, {"email", "pg2@x.br"}}));
    const std::string token = ca::generate_company_api_token("PG2");

    // This record has no api_token. The missing key must be read as "unchanged"; if it were
    // mirrored as empty, the company's programs would be locked out.
    ca::save_company_record({{"company_id", "PG2"}, {"nome_fantasia", "Frigo"}});
    EXPECT_EQ(server::db_auth::get_company_by_id_db("PG2", false)->value("api_token", ""), token);
    EXPECT_TRUE(ca::verify_company_api_token("PG2", token));

    // No desktop token exists yet, so this call issues one, and the row must hold it at once.
    const auto first = desktop_tokens::current_or_issue("PG2");
    ASSERT_TRUE(first);
    EXPECT_EQ(server::db_auth::get_company_by_id_db("PG2", false)->value("desktop_token", ""), first->token);
    // Replaces the token and revokes the first one. The row must show both effects: the new token,
    // and exactly one digest in the revoked list.
    const auto second = desktop_tokens::regenerate("PG2");
    ASSERT_TRUE(second);
    const Json row = *server::db_auth::get_company_by_id_db("PG2", false);
    EXPECT_EQ(row.value("desktop_token", ""), second->token);
    EXPECT_EQ(row["desktop_revoked_sha256"].size(), 1u);
    // Verification consults the table first, so a row left with the old token would go on
    // accepting it after the registry had changed.
    EXPECT_FALSE(ca::verify_company_api_token("PG2", first->token)) << "the table's old token must not win";
    EXPECT_TRUE(ca::desktop_token_revoked("PG2", first->token));
    EXPECT_TRUE(ca::verify_company_api_token("PG2", second->token));

    // The first pairing ties the token to machine "M", and the row records it. The same token and
    // password from "N" are then refused, so the machine alone makes the difference.
    EXPECT_EQ(desktop_tokens::pair(second->token, second->password, "M").status, desktop_tokens::PairStatus::Paired);
    EXPECT_EQ(server::db_auth::get_company_by_id_db("PG2", false)->value("desktop_machine_id", ""), "M");
    EXPECT_EQ(desktop_tokens::pair(second->token, second->password, "N").status,
              desktop_tokens::PairStatus::OtherMachine);
    db.env.set("SERVER_MODE", "");
    config::reload();
    ca::forget_registry_cache();
}

}  // namespace
