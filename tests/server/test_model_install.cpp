// Installing and running store models as a paired desktop does: the hosted
// server's own "/api/desktop/models" routes on loopback, with the company's
// token, over the loopback stand-in of the storage API, into the program's
// "ModelosPDF".

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <set>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "documents/template_manager.hpp"
#include "live_server.hpp"
#include "models/model_execution.hpp"
#include "models/model_store.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "support/http_client.hpp"
#include "support/r2_fake.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = model_store;
namespace ca = server::company_access;
using test_support::read_file;
using test_support::write_file;

// Takes store models from publication to a finished run. publish_model_folder fills the storage
// fake, download_model fetches through the live server or, when that cannot be reached, straight
// from storage, and execute_model runs the result. server_up and server_down choose the path by
// changing SERVER_URL and reloading the config, so srv must be running before server_up is called.
// make_zip feeds irregular packages directly to install_package, and sha256sum checks the saved
// records by independent means. The script below writes the company's name to a file, so reading
// that file back proves that it ran with its input.
const std::string kScript =
    "import os\n"
    "def executar(dados_csv, empresa, caminho_saida):\n"
    "    p = os.path.join(caminho_saida, 'saida.txt')\n"
    "    open(p, 'w').write(empresa['nome'])\n"
    "    return [p]\n";

// A ZIP of the given entries (name -> bytes), stored; `links` become symbolic links.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::set<std::string>& links = {}) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
    // zip_close drops the archive's own reference to the source. This extra one keeps the finished
    // bytes readable afterwards, and the zip_source_free further down gives it back.
    zip_source_keep(out);
    // The buffer is still empty and so is no valid archive; ZIP_TRUNCATE makes libzip start a new
    // one instead of parsing it.
    zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
    for (const auto& [name, bytes] : entries) {
        // libzip takes no buffer of an empty entry: nothing to hand it then.
        char* copy = bytes.empty() ? nullptr : static_cast<char*>(malloc(bytes.size()));
        if (copy) memcpy(copy, bytes.data(), bytes.size());
        // The last argument hands the copy to libzip, which releases it with free(), hence malloc
        // above. The data is read only in zip_close, so a pointer to a shorter-lived buffer would
        // not do.
        zip_source_t* s = zip_source_buffer(z, copy, bytes.size(), copy ? 1 : 0);
        const zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        // The upper 16 bits of the attributes hold the Unix mode: 0120000 marks a symbolic link
        // and 0777 its permissions. The entry's bytes then serve as the link's target.
        if (links.count(name)) zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
    }
    // Only this call writes the archive into the source; reading `out` before it would find
    // nothing.
    zip_close(z);
    zip_source_open(out);
    // The size is the position at the end of the source; the second seek goes back to the start
    // for the read.
    zip_source_seek(out, 0, SEEK_END);
    const auto size = zip_source_tell(out);
    zip_source_seek(out, 0, SEEK_SET);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    zip_source_read(out, bytes.data(), size);
    zip_source_close(out);
    zip_source_free(out);
    zip_error_fini(&err);
    return bytes;
}

// "<file>: <digest>" of every file below the folder but the marker, by the system's sha256sum.
std::map<std::string, std::string> sha256sum(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        // The marker holds the record itself, so it cannot be among the files the record
        // describes.
        if (!e.is_regular_file() || e.path().filename() == ".downloaded") continue;
        const std::string cmd = "sha256sum '" + e.path().string() + "'";
        FILE* p = popen(cmd.c_str(), "r");
        char buf[256] = {};
        // The tool prints the 64 hex digits before the file name, so the first 64 characters are
        // the digest. The key is the relative path with forward slashes, as in the record.
        if (p && fgets(buf, sizeof buf, p))
            out[e.path().lexically_relative(folder).generic_string()] = std::string(buf, 64);
        if (p) pclose(p);
    }
    return out;
}

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> out;
    // With an error code, a folder that does not exist gives an empty list instead of an
    // exception, so a test can claim "nothing installed" before the models folder was ever
    // created.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets the tests compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// The desktop side and the server share one process and one environment here. The company's token
