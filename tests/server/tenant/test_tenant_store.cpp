// The company-and-session store on SQLite; tests/postgres runs the same cases
// on PostgreSQL.

#include "core/config/secure_store.hpp"
#include "server/tenant/store_cases.hpp"

using tenant_test::Backend;

namespace tenant_test {
// The parameter's name ends each test's name, as in
// Engines/TenantStore.TwoHundredThreadsAtOnce/SQLite.
INSTANTIATE_TEST_SUITE_P(Engines, TenantStore, ::testing::Values(Backend::Sqlite), backend_name);
}  // namespace tenant_test

namespace {

using tenant_test::Database;

// These cases build the Database themselves instead of using the fixture, because they need to
// change variables or look at the folders around the first initialisation.
TEST(TenantSqlite, TheFileIsTenantDbInTheRegistryFolderNeverTheHistoryDatabase) {
    Database db(Backend::Sqlite);
    ASSERT_TRUE(server::db_models::init_database());
    EXPECT_FALSE(server::db_models::db_enabled());
    EXPECT_EQ(server::db_models::tenant_db_path(), db.env.app_dir() / "tenant.db");
    EXPECT_TRUE(std::filesystem::exists(db.env.app_dir() / "tenant.db"));
    EXPECT_FALSE(std::filesystem::exists(db.env.app_dir() / "banco_rastreabilidade.db"));
    EXPECT_TRUE(db.logged("Using SQLite fallback (no DATABASE_URL or forced)"));
    EXPECT_TRUE(db.logged("Database initialized (SQLite)"));
}

TEST(TenantSqlite, ForcedSqliteIgnoresTheAddress) {
    Database db(Backend::Sqlite);
    // The address is set after the Database is built, since its constructor clears this variable.
    db.env.set("DATABASE_URL", "postgresql://x@127.0.0.1:9/none");
    db.env.set("FORCE_SQLITE", "true");
    // SQLite is demanded twice, by the variable and by the third argument, and the address must
    // then leave no trace even in the log.
    ASSERT_TRUE(server::db_models::init_database(10, 20, true));
    EXPECT_FALSE(server::db_models::db_enabled());
    EXPECT_FALSE(db.logged("PostgreSQL"));
}

// Falling back to an empty local file would make the companies seem to have vanished, so an
// unreachable server has to stay an error.
TEST(TenantSqlite, AnUnreachablePostgresIsNeverReplacedBySqlite) {
    Database db(Backend::Sqlite);
    db.env.set("DATABASE_URL", "postgresql://x@127.0.0.1:9/none");
    db.env.set("DB_START_TIMEOUT", "1");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(server::db_models::initialize(), server::db_models::InitOutcome::DatabaseUnavailable);
    // With a limit of one second the start-up must keep trying for about that long and not give up
    // at the first refusal; 900 ms leaves some slack for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_TRUE(db.logged("Failed to create PostgreSQL engine: "));
    EXPECT_TRUE(db.logged("Database unavailable at start-up; not falling back to SQLite."));
    // The first use later tries PostgreSQL again, and fails rather than fall back.
    EXPECT_FALSE(server::db_auth::get_company_by_id_db("ACME"));
    // Checked after the lookup, so it covers both the start-up and the later attempt.
    EXPECT_FALSE(db.logged("Using SQLite fallback"));
    EXPECT_FALSE(std::filesystem::exists(db.env.app_dir() / "tenant.db"));
}

TEST(TenantSqlite, SqlEchoLogsStatementsWithoutTheirValues) {
    Database db(Backend::Sqlite);
    db.env.set("SQL_ECHO", "TRUE");
    ASSERT_TRUE(server::db_models::init_database());
    ASSERT_TRUE(server::db_auth::save_company_db(tenant_test::company("ECO", "segredo@eco.com")));
    ASSERT_TRUE(server::db_auth::get_company_by_email_db("segredo@eco.com"));
    const auto sql = db.messages("tenant.sql");
    // Without this the loop below would pass on an empty log and prove nothing.
    ASSERT_FALSE(sql.empty());
    bool saw_insert = false;
    for (const auto& m : sql) {
        // The address was used in both an insert and a lookup, so neither statement may show its
        // bound value.
        EXPECT_EQ(m.find("segredo"), std::string::npos) << m;
        saw_insert = saw_insert || m.find("INSERT INTO companies") != std::string::npos;
    }
    EXPECT_TRUE(saw_insert);
}

TEST(TenantSecrets, TheKeyComesFromTheSettingElseAnOwnerOnlyFile) {
    Database db(Backend::Sqlite);
    namespace ts = server::tenant_secrets;
    // No key is set at this point, so sealing has to create the key file that is checked below.
    auto sealed = ts::seal("token-1", "api_token");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->rfind("enc:", 0), 0u);
    EXPECT_EQ(ts::open(*sealed, "api_token"), "token-1");
    // Bound to its field: the same value under the storage token opens nothing.
    EXPECT_FALSE(ts::open(*sealed, "r2_config.api_token"));
    const auto file = db.env.app_dir() / "tenant_secret.key";
    ASSERT_TRUE(std::filesystem::exists(file));
    // The mask keeps just the nine permission bits, which must be read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Under another key the value is unreadable: read as missing, never as text.
    db.env.set("TENANT_SECRET_KEY", secure_store::base64_encode(std::string(32, 'k')));
    // The key in the setting takes precedence over the file, which still exists, so the value
    // sealed with the file's key no longer opens.
    EXPECT_FALSE(ts::open(*sealed, "api_token"));
    auto under_env = ts::seal("token-2", "api_token");
    ASSERT_TRUE(under_env);
    EXPECT_EQ(ts::open(*under_env, "api_token"), "token-2");
    EXPECT_EQ(ts::open("texto-puro", "api_token"), "texto-puro");

    // An unusable setting is reported and sealing is refused; it does not quietly fall back to the
    // key file.
    db.env.set("TENANT_SECRET_KEY", "curta");
    EXPECT_TRUE(ts::key_problem());
    EXPECT_FALSE(ts::seal("token-3", "api_token"));

    // Covers equal texts, a difference in the last character, and a text that is only the
    // beginning of the other.
    EXPECT_TRUE(ts::tokens_equal("abc", "abc"));
    EXPECT_FALSE(ts::tokens_equal("abc", "abd"));
    EXPECT_FALSE(ts::tokens_equal("abc", "abcd"));
}

}  // namespace
