// The background-image fichas: one page per GTA over the paper form, one file
// per species (spellings of one species merged), the counts and the printed
// values of a page, and the failures of a run.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "artifacts.hpp"
#include "core/config/config.hpp"
#include "documents/sheets/fichas_gta.hpp"
#include "store/test_db_curral_support.hpp"
#include "support/pdf_probe.hpp"

namespace fs = std::filesystem;
using test_support::pdf_images;
using test_support::pdf_info;
using test_support::pdf_text;
using test_support::pdf_words;

namespace {

// The values that differ between test records. A test names only the fields it cares about, and
// the rest keep defaults that fit one lot of five animals: 3 males and 2 females.
struct Lote {
    std::string gta, especie = "Bovino", curral = "07", ferro = "745", machos = "3", femeas = "2";
    std::string municipio = "SERRINHA", obs = "";
};

// TOTAL is left empty on purpose: a total on a ficha can then come only from the males and
// females, as 3 + 2 = 5. The accented column names are also the keys the tests look up in a
// finished ficha.
Record registro(const Lote& l) {
    return {{"HORA", "08:10"},
            {"CURRAL", l.curral},
            {"FERRO", l.ferro},
            {"ESPÉCIE", l.especie},
            {"MACHOS", l.machos},
            {"FÊMEAS", l.femeas},
            {"TOTAL", ""},
            {"MUNICÍPIO (ORIGEM)", l.municipio},
            {"NOME DA FAZENDA", "FAZENDA BOA VISTA"},
            {"PROP. (ORIGEM)", "JOSE DA SILVA"},
            {"DATA", "05/03/2025"},
            {"OBSERVAÇÕES", l.obs},
            {"G.T.A.", l.gta}};
}

// Rows keep the order of the list, which the tests rely on when they change a cell by row number.
TextTable tabela(const std::vector<Lote>& lotes) {
    TextTable t;
    for (const auto& l : lotes) t.add_named_row(registro(l));
    return t;
}

std::vector<std::string> nomes(const DocumentResult& r) {
    std::vector<std::string> out;
    for (const auto& p : r.paths) out.push_back(p.filename().string());
    return out;
}

struct FichasGta : curral_test::Curral {
    fs::path saida() const { return app() / "saida"; }
    // The species argument picks the file, while each lot keeps its own ESPÉCIE text, so one file
    // can hold two spellings of a species.
    void gravar(const std::vector<Lote>& lotes, const std::string& especie = "Bovino") {
        ASSERT_TRUE(database::safe_to_csv(tabela(lotes), file_of(especie)).ok);
    }
};

}  // namespace

TEST_F(FichasGta, OnePagePerGtaOverTheForm) {
    std::vector<Lote> lotes;
    // GTAs 101 to 105 lie in corrals 31 to 35, so every page has a corral of its own and "32"
    // belongs to page 2.
    for (int i = 1; i <= 5; ++i) lotes.push_back({.gta = "10" + std::to_string(i), .curral = "3" + std::to_string(i)});
    gravar(lotes);
    const DocumentResult r = fichas_gta::gerar_fichas_curral("", saida());
    ASSERT_TRUE(r.ok()) << r.error;
    test_artifacts::guardar(r);
    ASSERT_EQ(r.paths.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(r.path().filename().string(), std::regex(R"(^FICHAS_GTA_BOVINO_[0-9]{8}_[0-9]{6}\.pdf$)")))
        << r.path();
    const auto info = pdf_info(r.path());
    EXPECT_EQ(info.pages, 5);
    // An A4 page in points, 210 by 297 mm.
    EXPECT_NEAR(info.width_pt, 595.28, 0.1);
    EXPECT_NEAR(info.height_pt, 841.89, 0.1);
    EXPECT_NE(pdf_text(r.path(), 3).find("FICHA 3/5"), std::string::npos);
    // A set, because a page may carry several pictures; what matters is that no page lacks one.
    std::set<int> com_fundo;
    for (const auto& im : pdf_images(r.path())) com_fundo.insert(im.page);
    EXPECT_EQ(com_fundo, (std::set<int>{1, 2, 3, 4, 5}));
    // The corral of page 2 ("32") starts at (474, 708) from the bottom-left corner.
    bool achou = false;
    for (const auto& w : pdf_words(r.path()))
        if (w.page == 2 && w.text == "32") {
            achou = true;
            EXPECT_NEAR(w.x_min, 474, 2);
            // Word boxes are measured from the top of the page and the form's coordinates from the
            // bottom, so 708 becomes 841.89 - 708 = 133.89.
            const double linha_de_base = 841.89 - 708;
            // The lower edge of a word's box lies under the baseline by the descent of the
            // letters, taken here as 0.212 of 11 pt, about 2.33 pt, so y_max should be near 136.2.
            EXPECT_NEAR(w.y_max - 11 * 0.212, linha_de_base, 2) << w.y_min << " " << w.y_max;
        }
    // Without this the loop would pass with nothing checked if the word were not on the page.
    EXPECT_TRUE(achou);
    const std::string p1 = pdf_text(r.path(), 1);
    for (const char* v :
         {"101", "745", "SERRINHA", "FAZENDA BOA VISTA", "JOSE DA SILVA", "05/03/2025", "08:10", "BOVINO"})
        EXPECT_NE(p1.find(v), std::string::npos) << v;
}

