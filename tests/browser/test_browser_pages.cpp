// The pages in headless Chromium: the landing page, the terms and the QR code
// load from a real server on loopback, are drawn with their icons, keep every
// request on this machine, and the login script follows only paths of this
// site. With TAVERNIL_TEST_ARTIFACTS set the screenshots are kept in its
// "browser-shots", else they go with the test's temporary folder.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "../server/live_server.hpp"
#include "admin/services/security.hpp"
#include "core/config/config.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/session_store.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

std::string command_path(const std::string& name) {
    auto r = test_support::run_process("/bin/sh", {"-c", "command -v " + name});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return r.exit_code == 0 ? out : "";
}

fs::path screenshot_folder(const test_support::TestEnv& env) {
    const char* kept = std::getenv("TAVERNIL_TEST_ARTIFACTS");
    return (kept && *kept ? fs::path(kept) : env.root()) / "browser-shots";
}

}  // namespace

TEST(BrowserPages, LandingTermsAndQrCodeAsAPersonSeesThem) {
    const fs::path tools = fs::path(TAVERNIL_SOURCE_DIR) / "tests" / "browser";
    const std::string chromium = command_path("chromium");
    ASSERT_FALSE(chromium.empty()) << "chromium ausente: rode scripts/install-deps.sh";
    ASSERT_TRUE(fs::exists(tools / "node_modules" / "playwright-core"))
        << "playwright-core ausente: rode scripts/install-deps.sh";

    test_support::TestEnv env;
    config::reload();
    server::company_access::forget_registry_cache();
    server::company_access::save_company_record({{"company_id", "FRIGO"},
                                                 {"name", "Frigorífico Boa Vista"},
                                                 {"email", "gerente@boavista.test"},
                                                 {"phone", "(64) 3600-0000"},
                                                 {"allowed_apps", "balanca_entrada,escritorio,resumo"},
                                                 {"password_hash", security::hash_password("senha-mestre")},
                                                 {"app_passwords", R"({"resumo": "segredo"})"}});
    const double now = static_cast<double>(::time(nullptr));
    ASSERT_TRUE(server::session_store::save_file_session("painel-navegador", {"FRIGO", now, now + 3600, true}));
    auto options = test_server::options(false);
    test_server::LiveServer srv(server::build_app(options));
    ASSERT_TRUE(srv.ready());
    const fs::path shots = screenshot_folder(env);
    const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
    const std::string node = command_path("node");
    ASSERT_FALSE(node.empty()) << "node ausente";
    auto r = test_support::run_process(
        node, {(tools / "pages.mjs").string(), base, shots.string(), chromium, "painel-navegador", "senha-mestre"},
        {{"HOME", env.home().string()}}, 180);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* shot :
         {"landing.png", "terms.png", "qr-code.png", "login-resumo.png", "hub.png", "escritorio.png"})
        EXPECT_TRUE(fs::exists(shots / shot)) << shot;
}
