#pragma once
// A fresh tenant database for one test, on SQLite ("tenant.db" of the test's
// own folders) or on the PostgreSQL server the test script started
// (TAVERNIL_TEST_DATABASE_URL, else DATABASE_URL, when the program starts: each
// test gets a database of its own, dropped at the end). Log lines of the test
// are read back from a JSON file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "server/middleware/database_unavailable.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/db_work.hpp"
#include "server/tenant/soci.hpp"
#include "server/web/structured_logging.hpp"
#include "support/log_lines.hpp"
#include "support/test_env.hpp"

namespace tenant_test {

enum class Backend { Sqlite, Postgres };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "SQLite" : "PostgreSQL";
}

// The server the test script started (TAVERNIL_TEST_DATABASE_URL, which only
// the tests read, else DATABASE_URL), read before any test changes the variables.
inline const std::optional<std::string> kPostgresUrl = []() -> std::optional<std::string> {
    for (const char* name : {"TAVERNIL_TEST_DATABASE_URL", "DATABASE_URL"})
        if (const char* v = std::getenv(name); v && *v) return std::string(v);
    return std::nullopt;
}();

// The address with its database name replaced.
inline std::string with_database(const std::string& url, const std::string& db) {
    const auto query = url.find('?');
    const std::string base = url.substr(0, query);
    const std::string rest = query == std::string::npos ? "" : url.substr(query);
    const auto slash = base.find('/', base.find("://") + 3);
    return (slash == std::string::npos ? base : base.substr(0, slash)) + "/" + db + rest;
}

inline void admin_exec(const std::string& sql) {
    soci::session s(soci::postgresql, server::db_models::pg_connect_string(*kPostgresUrl, 5));
    s << sql;
}

// One database per test: a test's own folders, its own variables, its own log file.
class Database {
public:
    explicit Database(Backend b) : backend_(b) {
        for (const char* v : {"DATABASE_URL", "NEON_DATABASE_URL", "FORCE_SQLITE", "TENANT_SECRET_KEY", "SQL_ECHO",
                              "DB_START_TIMEOUT", "DB_POOL_SIZE", "DB_MAX_OVERFLOW", "HTTPS"})
            env.set(v, std::nullopt);
        log_file = env.root() / "log.jsonl";
        server::structured_logging::configure_structured_logging("INFO", true, log_file.string());
        server::db_models::reset_engine();
        // An outage an earlier test of this process left behind (a paused
        // database, a note on this thread from a call made outside a request)
        // is not this test's.
        server::db_work::forget_outage();
        server::database_unavailable::clear();
    }
    ~Database() {
        server::db_models::reset_engine();
        if (!name_.empty()) {
            try {
                admin_exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
            } catch (...) {}
        }
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Points DATABASE_URL at a new, empty database of the test server.
    void create_postgres_database() {
        std::random_device rd;
        name_ = "tavernil_t" + std::to_string(rd()) + std::to_string(rd() % 1000);
        admin_exec("CREATE DATABASE " + name_);
        env.set("DATABASE_URL", with_database(*kPostgresUrl, name_));
    }

    Backend backend() const { return backend_; }

    // The messages of the log file so far.
    std::vector<std::string> messages(const std::string& logger = "") const {
        std::vector<std::string> out;
        for (const auto& l : test_support::json_lines(test_support::read_file(log_file)))
            if (logger.empty() || l["logger"] == logger) out.push_back(l["message"].get<std::string>());
        return out;
    }
    bool logged(const std::string& text) const {
        for (const auto& m : messages())
            if (m.find(text) != std::string::npos) return true;
        return false;
    }

    test_support::TestEnv env;
    std::filesystem::path log_file;

private:
    Backend backend_;
    std::string name_;
};

// SQL straight on the current engine, for what the store does not show.
inline void exec(const std::string& sql) {
    server::db_models::get_session([&](soci::session& s) { s << sql; });
}
inline std::string scalar(const std::string& sql) {
    std::string out;
    soci::indicator ind = soci::i_ok;
    server::db_models::get_readonly_session([&](soci::session& s) { s << sql, soci::into(out, ind); });
    return ind == soci::i_ok ? out : "";
}
inline long long count(const std::string& sql) {
    long long n = 0;
    server::db_models::get_readonly_session([&](soci::session& s) { s << sql, soci::into(n); });
    return n;
}

// A test's fixture: the database of the parameter's engine, initialised.
class TenantTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::Postgres && !kPostgresUrl)
            GTEST_SKIP() << "DATABASE_URL is not set: scripts/test-postgres.sh starts a PostgreSQL server and runs "
                            "these tests against it";
        db_.emplace(GetParam());
        if (GetParam() == Backend::Postgres) db_->create_postgres_database();
        ASSERT_TRUE(server::db_models::init_database());
    }
    void TearDown() override { db_.reset(); }
    Database& db() { return *db_; }
    bool postgres() const { return GetParam() == Backend::Postgres; }

private:
    std::optional<Database> db_;
};

}  // namespace tenant_test
