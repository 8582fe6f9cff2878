/*
 * Pins down how raw livestock records, held as text fields, become printable corral sheets.
 * Single-value rules for counts, permits, species, dates and hours come first, because grouping
 * and totals rest on them. Records then pass through build_fichas, which splits mixed corrals by
 * sex, groups by corral and GTA, sorts, and attaches observations and photos. The last test covers
 * where output goes and how a file prefix is cleaned. Expected values are exact strings, so
 * spacing, blank fields and input order all count.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "core/config/config.hpp"
#include "documents/sheets/ficha_curral_data.hpp"
#include "support/test_env.hpp"

using namespace ficha_curral_data;
namespace fs = std::filesystem;

namespace {

// TOTAL stays blank so that sheet totals have to come from males plus females. The GTA defaults to
// "123", so records that differ only in corral also differ in just one part of the grouping key.
Record lote(std::string curral, std::string ferro, std::string machos, std::string femeas, std::string gta = "123") {
    return {{"CURRAL", curral}, {"FERRO", ferro},     {"MACHOS", machos},
            {"FÊMEAS", femeas}, {"G.T.A.", gta},      {"ESPÉCIE", "Bovino"},
            {"TOTAL", ""},      {"DATA", "05/03/2025"}, {"HORA", "14:30:00"}};
}

// Flattens each sheet to "corral|GTA" so that one comparison checks both grouping and order. A
// sheet without a corral shows as "|77".
std::vector<std::string> corrais(const std::vector<FichaPageContext>& fichas) {
    std::vector<std::string> out;
    for (const auto& f : fichas) out.push_back(f.curral_numero + "|" + f.gta_numero);
    return out;
}

}  // namespace

TEST(FichaCurralData, ValueRules) {
    struct Count {
        const char* text;
        long long n;
    };
    // The decimal part is dropped, not rounded, so "7,9" gives 7. Other characters between digits
    // are skipped, so "1a2" gives 12, and text without digits counts as 0.
    for (const Count& c : {Count{"7,9", 7}, {"5 cab", 5}, {"", 0}, {"abc", 0}, {" 12 ", 12}, {"1a2", 12}, {"3.0", 3}})
        EXPECT_EQ(_contar(c.text), c.n) << c.text;

    struct Map {
        const char* in;
        const char* out;
    };
    // Placeholders for a missing permit all become empty and real numbers are upper-cased.
    // Grouping relies on this to treat "abc" and "ABC" as one permit.
    for (const Map& m : {Map{"123", "123"}, {"sem gta", ""}, {"SEM GTA", ""}, {"0", ""}, {"-", ""}, {"", ""},
                         {"ba-12a", "BA-12A"}})
        EXPECT_EQ(_clean_gta(m.in), m.out) << m.in;
    // A short or plural form resolves to the full singular name, yet accents survive: "sui" gives
    // SUINO while "Suíno" gives SUÍNO.
    for (const Map& m : {Map{"Bovino", "BOVINO"}, {"bovinos", "BOVINO"}, {"sui", "SUINO"}, {"Suíno", "SUÍNO"},
                         {"Caprino", "CAPRINO"}, {"ovinos", "OVINO"}, {"Equino", "EQUINO"}})
        EXPECT_EQ(_nome_especie(m.in), m.out) << m.in;
    // Only a real calendar date with a four-digit year is rewritten. Anything else, such as
    // 31/02/2025, comes back as typed, so the sheet still shows what was entered.
    for (const Map& m : {Map{"05/03/2025", "05/03/2025"}, {"5/3/2025", "05/03/2025"},
                         {"2025-03-06 10:00:00", "06/03/2025"}, {"31/02/2025", "31/02/2025"},
                         {"ontem", "ontem"}, {"05/03/25", "05/03/25"}})
        EXPECT_EQ(_formatar_data(m.in), m.out) << m.in;
    // Seconds and the UTC offset are cut without converting the time: 14:30:59-03:00 stays 14:30.
    // An impossible hour such as 25:00 is returned unchanged.
    for (const Map& m : {Map{"14:30:00", "14:30"}, {"7:5", "07:05"}, {"2025-03-05T14:30:59-03:00", "14:30"},
                         {"2025-03-05 07:05:09", "07:05"}, {"14h30", "14h30"}, {"25:00", "25:00"}})
        EXPECT_EQ(_formatar_hora(m.in), m.out) << m.in;

    // "nan"/"none" read as empty; the alternate column counts only when the first is absent.
    Record r{{"G.T.A.", "nan"}, {"GTA", "999"}, {"FEMEAS", "4"}, {"PROPRIETARIO", " None "}};
    EXPECT_EQ(_valor_alt(r, "G.T.A.", "GTA"), "");
    EXPECT_EQ(_valor_alt(r, "FÊMEAS", "FEMEAS"), "4");
    EXPECT_EQ(_valor(r, "PROPRIETARIO"), "");
}

TEST(FichaCurralData, MixedCorralsSplitBySex) {
    struct Case {
        Record record;
        std::vector<std::string> sheets;  // corral:males:females:total
    };
    // CURRAL is blank here, so the split has to come from the two per-sex columns.
    Record by_columns = lote("", "5", "4", "6");
    by_columns["CURRAL_MACHOS"] = "C03";
    by_columns["CURRAL_FEMEAS"] = "C04";
    Record accented = lote("M:C01 F:C02", "5", "3", "");
    // The key must be erased, not blanked, because a present but empty "FÊMEAS" would keep
    // "FEMEAS" from being read.
    accented.erase("FÊMEAS");
    accented["FEMEAS"] = "2";
    // A sex with a zero count gets no sheet: 3 males and 2 females give C01 and C02, but 3 males
    // and 0 females give C01 alone. Zero prints as an empty field, hence the double colon in
    // "C01:3::3".
    const Case cases[] = {
        {lote("M:C01 F:C02", "5", "3", "2"), {"C01:3::3", "C02::2:2"}},
        {lote("M:C01 F:C02", "5", "3", "0"), {"C01:3::3"}},
        {lote("M: C01 F: C02", "5", "3", "0"), {"C01:3::3"}},  // blanks after the tags
        {lote("M: C01 F: C02", "5", "3", "2"), {"C01:3::3", "C02::2:2"}},
        {lote("M:C01 F:C02", "5", "", "4"), {"C01::4:4"}},    // one sex only: the male corral
        {lote("M:C01 F:C01", "5", "3", "2"), {"C01:3:2:5"}},  // one corral: no split
        {by_columns, {"C03:4::4", "C04::6:6"}},
        {accented, {"C01:3::3", "C02::2:2"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& f : build_fichas({c.record}))
            got.push_back(f.curral_numero + ":" + f.qtd_machos + ":" + f.qtd_femeas + ":" + f.total_animais);
        EXPECT_EQ(got, c.sheets) << record_get(c.record, "CURRAL");
    }
}

TEST(FichaCurralData, GroupsByCorralAndGtaAndSortsByCorral) {
    Records rows = {
        lote("C10", "1", "1", ""),
        lote("X", "1", "1", ""),
        lote("C01", "1", "1", "", "123"),
        lote("C01", "2", "1", "", "SEM GTA"),
        lote("C01", "3", "1", "", "0"),
        lote("C01", "4", "1", "", "-"),
        lote("C01", "5", "1", "", ""),
        lote("", "6", "1", "", "77"),
        lote("", "7", "1", "", "77"),
        lote("C2", "1", "1", ""),
        lote("A-3", "1", "1", ""),
        lote("2", "1", "1", ""),
        lote("1", "1", "1", "", "B"),
        lote("01", "1", "1", "", "A"),
        lote("1", "1", "1", "", "A"),
    };
    // These two rows share a blank corral and GTA 77, and get different stored indexes from the
    // same source file. The subscripts depend on the position in the list above, so a row inserted
    // earlier shifts them.
    rows[7]["_SOURCE_FILE"] = rows[8]["_SOURCE_FILE"] = "CONTROLE_RASTREABILIDADE_BOVINO.csv";
    rows[7]["_ORIGINAL_IDX"] = "4";
    rows[8]["_ORIGINAL_IDX"] = "9";
    auto fichas = build_fichas(rows);
    // "01" and "1" sort together; the GTA decides, then the input order. Sheets
    // without a corral come last, one per stored row.
    EXPECT_EQ(corrais(fichas), (std::vector<std::string>{"01|A", "1|A", "1|B", "2|123", "A-3|123", "C01|",
                                                         "C01|123", "C2|123", "C10|123", "X|123", "|77", "|77"}));
    // The four ways of saying "no GTA" share one sheet.
    const auto& sem_gta = fichas[5];
    // Four different brands collapse to "VARIOS", whereas two are still spelled out, as in "123 /
    // 9" further down.
    EXPECT_EQ(sem_gta.numero_lote, "VARIOS");
    // Brands keep input order, three to a line, with three spaces between them.
    EXPECT_EQ(sem_gta.ferros_cabecalho, "2   3   4\n5");
    EXPECT_EQ(sem_gta.total_animais, "4");

    // The key holds the upper-cased text without its digits, and the number apart, so C2 sorts
    // before C10. Without any digits the number is 1000000000, which puts such a corral after
    // numbered ones with the same letters.
    const CurralSortKey empty = _curral_sort_key(""), c10 = _curral_sort_key("c10"), dash = _curral_sort_key("1-1");
    EXPECT_EQ(empty.sem_curral, 1);
    EXPECT_EQ(c10.texto, "C");
    EXPECT_EQ(c10.numero, 10);
    EXPECT_EQ(dash.texto, "-");
    EXPECT_EQ(_curral_sort_key("X").numero, 1000000000);
}

TEST(FichaCurralData, SheetFieldsFromItsRecords) {
    // This first record supplies the date but lacks counts, farm and hour, so each of those has to
    // be found in a later record.
    Record a = lote("C05", "0123", "", "", "abc");
    a["TOTAL"] = "";
    a["NOME DA FAZENDA"] = "";
    a["HORA"] = "";
    a["DATA"] = "2025-03-06";
    Record b = lote("C05", "123.0", "2", "3", "abc");
    b["NOME_DA_FAZENDA"] = "Fazenda Boa Esperança";
    b["PROPRIETÁRIO"] = "João";
    b["MUNICIPIO_ORIGEM"] = "Barrocas - BA";
    b["RESP_RECEBIMENTO"] = "Maria";
    b["HORA"] = "08:15";
    Record c = lote("C05", "9", "1", "0", "ABC");
    // Must lose to "João" in the record before it, although it sits in a different owner column.
    c["PROP. (ORIGEM)"] = "Pedro";
    c["ESPÉCIE"] = "";
    auto fichas = build_fichas({a, b, c});
    ASSERT_EQ(fichas.size(), 1u);
    const auto& f = fichas[0];
    EXPECT_EQ(f.curral_numero, "C05");
    EXPECT_EQ(f.gta_numero, "ABC");
    EXPECT_EQ(f.especie_animal, "BOVINO");
    EXPECT_EQ(f.numero_lote, "123 / 9");  // 0123 and 123.0 are one brand
    EXPECT_EQ(f.ferros_cabecalho, "123   9");
    // Blank counts add nothing: 0 + 2 + 1 males and 0 + 3 + 0 females.
    EXPECT_EQ(f.qtd_machos, "3");
    EXPECT_EQ(f.qtd_femeas, "3");
    EXPECT_EQ(f.total_animais, "6");  // "TOTAL" empty: males plus females
    EXPECT_EQ(f.nome_fazenda, "Fazenda Boa Esperança");
    EXPECT_EQ(f.nome_proprietario, "João");  // first record that has one, columns in order
    EXPECT_EQ(f.procedencia_destino, "Barrocas - BA");
    EXPECT_EQ(f.assinatura_responsavel_recebimento, "Maria");
    EXPECT_EQ(f.data_chegada, "06/03/2025");
    EXPECT_EQ(f.hora_chegada, "08:15");  // from another record than the date
    EXPECT_EQ(f.data_inspecao_1 + f.hora_inspecao_1 + f.data_inspecao_2 + f.hora_inspecao_2, "");
    EXPECT_EQ(f._sort_curral, "C05");

    auto zero = build_fichas({lote("C06", "1", "0", "")});
    EXPECT_EQ(zero[0].qtd_machos + zero[0].qtd_femeas + zero[0].total_animais, "");

    // Counts typed with twenty digits add up to a huge number, never a negative one.
    const std::string vinte = "99999999999999999999";
    // Both steps must stop at the largest signed 64-bit value: reading twenty digits, and then
    // adding to a count already at that limit.
    auto huge = build_fichas({lote("C07", "1", vinte, vinte), lote("C07", "2", vinte, "1")});
    ASSERT_EQ(huge.size(), 1u);
    EXPECT_EQ(huge[0].qtd_machos, "9223372036854775807");
    EXPECT_EQ(huge[0].qtd_femeas, "9223372036854775807");
    EXPECT_EQ(huge[0].total_animais, "9223372036854775807");
}

TEST(FichaCurralData, ObservationsByBrandCorralAndSex) {
    // Keys run from brand alone to brand, corral and sex, and the most specific match wins.
    // Leading zeros in the brand are ignored, and the text under "||C01", which has no brand,
    // reaches no sheet.
    const Json obs = {{"123", "A"}, {"123||C01", "B"}, {"123||C01||MACHO", "C"}, {"||C01", "sem ferro"},
                      {"9", ""},    {"0123||C02", "velho"}, {"123||C02", "A2"}};
    Records rows = {lote("M:C01 F:C02", "0123", "3", "2"), lote("C01", "123", "", "4"), lote("C03", "123", "1", "")};
    auto fichas = build_fichas(rows, obs);
    ASSERT_EQ(fichas.size(), 3u);
    // C01 holds the males (C) and a female-only record (B); C02 the females
    // (the later "123||C02" replaced "0123||C02"); C03 falls back to the brand.
    EXPECT_EQ(fichas[0].observacao_conteudo, "C\nB");
    EXPECT_EQ(fichas[1].observacao_conteudo, "A2");
    EXPECT_EQ(fichas[2].observacao_conteudo, "A");

    // A text reached through two records of one sheet prints once.
    auto twice = build_fichas({lote("C09", "123", "1", ""), lote("C09", "123", "", "1")}, obs);
    EXPECT_EQ(twice[0].observacao_conteudo, "A");
    // Not a non-empty mapping: no map.
    for (const Json& none : {Json(), Json::array({"A"}), Json::object(), Json("x")})
        EXPECT_EQ(build_fichas(rows, none)[0].observacao_conteudo, "");
}

TEST(FichaCurralData, PhotosFallBackWhenFilesAreGone) {
    test_support::TestEnv env;
    const fs::path gone = env.root() / "sumiu.jpg", kept = env.root() / "geral.jpg", other = env.root() / "c01.jpg";
    // Only these two files are created; "sumiu.jpg" stays absent so that its entry has to be
    // passed over.
    test_support::write_file(kept, "x");
    test_support::write_file(other, "x");
    const Json imgs = {{"123||C01||MACHO", Json::array({gone.string(), ""})},
                       {"123||C01", Json::array({other.string(), kept.string(), other.string()})},
                       {"123", Json::array({kept.string()})},
                       {"555", "não é lista"}};
    auto fichas = build_fichas({lote("C01", "123", "3", ""), lote("C02", "123", "1", ""), lote("C03", "555", "1", "")},
                               Json(), imgs);
    ASSERT_EQ(fichas.size(), 3u);
    // The male list holds only a missing file and a blank, so the lookup moves on to "123||C01".
    // Its repeated path is kept once, in first-seen order.
    EXPECT_EQ(fichas[0]._imagens, (std::vector<std::string>{other.string(), kept.string()}));
    EXPECT_EQ(fichas[1]._imagens, (std::vector<std::string>{kept.string()}));
    // The entry for 555 is a string, not a list, and yields no photos instead of an error.
    EXPECT_TRUE(fichas[2]._imagens.empty());
}

TEST(FichaCurralData, OutputFolderAndPrefix) {
    test_support::TestEnv env;
    // Reloading comes before the reports path is read, so a path loaded earlier cannot end up in
    // the expected values.
    config::reload();
    const fs::path reports = config::globals().RELATORIOS_SALVOS_DIR;
    Record first = lote("C01", "1", "1", ""), second = lote("C01", "1", "1", "");
    first["DATA"] = "ontem";
    second["DATA"] = "05/03/2025 10:00";
    Record third = second;
    third["DATA"] = "2025-03-06";
    // The first readable date in record order names the folder: "ontem" is skipped, the time of
    // day is ignored, and the later 2025-03-06 has no say.
    EXPECT_EQ(_resolve_output_dir({first, second, third}), reports / "2025-03-05");
    EXPECT_TRUE(fs::is_directory(reports / "2025-03-05"));

    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char today[16];
    std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
    // With no readable date at all, today's local date is used.
    EXPECT_EQ(_resolve_output_dir({first}), reports / today);

    const fs::path given = env.root() / "pasta" / "do dia";
    // An explicit folder overrides the record date, gets no dated subfolder, and is created along
    // with its missing parent.
    EXPECT_EQ(_resolve_output_dir({second}, given), given);
    EXPECT_TRUE(fs::is_directory(given));
    // A regular file stands where a parent folder is needed, so creation fails and the error must
    // reach the caller.
    test_support::write_file(env.root() / "arquivo", "x");
    EXPECT_THROW(_resolve_output_dir({second}, env.root() / "arquivo" / "dentro"), fs::filesystem_error);

    struct Case {
        const char* in;
        const char* out;
    };
    // Spaces turn into underscores, while slashes and accented letters are dropped. Dots,
    // underscores and hyphens are trimmed from the ends only, so "../../etc/passwd" becomes
    // "....etcpasswd" and then "etcpasswd".
    for (const Case& c : {Case{" PENDENCIAS_CURRAL_BOVINO_ ", "PENDENCIAS_CURRAL_BOVINO"}, {"Fichas do dia", "Fichas_do_dia"},
                          {"../../etc/passwd", "etcpasswd"}, {"Pendências", "Pendncias"}, {"._-", ""},
                          {"a.b-c_d", "a.b-c_d"}, {"", ""}})
        EXPECT_EQ(_limpar_prefixo(c.in), c.out) << c.in;
}
