// The traceability report and its table rules: GTA blocks with ditto marks,
// origin data completed per GTA, one file per species and GTA status, sheets of
// 22 rows, the brand list, and a locked earlier file left as it is.

#include <gtest/gtest.h>

#include <regex>

#include "artifacts.hpp"
#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "documents/pdf/pdf_canvas.hpp"
#include "documents/pdf_generator.hpp"
#include "documents/traceability/rastreabilidade_dados.hpp"
#include "documents/traceability/rastreabilidade_pdf.hpp"
#include "log_capture.hpp"
#include "store/test_db_curral_support.hpp"
#include "support/pdf_probe.hpp"
#include "support/read_only_file.hpp"

using namespace rastreabilidade_dados;
namespace fs = std::filesystem;
using test_support::pdf_info;
using test_support::pdf_text;
using test_support::pdf_words;
using test_support::read_file;
using test_support::write_file;

namespace {

// Field order is part of the contract: the tests fill lots by position, as in {"123", "SERRINHA",
// "5"} for GTA, municipality and total, and designated initialisers must follow the same order.
// Add new fields at the end, with a default.
struct Lote {
    std::string gta, municipio = "", total = "", machos = "", femeas = "", especie = "Bovino";
    std::string ferro = "745", origem = "", destino = "", fazenda = "", hora = "08:00:00";
};

// Keys are the display column names. DATA is the same for each lot, which is why the tests below
// expect the folder 2025-03-05 and the printed 05/03/2025.
Record registro(const Lote& l) {
    return {{"HORA", l.hora},
            {"CURRAL", "07"},
            {"FERRO", l.ferro},
            {"ESPÉCIE", l.especie},
            {"MACHOS", l.machos},
            {"FÊMEAS", l.femeas},
            {"TOTAL", l.total},
            {"MUNICÍPIO (ORIGEM)", l.municipio},
            {"NOME DA FAZENDA", l.fazenda},
            {"PROP. (DESTINO)", l.destino},
            {"PROP. (ORIGEM)", l.origem},
            {"DATA", "05/03/2025"},
            {"G.T.A.", l.gta}};
}

TextTable tabela(const std::vector<Lote>& lotes) {
    TextTable t;
    for (const auto& l : lotes) t.add_named_row(registro(l));
    return t;
}

// The same rows as tabela(), but as JSON objects for the entry points that take records directly
// instead of reading the species files.
Json linhas_json(const std::vector<Lote>& lotes) {
    Json rows = Json::array();
    for (const auto& l : lotes) {
        Json o = Json::object();
        for (const auto& [k, v] : registro(l)) o[k] = v;
        rows.push_back(o);
    }
    return rows;
}

std::vector<std::string> nomes(const DocumentResult& r) {
    std::vector<std::string> out;
    for (const auto& p : r.paths) out.push_back(p.filename().string());
    return out;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int contar(const std::string& texto, const std::string& parte) {
    int n = 0;
    for (size_t p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + 1)) ++n;
    return n;
}

struct Rastreabilidade : curral_test::Curral {
    fs::path saida() const { return app() / "saida"; }
    // ASSERT_TRUE needs a function returning void, and a failure leaves just this helper: the test
    // is marked as failed but goes on running.
    void gravar_especie(const std::vector<Lote>& lotes, const std::string& especie = "Bovino") {
        ASSERT_TRUE(database::safe_to_csv(tabela(lotes), file_of(especie)).ok);
    }
    static void guardar(const DocumentResult& r) { test_artifacts::guardar(r); }
};

}  // namespace

// ---- the table rules ----