// is issued in the registry and then saved in the secure store, from where the download code
// presents it to the server.
class ModelInstall : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("SERVER_MODE", "1");
        env.set("R2_API_BASE", fake.base());
        env.set("R2_ACCOUNT_ID", "acc");
        env.set("R2_API_TOKEN", "tok");
        env.set("R2_BUCKET_NAME", "bkt");
        config::reload();
        // The cache lives as long as the process, so a company record from an earlier test could
        // otherwise still be served.
        ca::forget_registry_cache();
        ca::save_company_record({{"company_id", "ACME"}, {"name", "Acme"}});
        const std::string token = ca::generate_company_api_token("ACME");
        // The id is saved in lower case while the registry has "ACME"; downloads must work all the
        // same.
        ASSERT_TRUE(secure_store::save_company_config({{"company_id", "acme"}, {"api_token", token}}));
        srv = std::make_unique<test_server::LiveServer>(server::build_app(test_server::options(true)));
        ASSERT_TRUE(srv->ready());
        server_up();
    }
    void TearDown() override {
        // The server stops first, while the storage fake and the environment it works with still
        // exist.
        srv.reset();
        config::reload();
        ca::forget_registry_cache();
    }
    void server_up() {
        // The slash and the space at the end are deliberate: the store has to cope with both when
        // it appends its route.
        env.set("SERVER_URL", srv->url("/") + " ");
        config::reload();
    }
    void server_down() {
        // Connecting to this address fails, which is what sends a download on to storage.
        env.set("SERVER_URL", no_server.url());
        config::reload();
    }
    // Publishes a model the way the operator's upload does.
    void publish(const std::string& key, const std::map<std::string, std::string>& files) {
        const fs::path src = env.root() / "publicar" / key;
        for (const auto& [name, bytes] : files) write_file(src / name, bytes);
        auto r = ms::publish_model_folder(key, src);
        // A fatal assertion leaves only this helper. The calling test goes on, already marked as
        // failed.
        ASSERT_TRUE(r.ok) << r.message;
    }
    void publish_script_model() {
        publish("Roteiro",
                {{"modelo.json", R"({"nome": "Roteiro Diário", "arquivo_script": "gerar.py", "imagem": "fundo.png"})"},
                 {"gerar.py", kScript},
                 {"fundo.png", "PNG-bytes"}});
    }
    fs::path models() const { return ms::local_models_dir(); }
    ms::ModelRunResult run(const std::string& key, bool baixar) {
        ms::ModelRunInput in;
        in.baixar = baixar;
        in.empresa.nome = "Empresa X";
        // The output goes outside the models folder, so files written by a run cannot pass for
        // installed ones.
        in.caminho_saida = env.root() / "saida" / key;
        // get() waits for the thread, so `in` and `key` outlive the lambda that captures them by
        // reference.
        return std::async(std::launch::async, [&] { return ms::execute_model(key, in); }).get();
    }
    int storage_requests() const { return fake.requests(); }

    test_support::TestEnv env;
    test_support::R2Fake fake{"acc", "bkt", "tok", 1000};
    std::unique_ptr<test_server::LiveServer> srv;
    const test_support::ClosedPort no_server;
};

// Follows one model all the way: published, downloaded through the server, registered as a
// template, then run from the installed folder with the server gone.
TEST_F(ModelInstall, APublishedScriptModelInstallsWithItsRecordAndRunsOffline) {
    publish_script_model();
    auto r = ms::download_model("Roteiro", std::nullopt, std::string("ACME"));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Modelo 'Roteiro Diário' integrado com sucesso!");
    const fs::path dir = models() / "Roteiro";
    const auto record = ms::read_download_record(dir);
    ASSERT_TRUE(record);
    const std::map<std::string, std::string> recorded(record->begin(), record->end());
    // Comparing whole maps works both ways: a file on disk that the record does not name fails
    // just like a wrong digest.
    EXPECT_EQ(recorded, sha256sum(dir));
    EXPECT_EQ(entries_of(models()), std::vector<std::string>{"Roteiro"}) << "no partial folder is left";
    // The template is stored under the model's nome, not its folder, and its background is an
    // absolute path.
    EXPECT_EQ(template_manager::load_templates(std::string("ACME"))["Roteiro Diário"]["background"],
              fs::absolute(dir / "fundo.png").string());

    server_down();
    auto ran = run("Roteiro", false);
    ASSERT_TRUE(ran.ok) << ran.message;
    ASSERT_EQ(ran.paths.size(), 1u);
    EXPECT_EQ(read_file(ran.paths[0]), "Empresa X");
}

