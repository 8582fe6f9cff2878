// The operator's company administration and the installer's API with the
// tenant table on: removal takes the row and its session rows in one go, a
// login change reaches both stores, creation only ever inserts, and the
// e-mail check, storage set-up and recovery see the table's companies.

#include <gtest/gtest.h>

#include "admin/routes/installation_router.hpp"
#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "core/config/config.hpp"
#include "server/operator_client.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/soci.hpp"
#include "server/tenant/tenant_fixture.hpp"

namespace {

namespace ca = server::company_access;
namespace db = server::db_auth;
namespace reg = company_registry;
namespace inst = admin::routes::installation_router;
using test_server::json_of;

// add() and the table-only row store this password hashed, while company_login() and the recovery
// request send it in plain, so all of them have to use the same constant.
constexpr const char* kMaster = "mestre-pg-71";

// Each test gets its own database, then a server on top of it, then an operator client bound to
// that server. Without a PostgreSQL URL the skip leaves SetUp before any of them exists, so the
// optionals stay empty and TearDown has to cope with that.
class AdminPostgres : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tenant_test::kPostgresUrl) GTEST_SKIP() << "DATABASE_URL is not set (scripts/test-postgres.sh sets it)";
        base.emplace(tenant_test::Backend::Postgres);
        base->create_postgres_database();
        base->env.set("SERVER_MODE", "1");
        // The variable must be set before the reload that is to pick it up. Dropping the registry
        // cache keeps records of an earlier test in the same process from answering in this one.
        config::reload();
        ca::forget_registry_cache();
        ASSERT_TRUE(server::db_models::init_database());
        ASSERT_TRUE(db::db_enabled());
        srv.emplace(server::build_app(test_server::options(true)));
        ASSERT_TRUE(srv->ready());
        op.emplace(*srv);
    }
    // Takes things down in the reverse order of SetUp: the client was built from the server, so it
    // goes first, and the environment is put back while base, which owns it, still exists.
    void TearDown() override {
        // The installation test plugs in a lambda that refers to one of its local variables. Empty
        // sources are set here so that no later test can call it.
        inst::set_node_source({});
        inst::set_random_source({});
        op.reset();
        srv.reset();
        // After a skip there is no database and SERVER_MODE was never changed, so nothing is left
        // to restore.
        if (!base) return;
        base->env.set("SERVER_MODE", std::nullopt);
        config::reload();
        ca::forget_registry_cache();
    }
    // Goes through the registry, not straight to the table, so the company is present in both
    // stores. Every company added here has the same API token; tests tell them apart by id and
    // e-mail. A failed assertion only leaves this helper, not the calling test.
    void add(const std::string& id, const std::string& email) {
        ASSERT_EQ(reg::add_company({{"company_id", id},
                                    {"name", "Frigorífico " + id},
                                    {"email", email},
                                    {"password_hash", security::hash_password(kMaster)},
                                    {"api_token", std::string(64, 'a')}}),
                  reg::AddOutcome::Added);
    }
    // Signs in over HTTP and returns the session cookie's bare value, or an empty string when the
    // answer sets none.
    std::string company_login(const std::string& email) {
        auto r = test_support::http_request("POST", srv->url("/api/auth/login"),
                                            Json{{"email", email}, {"password", kMaster}}.dump(),
                                            {"Content-Type: application/json", "X-Forwarded-For: 10.71.201.1"});
        EXPECT_EQ(json_of(r)["success"], true) << r.body;
        // The prefix "session_token=" is 14 characters long. For "session_token=abc; Path=/" the
        // semicolon is at 17, so 17 - 14 = 3 characters are taken, giving "abc". The header name
        // is compared in lower case.
        for (const auto& [k, v] : r.headers)
            if (k == "set-cookie" && v.starts_with("session_token=")) return v.substr(14, v.find(';') - 14);
        return "";
    }
    // The header list is taken by value, so a caller's own headers, such as the API token in the
    // storage set-up, are kept and the two common ones are added. The requests carry the operator
    // client's address.
    test_support::HttpResult install(const std::string& path, const Json& body, std::vector<std::string> h = {}) {
        h.push_back("Content-Type: application/json");
        h.push_back("X-Forwarded-For: " + op->address());
        return test_support::http_request("POST", srv->url("/api/installation/" + path), body.dump(), h);
    }
    // Counts in the table itself, past the session code under test. The count starts at -1, so a
    // query that never ran cannot pass for "no sessions". The comparison is exact, so the id must
    // be given in its stored upper case.
    int session_rows(const std::string& id) {
        int n = -1;
        server::db_models::get_session([&](soci::session& sql) {
            sql << "SELECT COUNT(*) FROM sessions WHERE company_id = :id", soci::use(id, "id"), soci::into(n);
        });
        return n;
    }

    // Members are destroyed from the last to the first, so client, server and database also go in
    // the right order without TearDown's resets.
    std::optional<tenant_test::Database> base;
    std::optional<test_server::LiveServer> srv;
    std::optional<test_server::OperatorClient> op;
};

}  // namespace