TEST(RastreabilidadeDados, DittoMarksFollowGtaBlocks) {
    // A row gets ditto marks when its GTA equals that of the row directly above it; for 123, 123,
    // 123, 456 this gives false, true, true, false. Rows without a GTA never form a block, since
    // equal blanks do not mean one shared origin.
    struct Case {
        const char* name;
        std::vector<Lote> lotes;
        std::vector<bool> aspas;  // per row: columns 6 to 9 print the ditto mark
    } casos[] = {
        {"three of 123 then 456",
         {{"123", "SERRINHA"}, {"123", "SERRINHA"}, {"123", "SERRINHA"}, {"456", "IPIRA"}},
         {false, true, true, false}},
        {"a different GTA breaks the block", {{"123", "A"}, {"456", "B"}, {"123", "A"}}, {false, false, false}},
        {"no GTA prints its own origin", {{"", "IPIRA"}, {"", "IPIRA"}}, {false, false}},
        {"SEM GTA rows are not one block", {{"SEM GTA", "IPIRA"}, {"SEM GTA", "IPIRA"}}, {false, false}},
        {"a GTA written as 123.0 is the same GTA", {{"123.0", "A"}, {"123", "A"}}, {false, true}},
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.name);
        // The table has to be a variable that can be changed, because processar_repeticao_gta also
        // completes missing origin cells in it.
        TextTable t = tabela(c.lotes);
        const auto linhas = processar_repeticao_gta(t);
        // This stops the test before the loops below index c.aspas with a row it does not have.
        ASSERT_EQ(linhas.size(), c.aspas.size());
        for (size_t r = 0; r < linhas.size(); ++r)
            for (size_t col = PRIMEIRA_REPETIDA; col < 10; ++col)
                EXPECT_EQ(linhas[r][col] == ASPAS, c.aspas[r]) << "row " << r << " col " << col;
    }
    // The GTA prints as stored, "SEM GTA" included.
    TextTable t = tabela({{"SEM GTA", "IPIRA"}, {"SEM GTA", "IPIRA"}});
    // Although SEM GTA counts as having no GTA, its text is kept in the GTA column and not
    // blanked.
    EXPECT_EQ(processar_repeticao_gta(t)[1][COL_GTA], "SEM GTA");
}

TEST(RastreabilidadeDados, CountsHoursAndOriginData) {
    TextTable t = tabela({
        {.gta = "123.0", .municipio = "SERRINHA", .machos = "3", .femeas = "5", .fazenda = "BOA VISTA"},
        {.gta = "123", .total = "9", .origem = "", .hora = "2025-03-05T14:07:00-03:00"},
        {.gta = "", .total = "7", .hora = "8:05:33"},
        {.gta = "0", .municipio = "", .total = "2"},
    });
    // The lot has 3 males and 5 females, so the 9 written here must lose to their sum of 8 in the
    // printed row.
    t.cell(0, *t.column_index("TOTAL")) = "9";  // a stale stored total
    const auto linhas = processar_repeticao_gta(t);
    ASSERT_EQ(linhas.size(), 4u);
    EXPECT_EQ(linhas[0][5], "8") << "males + females, not the stored 9";
    EXPECT_EQ(linhas[1][5], "9") << "a lot typed with its total only counts it";
    EXPECT_EQ(linhas[2][5], "7");
    EXPECT_EQ(linhas[0][0], "08:00");
    EXPECT_EQ(linhas[1][0], "14:07");
    EXPECT_EQ(linhas[2][0], "8:05");
    // The trailing .0 is dropped for print, and the same normalised number lets row 1, stored as
    // "123", take its origin from row 0, stored as "123.0".
    EXPECT_EQ(linhas[0][9], "123");
    // Row 2 took the farm and municipality of GTA 123.0.
    EXPECT_EQ(t.get(1, "MUNICÍPIO (ORIGEM)"), "SERRINHA");
    EXPECT_EQ(t.get(1, "NOME DA FAZENDA"), "BOA VISTA");
    // A lot without a GTA takes nothing.
    EXPECT_EQ(t.get(3, "MUNICÍPIO (ORIGEM)"), "");

    // The hour and minute are cut out of longer texts without padding, so 9:15 does not become
    // 09:15, and a text with no time in it comes back unchanged.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"08:05:33", "08:05"}, {"2025-03-05 9:15", "9:15"}, {"manhã", "manhã"}, {"", ""}})
        EXPECT_EQ(hora_impressa(in), out) << in;

    // A table without the origin columns is completed as far as it can be.
    TextTable curta({"G.T.A.", "MUNICÍPIO (ORIGEM)"});
    curta.add_row({"5", "IPIRA"});
    curta.add_row({"5", ""});
    preencher_contexto_gta(curta);
    // Row 1 shares GTA 5 with row 0 and takes its municipality; the absent farm and owner columns
    // must not stop that.
    EXPECT_EQ(curta.cell(1, 1), "IPIRA");
}

