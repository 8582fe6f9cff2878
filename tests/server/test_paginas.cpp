// The web-app pages over real HTTP on loopback: every address of the route
// table with the gate and the two app guards in front, the fixed texts, the
// company hub (which never shows an app password), the QR code read back with
// zbarimg, and the icons served from our own static folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "admin/services/auth.hpp"
#include "core/config/config.hpp"
#include "core/text/encoding.hpp"
#include "live_server.hpp"
#include "server/middleware/session.hpp"
#include "server/routes/paginas.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/session_store.hpp"
#include "server/web/structured_logging.hpp"
#include "support/log_lines.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = server::company_access;
using test_server::LiveServer;
using test_support::http_get;

// Signs the app cookies made here and is handed to the server in start(). The two must match, or
// the app flags would not be accepted.
constexpr const char* kSecret = "segredo-das-paginas";

// Wall-clock seconds since the epoch, with a fraction. Session times are written from it, and the
// cookie signer gets it cut to whole seconds.
double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Counts matches that do not overlap, because each search resumes after the previous match: "aa"
// occurs twice in "aaaa". The searched text must not be empty, or the position would not advance.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Which credentials a request carries.
enum class Who { Nobody, Panel, PanelOpen, PanelGhost, Plain, AppResumo, AppBalanca, AppEscritorio };

// Gives each test two companies and five file sessions to choose from through Who. FRIGO has a
// list of allowed apps and passwords, LIVRE has neither, and FANTASMA has a session but no company
// record. Tests set extra variables first, then call start(), then send requests.
class Paginas : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings and cached companies may come from an earlier test in the same process, so both
        // are renewed before the records are saved.
        config::reload();
        ca::forget_registry_cache();
        // " frigo " on file: the panel matches ids trimmed and upper-cased.
        ca::save_company_record({{"company_id", "FRIGO"},
                                 {"name", "Frigorífico <Teste>"},
                                 {"email", "contato@frigo.test"},
                                 {"status", "em analise"},
                                 {"allowed_apps", " balanca_entrada , resumo ,"},
                                 {"app_passwords", R"({"resumo": "senha-secreta-42", "escritorio": ""})"}});
        // No allowed_apps here, which the pages treat as every app being open, not as none.
        ca::save_company_record({{"company_id", "LIVRE"}, {"name", "Livre"}});
        // Read once so that the sessions share one base time. In each session the second time is
        // the expiry and the last flag marks a panel session.
        const double t = now_s();
        // A fatal failure in SetUp skips the test body, so no page is judged with a session
        // missing.
        ASSERT_TRUE(server::session_store::save_file_session("painel-frigo", {"FRIGO", t, t + 3600, true}));
        ASSERT_TRUE(server::session_store::save_file_session("painel-livre", {"LIVRE", t, t + 3600, true}));
        ASSERT_TRUE(server::session_store::save_file_session("painel-fantasma", {"FANTASMA", t, t + 3600, true}));
        // Same company as the first session but without the panel flag, which separates the
        // panel's rights from those of a plain company login.
        ASSERT_TRUE(server::session_store::save_file_session("comum-frigo", {"FRIGO", t, t + 3600, false}));
        // Expired ten seconds before the test began, though its company exists and its panel flag
        // is set.
        ASSERT_TRUE(server::session_store::save_file_session("painel-velho", {"FRIGO", t - 20, t - 10, true}));
    }
    // Drops the cached companies so that the next test does not see the ones saved here.
    void TearDown() override {
        config::reload();
        ca::forget_registry_cache();
    }

    // Builds a signed session whose one entry is "auth_" plus the slug, set to true. This is the
    // flag that auth::ensure_auth looks for, so the cookie stands for a finished login to that one
    // app.
    static std::string app_cookie(const char* slug) {
        return "Cookie: session=" + server::middleware::sign_session({{std::string("auth_") + slug, true}}, kSecret,
                                                                     static_cast<long long>(now_s()));
    }
    // Two cookies are in play: session_token names a session file saved in SetUp, while session
    // carries the signed app flags itself. No case sends both, so each request tests one kind of
    // login alone.
    static std::vector<std::string> headers_for(Who who) {
        switch (who) {
            case Who::Nobody: return {};
            case Who::Panel: return {"Cookie: session_token=painel-frigo"};
            case Who::PanelOpen: return {"Cookie: session_token=painel-livre"};
            case Who::PanelGhost: return {"Cookie: session_token=painel-fantasma"};
            case Who::Plain: return {"Cookie: session_token=comum-frigo"};
            case Who::AppResumo: return {app_cookie("resumo")};
            case Who::AppBalanca: return {app_cookie("balanca_entrada")};
            case Who::AppEscritorio: return {app_cookie("escritorio")};
        }
        // The cases above return for each enumerator. This covers a value outside the enum, which
        // would otherwise run off the end of the function.
        return {};
    }

    // Builds the app and starts it on loopback. Variables that a test changes must be set before
    // this call, since the options are gathered here.
    std::unique_ptr<LiveServer> start(bool hosted = false) {
        auto o = test_server::options(hosted);
        // Set after options() so that it replaces whatever secret came with them and matches
        // app_cookie().
        o.settings.session_secret = kSecret;
        auto srv = std::make_unique<LiveServer>(server::build_app(o));
        // A non-fatal check, because the ASSERT macros need a function that returns void.
        EXPECT_TRUE(srv->ready());
        return srv;
    }

    // As a member it is built before SetUp and destroyed after TearDown, so both reloads of the
    // settings run while it is in place.
    test_support::TestEnv env;
};

