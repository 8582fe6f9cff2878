// The store's catalogue over real HTTP on loopback: the operator's model and
// release routes (signed in) and the desktop's catalogue routes (company
// token), against the loopback stand-in of the storage API.

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>

#include "admin/services/admin_auth.hpp"
#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"
#include "live_server.hpp"
#include "models/model_store.hpp"
#include "server/services/company_access.hpp"
#include "server/web/server_config.hpp"
#include "support/r2_fake.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace aa = admin::services::admin_auth;
namespace ca = server::company_access;
using test_support::HttpResult;
using test_support::read_file;

// Sends real HTTP requests to a live server whose storage is the loopback fake. SetUp registers a
// company and its token, installs the operator's credential, starts the server and signs in; the
// cookies and the CSRF value from that answer go into the later operator requests. Uploads are
// multipart bodies put together by hand, so a file name such as "Modelo1/../x" reaches the server
// exactly as written. Results are checked in the answer, in the stored objects and in the server's
// local copy on disk.
constexpr const char* kPassword = "senha-do-operador-1";

// Gives each fixture its own client address, so nothing the server keeps per address carries over
// from one test to the next. The last part stays between 1 and 250 and the one before it grows
// every 250 calls: 11 gives 0 and 12, 250 gives 1 and 1.
std::string fresh_address() {
    static std::atomic<int> n{10};
    const int i = ++n;
    return "10.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// One part of a form; an empty filename makes it a plain field instead of a file.
struct Part {
    std::string field, filename, data;
};

// Must not occur in the data of a part, since multipart() does not look for it there.
constexpr const char* kBoundary = "----limite-do-teste";

std::string multipart(const std::vector<Part>& parts) {
    std::string body;
    for (const auto& p : parts) {
        // The names go in without escaping, so they may hold no quote and no line break.
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
        if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
    }
    // The two dashes after the boundary mark the end of the form; without them the body would be
    // incomplete.
    return body + "--" + kBoundary + "--\r\n";
}

// A body that is not JSON becomes null, so looking up a field in the result fails the comparison
// instead of throwing.
Json body_of(const HttpResult& r) { return json_utils::parse(r.body).value_or(Json()); }

// The entry names of a ZIP and their bytes.
std::map<std::string, std::string> unzip(const std::string& bytes) {
    std::map<std::string, std::string> out;
    zip_error_t err;
    zip_error_init(&err);
    // The 0 means that libzip neither copies nor frees the bytes, so the caller's string has to
    // stay alive until zip_close.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    // ZIP_CHECKCONS adds stricter consistency checks, so a package with contradictory headers is
    // rejected here.
    zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
    if (!z) {
        // The source belongs to the archive only after a successful open; on failure it must be
        // freed here.
        if (src) zip_source_free(src);
        zip_error_fini(&err);
        // An unreadable package gives an empty map, which fails the comparison of names in the
        // test.
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, i, 0);
        // An empty entry has nothing to read but still gets its place in the map.
        if (f && st.size) zip_fread(f, data.data(), st.size);
        if (f) zip_fclose(f);
        out[st.name] = data;
    }
    zip_close(z);
    zip_error_fini(&err);
    return out;
}

class ModelRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("SERVER_MODE", "1");
        // Temporary files of the server go below the test's own root, where a test can check that
        // an upload leaves none behind. The folder must exist before the first request.
        env.set("TMPDIR", (env.root() / "tmp").string());
        fs::create_directories(env.root() / "tmp");
        env.set("R2_API_BASE", fake.base());
        env.set("R2_ACCOUNT_ID", "acc");
        env.set("R2_API_TOKEN", "tok");
        env.set("R2_BUCKET_NAME", "bkt");
        config::reload();
        ca::forget_registry_cache();
        // The token below is issued for this company, so its record has to be saved first.
        ca::save_company_record({{"company_id", "ACME"}, {"name", "Acme"}});
        acme_token = ca::generate_company_api_token("ACME");
        aa::install(std::make_shared<aa::OperatorCredential>("op@x.com", kPassword));
        srv = std::make_unique<test_server::LiveServer>(server::build_app(test_server::options(true)));
        ASSERT_TRUE(srv->ready());
        auto r = test_support::http_request("POST", srv->url("/api/admin/login"),
                                            Json{{"email", "op@x.com"}, {"password", kPassword}}.dump(),
                                            {"Content-Type: application/json", "X-Forwarded-For: " + address});
        ASSERT_EQ(r.status, 200) << r.body;
        // Keeps only the name=value part before the first semicolon of each cookie and joins the
        // parts as one Cookie header needs them.
        for (const auto& [k, v] : r.headers)
            if (k == "set-cookie") cookies += (cookies.empty() ? "" : "; ") + v.substr(0, v.find(';'));
        // The prefix "admin_csrf=" has 11 characters. In "admin_csrf=abc; Path=/" the semicolon is
        // at 14, so 14 - 11 = 3 characters are taken.
        for (const auto& [k, v] : r.headers)
            if (k == "set-cookie" && v.starts_with("admin_csrf=")) csrf = v.substr(11, v.find(';') - 11);
    }
    void TearDown() override {
        srv.reset();
        // The credential belongs to the process, not to the server object, so it would otherwise
        // stay valid in the next test.
        aa::install(nullptr);
        config::reload();
        ca::forget_registry_cache();
    }
    // The CSRF value travels twice, in its cookie and in a header of its own. `extra` is taken by
    // value, so the caller's list is not changed.
    std::vector<std::string> operator_headers(std::vector<std::string> extra = {}) const {
        extra.push_back("Cookie: " + cookies);
        extra.push_back("X-CSRF-Token: " + csrf);
        extra.push_back("X-Forwarded-For: " + address);
        return extra;
    }
    // With signed_in false the cookies and the CSRF header are left out, but the client address
    // stays the same.
    HttpResult post_form(const std::string& path, const std::vector<Part>& parts, bool signed_in = true) {
        // The boundary is named in the header because the server splits the body by it; it has to
        // be the one multipart() writes.
        std::vector<std::string> h = {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary};
        if (signed_in) h = operator_headers(h);
        else h.push_back("X-Forwarded-For: " + address);
        return test_support::http_request("POST", srv->url(path), multipart(parts), h, 30);
    }
    HttpResult as_operator(const std::string& method, const std::string& path, const std::string& body = "") {
        return test_support::http_request(method, srv->url(path), body,
                                          operator_headers({"Content-Type: application/json"}));
    }
    // Sends the company's token alone, without the operator's cookies.
    HttpResult as_desktop(const std::string& path, const std::string& token) {
        return test_support::http_get(srv->url(path), {"X-API-Token: " + token});
    }
    // The metadata names a script but no type, and the last part climbs out of the folder, so
    // three of the four files count. The image holds a zero byte, hence the explicit length of 8.
    HttpResult upload_modelo1() {
        return post_form("/api/admin/models",
                         {{"files", "Modelo1/modelo.json", R"({"nome": "Modelo Um", "arquivo_script": "sub/a.py"})"},
                          {"files", "Modelo1/fundo.png", std::string("\x89PNG\r\n\0x", 8)},
                          {"files", "Modelo1/sub/a.py", "print('ok')\n"},
                          {"files", "Modelo1/../x", "fora"}});
    }
    // Where the server keeps its own copy of the published model, next to what it sends to
    // storage.
    fs::path local_copy() const { return server::server_config::DADOS_CURRAL_DIR() / "ModelosPDF" / "Modelo1"; }

    test_support::TestEnv env;
    test_support::R2Fake fake{"acc", "bkt", "tok"};
    std::unique_ptr<test_server::LiveServer> srv;
    std::string acme_token, cookies, csrf, address = fresh_address();
};