TEST_F(ModelInstall, APackageThatDoesNotMatchItsRecordIsRefusedAndLeavesNothing) {
    publish_script_model();
    // Only the script changes; the published record keeps the digest of the old bytes, so the two
    // no longer agree.
    fake.put("MODELOS/Roteiro/gerar.py", kScript + "# mudado\n");
    // The second attempt matters because an existing folder counts as installed: leftovers of the
    // first refusal would turn it into a success.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = ms::download_model("Roteiro");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "Pacote do modelo 'Roteiro' não confere com o SHA-256 publicado.");
        EXPECT_TRUE(entries_of(models()).empty()) << "a refused download leaves no folder";
    }
    const int before = storage_requests();
    fake.put("MODELOS/Roteiro/gerar.py", kScript);
    EXPECT_TRUE(ms::download_model("Roteiro", std::nullopt, std::string("ACME")).ok) << "a retry downloads again";
    EXPECT_GT(storage_requests(), before);
}

TEST_F(ModelInstall, PackageEntriesAreCleanedCappedAndLinksRefused) {
    const fs::path dest = env.root() / "destino";
    // Names are reduced to a path below the model's folder: parent steps, the leading slash and
    // the drive are dropped, and backslashes count as separators. So "C:\win\y.txt" lands in
    // win/y.txt.
    auto placed = ms::install_package("Criado",
                                      make_zip({{"../../evil.py", "mal"},
                                                {"/abs/x.txt", "x"},
                                                {"C:\\win\\y.txt", "y"},
                                                {".downloaded", "forjado"},
                                                {"modelo.json", "{}"}}),
                                      dest);
    ASSERT_TRUE(placed.ok) << placed.message;
    EXPECT_EQ(read_file(dest / "Criado" / "evil.py"), "mal");
    EXPECT_EQ(read_file(dest / "Criado" / "abs" / "x.txt"), "x");
    EXPECT_EQ(read_file(dest / "Criado" / "win" / "y.txt"), "y");
    EXPECT_EQ(read_file(dest / "Criado" / ".downloaded"), "") << "no record: an empty marker, never the package's own";
    // Two steps up from destino/Criado is the test's root, which is where the uncleaned name would
    // have put the file.
    EXPECT_FALSE(fs::exists(env.root() / "evil.py"));

    std::vector<std::pair<std::string, std::string>> many;
    // Counting from 0 through 2000 gives 2001 entries, one more than the limit.
    for (int i = 0; i <= 2000; ++i) many.push_back({"f" + std::to_string(i), ""});
    // In both record cases the digest of modelo.json is right, so only the difference between the
    // two lists of names can cause the refusal: extra.py is packed but not listed, a.py is listed
    // but not packed.
    const struct {
        const char* name;
        std::string zip;
        // nullptr: only the common beginning of the message is checked.
        const char* message;
    } refused[] = {
        {"a link", make_zip({{"modelo.json", "{}"}, {"ligado", "/etc/passwd"}}, {"ligado"}),
         "Erro ao extrair modelo: o pacote contém um link ('ligado')"},
        {"too many entries", make_zip(many), "Erro ao extrair modelo: o pacote tem mais de 2000 arquivos"},
        {"a file the record does not list",
         make_zip({{"modelo.json", "{}"},
                   {"extra.py", "x"},
                   {".sha256.json", Json{{"sha256", {{"modelo.json", ms::sha256_hex("{}")}}}}.dump()}}),
         "Pacote do modelo 'Outro' não confere com o SHA-256 publicado."},
        {"a listed file missing",
         make_zip({{"modelo.json", "{}"},
                   {".sha256.json",
                    Json{{"sha256", {{"modelo.json", ms::sha256_hex("{}")}, {"a.py", ms::sha256_hex("")}}}}.dump()}}),
         "Pacote do modelo 'Outro' não confere com o SHA-256 publicado."},
        {"not a ZIP", "isto não é zip", nullptr},
    };
    for (const auto& c : refused) {
        auto r = ms::install_package("Outro", c.zip, dest);
        EXPECT_FALSE(r.ok) << c.name;
        if (c.message) EXPECT_EQ(r.message, c.message) << c.name;
        else EXPECT_EQ(r.message.rfind("Erro ao extrair modelo: ", 0), 0u) << c.name << ": " << r.message;
        // The model installed above must survive each refusal, and neither "Outro" nor a partial
        // folder may remain beside it.
        EXPECT_EQ(entries_of(dest), std::vector<std::string>{"Criado"}) << c.name;
    }
}

