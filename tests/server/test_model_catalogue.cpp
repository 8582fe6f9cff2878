// The model store's catalogue functions: the listing from the hosted server,
// from storage and from the installed models, publishing from separate files
// and the preview image, against loopback stand-ins of the hosted server and
// of the storage API.

#include <gtest/gtest.h>

#include <atomic>

#include "core/config/config.hpp"
#include "models/model_store.hpp"
#include "server/services/company_access.hpp"
#include "support/loopback_http.hpp"
#include "support/r2_fake.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = model_store;
using test_support::write_file;

// Calls the model store in process while both remote sides are loopback fakes: `hosted` answers
// with whatever `reply` holds, and `fake` keeps the stored objects. SetUp points the environment
// at them and seeds one stored model, Nuvem, and two installed ones, Local1 and Local2, so a
// folder name tells which source an entry came from. A test changes `reply` under `reply_mutex`,
// the lock the server's handler takes to read it. The request counts of the two fakes then show
// which side was contacted.
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("SERVER_MODE", std::nullopt);
        env.set("SERVER_URL", hosted.base());
        env.set("R2_API_BASE", fake.base());
        env.set("R2_ACCOUNT_ID", "acc");
        env.set("R2_API_TOKEN", "tok");
        env.set("R2_BUCKET_NAME", "bkt");
        // Must follow the env.set calls: a reload before them would miss the addresses of the
        // fakes.
        config::reload();
        // The empty object stands for the folder itself; together with its modelo.json it must
        // still be listed as one model.
        fake.put("MODELOS/Nuvem/", "");
        fake.put("MODELOS/Nuvem/modelo.json", R"({"nome": "Da nuvem"})");
        install("Local1", R"({"nome": "Instalado 1"})");
        install("Local2", R"({})");
    }
    void TearDown() override { config::reload(); }
    void install(const std::string& key, const std::string& meta) {
        write_file(ms::local_models_dir() / key / "modelo.json", meta);
    }
    static std::vector<std::string> folders(const Json& answer) {
        std::vector<std::string> out;
        // A missing folder shows as "?" in the failure text, while an entry that is not an object
        // makes value() throw.
        for (const auto& m : answer["models"]) out.push_back(m.value("folder", "?"));
        return out;
    }

    test_support::TestEnv env;
    test_support::R2Fake fake{"acc", "bkt", "tok", 1000};
    std::atomic<int> server_calls{0};
    test_support::RawReply reply;
    std::mutex reply_mutex;
    // Declared last so that it is destroyed first: its handler uses the counter, the reply and the
    // mutex above.
    test_support::LoopbackHttpServer hosted{[this](const test_support::RawRequest&) {
        ++server_calls;
        std::lock_guard lock(reply_mutex);
        return reply;
    }};
};

// In the first case the entry without a folder is listed under its nome, the bare 5 is dropped,
// Local1 is not repeated and Local2 is appended. A 401 gives an empty list even though two models
// are installed, and only the 500 leads to storage.
TEST_F(Catalogue, TheDesktopListsTheServersCatalogueThenStorageAndAlwaysTheInstalledModels) {
    const struct {
        const char* name;
        int status;
        std::string body;
        std::vector<std::string> folders;
        const char* error;  // nullptr: no "error"
        bool storage_asked;
    } cases[] = {
        {"the server's entries, the installed ones after",
         200,
         R"({"models": [{"nome": "Sem pasta"}, {"folder": "Local1", "nome": "do servidor"}, 5]})",
         {"Sem pasta", "Local1", "Local2"},
         nullptr,
         false},
        {"the server's error is kept only when nothing is listed",
         200,
         R"({"models": [], "error": "falhou"})",
         {"Local1", "Local2"},
         nullptr,
         false},
        {"a revoked token empties the catalogue",
         401,
         Json{{"detail", server::company_access::kRevokedDesktopToken}}.dump(),
         {},
         "Token do desktop inválido. Reconfigure nas Configurações.",
         false},
        {"a failing server falls back to storage", 500, "{}", {"Nuvem", "Local1", "Local2"}, nullptr, true},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(reply_mutex);
            reply = {c.status, c.body};
        }
        // The fake's count grows over the whole test, so each case compares it with its own
        // starting value.
        const int before = fake.requests();
        const Json answer = ms::list_models();
        EXPECT_EQ(folders(answer), c.folders) << c.name << ": " << answer.dump();
        if (c.error) EXPECT_EQ(answer.value("error", ""), c.error) << c.name;
        else EXPECT_FALSE(answer.contains("error")) << c.name << ": " << answer.dump();
        EXPECT_EQ(fake.requests() > before, c.storage_asked) << c.name;
    }
    {
        std::lock_guard lock(reply_mutex);
        reply = {200, R"({"models": [{"folder": "Local1", "nome": "do servidor"}]})"};
    }
    // Local1 comes from both sources and Local2 only from the disk, so just the second entry
    // carries the "local" flag.
    const Json listed = ms::list_models()["models"];
    EXPECT_EQ(listed[0]["nome"], "do servidor");
    EXPECT_FALSE(listed[0].contains("local")) << "a model both listed and installed is the server's entry";
    EXPECT_EQ(listed[1]["local"], true);

    // With no installed model left, the error that the second case above saw dropped has to come
    // back.
    fs::remove_all(ms::local_models_dir());
    {
        std::lock_guard lock(reply_mutex);
        reply = {200, R"({"models": [], "error": "falhou"})"};
    }
    EXPECT_EQ(ms::list_models(), Json::parse(R"({"models": [], "error": "falhou"})"))
        << "nothing listed: the server's error is the answer";
}