TEST_F(FichasGta, SpellingsOfASpeciesMakeOneFileAndNoSpeciesGoesToGeral) {
    // Both spellings go into the same stored file, so the run has to merge them by their ESPÉCIE
    // text into one PDF of two pages.
    gravar({{.gta = "1", .especie = "Bovino", .machos = "2,5", .femeas = ""}, {.gta = "2", .especie = "BOVINO"}});
    TextTable sem = tabela({{.gta = "3", .especie = ""}});
    ASSERT_TRUE(database::safe_to_csv(sem, geral()).ok);
    const DocumentResult r = fichas_gta::gerar_fichas_curral("", saida());
    ASSERT_TRUE(r.ok()) << r.error;
    test_artifacts::guardar(r);
    const auto n = nomes(r);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_TRUE(n[0].starts_with("FICHAS_GTA_BOVINO_")) << n[0];
    EXPECT_TRUE(n[1].starts_with("FICHAS_GTA_GERAL_")) << n[1];
    // The prefixes are 18 and 17 characters long, so what is compared is the date, the time and
    // the extension.
    EXPECT_EQ(n[0].substr(18), n[1].substr(17)) << "one stamp for the run";
    EXPECT_EQ(pdf_info(r.paths[0]).pages, 2);
    EXPECT_EQ(pdf_info(r.paths[1]).pages, 1);

    // "2,5" males count 2; no females and no stored total: TOTAL 2.
    const auto fichas =
        fichas_gta::montar_fichas(tabela({{.gta = "1", .machos = "2,5", .femeas = ""}}), "G.T.A.", "Bovino", "", {});
    ASSERT_EQ(fichas.size(), 1u);
    EXPECT_EQ(fichas[0].at("MACHOS"), "2");
    EXPECT_EQ(fichas[0].at("FÊMEAS"), "0");
    EXPECT_EQ(fichas[0].at("TOTAL"), "2");
}