TEST_F(AdminPostgres, RemovalTakesTheRowAndItsSessionsAtOnce) {
    add("FORA", "fora@x.br");
    add("FICA", "fica@x.br");
    const std::string gone = company_login("fora@x.br"), kept = company_login("fica@x.br");
    // Proves that the login wrote a row; without this, the count of 0 after the removal would show
    // nothing.
    ASSERT_EQ(session_rows("FORA"), 1);

    // The path has the id in lower case while the row holds "FORA", so the route must find it
    // regardless of case.
    EXPECT_EQ(json_of(op->call("DELETE", "/api/admin/companies/fora"))["message"], "Empresa removida");
    EXPECT_FALSE(db::get_company_by_id_db("FORA"));
    EXPECT_FALSE(ca::get_file_company_record("FORA"));
    EXPECT_EQ(session_rows("FORA"), 0);
    // With its row gone the old cookie is worth nothing and the request is redirected, while the
    // other company's session still answers.
    EXPECT_EQ(test_support::http_get(srv->url("/api/auth/me"), {"Cookie: session_token=" + gone}).status, 302);
    EXPECT_EQ(
        json_of(test_support::http_get(srv->url("/api/auth/me"), {"Cookie: session_token=" + kept}))["authenticated"],
        true);

    // The same request is refused or accepted depending only on the last argument of call(), so
    // the 403 comes from what that argument changes.
    EXPECT_EQ(op->call("DELETE", "/api/admin/companies", nullptr, false).status, 403);
    EXPECT_EQ(json_of(op->call("DELETE", "/api/admin/companies"))["message"], "Todas as empresas foram removidas");
    EXPECT_EQ(db::get_all_companies_db(), Json::array());
    EXPECT_EQ(session_rows("FICA"), 0);
    EXPECT_EQ(reg::get_companies(), Json::array());
}

TEST_F(AdminPostgres, LoginChangesAndStorageSettingsReachBothStores) {
    add("LOG", "log@x.br");
    op->call("POST", "/api/admin/companies/log/set-login", {{"email", ""}, {"login_password", "nova-pg"}});
    for (const auto& rec : {db::get_company_by_id_db("LOG"), ca::get_file_company_record("LOG")}) {
        ASSERT_TRUE(rec);
        EXPECT_EQ((*rec)["email"], "log@x.br");
        EXPECT_TRUE(security::verify_password((*rec)["password_hash"].get<std::string>(), "nova-pg"));
    }

    op->call("POST", "/api/admin/companies/log/set-r2-config",
             {{"account_id", "conta"}, {"api_token", "token-abcd1234wxyz"}, {"bucket", "balde"}});
    // The token now comes in its masked form, the last four characters of the real one after
    // asterisks. The bucket changes as well, so the checks below can tell a save that kept the
    // token from a save that never happened.
    op->call("POST", "/api/admin/companies/log/set-r2-config",
             {{"account_id", "conta"}, {"api_token", "****wxyz"}, {"bucket", "balde2"}});
    const auto row = db::get_company_by_id_db("LOG");
    const Json cfg = reg::read_r2_config((*row)["r2_config"]).value_or(Json());
    EXPECT_EQ(cfg["api_token"], "token-abcd1234wxyz") << "the masked form kept the row's token";
    EXPECT_EQ(cfg["bucket_name"], "balde2");
    std::string raw;
    // Plain SQL skips the code that opens the sealed value, so raw is what the database really
    // holds.
    server::db_models::get_session([&](soci::session& sql) {
        sql << "SELECT r2_config FROM companies WHERE company_id = 'LOG'", soci::into(raw);
    });
    EXPECT_EQ(raw.find("token-abcd1234wxyz"), std::string::npos) << "sealed at rest: " << raw;

    EXPECT_EQ(op->call("POST", "/api/admin/companies/NADA/set-allowed-apps", {{"apps", "x"}}).status, 404);
}