TEST_F(ModelRoutes, AFolderUploadPublishesEveryFileAndThePublishedDigestsLast) {
    auto r = upload_modelo1();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["message"], "Modelo 'Modelo Um' publicado com sucesso! (3 arquivo(s))");
    EXPECT_EQ(fake.keys(),
              (std::vector<std::string>{"MODELOS/Modelo1/", "MODELOS/Modelo1/.sha256.json", "MODELOS/Modelo1/fundo.png",
                                        "MODELOS/Modelo1/modelo.json", "MODELOS/Modelo1/sub/a.py"}));
    auto objects = fake.objects();
    const Json meta = Json::parse(objects["MODELOS/Modelo1/modelo.json"]);
    EXPECT_EQ(meta["tipo"], "script") << "a script named and no type";
    EXPECT_EQ(meta["folder"], "Modelo1");
    const Json record = Json::parse(objects["MODELOS/Modelo1/.sha256.json"]);
    ASSERT_EQ(record["sha256"].size(), 3u) << record.dump();
    // The digests are taken from the stored bytes: modelo.json gains a type and a folder on the
    // way, so the digest of the uploaded text would not match.
    for (const char* f : {"modelo.json", "fundo.png", "sub/a.py"})
        EXPECT_EQ(record["sha256"][f], model_store::sha256_hex(objects["MODELOS/Modelo1/" + std::string(f)])) << f;

    EXPECT_EQ(read_file(local_copy() / "sub" / "a.py"), "print('ok')\n");
    // This is where "Modelo1/../x" would land if the parent step were followed.
    EXPECT_FALSE(fs::exists(server::server_config::DADOS_CURRAL_DIR() / "ModelosPDF" / "x"));
    EXPECT_TRUE(fs::is_empty(env.root() / "tmp")) << "the upload's temporary folder is gone";
}

TEST_F(ModelRoutes, ARepublishSwapsTheLocalCopyAndAFailedOneLeavesItWhole) {
    ASSERT_EQ(upload_modelo1().status, 200);
    // A file that the upload does not contain tells a replaced folder from one that was merely
    // written over.
    test_support::write_file(local_copy() / "velho.txt", "antigo");
    ASSERT_EQ(upload_modelo1().status, 200);
    EXPECT_FALSE(fs::exists(local_copy() / "velho.txt")) << "the copy is the new folder";

    test_support::write_file(local_copy() / "velho.txt", "antigo");
    // A complete upload stores five objects, so 100 failures are more than enough to stop it.
    fake.fail_next_puts(100);
    auto r = upload_modelo1();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body_of(r)["detail"], "Falha ao enviar o modelo.json");
    EXPECT_EQ(read_file(local_copy() / "velho.txt"), "antigo") << "no copy before publishing succeeded";
    EXPECT_TRUE(fs::exists(local_copy() / "fundo.png"));
}

// The key is the first folder in the name of the first file, so ".." and "." leave none to use. A
// part in another field than "files" does not count as a file.
TEST_F(ModelRoutes, UploadsThatNameNoModelAreRefused) {
    const struct {
        const char* name;
        std::vector<Part> parts;
        int status;
        const char* detail;
    } cases[] = {
        {"no file", {{"outro", "a.txt", "x"}}, 400, "Selecione a pasta com os arquivos do modelo"},
        {"a first file that climbs",
         {{"files", "../a", "x"}},
         400,
         "Não foi possível determinar a pasta/chave do modelo"},
        {"a first file of a dot folder",
         {{"files", "./a", "x"}},
         400,
         "Não foi possível determinar a pasta/chave do modelo"},
    };
    for (const auto& c : cases) {
        auto r = post_form("/api/admin/models", c.parts);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(body_of(r)["detail"], c.detail) << c.name;
    }
    // A valid small upload without a session is turned away for the missing sign-in, not for its
    // content.
    EXPECT_EQ(post_form("/api/admin/models", {{"files", "M/a", "x"}}, false).status, 401);
    EXPECT_TRUE(fake.keys().empty());
}

