// Standard output of the real server process.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/log_lines.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

using Json = nlohmann::ordered_json;
using test_support::http_get;
using test_support::json_lines;
using test_support::keys_of;
using test_support::kLogHead;
using test_support::of_logger;

TEST(StructuredLogs, TheServerProcessWritesOnlyJsonLinesToStandardOutput) {
    test_support::TestEnv env;
    const int port = test_support::free_port();
    const auto logs = env.root() / "processo";
    std::filesystem::create_directories(logs);
    auto child = test_support::start_process(
        TAVERNIL_EXE, {"--server-only", "--host", "127.0.0.1", "--port", std::to_string(port)},
        {{"SERVER_MODE", "1"}, {"LOG_JSON", "true"}}, logs.string());
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The child needs time to bind its port, and a request sent before that would be refused and
    // leave no access line to look for.
    ASSERT_TRUE(test_support::wait_for_http(base + "/health"));
    // The correlation id picks this request's log line out later, and the token is a marker that
    // must not turn up in the output.
    http_get(base + "/health?api_token=nao-pode-aparecer", {"X-Correlation-ID: processo-1"});
    http_get(base + "/api/meta");
    ::kill(child.pid, SIGTERM);
    // The output is examined only after the process has ended, and ending on SIGTERM has to count
    // as a normal exit with 0.
    auto result = test_support::wait_process(child, 20);
    EXPECT_EQ(result.exit_code, 0) << result.err;

    ASSERT_FALSE(result.out.empty());
    std::vector<Json> lines;
    ASSERT_NO_THROW(lines = json_lines(result.out)) << result.out;
    for (const auto& l : lines) {
        ASSERT_TRUE(l.is_object());
        auto keys = keys_of(l);
        // This has to be an ASSERT: with fewer than seven keys, begin() + 7 below would run past
        // the end. ordered_json keeps the keys as written, so their order is compared too.
        ASSERT_GE(keys.size(), 7u) << l.dump();
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7), kLogHead) << l.dump();
        EXPECT_EQ(l["service"], "tavernil");
    }
    EXPECT_EQ(result.out.find("nao-pode-aparecer"), std::string::npos);
    bool found = false;
    for (const auto& l : of_logger(lines, "http.access")) {
        // The health polling and the /api/meta request are not this one; without the found flag, a
        // log lacking the line would pass unnoticed.
        if (l["correlation_id"] != "processo-1") continue;
        found = true;
        EXPECT_EQ(l["request"]["query"], "api_token=***");
    }
    EXPECT_TRUE(found) << result.out;
}