// ---- the brand list ----

TEST_F(Rastreabilidade, BrandListFromCsvOrTheHostedRegister) {
    struct Case {
        const char* name;
        std::string conteudo;
    } casos[] = {
        {"commas", "Cidade,Ferro\nVILA NOVA,745.0\nSERRA,10.05\nvila nova,12\n"},
        {"semicolons", "Cidade;Ferro\r\nVILA NOVA;745.0\r\nSERRA;10.05\r\nvila nova;12\r\n"},
        {"unnamed columns", "A,B\nVILA NOVA,745.0\nSERRA,10.05\nvila nova,12\n"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.name);
        write_file(config::globals().ARQUIVO_LISTA_FERROS, c.conteudo);
        const MapaFerros m = carregar_mapa_ferros();
        // All three layouts must give one map. A brand of 745.0 becomes 745 while 10.05 keeps its
        // decimals, and "vila nova" is put in capitals so that brand 12 joins the city already
        // listed.
        EXPECT_EQ(m.ferro_cidade,
                  (std::map<std::string, std::string>{{"745", "VILA NOVA"}, {"10.05", "SERRA"}, {"12", "VILA NOVA"}}));
        // Each city appears once, in the order of its first row, although VILA NOVA has two
        // brands.
        EXPECT_EQ(m.cidades, (std::vector<std::string>{"VILA NOVA", "SERRA"}));
    }
    // A row lacking either the city or the brand is dropped, so these two rows leave the map
    // empty.
    write_file(config::globals().ARQUIVO_LISTA_FERROS, "Cidade,Ferro\nSEM CIDADE,\n,99\n");
    EXPECT_TRUE(carregar_mapa_ferros().ferro_cidade.empty());

    // Hosted: the company's register (JSON as uploaded); the program folder's list is never read.
    write_file(config::globals().ARQUIVO_LISTA_FERROS, "Cidade,Ferro\nPROGRAMA,745\n");
    s.env.set("SERVER_MODE", "1");
    // The reload makes the configuration take up the SERVER_MODE value set just above; without it
    // the desktop list would still be in use.
    config::reload();
    EXPECT_TRUE(carregar_mapa_ferros().ferro_cidade.empty()) << "no company, no map";
    {
        // The company holds only while ctx lives, so the calls that depend on it stay inside this
        // block.
        company_context::CompanyContext ctx("EMPRESA1");
        config::ensure_company_dirs("EMPRESA1");
        write_file(config::get_company_ferros_path(),
                   R"([{"cidade": "Serrinha", "ferros": [745.0, "12A"]}, {"cidade": "Ipirá", "ferros": ["12A"]}, 5])");
        const MapaFerros m = carregar_mapa_ferros();
        // Brand 12A is listed under two cities and the later one, Ipirá, wins. The number 745.0
        // becomes the text "745", capitals keep the accent, and the bare 5 is skipped because it
        // is not a city entry.
        EXPECT_EQ(m.ferro_cidade, (std::map<std::string, std::string>{{"745", "SERRINHA"}, {"12A", "IPIRÁ"}}));
        write_file(config::get_company_ferros_path(), "Cidade;Ferro\nSERRA;8\n");
        // The register's content decides how it is read: the same path now holds
        // semicolon-separated text and still gives a map.
        EXPECT_EQ(carregar_mapa_ferros().ferro_cidade, (std::map<std::string, std::string>{{"8", "SERRA"}}));
        // The capture has to exist before the call below, or the warning would be logged unseen.
        ReportWarnings avisos;
        write_file(config::get_company_ferros_path(), "[{\"cidade\": ");
        // JSON cut off midway gives an empty map and a warning, not an exception that would stop
        // the report.
        EXPECT_TRUE(carregar_mapa_ferros().ferro_cidade.empty());
        EXPECT_NE(avisos.all().find("Erro ao ler lista de ferros: "), std::string::npos);
    }
}