struct RouteCase {
    const char* name;
    const char* path;
    Who who;
    long status;
    // The empty text is compared too, so a page that answers 200 must not carry a Location header.
    const char* location;  // "" for a page
};

// Each row is one request with one kind of credentials. The same path appears several times to
// separate the guards: /escritorio/ sends FRIGO's panel session to /hub/, because its list holds
// just balanca_entrada and resumo, but opens for LIVRE, which has no list. The status matters as
// well: /painel answers 307 and /painel/ 302. The return address is percent-encoded when there is
// no panel session and plain when the session's company has no record.
const RouteCase kRoutes[] = {
    {"slashless scale entry is a temporary redirect", "/balanca/entrada", Who::Nobody, 307, "/balanca/entrada/"},
    {"slashless conference", "/balanca/conferencia", Who::Nobody, 307, "/balanca/conferencia/"},
    {"slashless viewer", "/balanca/visualizador", Who::Nobody, 307, "/balanca/visualizador/"},
    {"slashless office", "/escritorio", Who::Nobody, 307, "/escritorio/"},
    {"slashless summary", "/resumo", Who::Nobody, 307, "/resumo/"},
    {"old traceability address", "/rastreabilidade", Who::Nobody, 307, "/app-rastreabilidade/"},
    {"slashless traceability", "/app-rastreabilidade", Who::Nobody, 307, "/app-rastreabilidade/"},
    {"old panel", "/painel", Who::Panel, 307, "/empresa/hub/"},
    {"old hub", "/hub", Who::Panel, 307, "/empresa/hub/"},
    {"old panel with slash is 302", "/painel/", Who::Panel, 302, "/empresa/hub/"},
    {"old hub with slash is 302", "/hub/", Who::Panel, 302, "/empresa/hub/"},
    {"old models", "/painel/modelos", Who::Panel, 307, "/empresa/modelos/"},
    {"old models with slash", "/painel/modelos/", Who::Panel, 302, "/empresa/modelos/"},
    {"old panel login", "/painel/login", Who::Nobody, 302, "/empresa/login"},
    {"corral goes to the scale without its slash", "/curral", Who::Plain, 302, "/balanca/entrada"},
    {"corral without a session meets the gate", "/curral", Who::Nobody, 302, "/login"},
    {"unknown app login goes home", "/login/xyz/", Who::Nobody, 302, "/"},
    {"app login of an open app goes to the app", "/login/resumo/", Who::AppResumo, 302, "/resumo/"},
    {"panel session skips every app login", "/login/escritorio/", Who::Panel, 302, "/escritorio/"},
    {"app login page", "/login/resumo/", Who::Nobody, 200, ""},
    {"another app's flag does not open the summary", "/login/resumo/", Who::AppEscritorio, 200, ""},
    {"summary without login", "/resumo/", Who::Nobody, 302, "/login?redirect=/resumo/"},
    {"traceability without login", "/app-rastreabilidade/", Who::Nobody, 302, "/login?redirect=/app-rastreabilidade/"},
    {"plain company session is no app login", "/resumo/", Who::Plain, 302, "/login?redirect=/resumo/"},
    {"expired panel session", "/resumo/", Who::Nobody, 302, "/login?redirect=/resumo/"},
    {"scale alias guards like the entry", "/balanca", Who::Nobody, 302, "/login?redirect=/balanca/entrada/"},
    {"scale alias opens with the entry's flag", "/balanca", Who::AppBalanca, 200, ""},
    {"scale entry with its flag", "/balanca/entrada/", Who::AppBalanca, 200, ""},
    {"summary with its flag", "/resumo/", Who::AppResumo, 200, ""},
    {"office flag only opens the office", "/resumo/", Who::AppEscritorio, 302, "/login?redirect=/resumo/"},
    {"app left out of the company's list", "/escritorio/", Who::Panel, 302, "/hub/"},
    {"app in the company's list", "/resumo/", Who::Panel, 200, ""},
    {"conference not in the list", "/balanca/conferencia/", Who::Panel, 302, "/hub/"},
    {"empty list opens the office", "/escritorio/", Who::PanelOpen, 200, ""},
    {"empty list opens traceability", "/app-rastreabilidade/", Who::PanelOpen, 200, ""},
    {"empty list opens the viewer", "/balanca/visualizador/", Who::PanelOpen, 200, ""},
    {"company login page", "/empresa/login", Who::Nobody, 200, ""},
    {"company login with a panel session", "/empresa/login", Who::Panel, 302, "/empresa/hub/"},
    {"company login with a panel session of no company", "/empresa/login", Who::PanelGhost, 200, ""},
    {"company login with a plain session", "/empresa/login", Who::Plain, 200, ""},
    {"models without a session", "/empresa/modelos/", Who::Nobody, 302,
     "/empresa/login?redirect=%2Fempresa%2Fmodelos%2F"},
    {"models of a company with no record", "/empresa/modelos/", Who::PanelGhost, 302,
     "/empresa/login?redirect=/empresa/modelos/"},
    {"models", "/empresa/modelos/", Who::Panel, 200, ""},
    {"hub of a company with no record", "/empresa/hub/", Who::PanelGhost, 302, "/empresa/login?redirect=/empresa/hub/"},
    {"hub with a plain session", "/empresa/hub/", Who::Plain, 302, "/empresa/login?redirect=%2Fempresa%2Fhub%2F"},
    {"hub", "/empresa/hub/", Who::Panel, 200, ""},
    {"landing", "/", Who::Nobody, 200, ""},
    {"installation", "/instalar", Who::Nobody, 200, ""},
    {"options", "/opcoes", Who::Nobody, 200, ""},
    {"terms", "/terms", Who::Nobody, 200, ""},
    {"privacy", "/privacy", Who::Nobody, 200, ""},
    {"qr code", "/qr-code", Who::Nobody, 200, ""},
    {"general login", "/login", Who::Nobody, 200, ""},
};

}  // namespace

