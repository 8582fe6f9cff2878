// The company's own routes with the tenant table on: a password sync reaches
// a company the table alone holds, and an LGPD deletion takes its row.

#include <gtest/gtest.h>

#include "admin/services/security.hpp"
#include "core/config/config.hpp"
#include "server/operator_client.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/tenant_fixture.hpp"

namespace {

namespace ca = server::company_access;
namespace db = server::db_auth;
using test_server::json_of;

// Holds one company that exists only as a row, and a server started after it was inserted.
// Whatever the routes find must therefore come from the table.
class CompanyRoutesPostgres : public ::testing::Test {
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
        // Inserts straight into the table, past the registry, which would have written a file
        // record as well.
        ASSERT_EQ(db::insert_company_db({{"company_id", "TABELA"},
                                         {"name", "Só na tabela"},
                                         {"email", "tabela@frigo.test"},
                                         {"password_hash", security::hash_password("mestre-pg-74")},
                                         {"api_token", token}}),
                  db::InsertOutcome::Inserted);
        srv.emplace(server::build_app(test_server::options(true)));
        ASSERT_TRUE(srv->ready());
    }
    void TearDown() override {
        // The server goes first, while its database and configuration are still in place. After a
        // skip the reset does nothing, because no server was started.
        srv.reset();
        if (!base) return;
        base->env.set("SERVER_MODE", std::nullopt);
        config::reload();
        ca::forget_registry_cache();
    }
    // Sends the same token that SetUp stored in the row, which is how the company's own routes
    // recognise the caller.
    test_support::HttpResult post(const std::string& path, const Json& body) {
        return test_support::http_request("POST", srv->url(path), body.dump(),
                                          {"Content-Type: application/json", "X-API-Token: " + token});
    }
    // Set when the fixture is constructed, before SetUp runs, so the inserted row and the header
    // in post() have the same value.
    const std::string token = std::string(64, 'b');
    std::optional<tenant_test::Database> base;
    std::optional<test_server::LiveServer> srv;
};

}  // namespace

TEST_F(CompanyRoutesPostgres, SyncReachesATableOnlyCompanyAndDeletionTakesItsRow) {
    auto r = post("/api/company/sync-passwords?company_id=TABELA", {{"master_password", "nova-senha"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The whole answer is compared, so "updated" must be an array with password_hash alone: the
    // request gave no other password, and none may be reported.
    EXPECT_EQ(json_of(r),
              Json({{"success", true}, {"message", "Senhas sincronizadas"}, {"updated", {"password_hash"}}}));
    auto row = db::get_company_by_id_db("TABELA");
    ASSERT_TRUE(row);
    // The route received plain text, so the row must now hold a hash that accepts the new password
    // in place of the one from SetUp.
    EXPECT_TRUE(security::verify_password((*row)["password_hash"].get<std::string>(), "nova-senha"));

    // The deletion is requested with the confirmation phrase in the body, next to the company id
    // and the token.
    auto del = post("/api/company/delete-me?company_id=TABELA", {{"confirmation", "CONFIRMO EXCLUSÃO"}});
    ASSERT_EQ(del.status, 200) << del.body;
    // Searching the dumped list finds the database entry wherever it stands among the deleted
    // items.
    EXPECT_NE(json_of(del)["deleted_items"].dump().find("Registro no banco de dados"), std::string::npos) << del.body;
    // The answer's list is only a claim; reading the table confirms that the row has gone.
    EXPECT_FALSE(db::get_company_by_id_db("TABELA"));
}