// Two mebibytes without a session get 413, where the small upload of the test above gets 401: the
// size limit for strangers applies before the sign-in is judged. The folder has no modelo.json and
// is still published.
TEST_F(ModelRoutes, ALargeUploadIsReadOnlyForTheSignedInOperator) {
    const std::vector<Part> big = {{"files", "Grande/dados.bin", std::string(2 * 1024 * 1024, 'a')}};
    auto stranger = post_form("/api/admin/models", big, false);
    EXPECT_EQ(stranger.status, 413) << stranger.body;
    auto signed_in = post_form("/api/admin/models", big);
    EXPECT_EQ(signed_in.status, 200) << signed_in.body;
    EXPECT_EQ(fake.objects()["MODELOS/Grande/dados.bin"].size(), 2u * 1024 * 1024);
}

TEST_F(ModelRoutes, TheListingImageAndDeletionOfTheCatalogue) {
    ASSERT_EQ(upload_modelo1().status, 200);
    fake.put("MODELOS/Layout/", "");
    fake.put("MODELOS/Layout/modelo.json", R"({"nome": "Só layout", "imagem": "ausente.jpg"})");
    // Metadata that cannot be parsed leaves its model out of the list without failing the request,
    // so two of the three are returned.
    fake.put("MODELOS/Quebrado/modelo.json", "{nao json");

    auto list = as_operator("GET", "/api/admin/models");
    ASSERT_EQ(list.status, 200) << list.body;
    const Json models = body_of(list)["models"];
    ASSERT_EQ(models.size(), 2u) << list.body;
    EXPECT_EQ(models[0]["folder"], "Layout");
    // The stored metadata gives no type, so the listing fills in this default.
    EXPECT_EQ(models[0]["tipo"], "rastreabilidade");
    EXPECT_EQ(models[1]["nome"], "Modelo Um");

    auto image = as_operator("GET", "/api/admin/models/Modelo1/image");
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.header("content-type"), "image/png");
    EXPECT_EQ(image.body, std::string("\x89PNG\r\n\0x", 8));
    // The model exists but the image it names is not stored, which has to be told apart from an
    // unknown model by the message.
    auto no_image = as_operator("GET", "/api/admin/models/Layout/image");
    EXPECT_EQ(no_image.status, 404);
    EXPECT_EQ(body_of(no_image)["detail"], "Imagem não encontrada");
    auto no_model = as_operator("GET", "/api/admin/models/Nenhum/image");
    EXPECT_EQ(no_model.status, 404);
    EXPECT_EQ(body_of(no_model)["detail"], "Modelo não encontrado");

    auto gone = as_operator("DELETE", "/api/admin/models/Modelo1");
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(body_of(gone)["message"], "Modelo 'Modelo1' removido com sucesso!");
    // rfind from position 0 returns 0 only when the key starts with the prefix, so any other
    // result means the object belongs elsewhere.
    for (const auto& k : fake.keys()) EXPECT_NE(k.rfind("MODELOS/Modelo1/", 0), 0u) << k;
}

