#pragma once
// A real server for a browser test and the sessions a phone would hold: the
// hosted server (one data folder per company) or a desktop's, in a temporary
// folder, with companies written through the store's own writer and, for an
// app, the company session ("session_token") plus the signed browser session
// that says the app login passed ("auth_<slug>"). `run` drives a script of this
// folder in the system's chromium through playwright-core (browser_kit.mjs).
// With TAVERNIL_TEST_ARTIFACTS set the screenshots are kept in its
// "browser-shots", else they go with the test's temporary folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../server/live_server.hpp"
#include "core/config/config.hpp"
#include "server/middleware/session.hpp"
#include "server/services/company_access.hpp"
#include "server/services/floor/ferros_dia.hpp"
#include "server/services/floor/idempotency.hpp"
#include "server/services/history_rows.hpp"
#include "server/tenant/session_store.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace browser_test {

namespace fs = std::filesystem;

inline constexpr const char* kSecret = "segredo-de-teste-do-navegador";

inline std::string command_path(const std::string& name) {
    auto r = test_support::run_process("/bin/sh", {"-c", "command -v " + name});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return r.exit_code == 0 ? out : "";
}

inline fs::path tools_dir() { return fs::path(TAVERNIL_SOURCE_DIR) / "tests" / "browser"; }

// The cookies of a browser that logged into an app.
struct AppSession {
    std::string session_token;  // the company session
    std::string session;        // the signed browser session
};

class BrowserApp {
public:
    explicit BrowserApp(bool hosted) {
        env_.set("SERVER_MODE", hosted ? std::optional<std::string>("1") : std::nullopt);
        env_.set("SESSION_SECRET", kSecret);
        config::reload();
        server::company_access::forget_registry_cache();
        server::floor::ferros_dia::forget_cache();
        server::floor::idempotency::forget_all();
        // The history answers are kept a few seconds by company: another
        // test's program folder held other snapshots.
        server::history_rows::_history_cache_invalidate(server::history_rows::HISTORY_PREFIXES);
    }
    ~BrowserApp() {
        server_.reset();
        server::floor::ferros_dia::forget_cache();
        server::floor::idempotency::forget_all();
        server::history_rows::_history_cache_invalidate(server::history_rows::HISTORY_PREFIXES);
        server::company_access::forget_registry_cache();
        config::reload();
    }
    BrowserApp(const BrowserApp&) = delete;
    BrowserApp& operator=(const BrowserApp&) = delete;

    test_support::TestEnv& env() { return env_; }

    void add_company(const Json& record) {
        server::company_access::save_company_record(record);
        server::company_access::forget_registry_cache();
    }

    AppSession app_session(const std::string& company, const std::string& slug) {
        const double now = static_cast<double>(::time(nullptr));
        const std::string token = "sessao-" + slug + "-" + std::to_string(++sessions_);
        EXPECT_TRUE(server::session_store::save_file_session(token, {company, now, now + 3600, false}));
        const Json browser = {{"auth_" + slug, true}};
        return {token, server::middleware::sign_session(browser, kSecret, static_cast<long long>(now))};
    }

    // Starts the server (after the companies and files are in place).
    bool start() {
        auto options = test_server::options(config::is_server_mode());
        options.settings.session_secret = kSecret;
        server_ = std::make_unique<test_server::LiveServer>(server::build_app(options));
        return server_->ready();
    }
    int port() const { return server_->port(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

    fs::path shots() const {
        const char* kept = std::getenv("TAVERNIL_TEST_ARTIFACTS");
        return (kept && *kept ? fs::path(kept) : env_.root()) / "browser-shots";
    }

    // node <script> <base> <shots> <chromium> args...; a failure message when
    // the tools are missing or the script fails.
    test_support::ProcessResult run(const std::string& script, const std::vector<std::string>& args,
                                    int timeout_seconds = 240) {
        const std::string chromium = command_path("chromium");
        const std::string node = command_path("node");
        EXPECT_FALSE(chromium.empty()) << "chromium ausente: rode scripts/install-deps.sh";
        EXPECT_FALSE(node.empty()) << "node ausente: rode scripts/install-deps.sh";
        EXPECT_TRUE(fs::exists(tools_dir() / "node_modules" / "playwright-core"))
            << "playwright-core ausente: rode scripts/install-deps.sh";
        std::vector<std::string> all = {(tools_dir() / script).string(), base(), shots().string(), chromium};
        all.insert(all.end(), args.begin(), args.end());
        return test_support::run_process(node, all, {{"HOME", env_.home().string()}}, timeout_seconds);
    }

private:
    test_support::TestEnv env_;
    std::unique_ptr<test_server::LiveServer> server_;
    int sessions_ = 0;
};

}  // namespace browser_test