TEST(FichasGtaPagina, ValuesOfAFicha) {
    // The city listed for a brand wins over the one in the record: brand 123 prints IPIRA although
    // its first record says SERRINHA. The keys have no leading zeros, so "0123" and "123.0" must
    // both be reduced to "123" before the lookup.
    const std::map<std::string, std::string> mapa = {{"123", "IPIRA"}};
    // Rows are grouped by trimmed GTA. " 900 " and "900" make one ficha with 3 + 3 = 6 males, 2 +
    // 2 = 4 females and a total of 10, and its corrals "01" and "1" count as the same one.
    TextTable t = tabela({
        {.gta = " 900 ", .curral = "01", .ferro = "0123", .municipio = "SERRINHA"},
        {.gta = "900", .curral = "1", .ferro = "123.0"},
        {.gta = "901", .curral = "02", .ferro = "123", .municipio = "FEIRA"},
        {.gta = "901", .curral = "03", .ferro = "456", .municipio = "OUTRA"},
        {.gta = "SEM GTA", .curral = "", .ferro = "", .machos = "", .femeas = "", .obs = "nan"},
        {.gta = "", .curral = "09"},
    });
    // Row 1 is the second record of GTA 900. Its "none" stands for an empty cell, so the ficha
    // keeps the farm of the first record.
    t.set(1, "NOME DA FAZENDA", "none");
    const auto f = fichas_gta::montar_fichas(t, "G.T.A.", " Bovino ", " PADRÃO ", mapa);
    ASSERT_EQ(f.size(), 3u) << "records without GTA text are left out; SEM GTA has its own";
    EXPECT_EQ(f[0].at("G.T.A."), "900");
    EXPECT_EQ(f[0].at("CURRAL"), "1");
    EXPECT_EQ(f[0].at("FERRO"), "123");
    EXPECT_EQ(f[0].at("MUNICÍPIO (ORIGEM)"), "IPIRA") << "the brand list's city of the single brand";
    EXPECT_EQ(f[0].at("NOME DA FAZENDA"), "FAZENDA BOA VISTA");
    EXPECT_EQ(f[0].at("MACHOS"), "6");
    EXPECT_EQ(f[0].at("TOTAL"), "10");
    EXPECT_EQ(f[0].at("ESPECIE_ANIMAL"), "Bovino");
    EXPECT_EQ(f[0].at("OBSERVAÇÕES"), "PADRÃO") << "the caller's fallback, trimmed";
    // Corrals 02 and 03 stay different after the zeros are dropped, so no single value can be
    // printed. The same holds for brands 123 and 456, and then the city list is not used even
    // though it knows 123.
    EXPECT_EQ(f[1].at("CURRAL"), "VARIOS");
    EXPECT_EQ(f[1].at("FERRO"), "VARIOS");
    EXPECT_EQ(f[1].at("MUNICÍPIO (ORIGEM)"), "FEIRA") << "several brands: the first record's origin";
    EXPECT_EQ(f[2].at("G.T.A."), "SEM GTA");
    // An empty corral stays empty, while empty counts print as "0".
    EXPECT_EQ(f[2].at("CURRAL"), "");
    EXPECT_EQ(f[2].at("MACHOS"), "0");
    EXPECT_EQ(f[2].at("OBSERVAÇÕES"), "PADRÃO") << "\"nan\" is no observation";

    // The species becomes part of a file name: it is trimmed, put in capitals with its accents
    // kept, and a slash or space turns into "_". An empty one gives GERAL.
    EXPECT_EQ(fichas_gta::parte_do_nome(" Suíno "), "SUÍNO");
    EXPECT_EQ(fichas_gta::parte_do_nome("Bov/ino x"), "BOV_INO_X");
    EXPECT_EQ(fichas_gta::parte_do_nome(""), "GERAL");
}

TEST(FichasGtaPagina, MissingPictureWarnsAndPrintsTheFields) {
    const fs::path pasta = test_support::make_temp_dir();
    // The 300 y's have no space to break at and are wider than 400 pt, so the wrapping has to
    // split inside a word. The page prints them in capitals, which is why the search below is for
    // "YYY".
    fichas_gta::Ficha f{
        {"CURRAL", "12"}, {"G.T.A.", "555"}, {"OBSERVAÇÕES", std::string(40, 'x') + " " + std::string(300, 'y')}};
    // A short name: the warning line is cut at the page's edge, and a temporary
    // folder may be long.
    const fs::path faltando = "nao_existe_" + pasta.filename().string() + ".png";
    const DocumentResult r = fichas_gta::_gerar_arquivo_consolidado({f, f}, pasta / "f.pdf", faltando);
    ASSERT_TRUE(r.ok()) << r.error;
    // The same target path again: the first file must stay as it was, since the checks below still
    // read it through r.
    const DocumentResult r2 = fichas_gta::_gerar_arquivo_consolidado({f}, pasta / "f.pdf", faltando);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2.path().filename(), "f_2.pdf") << "a file of the same name is never replaced";
    EXPECT_TRUE(pdf_images(r.path()).empty());
    const std::string p = pdf_text(r.path(), 2);
    EXPECT_NE(p.find("AVISO: IMAGEM DE FUNDO '" + faltando.string() + "' NÃO ENCONTRADA."), std::string::npos) << p;
    EXPECT_NE(p.find("FICHA 2/2"), std::string::npos);
    EXPECT_NE(p.find("555"), std::string::npos);
    // The long observation wraps at 400 pt below its corner (101, 111).
    int linhas = 0;
    for (const auto& w : pdf_words(r.path()))
        if (w.page == 1 && w.text.find("YYY") != std::string::npos) {
            ++linhas;
            EXPECT_GE(w.x_min, 100);
            EXPECT_LE(w.x_max, 101 + 401);
            // Measured from the top, the corner is at 841.89 - 111 = 730.89, and the text must run
            // downwards from there.
            EXPECT_GT(w.y_min, 841.89 - 111);
        }
    EXPECT_GE(linhas, 3);
}