TEST_F(ModelInstall, ALocalCopyIsOnlyIntegratedAndItsMarkerKept) {
    // The folder lacks its modelo.json but exists, so it counts as installed: the call fails
    // instead of fetching the missing file.
    write_file(models() / "M" / "fundo.png", "img");
    const int before = storage_requests();
    EXPECT_EQ(ms::download_model("M").message, "modelo.json nao encontrado em 'M'");
    EXPECT_EQ(storage_requests(), before) << "an installed folder is never downloaded again";

    const std::string shipped = R"({"origem": "programa"})";
    write_file(models() / "Descida" / "modelo.json", R"({"nome": "Descida"})");
    // This marker holds no digests; it must be kept byte for byte and not replaced by an empty
    // one.
    write_file(models() / "Descida" / ".downloaded", shipped);
    // This copy has no marker, so integrating it must create one. Its coords have to reach the
    // company's template unchanged.
    write_file(models() / "Layout" / "modelo.json",
               R"({"nome": "Meu Layout", "background": "f.png", "coords": {"a": [1, 2]}})");
    write_file(models() / "Layout" / "f.png", "img");
    EXPECT_TRUE(ms::download_model("Descida").ok);
    EXPECT_EQ(read_file(models() / "Descida" / ".downloaded"), shipped) << "the shipped marker stays";
    EXPECT_TRUE(ms::download_model("Layout", std::nullopt, std::string("ACME")).ok);
    EXPECT_TRUE(fs::exists(models() / "Layout" / ".downloaded"));
    const Json t = template_manager::load_templates(std::string("ACME"))["Meu Layout"];
    EXPECT_EQ(t["coords"], Json::parse(R"({"a": [1, 2]})"));
    EXPECT_EQ(storage_requests(), before);
}

// Covers the path straight from storage: the files are fetched one by one, including an image in a
// subfolder, and the marker stays empty as no record is kept.
TEST_F(ModelInstall, WithTheServerDownTheCatalogueInstallsTheLayoutAndListsIt) {
    publish("Ficha",
            {{"modelo.json", R"({"nome": "Ficha Nova", "imagem": "img/fundo.png"})"}, {"img/fundo.png", "PNG"}});
    server_down();
    auto r = ms::download_model("Ficha", std::nullopt, std::string("ACME"));
    ASSERT_TRUE(r.ok) << r.message;
    const fs::path dir = models() / "Ficha";
    EXPECT_EQ(read_file(dir / "img" / "fundo.png"), "PNG");
    EXPECT_EQ(Json::parse(read_file(dir / "modelo.json"))["nome"], "Ficha Nova");
    EXPECT_EQ(read_file(dir / ".downloaded"), "");
    const auto listed = ms::list_local_models();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["folder"], "Ficha");
    EXPECT_TRUE(template_manager::load_templates(std::string("ACME")).contains("Ficha Nova"));

    fake.put("MODELOS/Outra/modelo.json", R"({"nome": "Outra"})");
    // The record carries the digest of "{}", which is not the stored modelo.json, so this path
    // must refuse the model just as the packaged one does.
    fake.put("MODELOS/Outra/.sha256.json", R"({"sha256": {"modelo.json": ")" + ms::sha256_hex("{}") + "\"}}");
    EXPECT_EQ(ms::download_model("Outra").message, "Pacote do modelo 'Outra' não confere com o SHA-256 publicado.");
    // Nothing is stored under this key, so the message speaks of missing metadata and not of a
    // digest.
    EXPECT_EQ(ms::download_model("Sem").message, "modelo.json nao encontrado para 'Sem'");
    EXPECT_FALSE(fs::exists(models() / "Outra"));
}