// ---- the report ----

TEST_F(Rastreabilidade, OneFilePerGtaStatusInTheDayFolder) {
    // The lots mix both statuses on purpose: GTA 123 has 5 + 3 + 2 = 10 animals, while the blank
    // and the "-" count as no GTA and add up to 4 + 1 = 5. Those sums appear in the file names.
    gravar_especie(
        {{"123", "SERRINHA", "5"}, {"", "IPIRA", "4"}, {"123", "", "3"}, {"-", "IPIRA", "1"}, {"123", "", "2"}});
    // No output folder is passed here, so the files go to the day folder under the saved reports,
    // named from the lots' DATA.
    const DocumentResult r = rastreabilidade_pdf::gerar_relatorio_rastreabilidade("Bovino", "");
    ASSERT_TRUE(r.ok()) << r.error;
    guardar(r);
    EXPECT_EQ(nomes(r), (std::vector<std::string>{"Rastr_10_BOVINO_COM_GTA.pdf", "Rastr_5_BOVINO_SEM_GTA.pdf"}));
    for (const auto& p : r.paths) {
        EXPECT_TRUE(p.is_absolute());
        EXPECT_EQ(p.parent_path(), config::globals().RELATORIOS_SALVOS_DIR / "2025-03-05");
        const auto info = pdf_info(p);
        EXPECT_EQ(info.pages, 1);
        // These are the sides of A4 in landscape, 297 x 210 mm, in points.
        EXPECT_NEAR(info.width_pt, 841.89, 0.01);
        EXPECT_NEAR(info.height_pt, 595.28, 0.01);
        const std::string texto = pdf_text(p);
        // The shipped logo, or its place held by "[LOGO]" where the program has none.
        EXPECT_TRUE(!test_support::pdf_images(p).empty() || texto.find("[LOGO]") != std::string::npos);
        for (const char* parte : {"CONTROLE DE RASTREABILIDADE BOVINO / CURRAL", "MONITOR", "RECEBIMENTO",
                                  "DATA: 05/03/2025", "PROPRIETÁRIO (ORIGEM)"})
            EXPECT_NE(texto.find(parte), std::string::npos) << parte << " in " << p.filename();
    }
    // The origin prints once per GTA block; the lots below it carry ditto marks.
    const std::string com = pdf_text(r.paths[0]);
    EXPECT_EQ(contar(com, "SERRINHA"), 1);
    // Two lots follow the first of the block, each with four ditto columns, which makes 8. The
    // lots are split by GTA status before the marks are set; otherwise the blank-GTA lots in
    // between would break the block and SERRINHA would print again.
    EXPECT_EQ(contar(com, "\""), 2 * 4);
    // Lots without a GTA form no block, so both print their municipality in full.
    EXPECT_EQ(contar(pdf_text(r.paths[1]), "IPIRA"), 2);
}