TEST_F(ModelRoutes, ADesktopExecutableGoesToReleasesAndTheReleaseRecordKeepsItsDigest) {
    const std::string exe = "MZ executável";
    // The extension is accepted in upper case, and the key keeps the name as it was sent.
    auto r = post_form("/api/admin/publish-desktop", {{"file", "SETUP.EXE", exe}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = body_of(r);
    EXPECT_EQ(j["key"], "RELEASES/SETUP.EXE");
    EXPECT_EQ(j["object_url"], "https://acc.r2.cloudflarestorage.com/bkt/RELEASES/SETUP.EXE");
    EXPECT_EQ(j["public_suggestion"], "https://pub-acc.r2.dev/RELEASES/SETUP.EXE");
    EXPECT_EQ(j["sha256"], model_store::sha256_hex(exe));
    EXPECT_EQ(fake.objects()["RELEASES/SETUP.EXE"], exe);

    auto zip = post_form("/api/admin/publish-desktop", {{"file", "a.zip", "PK"}});
    EXPECT_EQ(zip.status, 400);
    EXPECT_EQ(body_of(zip)["detail"], "Apenas arquivos .exe são aceitos");

    const fs::path record = server::server_config::DADOS_CURRAL_DIR() / "desktop_release.json";
    // A version of two spaces is trimmed to an empty one. The exact comparison below also shows
    // that no sha256 field is written when none is given.
    auto blank = as_operator("POST", "/api/admin/desktop-release", R"({"version": "  ", "url": "", "notes": ""})");
    ASSERT_EQ(blank.status, 200) << blank.body;
    EXPECT_EQ(Json::parse(read_file(record)), (Json{{"latest_version", ""}, {"download_url", ""}, {"notes", ""}}));

    // A digest that is present has to be well formed: "abc" is far short of 64 hex digits.
    auto bad = as_operator("POST", "/api/admin/desktop-release", R"({"version": "2.0", "sha256": "abc"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(body_of(bad)["detail"], "sha256 inválido");

    const Json release = {{"version", " 2.0 "},
                          {"url", "https://pub-acc.r2.dev/RELEASES/SETUP.EXE"},
                          {"notes", "Correções"},
                          {"sha256", j["sha256"]}};
    ASSERT_EQ(as_operator("POST", "/api/admin/desktop-release", release.dump()).status, 200);
    const std::string text = read_file(record);
    // The raw text is searched because parsing would turn the escapes back into letters and hide
    // the difference.
    EXPECT_NE(text.find("Corre\\u00e7\\u00f5es"), std::string::npos) << "non-ASCII escaped: " << text;
    auto update = test_support::http_get(srv->url("/api/desktop/update"));
    const Json info = body_of(update);
    EXPECT_EQ(info["latest_version"], "2.0");
    EXPECT_EQ(info["sha256"], j["sha256"]);
    // Nothing in the request names the installer; the name is the last part of the url.
    EXPECT_EQ(info["installer_name"], "SETUP.EXE");
}

TEST_F(ModelRoutes, TheDesktopReadsTheCatalogueWithItsCompanyToken) {
    ASSERT_EQ(upload_modelo1().status, 200);
    auto none = test_support::http_get(srv->url("/api/desktop/models"));
    EXPECT_EQ(none.status, 403);
    EXPECT_EQ(body_of(none)["detail"], "company_id obrigatório");
    // Any 4xx is accepted: what counts is that a wrong token is refused, not the exact code.
    EXPECT_EQ(as_desktop("/api/desktop/models?company_id=ACME", "errado").status / 100, 4);

    auto list = as_desktop("/api/desktop/models?company_id=ACME", acme_token);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(body_of(list)["models"].size(), 1u);
    EXPECT_EQ(body_of(list)["models"][0]["folder"], "Modelo1");

    // The package carries .sha256.json along with the files, so the receiving side can check them
    // against it.
    auto package = as_desktop("/api/desktop/models/Modelo1/download?company_id=ACME", acme_token);
    ASSERT_EQ(package.status, 200) << package.body;
    EXPECT_EQ(package.header("content-type"), "application/zip");
    const auto entries = unzip(package.body);
    // The map iterates in key order, so the expected list is sorted whatever the order inside the
    // ZIP.
    std::vector<std::string> names;
    for (const auto& [n, d] : entries) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{".sha256.json", "fundo.png", "modelo.json", "sub/a.py"}));
    EXPECT_EQ(entries.at("sub/a.py"), "print('ok')\n");

    auto image = as_desktop("/api/desktop/models/Modelo1/image?company_id=ACME", acme_token);
    EXPECT_EQ(image.status, 200);
    // The full 8 bytes show that the zero byte in the image does not cut the answer short.
    EXPECT_EQ(image.body.size(), 8u);
    auto missing = as_desktop("/api/desktop/models/Nenhum/download?company_id=ACME", acme_token);
    EXPECT_EQ(missing.status, 404);
    // This route reports its failure under "error", unlike the "detail" of the operator's routes.
    EXPECT_EQ(body_of(missing)["error"], "Modelo não encontrado");
}

}  // namespace