TEST_F(AdminPostgres, TheOperatorsCreationInsertsAndThenUpdates) {
    const Json body = {
        {"company_id", "novapg"}, {"name", "Nova"}, {"phone", "1"}, {"email", "nova@x.br"}, {"password", "senha-nova"}};
    EXPECT_EQ(json_of(op->call("POST", "/api/admin/companies", body))["message"], "Empresa cadastrada com sucesso");
    EXPECT_EQ(db::get_company_by_id_db("NOVAPG")->value("name", ""), "Nova");
    // Only the name differs. The id and e-mail already belong to this company, and that must count
    // as an update, not as a duplicate.
    Json again = body;
    again["name"] = "Nova 2";
    EXPECT_EQ(json_of(op->call("POST", "/api/admin/companies", again))["message"], "Empresa atualizada");
    EXPECT_EQ(db::get_company_by_id_db("NOVAPG")->value("name", ""), "Nova 2");
    EXPECT_EQ(ca::get_file_company_record("NOVAPG")->value("name", ""), "Nova 2");
}

TEST_F(AdminPostgres, InstallationSeesTheTablesCompanies) {
    // Only in the table: its id is drawn again, its e-mail is taken.
    ASSERT_TRUE(
        db::save_company_db({{"company_id", "BROSKC4CA4238000001"},
                             {"name", "Só na tabela"},
                             {"email", "tabela@x.br"},
                             {"password_hash", security::hash_password(kMaster)},
                             {"r2_config", R"({"account_id": "c", "api_token": "t-123", "bucket_name": "b"})"}}));
    inst::set_node_source([] { return std::optional<std::uint64_t>(1); });
    std::uint32_t next = 1;
    // The draws run 1, 2, 3 and so on. Draw 1 leads to BROSKC4CA4238000001, which the table
    // already has, so the new company must end up with draw 2 and the id ending in 000002. The
    // fixed node keeps the rest of the id predictable.
    inst::set_random_source([&] { return next++; });

    // The e-mail differs from the row's only in case and no registry file was written for it, so
    // the refusal can only come from the table.
    auto r = install("create-company", {{"name", "N"}, {"email", "TABELA@x.br"}, {"password", "p"}});
    EXPECT_EQ(json_of(r)["message"], "Email já cadastrado");
    r = install("create-company", {{"name", "N"}, {"email", "livre@x.br"}, {"password", "mestre-livre"}});
    const Json made = json_of(r);
    ASSERT_EQ(made["success"], true) << r.body;
    EXPECT_EQ(made["company_id"], "BROSKC4CA4238000002");
    EXPECT_EQ(db::get_company_by_id_db("BROSKC4CA4238000001")->value("name", ""), "Só na tabela")
        << "never written over";
    EXPECT_TRUE(db::get_company_by_id_db("BROSKC4CA4238000002"));

    EXPECT_EQ(
        json_of(test_support::http_get(srv->url("/api/installation/check-email?email=tabela%40X.br")))["available"],
        false);

    r = install("recover-company", {{"email", "tabela@x.br"}, {"password", kMaster}});
    EXPECT_EQ(json_of(r)["r2_config"], (Json{{"account_id", "c"}, {"api_token", "t-123"}, {"bucket_name", "b"}}))
        << r.body;

    const Json cfg = {{"account_id", "c2"}, {"api_token", "t-456"}, {"bucket_name", "b2"}};
    // The id is sent in lower case, and the token handed out at creation is what identifies the
    // caller for this request.
    r = install("setup-r2", {{"company_id", "broskc4ca4238000002"}, {"r2_config", cfg}},
                {"X-API-Token: " + made["api_token"].get<std::string>()});
    EXPECT_EQ(json_of(r)["success"], true) << r.body;
    EXPECT_EQ(reg::read_r2_config((*db::get_company_by_id_db("BROSKC4CA4238000002"))["r2_config"]), cfg);
}
