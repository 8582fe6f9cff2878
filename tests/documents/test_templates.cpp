/*
 * Exercises saving, loading and deleting PDF templates through template_manager against a real
 * JSON file. The fixture gives each test its own TestEnv, reloads the configuration and only then
 * asks for the template path, so `file` names the place the calls under test use. The tests
 * compare the Json that comes back with the bytes on disk, because a missing file, an empty object
 * and unreadable content lead to different results. The last test moves to server mode, where the
 * company argument chooses the folder.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "documents/template_manager.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

struct TemplatesTest : ::testing::Test {
    test_support::TestEnv env;
    fs::path file;
    void SetUp() override {
        config::reload();
        file = config::get_company_pdf_templates_path();
    }
    // Keys in iteration order, so comparing the result also checks the order of the templates, not
    // just which ones exist.
    std::vector<std::string> names(const Json& t) {
        std::vector<std::string> out;
        for (auto it = t.begin(); it != t.end(); ++it) out.push_back(it.key());
        return out;
    }
    std::string log_text() { return read_file(env.local_app_data() / "Tavernil" / "logs" / "tavernil.log"); }
};

const Json coords_a = {{"data", {10.0, 20.0}}};

}  // namespace

// A load leaves the disk alone: the built-in is handed out from memory while the file is missing.
// The dumped pairs keep their ".0", which shows the coordinates are held as floating-point
// numbers.
TEST_F(TemplatesTest, MissingFileGivesTheBuiltInWithoutWriting) {
    Json t = template_manager::load_templates();
    ASSERT_EQ(names(t), std::vector<std::string>{"Padrão"});
    EXPECT_EQ(t["Padrão"]["background"], config::globals().BACKGROUND_IMAGE_PATH.string());
    const Json& c = t["Padrão"]["coords"];
    EXPECT_EQ(c, template_manager::DEFAULT_COORDINATES());
    EXPECT_EQ(c.size(), 13u);
    EXPECT_EQ(json_utils::dumps(c["data"]), "[480.0, 755.0]");
    EXPECT_EQ(json_utils::dumps(c["observacoes"]), "[100.0, 100.0]");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(TemplatesTest, SavesKeepOrderAndWriteTheWholeFileAtomically) {
    ASSERT_TRUE(template_manager::save_template("Ficha São João", "/img/a.png", coords_a));
    ASSERT_TRUE(template_manager::save_template("Outra", "/img/b.png", Json::object()));
    // Saving a name again replaces the whole entry but keeps its position: "data" from the first
    // save is gone, only "hora" remains, and the name still comes before "Outra".
    ASSERT_TRUE(template_manager::save_template("Ficha São João", "/img/c.png", {{"hora", {1, 2}}}));
    Json t = template_manager::load_templates();
    EXPECT_EQ(names(t), (std::vector<std::string>{"Padrão", "Ficha São João", "Outra"}));
    EXPECT_EQ(t["Ficha São João"], Json({{"background", "/img/c.png"}, {"coords", {{"hora", {1, 2}}}}}));
    const std::string text = read_file(file);
    // The file holds the built-in too, as the first save writes it along with the new template.
    // The next check needs accents written as they are, not as escapes.
    EXPECT_EQ(text, json_utils::dumps_indented(t, 4));
    EXPECT_NE(text.find("\n    \"Ficha São João\": {\n        \"background\""), std::string::npos);
    EXPECT_TRUE(test_support::temporaries_in(file.parent_path()).empty());
}

TEST_F(TemplatesTest, Delete) {
    const fs::path app = env.app_dir();
    env.set("TAVERNIL_APP_DIR", (env.root() / "sem_pasta").string());  // the folder is not created for a delete
    EXPECT_FALSE(template_manager::delete_template("Padrão"));
    env.set("TAVERNIL_APP_DIR", app.string());

    EXPECT_FALSE(template_manager::delete_template("Nenhum"));
    EXPECT_FALSE(fs::exists(file));
    // From here the file exists, and "{}" is not the same as no file: loading gives an empty
    // object and the built-in does not return, not even after "A" is saved and deleted below.
    EXPECT_TRUE(template_manager::delete_template("Padrão"));  // the built-in goes for good
    EXPECT_EQ(read_file(file), "{}");
    EXPECT_EQ(template_manager::load_templates(), Json::object());

    ASSERT_TRUE(template_manager::save_template("A", "a.png", coords_a));
    const std::string before = read_file(file);
    EXPECT_FALSE(template_manager::delete_template("B"));
    EXPECT_EQ(read_file(file), before);
    EXPECT_TRUE(template_manager::delete_template("A"));
    EXPECT_EQ(template_manager::load_templates(), Json::object());
}

TEST_F(TemplatesTest, UnreadableFilesReadAsEmptyWithAWarning) {
    logging_config::configure_logging("Tavernil", "INFO", true, false);
    // Two ways to be unreadable: text that does not parse, and valid JSON that is an array where
    // an object is needed.
    for (const char* content : {"{inválido", "[1, 2]"}) {
        write_file(file, content);
        EXPECT_EQ(template_manager::load_templates(), Json::object()) << content;
        EXPECT_FALSE(template_manager::delete_template("Padrão"));
    }
    EXPECT_NE(log_text().find("| WARNING | Tavernil.template_manager | Erro ao carregar templates: "), std::string::npos);

    // A save over unreadable content starts from nothing, so "Nova" stands alone without the
    // built-in.
    ASSERT_TRUE(template_manager::save_template("Nova", "n.png", coords_a));
    EXPECT_EQ(names(template_manager::load_templates()), std::vector<std::string>{"Nova"});

    fs::remove(file);
    fs::create_directories(file);  // a folder where the file should be
    EXPECT_EQ(template_manager::load_templates(), Json::object());
    EXPECT_FALSE(template_manager::save_template("Nova", "n.png", coords_a));
    EXPECT_NE(log_text().find("Erro ao salvar template: "), std::string::npos);
}

// Eight threads save five distinct names each, T0_0 to T7_4. A save that read the file before
// another's write and wrote after it would drop that template, and the count would fall below 41.
TEST_F(TemplatesTest, ConcurrentSavesLoseNoTemplate) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            for (int k = 0; k < 5; ++k)
                EXPECT_TRUE(template_manager::save_template("T" + std::to_string(i) + "_" + std::to_string(k), "x.png", coords_a));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(template_manager::load_templates().size(), 41u);  // 40 and "Padrão"
}

TEST_F(TemplatesTest, HostedServerKeepsTemplatesPerCompany) {
    env.set("SERVER_MODE", "1");
    // SetUp has already loaded the configuration, so the new mode needs a second reload to count.
    config::reload();
    ASSERT_TRUE(template_manager::save_template("A", "a.png", coords_a, "acme"));
    EXPECT_TRUE(fs::exists(config::globals().DADOS_CURRAL_DIR / "ACME" / "pdf_templates.json"));
    EXPECT_EQ(names(template_manager::load_templates("OUTRA")), std::vector<std::string>{"Padrão"});
    // A company id that is a path gives an empty object, not the built-in that an unknown but
    // valid id such as "OUTRA" gets, and a save under it fails.
    EXPECT_EQ(template_manager::load_templates("../x"), Json::object());
    EXPECT_FALSE(template_manager::save_template("A", "a.png", coords_a, "../x"));
}