TEST_F(Rastreabilidade, SheetsOfTwentyTwoRowsRepeatTheOrigin) {
    std::vector<Lote> lotes;
    for (int i = 0; i < 60; ++i) {
        // Just the first lot carries the municipality. The others take it through GTA 123, which
        // is what lets sheets 2 and 3 print it on their first row.
        Lote l{"123", i == 0 ? "SERRINHA" : "", "1"};
        // Unique brands A0 to A59 let the words of the PDF be counted as lots further down.
        l.ferro = "A" + std::to_string(i);
        lotes.push_back(l);
    }
    // With an empty species the lots are not filtered, and the BOVINO in the file name comes from
    // the lots themselves.
    const DocumentResult r =
        pdf_generator::gerar_relatorio_rastreabilidade_por_registros(linhas_json(lotes), "", "", saida());
    ASSERT_TRUE(r.ok()) << r.error;
    guardar(r);
    ASSERT_EQ(nomes(r), (std::vector<std::string>{"Rastr_60_BOVINO_COM_GTA.pdf"}));
    const fs::path pdf = r.path();
    ASSERT_EQ(pdf_info(pdf).pages, 3);
    // The block of ditto marks starts anew on each sheet, so one printed origin per page is
    // expected and not one for the whole file.
    for (int p = 1; p <= 3; ++p) EXPECT_EQ(contar(pdf_text(pdf, p), "SERRINHA"), 1) << "page " << p;

    std::map<int, int> lotes_por_pagina;
    std::map<int, double> monitor;
    for (const auto& w : pdf_words(pdf)) {
        // The whole word must match, so just the brands made above are counted and no heading that
        // merely contains an A.
        if (std::regex_match(w.text, std::regex("A[0-9]+"))) ++lotes_por_pagina[w.page];
        // MONITOR is printed below the table, so its height on the page shows where the ruled rows
        // end.
        if (w.text == "MONITOR") monitor[w.page] = w.y_min;
    }
    EXPECT_EQ(lotes_por_pagina, (std::map<int, int>{{1, 22}, {2, 22}, {3, 16}}));
    // The last sheet is ruled down to the same bottom as a full one.
    ASSERT_EQ(monitor.size(), 3u);
    // The last sheet holds 16 lots, so its six remaining rows must be ruled empty for the two
    // heights to match.
    EXPECT_NEAR(monitor[3], monitor[1], 0.5);
}

TEST_F(Rastreabilidade, TotalsZerosAndLotsWithoutGta) {
    const DocumentResult r = rastreabilidade_pdf::gerar_relatorio_rastreabilidade_por_registros(
        linhas_json({{.gta = "SEM GTA", .municipio = "IPIRA", .total = "7"},
                     {.gta = "SEM GTA", .municipio = "IPIRA", .machos = "0", .femeas = "2"}}),
        "Bovino", "", saida());
    ASSERT_TRUE(r.ok()) << r.error;
    guardar(r);
    // The name adds up the stored TOTAL cells, 7 and an empty one, while the printed column works
    // out 0 + 2 = 2 for the second lot. That is why the name says 7 although the sheet shows 7 and
    // 2.
    ASSERT_EQ(nomes(r), (std::vector<std::string>{"Rastr_7_BOVINO_SEM_GTA.pdf"})) << "the stored totals' sum";
    const std::string texto = pdf_text(r.path());
    EXPECT_EQ(contar(texto, "IPIRA"), 2) << "both lots without a GTA print their origin";
    // Two hits mean one per lot, in the GTA column; the text appears nowhere else on the sheet.
    EXPECT_EQ(contar(texto, "SEM GTA"), 2);
    // By column (table from 10 mm: MACHOS 63-78, FÊMEAS 78-93, TOTAL 93-108 mm), below the headings.
    std::map<std::string, std::vector<std::string>> colunas;
    for (const auto& w : pdf_words(r.path())) {
        // A word is assigned by its centre, converted from points to millimetres, so text set
        // left, centred or right in a cell falls in the same column.
        const double x = (w.x_min + w.x_max) / 2 / pdf_canvas::PT_PER_MM, y = w.y_min / pdf_canvas::PT_PER_MM;
        // The limits leave out the headings above the rows and whatever is printed below them,
        // which would otherwise be taken for cell values.
        if (y < 38 || y > 70) continue;
        if (x > 63 && x < 78) colunas["MACHOS"].push_back(w.text);
        if (x > 78 && x < 93) colunas["FEMEAS"].push_back(w.text);
        if (x > 93 && x < 108) colunas["TOTAL"].push_back(w.text);
    }
    EXPECT_EQ(colunas["TOTAL"], (std::vector<std::string>{"7", "2"})) << "a total-only lot prints its total";
    EXPECT_TRUE(colunas["MACHOS"].empty()) << "zero and empty male counts print blank";
    EXPECT_EQ(colunas["FEMEAS"], (std::vector<std::string>{"2"}));
}

