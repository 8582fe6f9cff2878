// The company panel's own calls over real HTTP on a hosted server: ACME signs
// in to its panel; the model catalogue is the fake storage API.

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <filesystem>

#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"
#include "live_server.hpp"
#include "server/services/company_access.hpp"
#include "support/r2_fake.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = server::company_access;
using test_support::HttpResult;

constexpr const char* kPassword = "mestre-forte-1";

std::string fresh_address() {
    static std::atomic<int> n{10};
    const int i = ++n;
    return "X-Forwarded-For: 10.75." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// A body that is not JSON becomes null, so a comparison fails with a readable message instead of
// an exception ending the test.
Json body_of(const HttpResult& r) { return json_utils::parse(r.body).value_or(Json()); }

// The comparison is exact, so callers pass names in lower case. The first match wins, and a
// missing header reads as "".
std::string header_of(const HttpResult& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "";
}

// Lists the entries in archive order; bytes that do not open as a zip give an empty list, which
// then fails the caller's comparison.
std::vector<std::string> zip_names(const std::string& bytes) {
    std::vector<std::string> out;
    zip_error_t err;
    zip_error_init(&err);
    // The 0 leaves the buffer with the caller: libzip reads straight from `bytes`, which must
    // outlive the archive.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    if (!za) {
        // libzip takes over the source only when the open succeeds, so after a failure it has to
        // be freed here. On success zip_close does it.
        if (src) zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.emplace_back(zip_get_name(za, i, 0));
    zip_close(za);
    return out;
}

// Runs a hosted server with the one company ACME and a fake storage API. `panel` holds the cookie
// of a session in the company's panel and `token` its API token, the two credentials the routes
// tell apart.
class CompanyRouter : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("SERVER_MODE", "1");
        env.set("TMPDIR", (env.root() / "tmp").string());
        fs::create_directories(env.root() / "tmp");
        // Account, token and bucket repeat the values `fake` is constructed with; a difference
        // would make the storage calls miss it.
        env.set("R2_API_BASE", fake.base());
        env.set("R2_ACCOUNT_ID", "acc");
        env.set("R2_API_TOKEN", "tok");
        env.set("R2_BUCKET_NAME", "bkt");
        // Comes after the last variable and before the company is added and the server built, so
        // that both work with these settings.
        config::reload();
        ca::forget_registry_cache();
        Json rec = {{"company_id", "ACME"},
                    {"name", "Acme"},
                    {"email", "acme@frigo.test"},
                    {"password_hash", security::hash_password(kPassword)}};
        ASSERT_EQ(company_registry::add_company(rec), company_registry::AddOutcome::Added);
        token = ca::generate_company_api_token("ACME");
        srv = std::make_unique<test_server::LiveServer>(server::build_app(test_server::options(true)));
        ASSERT_TRUE(srv->ready());
        panel = login("", kPassword);
        ASSERT_FALSE(panel.empty());
    }
    void TearDown() override {
        // The server goes first, so that it is not running while its settings are reloaded and the
        // cache is emptied.
        srv.reset();
        config::reload();
        ca::forget_registry_cache();
    }
    // The session cookie of a login ("" when refused); `redirect` "" for the panel.
    std::string login(const std::string& redirect, const std::string& password) {
        auto r = test_support::http_request("POST", srv->url("/api/auth/login" + redirect),
                                            Json({{"email", "acme@frigo.test"}, {"password", password}}).dump(),
                                            {"Content-Type: application/json", fresh_address()});
        // Keeps only the name and value: "session_token=abc; Path=/" becomes "Cookie:
        // session_token=abc", ready to send as a request header.
        for (const auto& [k, v] : r.headers)
            if (k == "set-cookie" && v.starts_with("session_token=")) return "Cookie: " + v.substr(0, v.find(';'));
        return "";
    }
    bool app_login(const std::string& slug, const std::string& password) {
        auto r = test_support::http_request("POST", srv->url("/api/auth/login-app/" + slug),
                                            Json({{"email", "acme@frigo.test"}, {"password", password}}).dump(),
                                            {"Content-Type: application/json", fresh_address()});
        // Judges by the "success" field and not by the status. An unreadable body is null here and
        // counts as a refusal.
        return body_of(r)["success"] == true;
    }
    HttpResult post(const std::string& path, const Json& body, std::vector<std::string> headers) {
        // The headers came by value, so adding one does not touch the caller's list.
        headers.push_back("Content-Type: application/json");
        return test_support::http_request("POST", srv->url(path), body.dump(), headers);
    }
    HttpResult sync(const Json& body) {
        // Sends the API token and no cookie, the way a caller without a browser session would.
        return post("/api/company/sync-passwords?company_id=ACME", body, {"X-API-Token: " + token});
    }

    // Members are destroyed in reverse order, so the environment and the storage fake outlive the
    // server that uses them.
    test_support::TestEnv env;
    test_support::R2Fake fake{"acc", "bkt", "tok"};
    std::unique_ptr<test_server::LiveServer> srv;
    std::string token, panel;
};

}  // namespace