TEST_F(Catalogue, TheHostedServerNeverAsksItsOwnAddress) {
    env.set("SERVER_MODE", "1");
    config::reload();
    EXPECT_EQ(folders(ms::list_models()), (std::vector<std::string>{"Nuvem", "Local1", "Local2"}));
    EXPECT_EQ(server_calls, 0);
}

TEST_F(Catalogue, PublishingFromSeparateFilesStoresThemByBaseNameWithTheirDigests) {
    const fs::path work = env.root() / "trabalho";
    write_file(env.root() / "origem" / "fundo.png", "PNG");
    write_file(env.root() / "origem" / "gerar.py", "print(1)");
    // The type passed is "rastreabilidade", yet the stored metadata says "script" because a script
    // file is given.
    auto r = ms::publish_model("Novo", "Modelo Novo", work, Json{{"a", 1}}, env.root() / "origem" / "fundo.png", "",
                               "rastreabilidade", env.root() / "origem" / "gerar.py");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Modelo 'Modelo Novo' publicado com sucesso!");
    auto objects = fake.objects();
    const Json meta = Json::parse(objects["MODELOS/Novo/modelo.json"]);
    EXPECT_EQ(meta["tipo"], "script");
    EXPECT_EQ(meta["imagem"], "fundo.png");
    EXPECT_EQ(meta["arquivo_script"], "gerar.py");
    const Json record = Json::parse(objects["MODELOS/Novo/.sha256.json"])["sha256"];
    // The three names are modelo.json, the image and the script; the record does not list itself.
    EXPECT_EQ(record.size(), 3u);
    EXPECT_EQ(record["gerar.py"], ms::sha256_hex("print(1)"));
    EXPECT_FALSE(fs::exists(work / "modelo.json")) << "the working copy of the metadata is removed";

    // A key must be a single folder name: a separator and a parent step get the same refusal.
    EXPECT_EQ(ms::publish_model("a/b", "x", work, Json::object()).message, "Modelo invalido");
    EXPECT_EQ(ms::delete_model("..").message, "Modelo invalido");
}

// Neither modelo.json names an image, so fundo.png is found by its default name in both places. An
// unknown model and a climbing key give an empty result, not an exception.
TEST_F(Catalogue, ThePreviewPrefersTheInstalledImageThenTheCatalogue) {
    env.set("SERVER_MODE", "1");
    config::reload();
    write_file(ms::local_models_dir() / "Local1" / "fundo.png", "local");
    fake.put("MODELOS/Nuvem/fundo.png", "nuvem");
    const int before = fake.requests();
    EXPECT_EQ(ms::get_model_image("Local1"), "local");
    EXPECT_EQ(fake.requests(), before) << "an installed image needs no network";
    EXPECT_EQ(ms::get_model_image("Nuvem"), "nuvem");
    EXPECT_FALSE(ms::get_model_image("Ausente"));
    EXPECT_FALSE(ms::get_model_image("../Nuvem"));
}

}  // namespace