TEST_F(Rastreabilidade, PigsTitleAndMessages) {
    gravar_especie({{"9", "SERRINHA", "3", "", "", "Suíno"}}, "Suíno");
    // The store holds "Suíno" and the request says "SUINO": the species match ignores case and
    // accents, while the title and file name keep the accent.
    const DocumentResult r = rastreabilidade_pdf::gerar_relatorio_rastreabilidade("SUINO", "", saida());
    ASSERT_TRUE(r.ok()) << r.error;
    guardar(r);
    EXPECT_EQ(nomes(r), (std::vector<std::string>{"Rastr_3_SUÍNO_COM_GTA.pdf"}));
    EXPECT_NE(pdf_text(r.path()).find("CONTROLE DE RASTREABILIDADE SUÍNO / CURRAL"), std::string::npos);

    // The store has rows but none of this species, which is a different message from having no
    // rows at all.
    EXPECT_EQ(rastreabilidade_pdf::gerar_relatorio_rastreabilidade("Caprino", "", saida()).error,
              "Nenhum registro encontrado para a espécie/data informada.");
    EXPECT_EQ(rastreabilidade_pdf::gerar_relatorio_rastreabilidade_por_registros(Json::array()).error,
              "Nenhum registro histórico foi informado para gerar o PDF.");
    // The array is not empty, but its numbers are not records, so no row comes out of it and the
    // empty-table message applies instead of the one above.
    EXPECT_EQ(
        rastreabilidade_pdf::gerar_relatorio_rastreabilidade_por_registros(Json::array({1, 2}), "", "", saida()).error,
        "Erro: CSV vazio.");
    const DocumentResult modelo = pdf_generator::gerar_pdf_com_template(Json::array(), "Padrão", saida() / "m");
    EXPECT_FALSE(modelo.ok());
    EXPECT_EQ(modelo.error, "O motor de templates antigo foi removido.");
    // The call must fail before it creates its output folder.
    EXPECT_FALSE(fs::exists(saida() / "m"));

    // With the last species file gone the table has no rows, so even a request without a filter
    // ends in the empty-table message.
    fs::remove(file_of("Suíno"));
    EXPECT_EQ(rastreabilidade_pdf::gerar_relatorio_rastreabilidade("", "").error, "Erro: CSV vazio.");
}

// The store's normalised names count as the display names; a row takes the first
// non-empty of two columns of one name.
TEST_F(Rastreabilidade, NormalisedColumnsAndWrappedOwner) {
    Json rows = Json::array();
    // The GTA comes under two names, one of them empty, and the filled value must survive. TOTAL
    // is a JSON number here, and 4.0 has to reach the file name as 4.
    rows.push_back({{"GTA", "55"},
                    {"G.T.A.", ""},
                    {"MUNICIPIO_ORIGEM", "CONCEIÇÃO DO JACUÍPE"},
                    {"ESPECIE", "Bovino"},
                    {"TOTAL", 4.0},
                    {"PROP. (ORIGEM)", "MARIA APARECIDA DOS SANTOS OLIVEIRA DE JESUS SOBRINHA NETA BISNETA"},
                    {"DATA", "2025-03-06"}});
    const DocumentResult r = rastreabilidade_pdf::gerar_relatorio_rastreabilidade_por_registros(rows, "bovino");
    ASSERT_TRUE(r.ok()) << r.error;
    guardar(r);
    EXPECT_EQ(nomes(r), (std::vector<std::string>{"Rastr_4_BOVINO_COM_GTA.pdf"}));
    // The ISO date of the lot names the folder as it stands, while the sheet prints the same day
    // as 06/03/2025.
    EXPECT_EQ(r.path().parent_path().filename(), "2025-03-06");
    const std::string texto = pdf_text(r.path());
    EXPECT_NE(texto.find("DATA: 06/03/2025"), std::string::npos);
    EXPECT_NE(texto.find("55"), std::string::npos);
    EXPECT_NE(texto.find("CONCEIÇÃO DO JACUÍPE"), std::string::npos);
    EXPECT_NE(texto.find("..."), std::string::npos) << "a three-line owner is cut in its 1.1 cm row";
    // The last word of the owner's name falls in the part that was cut, so it must not appear
    // anywhere.
    EXPECT_EQ(texto.find("BISNETA"), std::string::npos);
}