TEST(FichasGtaPagina, HugeCountsSaturateAndALongObservationStaysInItsBox) {
    // The largest signed 64-bit number. Adding it twice, or adding 4 females to it, must stop at
    // this value and not wrap round to a negative count.
    const std::string maximo = "9223372036854775807";
    const auto f = fichas_gta::montar_fichas(
        tabela({{.gta = "1", .machos = maximo, .femeas = "0"}, {.gta = "1", .machos = maximo, .femeas = "4"}}),
        "G.T.A.", "Bovino", "", {});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].at("MACHOS"), maximo);
    EXPECT_EQ(f[0].at("FÊMEAS"), "4");
    EXPECT_EQ(f[0].at("TOTAL"), maximo);

    // 2,400 characters: smaller down to 6 pt, then cut with "..." inside the
    // form's box (400 pt from x 101, from 111 pt above the bottom edge down to
    // the box's lower line at 55 pt).
    std::string longa;
    // The numbered words bring the text to at least 2,390 characters, and the 10 of FIMDOTEXTO
    // make it 2,400 or more. That last word shows whether the end of the text was printed.
    for (int i = 0; longa.size() < 2390; ++i) longa += "PALAVRA" + std::to_string(i) + " ";
    longa += "FIMDOTEXTO";
    const fs::path pasta = test_support::make_temp_dir();
    const DocumentResult r =
        fichas_gta::_gerar_arquivo_consolidado({{{"G.T.A.", "1"}, {"OBSERVAÇÕES", longa}}}, pasta / "f.pdf");
    ASSERT_TRUE(r.ok()) << r.error;
    test_artifacts::guardar(r);
    EXPECT_EQ(pdf_info(r.path()).pages, 1);
    int palavras = 0;
    std::string ultima;
    for (const auto& w : pdf_words(r.path())) {
        // Labels and other fields are skipped. The cut word still begins with PALAVRA, so it is
        // the last one kept in ultima, with its "...".
        if (w.text.rfind("PALAVRA", 0) != 0) continue;
        ++palavras;
        ultima = w.text;
        EXPECT_GE(w.x_min, 100) << w.text;
        EXPECT_LE(w.x_max, 101 + 401) << w.text;
        EXPECT_GE(w.y_min, 841.89 - 111 - 1) << w.text;
        EXPECT_LE(w.y_max, 841.89 - 55) << w.text;
        // The height of a word's box is only close to the font size, so 0.8 of 6 pt, 4.8 pt, is
        // the least accepted.
        EXPECT_GE(w.y_max - w.y_min, 6 * 0.8) << w.text << ": never below 6 pt";
    }
    EXPECT_GT(palavras, 50);
    EXPECT_TRUE(ultima.ends_with("...")) << ultima;
    EXPECT_EQ(pdf_text(r.path()).find("FIMDOTEXTO"), std::string::npos);
    fs::remove_all(pasta);
}

TEST_F(FichasGta, FailuresOfARun) {
    // This has to come before gravar, while the database is still empty.
    EXPECT_EQ(fichas_gta::gerar_fichas_curral("", saida()).error, "Não há dados no banco para gerar as fichas.");
    TextTable sem_coluna({"CURRAL", "ESPÉCIE"});
    sem_coluna.add_row({"1", "Bovino"});
    EXPECT_EQ(fichas_gta::gerar_fichas_de_tabela(sem_coluna, "", saida()).error, "Coluna de GTA não encontrada.");
    // Now there are records, but their GTAs are empty or blank, so the run gets past the "no data"
    // error and fails with a different one.
    gravar({{.gta = ""}, {.gta = "  "}});
    const DocumentResult r = fichas_gta::gerar_fichas_curral("", saida());
    EXPECT_EQ(r.error, "Não há registros com GTA para gerar.");
    EXPECT_TRUE(r.paths.empty());
    // "GTA" serves when "G.T.A." is missing.
    TextTable gta({"GTA", "ESPÉCIE"});
    gta.add_row({"77", "Bovino"});
    EXPECT_TRUE(fichas_gta::gerar_fichas_de_tabela(gta, "", saida()).ok());
}

TEST_F(FichasGta, DayFolderOfTheFirstRecordWithGta) {
    TextTable t = tabela({{.gta = ""}, {.gta = "55"}, {.gta = "56"}});
    // Three different days show which record decides. Row 0 has no GTA and is passed over, so row
    // 1 gives the folder 2025-03-07, with its time dropped. No output folder is given, so the day
    // folder goes under the company's reports folder.
    t.set(0, "DATA", "01/02/2025");
    t.set(1, "DATA", "2025-03-07 08:00");
    t.set(2, "DATA", "09/03/2025");
    const DocumentResult r = fichas_gta::gerar_fichas_de_tabela(t);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.path().parent_path().filename(), "2025-03-07");
    EXPECT_EQ(r.path().parent_path().parent_path(), *config::get_company_reports_dir());
}