// Sends the whole table to one server, and checks the security policy along with the status and
// the address.
TEST_F(Paginas, EveryAddressAnswersItsStatusAndLocation) {
    auto srv = start();
    for (const auto& c : kRoutes) {
        SCOPED_TRACE(c.name);
        // Redirects are not followed, so the first answer itself is what gets checked.
        auto r = http_get(srv->url(c.path), headers_for(c.who));
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.header("location"), c.location) << c.path;
        if (c.status == 200) {
            EXPECT_TRUE(r.header("content-type").starts_with("text/html")) << c.path;
        }
        // App shells run only the site's own files.
        const std::string p = c.path;
        // _slug_from_path() knows the apps' own addresses. /balanca is added by hand because it is
        // an alias that serves the scale entry.
        const bool app_path = auth::_slug_from_path(p) != "" || p == "/balanca";
        // Both conditions are needed: /balanca/entrada is an app address but answers 307, and
        // /login/resumo/ answers 200 but is not an app. Neither may carry the policy.
        const bool shell = c.status == 200 && app_path;
        // Compared with an empty text for the other answers, so the policy turning up on an
        // ordinary page also fails the test.
        EXPECT_EQ(r.header("content-security-policy"),
                  shell ? "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; "
                          "frame-ancestors 'self'"
                        : "")
            << c.path;
    }
    // An expired panel session is no session at all.
    auto r = http_get(srv->url("/resumo/"), {"Cookie: session_token=painel-velho"});
    // The same answer that a visitor without cookies gets from this address.
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/login?redirect=/resumo/");
}

