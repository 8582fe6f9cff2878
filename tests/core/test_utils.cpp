/*
 * Checks the text, path and JSON helpers against fixed examples. Most tests run a table of inputs
 * through one function and print the input of a row that fails. The path tests first build a
 * TestEnv, which supplies the folders that lookups are compared with, and then write files there
 * to change the answer. The JSON tests cover concurrent writes and the nesting limit, and the last
 * test covers the cap on recorded calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/call_record.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "support/test_env.hpp"

using namespace utils;

namespace {
// Holds std::string rather than character pointers, so a row can be built at run time, as the text
// of 200 sevens is.
struct Case {
    std::string input;
    std::string expected;
};
}  // namespace

TEST(Utils, NormalizeCityName) {
    // A closing "BA" after a dash or slash is dropped, but another suffix stays: "Santa Rita -
    // Norte" keeps its second half. Accents are folded and the apostrophe survives.
    const Case cases[] = {
        {"Barrocas - BA", "BARROCAS"},       {"barrocas/ba", "BARROCAS"},
        {"Barrocas", "BARROCAS"},            {"São Félix", "SAO FELIX"},
        {"Santa Rita - Norte", "SANTA RITA - NORTE"},
        {"", ""},                            {"  feira de santana - ba  ", "FEIRA DE SANTANA"},
        {"Dias d'Ávila - BA", "DIAS D'AVILA"}, {"Conceição do Jacuípe/BA", "CONCEICAO DO JACUIPE"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_city_name(c.input), c.expected) << c.input;
}

TEST(Utils, ExtrairCurralPrincipal) {
    // The M corral wins whatever the order of the tags, and the F corral is used when M is absent
    // or blank: "M:  F: C02" gives "C02". Text without tags comes back trimmed.
    const Case cases[] = {
        {"M:C01 F:C02", "C01"},
        {"M:2", "2"},
        {"f:8", "8"},
        {"C03", "C03"},
        {"X M:5 F:6", "5"},
        {"", ""},
        {"  12  ", "12"},
        {"F:C4", "C4"},
        // Blanks after the tags, as the entry form and the clerks write them.
        {"M: C01 F: C02", "C01"},
        {"M:\tC01  F:\tC02", "C01"},
        {"F: C02 M: C01", "C01"},
        {"M:  F: C02", "C02"},
        {"m: 4", "4"},
    };
    for (const auto& c : cases) EXPECT_EQ(extrair_curral_principal(c.input), c.expected) << c.input;
}

TEST(Utils, FormatarParaImpressao) {
    // Plain decimals lose needless zeros at both ends, so "-0012." becomes "-12" and "-0.0" loses
    // its sign too. Texts such as "0x10", "nan" and "1.2.0" must pass through unchanged, although
    // some number parsers would accept the first two.
    const Case cases[] = {
        {"745.0", "745"}, {"745", "745"}, {" 745.0 ", "745"}, {"12.5", "12.5"}, {"ABC", "ABC"},
        {"", ""},         {"-0.0", "0"},  {"0", "0"},         {"1e3", "1000"},  {"0x10", "0x10"},
        {"nan", "nan"},   {"inf", "inf"}, {"007", "7"},     {"+12.00", "12"}, {"-0012.", "-12"},
        {".0", "0"},      {".", "."},     {"1.2.0", "1.2.0"},
        // every digit of a number longer than a double holds is kept
        {"123456789012345678901234567890.0", "123456789012345678901234567890"},
        {std::string(200, '7'), std::string(200, '7')},
    };
    for (const auto& c : cases) EXPECT_EQ(formatar_para_impressao(c.input), c.expected) << c.input;
    // a whole number in exponent form is written out in full, past any fixed buffer
    std::string big = formatar_para_impressao("1e100");
    // A one and 100 zeros make 101 characters. Only the first 16 digits are compared, because the
    // double nearest to 1e100 is not exactly that power of ten and its later digits differ from
    // zero.
    EXPECT_EQ(big.size(), 101u);
    EXPECT_EQ(big.substr(0, 16), "1000000000000000");
}

TEST(Utils, SanitizeFerroFolder) {
    // Separators inside the text become underscores, while those at the ends disappear: "Ç/9"
    // leaves "9", not "_9". A text with nothing usable gives an empty name, which callers must
    // expect.
    const Case cases[] = {
        {"745.0", "745"}, {"640--1", "640--1"}, {" 12 A ", "12_A"}, {"Ç/9", "9"},
        {"!!!", ""},      {"", ""},             {"a/b\\c", "a_b_c"}, {"..", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_ferro_folder(c.input), c.expected) << c.input;
}

TEST(Utils, ColourOfMark) {
    EXPECT_EQ(color_for_mark("bolinha verde"), "#C1E1C1");
    EXPECT_EQ(color_for_mark("VERMELHO"), "#FFB3B3");
    EXPECT_EQ(color_for_mark("sem cor"), "");
}

TEST(Utils, ResourcePathPrefersExistingCandidate) {
    // The steps build on each other: each file written adds a candidate that must beat the earlier
    // answer, so their order cannot be changed.
    test_support::TestEnv env;
    // Missing everywhere: the path beside the program.
    EXPECT_EQ(resource_path("version.txt"), env.app_dir() / "version.txt");
    // Only in "_internal": that one.
    test_support::write_file(env.app_dir() / "_internal" / "version.txt", "2.1.0");
    EXPECT_EQ(resource_path("version.txt"), env.app_dir() / "_internal" / "version.txt");
    // Beside the program wins over "_internal".
    test_support::write_file(env.app_dir() / "version.txt", "2.1.0");
    EXPECT_EQ(resource_path("version.txt"), env.app_dir() / "version.txt");
    // The shipped files come from the folder set for them, never from the
    // executable's, where a run of the program leaves its own files.
    test_support::write_file(env.resource_dir() / "so_enviado.json", "{}");
    EXPECT_EQ(resource_path("so_enviado.json"), env.resource_dir() / "so_enviado.json");
    EXPECT_EQ(shipped_files_dir(), env.resource_dir());
    EXPECT_TRUE(std::filesystem::exists(resource_path("Ficha_Template.png"))) << "each test has its own copy of them";
    EXPECT_EQ(resource_path("Ficha_Template.png").parent_path(), env.resource_dir());
    std::filesystem::remove(env.resource_dir() / "so_enviado.json");
}

TEST(Utils, OcultarArquivoOfMissingFileDoesNothing) {
    EXPECT_NO_THROW(ocultar_arquivo("/nonexistent/file.json"));
    EXPECT_NO_THROW(ocultar_arquivo(""));
}

TEST(Utils, DesktopOutputPathIsCreatedUnderTheDesktop) {
    test_support::TestEnv env;
    auto p = get_desktop_output_path();
    EXPECT_EQ(p, env.desktop_data());
    EXPECT_TRUE(std::filesystem::is_directory(p));
}

TEST(Utils, DesktopFolderFollowsUserDirs) {
    test_support::TestEnv env;
    // The lookup has to skip the comment line, expand $HOME to the home of this environment and
    // then append the program's own folder name.
    test_support::write_file(env.root() / "xdg-config" / "user-dirs.dirs",
                             "# comment\nXDG_DESKTOP_DIR=\"$HOME/Área de Trabalho\"\n");
    EXPECT_EQ(get_desktop_output_path(), env.home() / "Área de Trabalho" / "DADOS DO CURRAL");
}

TEST(Text, CaseAndAccents) {
    EXPECT_EQ(text::upper("são félix ç"), "SÃO FÉLIX Ç");
    EXPECT_EQ(text::lower("SUÍNO"), "suíno");
    EXPECT_EQ(text::remove_accents("Suíno ÇÃ"), "Suino CA");
    EXPECT_EQ(text::ascii_fold("SUÍNO nº"), "SUINO no");
    EXPECT_EQ(text::trim("  a b \t\r\n"), "a b");
    // Byte FD is one Latin-1 character and takes the two bytes C3 BD in UTF-8. Alone it can never
    // be valid UTF-8, which the next check relies on.
    EXPECT_EQ(text::latin1_to_utf8("S\xfdino"), "S\xc3\xbdino");
    EXPECT_FALSE(text::is_valid_utf8("S\xfdino"));
    // Counts characters, not bytes: the word has four letters but takes six bytes.
    EXPECT_EQ(text::utf8_length("ação"), 4u);
}

TEST(Text, Numbers) {
    EXPECT_EQ(text::parse_int(" 8001 "), 8001);
    EXPECT_EQ(text::parse_int("+5"), 5);
    // A failed parse is an empty optional, so it cannot be mistaken for a real zero. "1.0" is
    // refused rather than cut to 1.
    EXPECT_FALSE(text::parse_int("abc").has_value());
    EXPECT_FALSE(text::parse_int("1.0").has_value());
    EXPECT_FALSE(text::parse_int("").has_value());
    EXPECT_DOUBLE_EQ(*text::parse_double(" -1.5 "), -1.5);
    EXPECT_FALSE(text::parse_double("1,5").has_value());
    EXPECT_FALSE(text::parse_double("--1").has_value());
}

// Two threads rewriting one settings file at the same moment: each write
// succeeds and the file always holds one whole text, never a mix of two.
TEST(JsonFiles, AtomicWritesOfOneFileFromSeveralThreadsNeverMix) {
    test_support::TestEnv env;
    const std::filesystem::path file = env.root() / "config.json";
    std::vector<std::string> texts;
    // Each text repeats one letter, 'a' to 'f', so a mix of two writes would match none of them.
    // The vector must be complete before the threads start, since they hold references to its
    // elements.
    for (int i = 0; i < 6; ++i) texts.push_back(std::string(300000, static_cast<char>('a' + i)));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (const std::string& t : texts)
        threads.emplace_back([&] {
            for (int n = 0; n < 10; ++n) {
                // An exception that left the thread function would end the whole test program, so
                // it is counted instead.
                try {
                    json_utils::atomic_write_text(file, t);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string got = test_support::read_file(file);
    // Prints only the length on failure, as the text itself has 300000 characters.
    EXPECT_NE(std::find(texts.begin(), texts.end(), got), texts.end()) << got.size();
    EXPECT_TRUE(test_support::temporaries_in(file.parent_path()).empty());
}

TEST(JsonFiles, NestingBeyondTheLimitIsNoJson) {
    // nested(3) gives "[[[]]]", so the depth equals the argument.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json_utils::parse(nested(json_utils::MAX_NESTING)));
    EXPECT_FALSE(json_utils::parse(nested(json_utils::MAX_NESTING + 1)));
    EXPECT_FALSE(json_utils::parse(nested(200000)));  // copying such a value would overflow the stack
    // Brackets inside texts are only characters.
    const std::string in_text = "{\"a\": \"" + std::string(2000, '[') + "\\\"\"}";
    auto j = json_utils::parse(in_text);
    ASSERT_TRUE(j);
    // The 2000 brackets plus one escaped quote, which counts as a single character once parsed.
    EXPECT_EQ((*j)["a"].get<std::string>().size(), 2001u);
}

// A stand-in polled for days keeps a bounded record, newest calls last.
TEST(Utils, CallRecordStaysBounded) {
    CallRecord r;
    for (std::size_t i = 0; i < 3 * CallRecord::kMaxCalls; ++i) r.add(std::to_string(i));
    const auto calls = r.all();
    EXPECT_LE(calls.size(), CallRecord::kMaxCalls);
    // The lower bound allows old calls to be dropped in blocks, but not so many that less than
    // half the limit remains.
    EXPECT_GE(calls.size(), CallRecord::kMaxCalls / 2);
    EXPECT_EQ(calls.back(), std::to_string(3 * CallRecord::kMaxCalls - 1));
}
