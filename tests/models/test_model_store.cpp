/*
 * Checks the parts of the model store that work without running a script: which keys and file
 * names it accepts, what it lists, and how it keeps a download record. Names pass through layers:
 * a key must be a single path segment, a file name is normalised so that it stays inside the
 * model's folder, and links are then followed, so a harmless name that leads outside is refused as
 * well. Metadata that cannot be used costs only its own model, which is left out of the listing
 * with a warning in the log.
 */
#include <gtest/gtest.h>

#include "model_fixture.hpp"

using namespace model_store;
using model_tests::ModelFolder;
namespace fs = std::filesystem;

namespace {

// A model without "folder" shows up as "?" in the comparison instead of being dropped or raising
// an exception.
std::vector<std::string> keys_of(const std::vector<Json>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.value("folder", "?"));
    return out;
}

}  // namespace

TEST(ModelKeys, OnlyOnePathSegmentIsAKey) {
    struct Case {
        // A std::string and not a C string, because one case contains a zero byte: as a C string,
        // "a\0b" would end after "a" and pass as valid.
        std::string key;
        bool valid;
    } cases[] = {
        {"Currais", true},     {"descida", true}, {"Ficha Tavernil 2", true}, {"a.b", true},
        {"", false},           {".", false},      {"..", false},             {"a/b", false},
        {"a\\b", false},       {"/abs", false},   {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_model_key(c.key), c.valid) << c.key;
}

// Backslashes count as separators, so "..\x.py" is refused like its slash form, and
// "sub/../../x.py" is refused because it climbs one level more than it went down. "C:/x.py" is
// refused too, although a POSIX system would take it as a relative path.
TEST(ModelFiles, NamesFromMetadataStayInsideTheModelFolder) {
    ModelFolder f;
    fs::path dir = f.add("m", {{"modelo.py", "x"}, {"sub/util.py", "y"}});
    struct Case {
        const char* name;
        const char* normalised;  // "" = refused
    } cases[] = {
        {"modelo.py", "modelo.py"}, {"./sub//util.py", "sub/util.py"}, {"sub\\util.py", "sub/util.py"},
        {"falta.py", "falta.py"},   {"../fora.py", ""},                {"sub/../../x.py", ""},
        {"..\\x.py", ""},           {"/etc/passwd", ""},               {"C:/x.py", ""},
        {"", ""},                   {".", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalized_file_name(c.name), c.normalised) << c.name;
        auto p = resolve_model_file(dir, c.name);
        // The file need not exist: falta.py resolves to a path inside the folder, and finding it
        // missing is left to the caller.
        EXPECT_EQ(p.has_value(), *c.normalised != '\0') << c.name;
        if (p) {
            EXPECT_EQ(*p, dir / c.normalised);
        }
    }

    // A link that leads out of the folder names nothing, even though its name is plain.
    test_support::write_file(f.env.root() / "fora.py", "print('fora')");
    fs::create_symlink(f.env.root() / "fora.py", dir / "link.py");
    // The link is in the middle of the path this time, so checking only the last component would
    // let raiz/fora.py through.
    fs::create_directory_symlink(f.env.root(), dir / "raiz");
    EXPECT_FALSE(resolve_model_file(dir, "link.py"));
    EXPECT_FALSE(resolve_model_file(dir, "raiz/fora.py"));
    // Links as such are allowed; what counts is that the target stays inside the model's folder.
    fs::create_symlink(dir / "modelo.py", dir / "dentro.py");
    EXPECT_TRUE(resolve_model_file(dir, "dentro.py"));
}

TEST(LocalModels, ListedInFolderOrderWithDefaults) {
    ModelFolder f;
    f.add("b_script", {{"modelo.json", R"({"tipo": "script", "arquivo_script": "gera.py", "nome": ""})"}});
    f.add("a_layout", {{"modelo.json", R"({"nome": "Alpha", "extra": 1, "coords": {"x": [1, 2]}})"}});
    // For the listing an empty marker is enough to show a built-in name; it takes a record with
    // digests to make the files runnable.
    f.add("Currais", {{"modelo.json", R"({"nome": "Currais"})"}, {".downloaded", ""}});
    f.add("Descida", {{"modelo.json", R"({"nome": "Descida"})"}});  // built-in without the marker
    f.add("sem_meta", {{"modelo.py", "def executar(**k): pass"}});
    f.add("quebrado", {{"modelo.json", "{nome: 1"}});
    f.add("lista", {{"modelo.json", "[1, 2]"}});
    // The three leading bytes are a UTF-8 byte order mark, which some editors write; the metadata
    // behind them has to be read all the same.
    f.add("com_bom", {{"modelo.json", "\xEF\xBB\xBF{\"nome\": \"Bom\"}"}});
    test_support::write_file(f.models() / "solto.json", "{}");

    auto models = list_local_models();
    // Upper case sorts before lower case, so Currais comes ahead of a_layout. Left out are the
    // unmarked Descida, the folder without modelo.json, the two with unusable metadata and the
    // loose file.
    EXPECT_EQ(keys_of(models), (std::vector<std::string>{"Currais", "a_layout", "b_script", "com_bom"}));

    ASSERT_EQ(models.size(), 4u);
    // Compared as text to fix the order as well: the file's own keys come first, unknown ones such
    // as "extra" included, and the missing fields are appended with their defaults.
    EXPECT_EQ(models[1].dump(),
              R"({"nome":"Alpha","extra":1,"coords":{"x":[1,2]},"folder":"a_layout","descricao":"",)"
              R"("tipo":"rastreabilidade","imagem":"","local":true})");
    // Values that are present stay, even empty ones.
    EXPECT_EQ(models[2]["nome"], "");
    EXPECT_EQ(models[2]["tipo"], "script");
    EXPECT_EQ(models[2]["arquivo_script"], "gera.py");
    EXPECT_EQ(models[3]["nome"], "Bom");

    std::string log = f.log_text();
    EXPECT_NE(log.find("| WARNING | Tavernil.model_store | Modelo local quebrado: modelo.json invalido: "),
              std::string::npos)
        << log;
    // "[1, 2]" is valid JSON but not an object, and is reported in the same way as text that
    // cannot be parsed.
    EXPECT_NE(log.find("Modelo local lista: modelo.json invalido: "), std::string::npos) << log;
}

TEST(LocalModels, AModeloJsonNestedDeepIsSkipped) {
    ModelFolder f;
    // The brackets are balanced, so this is correct JSON and the nesting alone is the reason to
    // skip it.
    f.add("fundo", {{"modelo.json", "{\"coords\": " + std::string(100000, '[') + std::string(100000, ']') + "}"}});
    f.add("bom", {{"modelo.json", R"({"nome": "Bom"})"}});
    const auto models = list_local_models();
    // Copying nested JSON values recurses once per level, so a value 100000 levels deep could
    // exhaust the stack here even if reading it had succeeded.
    const auto copy = models;  // what every caller does with the listing
    EXPECT_EQ(keys_of(copy), (std::vector<std::string>{"bom"}));
    EXPECT_NE(f.log_text().find("Modelo local fundo: modelo.json invalido: "), std::string::npos);
}

TEST(LocalModels, NoFolderAndFoldersLinkedFromOutside) {
    ModelFolder f;
    // The models folder does not exist yet, which counts as having no models and not as an error.
    EXPECT_TRUE(list_local_models().empty());

    fs::create_directories(f.models());
    fs::path outside = f.env.root() / "outro";
    test_support::write_file(outside / "modelo.json", "{}");
    // The target has valid metadata, so the link out of the models folder is the only reason to
    // leave it out.
    fs::create_directory_symlink(outside, f.models() / "ligado");
    EXPECT_TRUE(list_local_models().empty());
    EXPECT_FALSE(installed_model_dir("ligado"));
}

TEST(DownloadRecord, WrittenAndReadBackBesideTheMarker) {
    ModelFolder f;
    fs::path dir = f.add("m", {{"modelo.py", "abc"}});
    // The well-known SHA-256 result for "abc" ties the function to the standard and to lower-case
    // digits.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The empty marker of a layout install is no record.
    test_support::write_file(dir / ".downloaded", "");
    EXPECT_FALSE(read_download_record(dir));

    std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    // Name and digest are given in a form that differs from the stored one: "./" has to be removed
    // and the digits lowered, or later comparisons with sha256_hex would fail.
    ASSERT_TRUE(write_download_record(dir, {{"./modelo.py", upper}}).ok);
    auto rec = read_download_record(dir);
    ASSERT_TRUE(rec);
    EXPECT_EQ(*rec, (FileDigests{{"modelo.py", sha256_hex("abc")}}));
    auto marker = json_utils::parse(test_support::read_file(dir / ".downloaded"));
    ASSERT_TRUE(marker);
    EXPECT_EQ((*marker)["sha256"]["modelo.py"], sha256_hex("abc"));

    // Each call breaks one rule: a name that leaves the folder, a digest shorter than 64 digits,
    // and a record that would cover no file.
    EXPECT_FALSE(write_download_record(dir, {{"../x.py", sha256_hex("x")}}).ok);
    EXPECT_FALSE(write_download_record(dir, {{"modelo.py", "1234"}}).ok);
    EXPECT_FALSE(write_download_record(dir, {}).ok);

    // A record with one malformed entry is no record at all.
    test_support::write_file(dir / ".downloaded", R"({"sha256": {"modelo.py": ")" + sha256_hex("abc") +
                                                      R"(", "../x": ")" + sha256_hex("x") + "\"}}");
    // The first entry is correct by itself. Keeping it and dropping the other would leave a record
    // that covers less than was written, so the whole is rejected.
    EXPECT_FALSE(read_download_record(dir));
}