TEST_F(Paginas, InstallationAndQrCodeAreOpenOnAFreshHostedServer) {
    // The records of SetUp are the desktop's; the hosted data root is empty.
    env.set("SERVER_MODE", "1");
    // The mode must be in the settings before start() builds the app, so the order is set, reload,
    // start.
    config::reload();
    auto srv = start(true);
    for (const char* path : {"/instalar", "/qr-code", "/", "/terms", "/privacy", "/opcoes", "/login"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(http_get(srv->url(path)).status, 200);
    }
    // Exact pages: nothing below them is opened by them.
    EXPECT_EQ(http_get(srv->url("/qr-code/outra")).status, 302);
    EXPECT_EQ(http_get(srv->url("/instalarx")).status, 302);
}

TEST_F(Paginas, LoginPagesAreNeverCached) {
    auto srv = start();
    for (const char* path : {"/login", "/login/resumo/", "/empresa/login"}) {
        SCOPED_TRACE(path);
        // Sent without cookies, because with a matching login some of these addresses redirect
        // instead of showing the form.
        auto r = http_get(srv->url(path));
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate, private");
        EXPECT_EQ(r.header("pragma"), "no-cache");
        EXPECT_EQ(r.header("expires"), "0");
    }
    auto app = http_get(srv->url("/login/resumo/"));
    EXPECT_NE(app.body.find("Resumo diário e relatórios consolidados"), std::string::npos);
    // The form posts to the address without the final slash, unlike the page that shows it.
    EXPECT_NE(app.body.find("action=\"/login/resumo\""), std::string::npos);
}

TEST_F(Paginas, FixedPagesHoldTheirTexts) {
    auto srv = start();
    auto opcoes = http_get(srv->url("/opcoes")).body;
    EXPECT_NE(opcoes.find("<title>Opções</title>"), std::string::npos);
    EXPECT_NE(opcoes.find("As configurações de login e senhas agora estão disponíveis no programa principal."),
              std::string::npos);
    EXPECT_NE(opcoes.find("href=\"/\">← Voltar"), std::string::npos);

    auto terms = http_get(srv->url("/terms")).body;
    EXPECT_NE(terms.find("<title>Termos de Serviço - Ombrevia</title>"), std::string::npos);
    auto privacy = http_get(srv->url("/privacy")).body;
    EXPECT_NE(privacy.find("<title>Política de Privacidade - Ombrevia</title>"), std::string::npos);
    const char* term_heads[] = {"1. Aceitação dos Termos",
                                "2. Descrição do Serviço",
                                "3. Conta do Usuário",
                                "4. Uso Aceitável",
                                "5. Limitação de Responsabilidade",
                                "6. Propriedade Intelectual",
                                "7. Backup",
                                "8. Cancelamento",
                                "9. Contato"};
    const char* privacy_heads[] = {"1. Informações Coletadas",
                                   "2. Uso dos Dados",
                                   "3. Armazenamento em Nuvem",
                                   "4. Compartilhamento de Dados",
                                   "5. Armazenamento e Segurança",
                                   "6. Retenção e Exclusão",
                                   "7. Contato",
                                   "8. Termos de Serviço"};
    for (auto h : term_heads) EXPECT_NE(terms.find(std::string("<h2>") + h + "</h2>"), std::string::npos) << h;
    for (auto h : privacy_heads) EXPECT_NE(privacy.find(std::string("<h2>") + h + "</h2>"), std::string::npos) << h;
    // The loops above prove that each expected heading is there. The counts prove that there is no
    // further one, so a new section must be added to the lists as well.
    EXPECT_EQ(count_of(terms, "<h2>"), 9u);
    EXPECT_EQ(count_of(privacy, "<h2>"), 8u);
    for (const auto* page : {&terms, &privacy}) {
        EXPECT_NE(page->find("Última atualização: julho de 2026"), std::string::npos);
        EXPECT_NE(page->find("mailto:contato@app.tavernil.com.br"), std::string::npos) << "default contact";
    }
}

TEST_F(Paginas, ContactAddressIsASetting) {
    // Set before start(), as the address belongs to the settings the app is built with.
    env.set("CONTACT_EMAIL", "suporte@exemplo.test");
    auto srv = start();
    EXPECT_NE(http_get(srv->url("/terms")).body.find("mailto:suporte@exemplo.test"), std::string::npos);
    EXPECT_NE(http_get(srv->url("/privacy")).body.find("mailto:suporte@exemplo.test"), std::string::npos);
}

TEST_F(Paginas, LandingPresentsTheServiceAndEveryApp) {
    // The final slash is deliberate: the og:url checked below must come out without it.
    env.set("PUBLIC_URL", "https://rastreio.exemplo.test/");
    auto srv = start();
    auto r = http_get(srv->url("/"));
    ASSERT_EQ(r.status, 200);
    const std::string& b = r.body;
    EXPECT_NE(b.find("<html lang=\"pt-BR\">"), std::string::npos);
    EXPECT_NE(b.find("<title>Ombrevia - Controle de Rastreabilidade para Frigoríficos</title>"), std::string::npos);
    EXPECT_NE(b.find("<meta property=\"og:site_name\" content=\"Ombrevia\">"), std::string::npos);
    EXPECT_NE(b.find("<meta property=\"og:type\" content=\"website\">"), std::string::npos);
    EXPECT_NE(b.find("<meta property=\"og:url\" content=\"https://rastreio.exemplo.test\">"), std::string::npos);
    EXPECT_NE(b.find("property=\"og:title\""), std::string::npos);
    EXPECT_NE(b.find("name=\"description\""), std::string::npos);
    // In order: login, apps, audience, data use, footer.
    const size_t login = b.find("Acessar o Sistema"), apps = b.find(">Aplicativos<"), audience = b.find("Público-Alvo"),
                 data = b.find("Uso de Dados e Permissões"), footer = b.find("Ombrevia — Rastreabilidade Animal");
    // One check is enough for all five texts. A failed find gives npos, the largest size_t, so
    // once the footer is found the strict comparisons below can hold only if the other four were
    // found too.
    ASSERT_NE(footer, std::string::npos);
    EXPECT_LT(login, apps);
    EXPECT_LT(apps, audience);
    EXPECT_LT(audience, data);
    EXPECT_LT(data, footer);
    // Must match the number of apps in the catalogue. The loop below finds a link for each app,
    // and this count leaves no room for extra ones.
    EXPECT_EQ(count_of(b, "Acessar →"), 6u);
    size_t last = 0;
    for (const auto& a : config::APP_CONFIG()) {
        SCOPED_TRACE(a.slug);
        const size_t at = b.find("href=\"/login/" + a.slug + "/\">Acessar →</a>");
        ASSERT_NE(at, std::string::npos);
        // Each link must stand further on in the page than the one before, which ties the order of
        // the cards to that of APP_CONFIG().
        EXPECT_GT(at, last) << "catalogue order";
        last = at;
        EXPECT_NE(b.find("<i class=\"" + a.icon + " icone-app\" style=\"color:#2563eb\""), std::string::npos);
    }
    for (const char* href : {"href=\"/privacy\">Política de Privacidade", "href=\"/terms\">Termos de Serviço"})
        EXPECT_NE(b.find(href), std::string::npos) << href;
    EXPECT_NE(b.find("/static/js/login.js"), std::string::npos);
    // Plain http is refused anywhere in the page, but https just in src attributes, because og:url
    // itself holds an https address.
    EXPECT_EQ(b.find("http://"), std::string::npos) << "nothing loads from elsewhere";
    EXPECT_EQ(b.find("src=\"https://"), std::string::npos);
}

// Uses FRIGO, whose record has a real password for resumo and an empty one for escritorio, so both
// outcomes show on one page.
TEST_F(Paginas, HubShowsWhichAppsHaveAPasswordButNeverThePassword) {
    auto srv = start();
    auto r = http_get(srv->url("/empresa/hub/"), headers_for(Who::Panel));
    ASSERT_EQ(r.status, 200);
    const std::string& b = r.body;
    EXPECT_EQ(b.find("senha-secreta-42"), std::string::npos);
    // The page learns that a password exists through a fixed word, not through its value or its
    // length.
    EXPECT_NE(b.find("data-app=\"resumo\" data-senha=\"definida\""), std::string::npos);
    // The tag closes right after the app's name, so data-senha is left out altogether and not
    // written empty.
    EXPECT_NE(b.find("data-app=\"escritorio\">"), std::string::npos) << "an empty password is no password";
    EXPECT_NE(b.find("Frigorífico &lt;Teste&gt;"), std::string::npos) << "company values are escaped";
    // The record holds "em analise", which is shown with each word capitalised.
    EXPECT_NE(b.find("Em Analise"), std::string::npos) << "status label";
    EXPECT_NE(b.find("href=\"/resumo/\">Abrir"), std::string::npos);
    // The card itself is still there, as the data-app check above shows. What is missing is its
    // link.
    EXPECT_EQ(b.find("href=\"/escritorio/\">Abrir"), std::string::npos) << "not in the allowed list";
    EXPECT_NE(b.find("Balança • Conferência"), std::string::npos);

    auto open = http_get(srv->url("/empresa/hub/"), headers_for(Who::PanelOpen)).body;
    EXPECT_NE(open.find("Ativa"), std::string::npos);
    // LIVRE has no list, so the count equals the number of apps on the landing page.
    EXPECT_EQ(count_of(open, "\">Abrir →</a>"), 6u) << "an empty list opens every app";
}

TEST(PaginasPanel, CompanyIsReadTrimmedAndUpperCasedWithItsLabels) {
    test_support::TestEnv env;
    config::reload();
    ca::forget_registry_cache();
    // Saved with blanks and in lower case, then looked up as CNPJ9, so the match has to trim and
    // upper-case the stored id.
    ca::save_company_record({{"company_id", " cnpj9 "},
                             {"name", "Nove"},
                             {"r2_config", R"({"account_id": "a", "api_token": "t", "bucket_name": "b"})"}});
    auto c = server::routes::paginas::_load_company_for_panel("CNPJ9");
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["name"], "Nove");
    EXPECT_EQ((*c)["phone"], "");
    // The record has no status, and a missing one counts as active.
    EXPECT_EQ((*c)["status"], "active");
    EXPECT_EQ((*c)["status_label"], "Ativa");
    // The stored credentials are reduced to a plain true, so the page data tell that storage is
    // configured without carrying the token.
    EXPECT_EQ((*c)["r2_config"], true);
    EXPECT_FALSE(server::routes::paginas::_load_company_for_panel("OUTRA"));
    EXPECT_FALSE(server::routes::paginas::_load_company_for_panel(""));
    struct Label {
        const char* status;
        const char* label;
    };
    // "active" has its own label, and the other three are capitalised word by word with the
    // remaining letters lowered: "BLOQUEADA por falta" becomes "Bloqueada Por Falta". The accented
    // row shows that letters outside ASCII survive.
    for (auto l : {Label{"active", "Ativa"}, Label{"suspended", "Suspended"}, Label{"em análise", "Em Análise"},
                   Label{"BLOQUEADA por falta", "Bloqueada Por Falta"}})
        EXPECT_EQ(server::routes::paginas::status_label(l.status), l.label) << l.status;
    // This test does not use the fixture, so it clears the shared settings and the cache itself.
    config::reload();
    ca::forget_registry_cache();
}