TEST_F(CompanyRouter, PanelRoutesRefuseAWebAppSessionAndNoSession) {
    // The model exists, so a 401 on its routes cannot be mistaken for a missing model.
    fake.put("MODELOS/Mod1/modelo.json", R"({"nome": "Mod1"})");
    // The redirect makes this a web-app session. The check that it is not empty proves the login
    // worked, so the refusals below are about the kind of session.
    const std::string app_session = login("?redirect=%2Fescritorio%2F", kPassword);
    ASSERT_FALSE(app_session.empty());
    struct Case {
        const char* method;
        std::string path;
    } cases[] = {{"GET", "/api/company/models"},
                 {"GET", "/api/company/models/Mod1/image"},
                 {"GET", "/api/company/models/Mod1/download"},
                 {"POST", "/api/company/update-password"},
                 {"POST", "/api/company/update-app-passwords"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each route is tried with both credentials that are valid elsewhere. Even the API token,
        // which opens sync-passwords, does not stand in for a panel session.
        EXPECT_EQ(test_support::http_request(c.method, srv->url(c.path), "{}", {app_session}).status, 401);
        EXPECT_EQ(test_support::http_request(c.method, srv->url(c.path), "{}", {"X-API-Token: " + token}).status, 401);
    }
    // The body is one the route would accept, so the 401 comes from the absent session and not
    // from a field check.
    auto none = post("/api/company/update-password", {{"current_password", kPassword}, {"new_password", "abcd"}}, {});
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(body_of(none), Json({{"detail", "N&atilde;o autorizado"}}));
}

TEST_F(CompanyRouter, ModelImageAndDownload) {
    // Mod1 names no image and is served its fundo.png; Foto names its own in "imagem", with an
    // upper-case extension that must still give image/jpeg.
    fake.put("MODELOS/Mod1/modelo.json", R"({"nome": "Meu/Modelo"})");
    fake.put("MODELOS/Mod1/fundo.png", "png-bytes");
    fake.put("MODELOS/Foto/modelo.json", R"({"nome": "Foto", "imagem": "X.JPG"})");
    fake.put("MODELOS/Foto/X.JPG", "jpg-bytes");

    // The encoded blanks decode to "  Mod1  ", which is trimmed before the model is looked up.
    auto img = test_support::http_get(srv->url("/api/company/models/%20%20Mod1%20%20/image"), {panel});
    ASSERT_EQ(img.status, 200) << img.body;
    EXPECT_EQ(img.body, "png-bytes");
    EXPECT_EQ(header_of(img, "content-type"), "image/png");
    auto jpg = test_support::http_get(srv->url("/api/company/models/Foto/image"), {panel});
    EXPECT_EQ(jpg.body, "jpg-bytes");
    EXPECT_EQ(header_of(jpg, "content-type"), "image/jpeg");

    // A malformed name is answered with 400, a well-formed one that matches no model with 404.
    auto bad = test_support::http_get(srv->url("/api/company/models/..x/image"), {panel});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(body_of(bad), Json({{"detail", "Modelo inválido"}}));
    EXPECT_EQ(test_support::http_get(srv->url("/api/company/models/Nenhum/download"), {panel}).status, 404);

    auto zip = test_support::http_get(srv->url("/api/company/models/Mod1/download"), {panel});
    ASSERT_EQ(zip.status, 200) << zip.body;
    // The file name comes from the "nome" in modelo.json and not from the folder: the slash of
    // "Meu/Modelo" cannot stay in a file name and becomes "_".
    EXPECT_EQ(header_of(zip, "content-disposition"), "attachment; filename=Meu_Modelo.zip");
    // Entries carry no MODELOS/Mod1/ prefix.
    EXPECT_EQ(zip_names(zip.body), (std::vector<std::string>{"fundo.png", "modelo.json"}));
}

TEST_F(CompanyRouter, UpdatePassword) {
    // Each row breaks one rule and keeps the other field acceptable, so the detail shows which
    // check answered.
    struct Case {
        const char* name;
        std::string current, fresh;
        long status;
        const char* detail;
    } refusals[] = {
        {"too short", kPassword, "abc", 400, "A nova senha deve ter pelo menos 4 caracteres"},
        {"blank", "", "abcd", 400, "Preencha ambos os campos"},
        {"wrong current", "outra", "abcd", 401, "Senha atual incorreta"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto r =
            post("/api/company/update-password", {{"current_password", c.current}, {"new_password", c.fresh}}, {panel});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_of(r), Json({{"detail", c.detail}}));
    }
    EXPECT_FALSE(login("", kPassword).empty()) << "a refusal changed the password";
    // "abcd" has exactly four characters, the shortest length accepted.
    auto ok =
        post("/api/company/update-password", {{"current_password", kPassword}, {"new_password", "abcd"}}, {panel});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(body_of(ok), Json({{"success", true}, {"message", "Senha geral atualizada"}}));
    EXPECT_FALSE(login("", "abcd").empty());
    EXPECT_TRUE(login("", kPassword).empty());
}

TEST_F(CompanyRouter, AppPasswordsAreHashedAndAnEmptyOneOpensNothing) {
    // One app gets a password and the other an empty one in the same call, which succeeds as a
    // whole.
    auto r = post("/api/company/update-app-passwords", {{"passwords", {{"resumo", "5555"}, {"balanca", ""}}}}, {panel});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["message"], "Senhas dos apps atualizadas");
    const std::string file = test_support::read_file(config::get_license_dir() / "companies.json");
    EXPECT_EQ(file.find("5555"), std::string::npos) << "stored in the clear";
    EXPECT_TRUE(app_login("resumo", "5555"));
    // An empty password must not be stored as something that an empty login would match.
    EXPECT_FALSE(app_login("balanca", ""));
}

