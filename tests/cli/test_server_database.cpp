// The hosted server process and its tenant database: a configured PostgreSQL
// that cannot be reached ends the process with an error instead of serving on
// SQLite.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

TEST(ServerDatabase, AnUnreachablePostgresEndsTheServerWithAnError) {
    test_support::TestEnv env;
    const int port = test_support::free_port();
    const std::map<std::string, std::string> vars = {
        {"HOME", env.home().string()},
        {"LOCALAPPDATA", env.local_app_data().string()},
        {"XDG_DATA_HOME", (env.root() / "xdg-data").string()},
        {"TAVERNIL_APP_DIR", env.app_dir().string()},
        {"SERVER_MODE", "1"},
        {"DATABASE_URL", "postgresql://x@127.0.0.1:9/none"},
        {"DB_START_TIMEOUT", "1"},
    };
    auto r = test_support::run_process(
        TAVERNIL_EXE, {"--server-only", "--host", "127.0.0.1", "--port", std::to_string(port)}, vars, 60);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find("Failed to create PostgreSQL engine: "), std::string::npos) << all;
    EXPECT_NE(all.find("Database unavailable at start-up; not falling back to SQLite."), std::string::npos) << all;
    EXPECT_EQ(all.find("Using SQLite fallback"), std::string::npos) << all;
}