// The hosted server's summary says its data come from the office (the browser
// test sees it there); the desktop's own summary says nothing of the kind.
TEST_F(Paginas, OnlyTheHostedSummaryNamesTheServersData) {
    auto srv = start();
    auto r = http_get(srv->url("/resumo/"), headers_for(Who::AppResumo));
    ASSERT_EQ(r.status, 200);
    // Shows that the summary was really served. Without it, the absence checked next could be
    // passed by some other page.
    EXPECT_NE(r.body.find("/static/apps/resumo.js"), std::string::npos);
    EXPECT_EQ(r.body.find("Dados do servidor"), std::string::npos);
}

TEST(PaginasAuth, AppPathsAndLoginRedirects) {
    struct Case {
        const char* slug;
        const char* path;
    };
    // Each app goes through the full circle: slug to path, path to slug with and without the final
    // slash, then the guard without a flag, with a true flag and with a flag of the wrong type.
    for (auto c : {Case{"balanca_entrada", "/balanca/entrada/"}, Case{"balanca_conferencia", "/balanca/conferencia/"},
                   Case{"balanca_visualizador", "/balanca/visualizador/"}, Case{"escritorio", "/escritorio/"},
                   Case{"resumo", "/resumo/"}, Case{"rastreabilidade", "/app-rastreabilidade/"}}) {
        SCOPED_TRACE(c.slug);
        EXPECT_EQ(auth::_app_path_for(c.slug), c.path);
        EXPECT_EQ(auth::_slug_from_path(c.path), c.slug);
        std::string bare = c.path;
        bare.pop_back();
        EXPECT_EQ(auth::_slug_from_path(bare), c.slug);
        server::Request r;
        // A returned response means stop and send it, and an empty result means the request may go
        // on.
        auto refused = auth::ensure_auth(r, c.slug);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 302);
        EXPECT_EQ(refused->header("Location"), std::string("/login?redirect=") + c.path);
        r.session = {{std::string("auth_") + c.slug, true}};
        EXPECT_FALSE(auth::ensure_auth(r, c.slug));
        // The text "true" is not the boolean true, so the guard must refuse it and not convert it.
        r.session = {{std::string("auth_") + c.slug, "true"}};
        EXPECT_TRUE(auth::ensure_auth(r, c.slug)) << "only a true flag opens";
    }
    server::Request r;
    // A slug outside the catalogue has no path of its own, so the return address falls back to the
    // root.
    EXPECT_EQ(auth::ensure_auth(r, "outro")->header("Location"), "/login?redirect=/");
    // The match is on the whole path: an address below an app is not taken for the app.
    EXPECT_EQ(auth::_slug_from_path("/resumo/x"), "");
}

