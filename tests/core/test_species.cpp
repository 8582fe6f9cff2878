/*
 * Checks the list of species names: built-ins first, then the custom names from a JSON file, with
 * saves and removals that rewrite the file and ask for a push in the background. The fixture
 * reloads the configuration inside a TestEnv and installs a push that merely counts. Since pushes
 * run off the calling thread, counts are read through pushes(), which waits for them to finish.
 * The remaining tests cover a hosted server with one file per company, and a separate list read by
 * load_species_descida.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using Names = std::vector<std::string>;

namespace {

struct SpeciesTest : ::testing::Test {
    test_support::TestEnv env;
    fs::path file;
    // The pushes the configuration asked for, through the push the cloud link sets.
    static std::atomic<int>& pushed() {
        // A static count lets the push be a lambda without captures, so a call from another thread
        // never reaches into a fixture.
        static std::atomic<int> n{0};
        return n;
    }
    // env is a member and so is built before this runs; the reload then takes up its settings, and
    // only after that is the file path read. The count is static and carries over between tests,
    // hence the reset.
    void SetUp() override {
        config::reload();
        file = config::globals().SPECIES_CONFIG_FILE;
        pushed() = 0;
        config::set_species_push([] {
            ++pushed();
            return OpResult::success();
        });
    }
    // Waits before clearing both push functions, so that no push is running when they, or the
    // locals one of them may capture, go away.
    void TearDown() override {
        EXPECT_TRUE(config::_aguardar_envio_especies(std::chrono::seconds(5)));
        config::_definir_envio_especies({});
        config::set_species_push({});
    }
    // Waits first, because a push just requested may not have been counted yet.
    int pushes() {
        EXPECT_TRUE(config::_aguardar_envio_especies(std::chrono::seconds(5)));
        return pushed().load();
    }
    bool tmp_left() const { return !test_support::temporaries_in(file.parent_path()).empty(); }
};

}  // namespace

TEST_F(SpeciesTest, CustomNamesAfterTheBuiltInsOnceEachWithTheLatin1Repair) {
    // "Su\u00c3\u00adno" is "Suíno" whose UTF-8 bytes were read as Latin-1; "ALAZÃO" holds a
    // real "Ã" and must survive; "Suino" without the accent is a species of its own.
    write_file(file, R"(["Ovino", {"nome": "Caprino"}, {"nome": "bovino"}, " ovino ", "Su\u00c3\u00adno",
                        "ALAZÃO", "Suino", {"nome": ""}, {"outro": "x"}, 7, null, "  "])");
    // "bovino", " ovino " and the repaired "Suíno" repeat earlier names once trimmed and compared
    // without case. The empty, blank, nameless, numeric and null elements give no name, which
    // leaves four after the two built-ins.
    EXPECT_EQ(config::load_species(), (Names{"Bovino", "Suíno", "Ovino", "Caprino", "ALAZÃO", "Suino"}));

    // The bytes C3 83 C2 AD decode to U+00C3 and U+00AD; taken as the single bytes C3 AD they are
    // the UTF-8 form of "í". In "ALAZÃO" the byte C3 would be followed by "O", which is not valid
    // UTF-8, so that name stays.
    EXPECT_EQ(config::_reparar_texto_latin1("Su\xC3\x83\xC2\xADno"), "Suíno");
    EXPECT_EQ(config::_reparar_texto_latin1("CÃ€O"), "CÃ€O");  // "€" is not a Latin-1 byte
}

TEST_F(SpeciesTest, UnusableFilesGiveOnlyTheBuiltIns) {
    const Names builtins{"Bovino", "Suíno"};
    EXPECT_EQ(config::load_species(), builtins);  // missing
    // Empty, blank, not an array, cut short and not UTF-8: each gives the built-ins alone instead
    // of an error.
    for (const char* content : {"", "  \n\t", R"({"nome": "Ovino"})", "[\"Ovino\"", "\xFF\xFE"}) {
        write_file(file, content);
        EXPECT_EQ(config::load_species(), builtins) << content;
    }
    write_file(file, "\xEF\xBB\xBF[\"Ovino\"]");  // a byte-order mark is accepted
    EXPECT_EQ(config::load_species(), (Names{"Bovino", "Suíno", "Ovino"}));
    write_file(file, "[\"Ov\xFFino\"]");  // an undecodable byte is replaced, the name kept
    // Counts names instead of comparing them: two built-ins plus the one with the replaced byte.
    EXPECT_EQ(config::load_species().size(), 3u);
}

TEST_F(SpeciesTest, SaveWritesAnIndentedArrayAtomicallyAndPushes) {
    EXPECT_TRUE(config::save_new_species("  Ovino "));
    EXPECT_TRUE(config::save_new_species("Búfalo"));
    // Fixes the layout exactly: trimmed names, four-space indents, accents written as they are and
    // no line end after the last bracket.
    EXPECT_EQ(read_file(file), "[\n    {\n        \"nome\": \"Ovino\"\n    },\n    {\n        \"nome\": \"Búfalo\"\n    }\n]");
    EXPECT_FALSE(tmp_left());
    EXPECT_EQ(config::load_species(), (Names{"Bovino", "Suíno", "Ovino", "Búfalo"}));
    // Two saves may share one push when the second arrives before the first push begins, so an
    // exact count would depend on timing.
    EXPECT_GE(pushes(), 1);
}

TEST_F(SpeciesTest, SaveOfAListedNameWritesAndPushesNothing) {
    write_file(file, R"(["Ovino"])");
    // A name already present counts as success, whether it comes from the file or from the
    // built-ins, and in whatever case or spacing.
    for (const char* name : {"  ovino  ", "OVINO", "suíno", "Bovino"}) EXPECT_TRUE(config::save_new_species(name)) << name;
    // The one-line layout is still there, so the file was not even rewritten with the same
    // content.
    EXPECT_EQ(read_file(file), R"(["Ovino"])");
    EXPECT_EQ(pushes(), 0);
    EXPECT_FALSE(config::save_new_species("   "));
    EXPECT_TRUE(test_support::temporaries_in(file.parent_path()).empty());
}

TEST_F(SpeciesTest, SaveKeepsOlderShapesAndReplacesAnUnparsableFile) {
    write_file(file, R"(["Ovino", {"nome": "Caprino", "cor": "azul"}])");
    EXPECT_TRUE(config::save_new_species("Equino"));
    auto j = json_utils::read_file(file);
    ASSERT_TRUE(j);
    // Older elements keep their shape, bare string or object with extra keys, and only the new
    // name is appended as an object.
    EXPECT_EQ(json_utils::dumps(*j), R"(["Ovino", {"nome": "Caprino", "cor": "azul"}, {"nome": "Equino"}])");

    write_file(file, "não é json");
    EXPECT_TRUE(config::save_new_species("Equino"));
    // Text that does not parse has no elements to keep, so the file starts over with the new name
    // alone.
    EXPECT_EQ(json_utils::dumps(*json_utils::read_file(file)), R"([{"nome": "Equino"}])");
}

TEST_F(SpeciesTest, Remove) {
    EXPECT_FALSE(config::remove_species("Ovino"));  // no file
    const std::string stored = R"(["Ovino", {"nome": " OVINO "}, {"nome": "Caprino"}, "ovino"])";
    write_file(file, stored);
    // Built-ins, names not in the file and blank names are all refused, and the file stays byte
    // for byte the same.
    for (const char* name : {"suíno", "SUINO", "Bovino", "Equino", "  "}) EXPECT_FALSE(config::remove_species(name)) << name;
    EXPECT_EQ(read_file(file), stored);
    EXPECT_EQ(pushes(), 0);

    EXPECT_TRUE(config::remove_species("  ovino"));  // every case variant goes together
    // Three of the four elements match "ovino" after trimming and ignoring case, the object form
    // included, so just "Caprino" remains.
    EXPECT_EQ(json_utils::dumps(*json_utils::read_file(file)), R"([{"nome": "Caprino"}])");
    EXPECT_FALSE(tmp_left());
    EXPECT_GE(pushes(), 1);

    const std::string odd = R"(["Caprino", 5])";  // an element without a text name: nothing is written
    write_file(file, odd);
    EXPECT_FALSE(config::remove_species("Caprino"));
    EXPECT_EQ(read_file(file), odd);
    write_file(file, R"({"nome": "Caprino"})");
    EXPECT_FALSE(config::remove_species("Caprino"));
}

TEST_F(SpeciesTest, PushRunsOffTheCallerOneAtATime) {
    std::promise<void> release;
    // Shared, so that each call of the push can wait on the same gate; once opened it stays open
    // for later calls.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0}, most{0}, calls{0};
    // Captures the locals by reference, so the test must wait for the pushes to end before it
    // returns, as it does after opening the gate.
    config::_definir_envio_especies([&] {
        int now = ++running;
        most = std::max(most.load(), now);
        ++calls;
        released.wait();
        --running;
        return OpResult::failure("Servidor inacessível");
    });

    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(config::save_new_species("Ovino"));
    EXPECT_TRUE(config::save_new_species("Caprino"));
    EXPECT_TRUE(config::remove_species("Ovino"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));  // the push is held, the caller is not
    // The first push is still held at the gate, so the wait has to run out and report false.
    EXPECT_FALSE(config::_aguardar_envio_especies(std::chrono::milliseconds(50)));

    release.set_value();
    EXPECT_TRUE(config::_aguardar_envio_especies(std::chrono::seconds(5)));
    EXPECT_EQ(most.load(), 1);
    // The first save starts one push; the second save and the removal both arrive while it is held
    // and share the next. Both calls return failure, and the count of two shows that a failure is
    // not tried again.
    EXPECT_EQ(calls.load(), 2);  // requests during a push make one more push, with the latest file
    EXPECT_EQ(config::load_species(), (Names{"Bovino", "Suíno", "Caprino"}));
}

TEST_F(SpeciesTest, HostedServerKeepsEachCompanyToItsOwnFile) {
    env.set("SERVER_MODE", "1");
    config::reload();
    // Read again after the reload, since the path kept by the fixture was taken before the mode
    // changed.
    const fs::path shared = config::globals().SPECIES_CONFIG_FILE;
    write_file(shared, R"(["Ovino"])");
    const Names builtins{"Bovino", "Suíno"};
    // The shared file does hold "Ovino", yet neither a call without a company nor one for a
    // company without a file may show it. A name that would climb out of the folder gets the
    // built-ins too.
    EXPECT_EQ(config::load_species(), builtins);
    EXPECT_EQ(config::load_species("ACME"), builtins);
    EXPECT_EQ(config::load_species("../x"), builtins);

    EXPECT_FALSE(config::save_new_species("Equino"));  // no company: nowhere to write
    EXPECT_EQ(read_file(shared), R"(["Ovino"])");
    EXPECT_TRUE(config::save_new_species("Equino", "acme"));
    // Saved under "acme" and found under "ACME": the company name is brought to upper case, so
    // both spellings lead to one folder.
    EXPECT_EQ(config::load_species("ACME"), (Names{"Bovino", "Suíno", "Equino"}));
    EXPECT_TRUE(fs::exists(config::globals().DADOS_CURRAL_DIR / "ACME" / "especies_custom.json"));
    EXPECT_TRUE(config::remove_species("equino", "ACME"));
    EXPECT_FALSE(config::remove_species("Ovino"));
    EXPECT_EQ(pushes(), 0);  // the server has nobody to push to
}

TEST_F(SpeciesTest, DescidaSpecies) {
    const fs::path path = config::get_descida_species_config_path();
    // Without a file the list is "Bovino" alone, and unlike load_species no built-ins are put in
    // front of a saved list.
    EXPECT_EQ(config::load_species_descida(), Json::array({"Bovino"}));
    EXPECT_TRUE(config::save_species_descida({"Bovino", "Búfalo"}));
    EXPECT_EQ(read_file(path), "[\n    \"Bovino\",\n    \"Búfalo\"\n]");
    EXPECT_TRUE(test_support::temporaries_in(path.parent_path()).empty());
    EXPECT_EQ(config::load_species_descida(), Json::array({"Bovino", "Búfalo"}));
    // Broken JSON, an object and an empty file fall back to the same default as a missing file.
    for (const char* bad : {"[", R"({"a": 1})", ""}) {
        write_file(path, bad);
        EXPECT_EQ(config::load_species_descida(), Json::array({"Bovino"})) << bad;
    }
}