// The earlier file is replaced only once the new one is written; a file that
// refuses it stays untouched and the report goes beside it under a time stamp.
TEST_F(Rastreabilidade, LockedEarlierFileStaysAndTheStemPngGoes) {
    // The totals give 5 + 3 + 2 = 10 on each run, so each run wants the same file name; that
    // collision is what the test is about.
    gravar_especie({{"123", "SERRINHA", "5"}, {"123", "", "3"}, {"123", "", "2"}});
    const DocumentResult primeiro = rastreabilidade_pdf::gerar_relatorio_rastreabilidade("Bovino", "", saida());
    ASSERT_TRUE(primeiro.ok()) << primeiro.error;
    const fs::path pdf = saida() / "Rastr_10_BOVINO_COM_GTA.pdf";
    ASSERT_EQ(primeiro.path(), fs::absolute(pdf));
    write_file(saida() / "Rastr_10_BOVINO_COM_GTA.png", "resumo antigo");

    // A writable earlier file is replaced in place; the group's old summary image goes.
    write_file(pdf, "antigo");
    const DocumentResult substituido = rastreabilidade_pdf::gerar_relatorio_rastreabilidade("Bovino", "", saida());
    ASSERT_TRUE(substituido.ok()) << substituido.error;
    // rfind with position 0 tests the start of the text: the placeholder has given way to a real
    // PDF.
    EXPECT_EQ(read_file(pdf).rfind("%PDF-", 0), 0u);
    EXPECT_FALSE(fs::exists(saida() / "Rastr_10_BOVINO_COM_GTA.png"));

    // The bytes are kept before the lock is taken, to prove after the next run that the file was
    // not touched.
    const std::string antes = read_file(pdf);
    test_support::ArquivoSomenteLeitura trava(pdf);
    // On a skip, the checks above on replacing a writable file have already run and still count.
    if (!trava.travado()) GTEST_SKIP() << "this machine cannot lock a file";
    const DocumentResult r = rastreabilidade_pdf::gerar_relatorio_rastreabilidade("Bovino", "", saida());
    ASSERT_TRUE(r.ok()) << r.error;
    guardar(r);
    EXPECT_EQ(read_file(pdf), antes);
    ASSERT_EQ(r.paths.size(), 1u);
    // The stamp of eight and six digits goes between the usual stem and the extension, so the stem
    // still shows the total, species and status.
    EXPECT_TRUE(
        std::regex_match(r.path().filename().string(), std::regex(R"(Rastr_10_BOVINO_COM_GTA_\d{8}_\d{6}\.pdf)")))
        << r.path();
    EXPECT_EQ(pdf_info(r.path()).pages, 1);
}

TEST_F(Rastreabilidade, SummaryImageIsMissingOncePerProcess) {
    gravar_especie({{"123", "SERRINHA", "5"}});
    ReportWarnings avisos;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(rastreabilidade_pdf::gerar_relatorio_rastreabilidade("", "", saida()).ok());
    // At most one and not exactly one: an earlier test in the same process may already have used
    // up the single warning.
    EXPECT_LE(contar(avisos.all(), "Erro na geração da imagem resumo: gerador ausente"), 1);
}

// A species text names part of a file, never a folder: the file stays in the day folder.
TEST_F(Rastreabilidade, SpeciesTextCannotLeaveTheFolder) {
    const DocumentResult r = rastreabilidade_pdf::gerar_relatorio_rastreabilidade_por_registros(
        linhas_json({{.gta = "1", .municipio = "IPIRA", .total = "2", .especie = "../../fora"}}), "", "", saida());
    ASSERT_TRUE(r.ok()) << r.error;
    // The slashes become underscores and the dots stay, so "../../fora" turns into ".._.._FORA",
    // which is a plain name and no longer a path.
    EXPECT_EQ(nomes(r), (std::vector<std::string>{"Rastr_2_.._.._FORA_COM_GTA.pdf"}));
    EXPECT_EQ(r.path().parent_path(), fs::absolute(saida()));
}