TEST_F(Paginas, QrCodeEncodesTheAddressTheRequestCameBy) {
    // A missing reader makes the test fail, not skip, so the check of the code's content cannot
    // drop out unnoticed.
    if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_FAIL() << "zbarimg ausente (zbar-tools)";
    auto srv = start();
    auto r = http_get(srv->url("/qr-code"));
    ASSERT_EQ(r.status, 200);
    const std::string& b = r.body;
    EXPECT_NE(b.find("<title>Acesso Remoto • QR Code</title>"), std::string::npos);
    EXPECT_NE(b.find("href=\"/\">← Voltar"), std::string::npos);
    EXPECT_NE(b.find("<h1>Acesso Remoto</h1>"), std::string::npos);
    EXPECT_NE(b.find("Imprimir"), std::string::npos);
    // The address the client itself used, and so the one in its Host header.
    const std::string address = "http://127.0.0.1:" + std::to_string(srv->port());
    EXPECT_NE(b.find("<code class=\"endereco\">" + address + "</code>"), std::string::npos);

    std::smatch m;
    // The match holds iterators into the page text, so r must outlive m. Group 1 is the image data
    // and group 2 the width at which it is shown.
    ASSERT_TRUE(std::regex_search(b, m, std::regex("data:image/png;base64,([A-Za-z0-9+/=]+)\" width=\"(\\d+)\"")));
    EXPECT_LE(std::stoi(m[2]), 300);
    const fs::path png = env.root() / "qr.png";
    // Written to a file because zbarimg is given a path to read.
    test_support::write_file(png, encoding::base64_decode(m[1].str()));
    auto zbar = test_support::run_process("/bin/sh", {"-c", "zbarimg --raw -q " + png.string()});
    EXPECT_EQ(zbar.exit_code, 0) << zbar.err;
    // zbarimg ends its output with a newline, which is not part of the encoded address.
    EXPECT_EQ(zbar.out, address + "\n");

    // A trusted proxy (the tunnel client on loopback) says https: the code says so too.
    auto tunnel = http_get(srv->url("/qr-code"), {"Host: abc.tunel.test", "X-Forwarded-Proto: https"}).body;
    // Both parts come from the request: the host from Host and the scheme from X-Forwarded-Proto,
    // although the connection itself is plain http.
    EXPECT_NE(tunnel.find("<code class=\"endereco\">https://abc.tunel.test</code>"), std::string::npos);

    auto hostile = http_get(srv->url("/qr-code"), {"Host: <b>x</b>"}).body;
    // The host is text from outside that goes into the page, so it must appear escaped and, as
    // checked next, nowhere as markup.
    EXPECT_NE(hostile.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(hostile.find("<b>x</b>"), std::string::npos);

    // Too long for any QR code: the card says so, in bold red, instead of an image.
    auto huge = http_get(srv->url("/qr-code"), {"Host: " + std::string(3200, 'a')});
    // The page still answers 200, since just the image is missing and not the page.
    ASSERT_EQ(huge.status, 200);
    EXPECT_NE(huge.body.find("<p class=\"erro-qr\"><strong>Biblioteca de QR indisponível</strong></p>"),
              std::string::npos);
    EXPECT_EQ(huge.body.find("data:image/png"), std::string::npos);
}

TEST_F(Paginas, QrCodeWithoutAHostHeaderShowsThisMachine) {
    auto srv = start();
    // Written by hand as HTTP/1.0, where Host is optional. An ordinary HTTP/1.1 client would add
    // the header and hide this case.
    auto raw = test_server::raw_exchange(srv->port(), "GET /qr-code HTTP/1.0\r\n\r\n");
    ASSERT_EQ(test_server::raw_status(raw), 200) << raw.substr(0, 200);
    EXPECT_TRUE(std::regex_search(
        raw, std::regex("<code class=\"endereco\">http://(\\d+\\.\\d+\\.\\d+\\.\\d+|localhost)</code>")))
        << "the outbound IPv4 address, else localhost";
}

TEST(PaginasQr, PngHasModulesOfEightPixelsAndAFourModuleBorder) {
    auto png = server::routes::paginas::qr_png("http://127.0.0.1:8000");
    ASSERT_TRUE(png);
    // The checks below read up to byte 23, so the data must be longer than that before they run.
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Reads four bytes as a big-endian number, the order PNG uses. The casts keep a byte of 0x80
    // or more from turning negative and spoiling the higher bits.
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
               (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
    };
    // A square of whole 8-pixel modules: a QR grid (21 + 4k modules) plus 4 on each side.
    const unsigned side = be32(16);
    EXPECT_EQ(be32(20), side);
    ASSERT_EQ(side % 8, 0u);
    // Takes off the border of four modules on each side. A side of 264 pixels is 33 modules, which
    // leaves a grid of 25.
    const unsigned modules = side / 8 - 8;
    EXPECT_GE(modules, 21u);
    EXPECT_EQ((modules - 21) % 4, 0u);
    // This leaves room for a grid of up to 29 modules, (29 + 8) * 8 = 296 pixels. The next size,
    // 33, would need 328.
    EXPECT_LE(side, 300u) << "a short address fits the card unscaled";
    // Beyond the capacity of the largest code the result is empty, which the page turns into its
    // error text.
    EXPECT_FALSE(server::routes::paginas::qr_png(std::string(4000, 'x')));
}

TEST_F(Paginas, IconsAndStylesComeFromOurOwnStaticFolder) {
    // Hosted and without cookies, so the files must also be open to visitors who have not logged
    // in, as the login page needs them.
    auto srv = start(true);
    auto css = http_get(srv->url("/static/font-awesome/css/font-awesome.min.css"));
    ASSERT_EQ(css.status, 200) << "copied by the build from fonts-font-awesome";
    EXPECT_NE(css.body.find("4.7.0"), std::string::npos);
    auto font = http_get(srv->url("/static/font-awesome/fonts/fontawesome-webfont.woff2"));
    EXPECT_EQ(font.status, 200);
    EXPECT_EQ(font.header("content-type"), "font/woff2");
    auto ours = http_get(srv->url("/static/css/paginas.css"));
    ASSERT_EQ(ours.status, 200);
    for (const char* alias : {".fa-solid", ".fa-scale-balanced:before", ".fa-chart-pie:before", ".fa-route:before"})
        EXPECT_NE(ours.body.find(alias), std::string::npos) << alias;
    EXPECT_EQ(http_get(srv->url("/static/js/login.js")).status, 200);
}

// Points the renderer at an empty folder so that each page passes its guard and then fails to
// render. The requests go straight to app.handle(), without a socket.
TEST(PaginasRender, OfficeAndSummaryTemplatesThatFailAreLoggedAndAnswered500) {
    test_support::TestEnv env;
    const fs::path empty = env.root() / "sem-templates";
    fs::create_directories(empty);
    const fs::path log_file = env.root() / "log.jsonl";
    // Sent to a file of this test, so the list of errors read at the end holds nothing from
    // elsewhere.
    server::structured_logging::configure_structured_logging("INFO", true, log_file.string());
    server::TemplateRenderer renderer({empty});
    server::App app(false);
    // Needed for the requests to get as far as the template: it turns the signed cookie into the
    // session that the guard reads. Without it the answer would be a redirect to the login.
    app.use("session", server::middleware::SessionMiddleware(kSecret));
    server::routes::paginas::register_routes(app, renderer, {"https://x.test", "c@x.test", false});
    for (const char* slug : {"escritorio", "resumo"}) {
        SCOPED_TRACE(slug);
        server::Request r;
        r.method = "GET";
        r.path = std::string("/") + slug + "/";
        r.headers.emplace_back(
            "Cookie", "session=" + server::middleware::sign_session({{std::string("auth_") + slug, true}}, kSecret,
                                                                    static_cast<long long>(now_s())));
        auto answer = app.handle(r);
        // A 302 here would mean that the guard refused the cookie and the template was not tried.
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, std::string("Erro ao renderizar template: template ") + slug + ".html não encontrado");
    }
    std::vector<std::string> errors;
    for (const auto& l : test_support::json_lines(test_support::read_file(log_file)))
        if (l["level"] == "ERROR") errors.push_back(l["message"].get<std::string>());
    // Compared as a whole list, so each failed page must log exactly one error, in the order of
    // the requests. The log line names the page's file, while the answer's body above does so just
    // through the renderer's message.
    EXPECT_EQ(errors,
              (std::vector<std::string>{"Erro ao renderizar escritorio.html: template escritorio.html não encontrado",
                                        "Erro ao renderizar resumo.html: template resumo.html não encontrado"}));
}
