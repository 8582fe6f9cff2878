// The pages in headless Chromium: the landing page, the terms and the QR code
// load from a real server on loopback, are drawn with their icons, keep every
// request on this machine, and the login script follows only paths of this
// site.

#include "admin/services/security.hpp"
#include "browser_app.hpp"

TEST(BrowserPages, LandingTermsAndQrCodeAsAPersonSeesThem) {
    browser_test::BrowserApp app(false);
    app.add_company({{"company_id", "FRIGO"},
                     {"name", "Frigorífico Boa Vista"},
                     {"email", "gerente@boavista.test"},
                     {"phone", "(64) 3600-0000"},
                     {"allowed_apps", "balanca_entrada,escritorio,resumo"},
                     {"password_hash", security::hash_password("senha-mestre")},
                     {"app_passwords", R"({"resumo": "segredo"})"}});
    const double now = static_cast<double>(::time(nullptr));
    ASSERT_TRUE(server::session_store::save_file_session("painel-navegador", {"FRIGO", now, now + 3600, true}));
    ASSERT_TRUE(app.start());
    auto r = app.run("pages.mjs", {"painel-navegador", "senha-mestre"}, 180);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* shot :
         {"landing.png", "terms.png", "qr-code.png", "login-resumo.png", "hub.png", "escritorio.png"})
        EXPECT_TRUE(std::filesystem::exists(app.shots() / shot)) << shot;
}

// The hosted company's settings page, reached from the hub: the desktop token
// shown and a new one made by the page's own button.
TEST(BrowserPages, SettingsPageShowsTheDesktopTokenAndMakesANewOne) {
    browser_test::BrowserApp app(true);
    app.add_company({{"company_id", "FRIGO"},
                     {"name", "Frigorífico Boa Vista"},
                     {"email", "gerente@boavista.test"},
                     {"password_hash", security::hash_password("senha-mestre")}});
    const double now = static_cast<double>(::time(nullptr));
    ASSERT_TRUE(server::session_store::save_file_session("painel-configuracoes", {"FRIGO", now, now + 3600, true}));
    ASSERT_TRUE(app.start());
    auto r = app.run("settings.mjs", {"painel-configuracoes"}, 120);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* shot : {"configuracoes.png", "configuracoes-novo-token.png"})
        EXPECT_TRUE(std::filesystem::exists(app.shots() / shot)) << shot;
}
