// The tenant database on a real PostgreSQL server (scripts/test-postgres.sh
// starts one): the store's cases of the SQLite run, the start-up sequence, and
// the pool's limits, test before use and application name.

#include "server/startup.hpp"
#include "server/tenant/store_cases.hpp"

namespace tenant_test {
// TenantStore is the parameterized suite of store_cases.hpp; this line gives it Postgres as its
// one parameter here, so its cases run against that server, with backend_name forming the last
// part of each test's name.
INSTANTIATE_TEST_SUITE_P(Engines, TenantStore, ::testing::Values(Backend::Postgres), backend_name);
}  // namespace tenant_test

namespace {

using tenant_test::Backend;
using tenant_test::count;
using tenant_test::Database;
using tenant_test::scalar;

// The database is held in an optional, so a skipped test never builds one. GoogleTest runs
// TearDown even after a skip in SetUp, and resetting an empty optional does nothing.
class Postgres : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tenant_test::kPostgresUrl)
            GTEST_SKIP() << "DATABASE_URL is not set: scripts/test-postgres.sh starts a PostgreSQL server and runs "
                            "these tests against it";
        db_.emplace(Backend::Postgres);
        db_->create_postgres_database();
    }
    void TearDown() override { db_.reset(); }
    Database& db() { return *db_; }

private:
    std::optional<Database> db_;
};

// Runs the whole start-up twice on one database, and checks through the log, the catalog and the
// version table that the second pass changes nothing.
TEST_F(Postgres, StartUpCreatesThePooledEngineTheSchemaAndOneRevision) {
    db().env.set("SERVER_MODE", "1");
    server::startup::lifespan(true, {});
    EXPECT_TRUE(db().logged("PostgreSQL engine created with pool (size=10, overflow=20)"));
    EXPECT_TRUE(db().logged("Database initialized (PostgreSQL)"));
    EXPECT_TRUE(db().logged("Migration status: {\"current\": 4, \"head\": 4, \"pending\": false}"));
    EXPECT_FALSE(db().logged("Using SQLite fallback"));
    EXPECT_TRUE(server::db_models::db_enabled());
    EXPECT_TRUE(server::db_auth::db_enabled());
    // In LIKE a bare underscore matches any character. The C++ literal sends \_ to the server, so
    // only names that begin with "ix_" count, and current_schema() leaves out the indexes of other
    // schemas.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname LIKE 'ix\\_%'"),
              22);

    // A restart finds the revision recorded and adds none.
    server::db_models::reset_engine();
    server::startup::lifespan(true, {});
    EXPECT_EQ(count("SELECT COUNT(*) FROM tenant_schema_version"), 4);
    EXPECT_EQ(server::db_models::check_migration_status()["pending"], false);
    // No SQLite file may appear, which would betray a fallback that the log did not mention.
    EXPECT_FALSE(std::filesystem::exists(db().env.app_dir() / "tenant.db"));
}

TEST_F(Postgres, PoolSizesComeFromTheEnvironment) {
    db().env.set("DB_POOL_SIZE", "3");
    db().env.set("DB_MAX_OVERFLOW", "4");
    server::startup::lifespan(false, {});
    EXPECT_TRUE(db().logged("PostgreSQL engine created with pool (size=3, overflow=4)"));
    EXPECT_EQ(server::db_models::get_engine()->options().pool_size, 3);
}

TEST_F(Postgres, ThePoolLendsSizePlusOverflowAndClosesTheOverflowOnReturn) {
    // Two connections are kept and one more may overflow, so three can be lent at once.
    auto engine = server::db_models::create_pg_engine(2, 1, 0);
    ASSERT_TRUE(engine);
    auto options = engine->options();
    EXPECT_EQ(options.timeout_seconds, 30.0);
    EXPECT_EQ(options.recycle_seconds, 3600.0);
    // The same limits with a short wait.
    auto url = server::db_models::pg_connect_string(*server::db_models::get_database_url(), 5);
    // Only the wait is shortened; the copied options keep the size, overflow and recycle time read
    // above.
    options.timeout_seconds = 0.3;
    auto quick = server::tenant::Engine::pooled(server::tenant::Dialect::Postgres, url, options);
    {
        // Holding the leases keeps all three connections lent, so the next acquire() has to wait
        // and then throw.
        std::vector<server::tenant::Lease> leases;
        for (int i = 0; i < 3; ++i) leases.push_back(quick->acquire());
        EXPECT_EQ(quick->open_connections(), 3);
        const auto started = std::chrono::steady_clock::now();
        try {
            quick->acquire();
            ADD_FAILURE() << "a fourth connection was lent";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("QueuePool limit of size 2 overflow 1 reached"), std::string::npos);
        }
        // The bound sits a little under the 0.3 s limit: the refusal has to come after a wait, not
        // at once.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
        // A waiting caller gets the first connection given back.
        std::thread waiter([&] { EXPECT_NO_THROW(quick->acquire()); });
        // Lets the waiter reach acquire() while the pool is still full; 50 ms is well inside its
        // own 0.3 s limit. Its lease is a temporary, so it goes back as soon as it is obtained.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        leases.pop_back();
        waiter.join();
    }
    // The end of the block returned the last two leases, so nothing is lent any more.
    EXPECT_EQ(quick->lent_connections(), 0);
    EXPECT_EQ(quick->open_connections(), 2);  // the overflow one was closed
}

// Kills the connections behind the pool's back; the next look-up must still succeed, with no error
// logged on the way.
TEST_F(Postgres, AConnectionThatDiedIsReplacedBeforeUse) {
    ASSERT_TRUE(server::db_models::init_database());
    ASSERT_TRUE(server::db_auth::save_company_db(tenant_test::company("ACME", "a@acme.com")));
    EXPECT_EQ(scalar("SELECT current_setting('application_name')"), "tavernil");
    EXPECT_EQ(scalar("SELECT current_setting('TimeZone')"), "UTC");
    // The server ends every connection of ours, kept ones included.
    const std::string database = scalar("SELECT current_database()");
    // The filter on database and application name spares other databases and connections that go
    // by another name. The database name was fetched beforehand through a connection that this
    // statement may end.
    tenant_test::admin_exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database +
                            "' AND application_name = 'tavernil'");
    EXPECT_TRUE(server::db_auth::get_company_by_id_db("ACME"));
    EXPECT_FALSE(db().logged("Erro ao buscar company por ID: "));
}

// _connect() hands out a connection of its own, and with no address configured it throws instead
// of returning an empty pointer.
TEST_F(Postgres, DirectConnectionOutsideThePool) {
    auto s = server::db_auth::_connect();
    ASSERT_TRUE(s);
    int one = 0;
    *s << "SELECT 1", soci::into(one);
    EXPECT_EQ(one, 1);
    // nullopt removes the variable, so the second call finds no address.
    db().env.set("DATABASE_URL", std::nullopt);
    try {
        server::db_auth::_connect();
        ADD_FAILURE() << "connected without an address";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "DATABASE_URL/NEON_DATABASE_URL nao configurado");
    }
}

}  // namespace