// A template needs a background; without an image the download still succeeds but registers
// nothing.
TEST_F(ModelInstall, AScriptModelWithoutImageRegistersNoTemplate) {
    publish("SoScript", {{"modelo.json", R"({"nome": "Só Script", "tipo": "script"})"}, {"modelo.py", kScript}});
    auto r = ms::download_model("SoScript", std::nullopt, std::string("ACME"));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_FALSE(template_manager::load_templates(std::string("ACME")).contains("Só Script"));
}

TEST_F(ModelInstall, ARevokedTokenStopsTheDownload) {
    publish_script_model();
    // The company's record now lists the digest of "velho" as revoked, and the desktop is then
    // given that very token.
    ca::save_company_record(
        {{"company_id", "ACME"},
         {"name", "Acme"},
         {"desktop_revoked_sha256", Json::array({server::tenant_secrets::session_digest("velho")})}});
    // The server runs in this process and reads the same cache, so it could otherwise still judge
    // by the record from before the revocation.
    ca::forget_registry_cache();
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "ACME"}, {"api_token", "velho"}}));
    const int before = storage_requests();
    auto r = ms::download_model("Roteiro");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Token do desktop inválido. Vincule novamente nas Configurações.");
    EXPECT_TRUE(entries_of(models()).empty());
    EXPECT_EQ(storage_requests(), before) << "a revocation is no reason to try storage";
}

TEST_F(ModelInstall, ARunThatMayDownloadInstallsFromTheServerOrRunsFromTheCatalogue) {
    publish_script_model();
    auto installed = run("Roteiro", true);
    ASSERT_TRUE(installed.ok) << installed.message;
    EXPECT_TRUE(ms::read_download_record(models() / "Roteiro")) << "the package stays installed";
    // Without this the next run would use the installed copy and never reach the catalogue.
    fs::remove_all(models() / "Roteiro");

    server_down();
    auto straight = run("Roteiro", true);
    ASSERT_TRUE(straight.ok) << straight.message;
    ASSERT_EQ(straight.paths.size(), 1u);
    EXPECT_EQ(read_file(straight.paths[0]), "Empresa X");
    // A run from the catalogue places the script in the output folder, beside the file it
    // produces.
    EXPECT_EQ(read_file(env.root() / "saida" / "Roteiro" / "gerar.py"), kScript);
    EXPECT_FALSE(fs::exists(models() / "Roteiro")) << "nothing is installed by a run from the catalogue";

    const std::string refused = "Modelo 'Roteiro' sem SHA-256 publicado que confira; não executado.";
    fake.put("MODELOS/Roteiro/gerar.py", kScript + "# mudado\n");
    EXPECT_EQ(run("Roteiro", true).message, refused) << "a changed script";
    // The script is put back first, so that the emptied record alone can explain the second
    // refusal.
    fake.put("MODELOS/Roteiro/gerar.py", kScript);
    fake.put("MODELOS/Roteiro/.sha256.json", "");
    EXPECT_EQ(run("Roteiro", true).message, refused) << "no record";
}

// The copied modelo.json still says "Roteiro", but the name of the folder on disk decides both the
// listing and the run.
TEST_F(ModelInstall, ACopyUnderAnotherFolderNameRunsUnderThatName) {
    publish_script_model();
    ASSERT_TRUE(ms::download_model("Roteiro", std::nullopt, std::string("ACME")).ok);
    fs::copy(models() / "Roteiro", models() / "Descida2", fs::copy_options::recursive);
    Json meta = Json::parse(read_file(models() / "Descida2" / "modelo.json"));
    ASSERT_EQ(meta["folder"], "Roteiro");
    // Once the original is gone, a lookup by the name in the metadata would find nothing.
    fs::remove_all(models() / "Roteiro");
    const auto listed = ms::list_local_models();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["folder"], "Descida2");
    auto ran = run(listed[0]["folder"].get<std::string>(), false);
    EXPECT_TRUE(ran.ok) << ran.message;
}

}  // namespace
