// The one writer of "city_order_config.json": each writer's keys survive the
// others' writes, a file that does not parse is kept aside before it is
// replaced, and a file that cannot be read is never overwritten.

#include <gtest/gtest.h>

#include <thread>

#include "core/text/json_utils.hpp"
#include "store/registers/city_order_config.hpp"
#include "store_support.hpp"
#include "support/read_only_file.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// The fixture builds a new StoreEnv for each test, so arquivo() starts out in that test's own
// program folder.
struct CityOrderConfig : ::testing::Test {
    store_test::StoreEnv s;
    fs::path arquivo() const { return s.app() / "city_order_config.json"; }
};

}  // namespace

TEST_F(CityOrderConfig, WithoutAConfiguredPathTheFileIsTheProgramFoldersNeverTheWorkingFolders) {
    const fs::path antes = fs::current_path();
    fs::create_directories(s.env.root() / "outra");
    fs::current_path(s.env.root() / "outra");
    const fs::path p = city_order_config::caminho();
    // The working folder belongs to the whole process, so it is put back as soon as the path has
    // been worked out.
    fs::current_path(antes);
    EXPECT_EQ(p, arquivo());
}

TEST_F(CityOrderConfig, EachWriterChangesOnlyItsKeys) {
    write_file(arquivo(), R"({"obs_4": "CHUVA", "desconhecida": [1, 2], "4": ["A"]})");
    // The callback edits the parsed document in place, and its answer decides whether the result
    // is written. Keys it does not touch, even unknown ones such as "desconhecida", must come
    // through.
    ASSERT_TRUE(city_order_config::atualizar(arquivo(), [](Json& doc) {
        doc["city_numbers"] = {{"Araci - BA", 0}};
        return true;
    }));
    const Json doc = city_order_config::ler(arquivo());
    EXPECT_EQ(doc["obs_4"], "CHUVA");
    EXPECT_EQ(doc["desconhecida"], Json::array({1, 2}));
    EXPECT_EQ(doc["4"], Json::array({"A"}));
    EXPECT_EQ(doc["city_numbers"]["Araci - BA"], 0);
    EXPECT_NE(read_file(arquivo()).find("    \"city_numbers\""), std::string::npos) << "indented by 4";

    // Answering false writes nothing.
    const std::string antes = read_file(arquivo());
    // The edit to "4" is made in memory and then dropped. The call still succeeds, since declining
    // to write is no failure.
    ASSERT_TRUE(city_order_config::atualizar(arquivo(), [](Json& doc) {
        doc["4"] = Json::array();
        return false;
    }));
    EXPECT_EQ(read_file(arquivo()), antes);
}

TEST_F(CityOrderConfig, ConcurrentWritersLoseNoKey) {
    write_file(arquivo(), "{}");
    // Each thread repeats the whole read, change and write 100 times on one file. If another
    // writer could step in between the read and the write, it would lose its key to the older
    // document.
    auto escrever = [&](auto mudar) {
        for (int i = 0; i < 100; ++i)
            EXPECT_TRUE(city_order_config::atualizar(arquivo(), [&](Json& doc) {
                mudar(doc, i);
                return true;
            }));
    };
    std::thread numeros(escrever, [](Json& doc, int i) { doc["city_numbers"] = {{"Serrinha - BA", i}}; });
    // Two plain strings in braces make a JSON array, while a braced name and value pair, as for
    // "city_numbers", makes an object.
    std::thread ordem(escrever, [](Json& doc, int i) { doc["4"] = {"A", std::to_string(i)}; });
    std::thread obs(escrever, [](Json& doc, int i) { doc["obs_4"] = "OBS " + std::to_string(i); });
    numeros.join();
    ordem.join();
    obs.join();
    const auto doc = json_utils::parse(read_file(arquivo()));
    ASSERT_TRUE(doc && doc->is_object()) << read_file(arquivo());
    // The last round of each loop has i = 99, so each key must end on that value whichever thread
    // finishes last.
    EXPECT_EQ((*doc)["city_numbers"]["Serrinha - BA"], 99);
    EXPECT_EQ((*doc)["4"], Json::array({"A", "99"}));
    EXPECT_EQ((*doc)["obs_4"], "OBS 99");
    EXPECT_TRUE(test_support::temporaries_in(s.app()).empty());
}

TEST_F(CityOrderConfig, AFileThatDoesNotParseIsKeptAsideBeforeItIsReplaced) {
    write_file(arquivo(), "{\"4\": [\"A\",");
    // The capture has to be alive before the update, because it holds only lines logged during its
    // lifetime.
    store_test::LogCapture log;
    ASSERT_TRUE(city_order_config::atualizar(arquivo(), [](Json& doc) {
        doc["city_numbers"] = {{"Araci - BA", 0}};
        return true;
    }));
    fs::path copia = arquivo();
    // += joins the suffix to the file name itself, where /= would add a folder level.
    copia += ".corrompido";
    EXPECT_EQ(read_file(copia), "{\"4\": [\"A\",");
    EXPECT_TRUE(log.contains("city_order_config.json.corrompido")) << log.text();
    EXPECT_EQ(city_order_config::ler(arquivo()), Json({{"city_numbers", {{"Araci - BA", 0}}}}));

    // A file holding JSON that is no object counts as corrupted as well.
    write_file(arquivo(), "[1]");
    // The callback changes nothing but answers true, so an empty object replaces the array. The
    // kept copy now holds "[1]": a later corrupted file takes the place of the earlier copy.
    ASSERT_TRUE(city_order_config::atualizar(arquivo(), [](Json&) { return true; }));
    EXPECT_EQ(read_file(copia), "[1]");
    EXPECT_EQ(city_order_config::ler(arquivo()), Json::object());
}

TEST_F(CityOrderConfig, AFileThatCannotBeWrittenFailsAndStaysAsItWas) {
    write_file(arquivo(), R"({"4": ["A"]})");
    test_support::ArquivoSomenteLeitura travado(arquivo());
    if (!travado.travado()) GTEST_SKIP() << "this machine cannot lock the file";
    // Without write permission on the folder, no new file can be created there or renamed over the
    // old one, so replacing the file is barred as well as writing into it.
    fs::permissions(s.app(), fs::perms::owner_read | fs::perms::owner_exec);
    const OpResult r = city_order_config::atualizar(arquivo(), [](Json& doc) {
        doc["4"] = Json::array({"B"});
        return true;
    });
    // Permissions return before the checks, so the folder is writable again whatever they find.
    fs::permissions(s.app(), fs::perms::owner_all);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.message.empty());
    EXPECT_EQ(city_order_config::ler(arquivo())["4"], Json::array({"A"}));
}