TEST_F(CompanyRouter, SyncPasswords) {
    const fs::path file = config::get_license_dir() / "companies.json";
    const std::string before = test_support::read_file(file);
    // A blank master password, a blank app password and a blank app name are each ignored. With
    // nothing left the call still succeeds, and the file stays the same byte for byte.
    auto nothing = sync({{"master_password", "  "}, {"app_passwords", {{"resumo", "  "}, {" ", "9"}}}});
    EXPECT_EQ(body_of(nothing), Json({{"success", true}, {"message", "Nada a atualizar"}}));
    EXPECT_EQ(test_support::read_file(file), before);

    auto short_master = sync({{"master_password", "123"}});
    EXPECT_EQ(short_master.status, 400);
    EXPECT_EQ(body_of(short_master)["detail"], "A senha master deve ter ao menos 4 caracteres");
    // The API token opens it without a session; nothing else does.
    EXPECT_EQ(sync({{"master_password", "abcd"}}).status, 200);
    // The same body that just succeeded, now without the token, so only the missing credential can
    // explain the 403.
    EXPECT_EQ(post("/api/company/sync-passwords?company_id=ACME", {{"master_password", "abcd"}}, {}).status, 403);

    // The password is trimmed before hashing: " 4321 " is sent and "4321" logs in. "updated" names
    // only what this call changed.
    auto apps = sync({{"app_passwords", {{"resumo", " 4321 "}}}});
    ASSERT_EQ(apps.status, 200) << apps.body;
    EXPECT_EQ(body_of(apps),
              Json({{"success", true}, {"message", "Senhas sincronizadas"}, {"updated", {"app_passwords"}}}));
    EXPECT_TRUE(app_login("resumo", "4321"));
    EXPECT_FALSE(app_login("resumo", ""));
    // The master password set by the earlier sync still works, so syncing the apps left it alone.
    EXPECT_FALSE(login("", "abcd").empty());
}
