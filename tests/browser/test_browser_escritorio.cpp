// The office app end to end in headless Chromium on the desktop's server with
// its real files: 20,000 cattle records and the goal file; then a day of
// cattle in three registered cities and two pig lots, for the documents, the
// slaughter order and the pig lift. The script (escritorio.mjs) works the app
// at the office's sizes and reads back the files the desktop reads.

#include <zip.h>

#include <fstream>
#include <set>
#include <thread>

#include "browser_app.hpp"
#include "core/config/secure_store.hpp"
#include "core/text/text_table.hpp"
#include "core/text/time_utils.hpp"
#include "documents/pdf/pdf_canvas.hpp"
#include "store/database.hpp"
#include "store/history/gestor_banco.hpp"
#include "support/fake_peer.hpp"
#include "support/gta_page.hpp"
#include "support/pdf_probe.hpp"

namespace {

namespace fs = std::filesystem;

// Header of the record tables built here. Rows are filled by these names, so a column that is
// renamed or added has to change in write_records as well.
const std::vector<std::string> kColumns = {"DATA",
                                           "HORA",
                                           "CURRAL",
                                           "FERRO",
                                           "ESPÉCIE",
                                           "MACHOS",
                                           "FÊMEAS",
                                           "TOTAL",
                                           "MARCA",
                                           "G.T.A.",
                                           "MUNICÍPIO (ORIGEM)",
                                           "NOME DA FAZENDA",
                                           "OBSERVAÇÕES",
                                           "TIMESTAMP_MODIFICACAO"};

// One lot as a test states it: the case names only the fields it cares about and the defaults
// complete the record. Designated initializers must follow the order of declaration, so moving a
// field breaks the lists further down. The default date is the Friday whose slaughter order is
// configured in DocumentsTheSlaughterOrderAndThePigLift.
struct Lot {
    std::string curral, ferro;
    int machos = 0, femeas = 0;
    std::string gta = "123", cidade = "Itabuna - BA", fazenda = "Fazenda Velha", data = "07/03/2025";
    std::string especie = "Bovino", observacoes = "";
};

// The species argument only picks the file; the ESPÉCIE column comes from each lot, so pig lots
// have to set especie too. TOTAL is computed from the two counts: 2 males and 3 females give "5".
// A failed ASSERT returns from this helper alone, and the calling test goes on.
void write_records(const std::string& species, const std::vector<Lot>& lots, const std::string& company = "PLANTA") {
    TextTable t(kColumns);
    for (const auto& l : lots)
        t.add_named_row(TextTable::NamedCells{{"DATA", l.data},
                                              {"HORA", "08:00"},
                                              {"CURRAL", l.curral},
                                              {"FERRO", l.ferro},
                                              {"ESPÉCIE", l.especie},
                                              {"MACHOS", std::to_string(l.machos)},
                                              {"FÊMEAS", std::to_string(l.femeas)},
                                              {"TOTAL", std::to_string(l.machos + l.femeas)},
                                              {"MARCA", ""},
                                              {"G.T.A.", l.gta},
                                              {"MUNICÍPIO (ORIGEM)", l.cidade},
                                              {"NOME DA FAZENDA", l.fazenda},
                                              {"OBSERVAÇÕES", l.observacoes},
                                              {"TIMESTAMP_MODIFICACAO", ""}});
    const auto path = config::get_csv_path(species, company);
    ASSERT_TRUE(path);
    ASSERT_TRUE(database::safe_to_csv(t, *path).ok);
}

// Creates the missing parent folders first, because an ofstream does not. Binary mode keeps the
// bytes as given, and an existing file is replaced.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A real PDF of `pages` pages.
void write_pdf(const fs::path& p, int pages) {
    pdf_canvas::Canvas c;
    for (int i = 0; i < pages; ++i) {
        c.begin_page();
        // Each page carries the file name and its number from 1, so the second page of "DESCIDA
        // BOVINO.pdf" reads "DESCIDA BOVINO.pdf 2".
        c.text(20, 20, p.filename().string() + " " + std::to_string(i + 1), pdf_canvas::Font::Helvetica, 12);
    }
    fs::create_directories(p.parent_path());
    c.save(p);
}

// Returns the entry names in archive order. A file that does not open as a zip yields the single
// name "<not a zip>", so the caller's comparison fails with a readable value.
std::vector<std::string> zip_entries(const fs::path& zip) {
    std::vector<std::string> out;
    int err = 0;
    zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &err);
    if (!za) return {"<not a zip>"};
    // The names belong to the open archive; they are copied into strings before zip_close releases
    // them.
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.push_back(zip_get_name(za, i, 0));
    zip_close(za);
    return out;
}

// Shared ground of the desktop cases: a fresh app with the company PLANTA for each test. A test
// first writes its record and configuration files, then calls run once, which starts the server
// and the script.
class BrowserEscritorio : public ::testing::Test {
protected:
    BrowserEscritorio() : app_(false) {}
    void SetUp() override {
        // The company goes into the secure store with its token as well as into the app. A failed
        // ASSERT in SetUp keeps the test body from running.
        ASSERT_TRUE(secure_store::save_company_config({{"company_id", "PLANTA"}, {"api_token", "tok-planta"}}));
        app_.add_company({{"company_id", "PLANTA"}, {"name", "Frigorífico Planta"}});
    }
    // Hands the script the session token, the session and the fixture as one JSON argument; the
    // fixture's "mode" tells the script which case it is in. The start is checked with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    test_support::ProcessResult run(const Json& fixture) {
        const auto session = app_.app_session("PLANTA", "escritorio");
        EXPECT_TRUE(app_.start());
        return app_.run("escritorio.mjs", {session.session_token, session.session, fixture.dump()}, 400);
    }
    browser_test::BrowserApp app_;
};

}  // namespace

TEST_F(BrowserEscritorio, TwentyThousandRecordsFilteredAndTheDailyGoal) {
    // 20,000 lots; brand 640 on every 97th, a farm whose name is markup on the
    // first, a lot without a GTA on every 10th, and a last lot of its own.
    std::vector<Lot> lots;
    // Sums kept while the lots are made, so the fixture's expected figures come from the same data
    // as the file: 59,997 males, 40,000 females, 207 lots of brand 640 and 2,000 without a GTA.
    long long machos = 0, femeas = 0, brand640 = 0, sem_gta = 0;
    const std::string today = time_utils::format_local("%d/%m/%Y");
    for (int i = 0; i < 20000; ++i) {
        // Ordinary brands run from 1000 to 1699, so they cannot collide with 640, and the pens
        // from 1 to 40.
        Lot l{.curral = std::to_string(1 + i % 40), .ferro = std::to_string(1000 + i % 700)};
        // The counts cycle through 0 to 6 and 0 to 4, so lots whose index is a multiple of 35, the
        // first included, hold no animals at all.
        l.machos = i % 7;
        l.femeas = i % 5;
        l.data = today;
        // The comma keeps the counter inside the if: brand and count change together. Index 0 is a
        // multiple of 97 too, so the first lot has both brand 640 and the markup farm name.
        if (i % 97 == 0) l.ferro = "640", ++brand640;
        if (i % 10 == 3) l.gta = "", ++sem_gta;
        if (i == 0) l.fazenda = "<script>x</script>";
        // Index 19999 is neither a multiple of 97 nor ends in 3, so this lot keeps its GTA and
        // takes no part in the brand 640 count.
        if (i == 19999) l.ferro = "ULTIMO", l.cidade = "Ibicaraí - BA";
        machos += l.machos;
        femeas += l.femeas;
        lots.push_back(l);
    }
    write_records("Bovino", lots);
    // The snapshot is taken from the record file, so it has to follow write_records.
    ASSERT_TRUE(gestor_banco::salvar_consulta_historica("Bovino", "PLANTA").ok) << "a backup of the 20,000";
    const Json fixture = {{"mode", "registros"}, {"meta", config::get_company_meta_path("PLANTA").string()},
                          {"rows", 20000},       {"machos", machos},
                          {"femeas", femeas},    {"brand640", brand640},
                          {"semGta", sem_gta}};
    const auto r = run(fixture);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::cout << r.out;
    for (const char* shot : {"escritorio-registros-1280.png", "escritorio-registros-1024.png",
                             "escritorio-registros-390.png", "escritorio-meta-1024.png"})
        EXPECT_TRUE(fs::exists(app_.shots() / shot)) << shot;
}

TEST_F(BrowserEscritorio, DocumentsTheSlaughterOrderAndThePigLift) {
    // 07/03/2025 is a Friday: weekday "4".
    write_text(
        config::get_company_ferros_path("PLANTA"),
        R"([{"cidade": "A", "ferros": ["1"]}, {"cidade": "B", "ferros": ["2"]}, {"cidade": "C", "ferros": ["5"]}])");
    // The keys ending in 4 belong to the Friday of the lots' date. Only A has a city number; B and
    // C go without one.
    write_text(config::get_company_city_order_config_path("PLANTA"),
               R"({"4": ["A", "B", "C"], "obs_4": "antes", "color_4": "#0000ff", "city_numbers": {"A": 1}})");
    // One lot for each registered city, with 5, 5 and 2 animals.
    write_records("Bovino", {{.curral = "1", .ferro = "1", .machos = 2, .femeas = 3},
                             {.curral = "2", .ferro = "2", .machos = 4, .femeas = 1},
                             {.curral = "3", .ferro = "5", .machos = 1, .femeas = 1}});
    // Two pig lots of 12 and 8 animals in a file of their own, next to the cattle of the same day.
    write_records("Suíno", {{.curral = "7", .ferro = "10", .machos = 6, .femeas = 6, .especie = "Suíno"},
                            {.curral = "8", .ferro = "11", .machos = 4, .femeas = 4, .especie = "Suíno"}});
    // The script gets the paths from the same config functions the program offers, so it reads the
    // real files and does not rebuild their names.
    const Json fixture = {{"mode", "fluxo"},
                          {"reports", config::get_company_reports_dir("PLANTA")->string()},
                          {"order", config::get_company_city_order_config_path("PLANTA").string()},
                          {"note", config::get_company_obs_temp_path("PLANTA").string()},
                          {"session", config::get_company_balanca_session_path("PLANTA")->string()},
                          {"scale", config::get_company_balanca_entrada_path("PLANTA")->string()}};
    const auto r = run(fixture);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::cout << r.out;
    for (const char* shot : {"escritorio-documentos-1280.png", "escritorio-descida-1024.png",
                             "escritorio-subida-1024.png", "escritorio-descida-390.png"})
        EXPECT_TRUE(fs::exists(app_.shots() / shot)) << shot;
}

TEST_F(BrowserEscritorio, ReportFilesMergedZippedDeletedAndTheBrandRegister) {
    const fs::path reports = *config::get_company_reports_dir("PLANTA");
    const fs::path day = reports / "2025-03-07";
    write_pdf(day / "DESCIDA BOVINO.pdf", 2);
    write_pdf(day / "CURRAIS.pdf", 1);
    write_pdf(day / "RESUMO.pdf", 1);
    // An empty folder among the reports, beside the day folder that holds real PDFs.
    fs::create_directories(day / "VAZIA");
    fs::create_directories(reports / "PENDENCIAS");
    write_pdf(reports / "solto.pdf", 1);
    // A folder of 2,000 entries. They hold only a PDF header and have no pages, so the PDFs meant
    // for merging are written with write_pdf instead.
    for (int i = 0; i < 2000; ++i) write_text(reports / "GRANDE" / ("doc_" + std::to_string(i) + ".pdf"), "%PDF-1.4");
    write_text(config::get_company_ferros_path("PLANTA"),
               R"([{"cidade": "SERRINHA", "ferros": ["640", "702"]}, {"cidade": "Itabuna", "ferros": ["100"]}])");
    const auto r = run({{"mode", "arquivos"}, {"reports", reports.string()}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::cout << r.out;
    // The merge is checked by its page count: the 2 pages of "DESCIDA BOVINO.pdf" and a document
    // of 1 page.
    EXPECT_EQ(test_support::pdf_info(app_.shots() / "arquivos-mesclado.pdf").pages, 3) << "2 + 1 pages";
    auto entries = zip_entries(app_.shots() / "arquivos-selecao.zip");
    // Sorted so that the check does not depend on the order in which the archive was written.
    std::sort(entries.begin(), entries.end());
    // Inside the zip the files lie in folders named for the document, not in the dated folder they
    // came from.
    EXPECT_EQ(entries, (std::vector<std::string>{"CURRAIS/CURRAIS.pdf", "DESCIDA/DESCIDA BOVINO.pdf"}));
    for (const char* shot :
         {"escritorio-arquivos-1024.png", "escritorio-ferros-1024.png", "escritorio-arquivos-390.png"})
        EXPECT_TRUE(fs::exists(app_.shots() / shot)) << shot;
}

// Three backups of the cattle taken by the store's snapshot writer; brand 7
// in the oldest and the newest, the newest with two records without a GTA.
TEST_F(BrowserEscritorio, HistoryBackupsSearchedSplitAndTheirTraceability) {
    std::vector<std::string> order;  // ts, oldest first
    // Writes the lots, takes a backup and finds its timestamp by comparing the list of backups
    // before and after, since the timestamp is not taken from the save's result. Whatever was not
    // listed before is appended to order.
    const auto snapshot = [&](const std::vector<Lot>& lots) {
        write_records("Bovino", lots);
        std::set<std::string> before;
        for (const auto& b : gestor_banco::listar_backups("PLANTA")) before.insert(b.ts_referencia);
        ASSERT_TRUE(gestor_banco::salvar_consulta_historica("Bovino", "PLANTA").ok);
        for (const auto& b : gestor_banco::listar_backups("PLANTA"))
            if (!before.contains(b.ts_referencia)) order.push_back(b.ts_referencia);
        // The wait is longer than a second, so the next backup falls in a later second even where
        // times are kept to the second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // one update time each
    };
    snapshot({{.curral = "1", .ferro = "7", .machos = 2, .femeas = 2, .data = "05/03/2025"}});
    snapshot({{.curral = "2", .ferro = "9", .machos = 1, .femeas = 1, .data = "06/03/2025"}});
    // In the newest backup brand 7 has 3 males and 2 females. The split leaves 1 male in record 0
    // and puts the remaining 2 males and 2 females into a new record 3.
    snapshot({{.curral = "3", .ferro = "7", .machos = 3, .femeas = 2, .gta = ""},
              {.curral = "4", .ferro = "640", .machos = 1, .femeas = 1},
              {.curral = "5", .ferro = "702", .machos = 2, .femeas = 0, .gta = ""}});
    // An ASSERT that fails inside snapshot ends only the lambda. This check stops the test before
    // order[2] is read from a list that is too short.
    ASSERT_EQ(order.size(), 3u);
    // The agency's page, served on loopback, which the server may then reach.
    test_support::FakePeer agency([](const test_support::PeerRequest&) {
        return test_support::PeerAnswer{200, test_support::kPage};
    });
    // Sets the variable for the life of the object, so it is removed again on every way out of the
    // test, a failed ASSERT included. It has to exist before run, which starts the server.
    struct LoopbackAllowed {
        LoopbackAllowed() { ::setenv("OUTGOING_ALLOW_LOOPBACK", "1", 1); }
        ~LoopbackAllowed() { ::unsetenv("OUTGOING_ALLOW_LOOPBACK"); }
    } loopback;
    const auto r = run({{"mode", "historico"},
                        {"backups", Json(std::vector<std::string>(order.rbegin(), order.rend()))},
                        {"gtaUrl", agency.base() + "/gta/consulta?numero=12345678"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::cout << r.out;
    // Read back through the store and not through the app, so the checks see what was really saved
    // in the newest backup.
    const auto rows = gestor_banco::buscar_dados_backup(order[2], "Bovino", "PLANTA");
    ASSERT_TRUE(rows && rows->is_array());
    // Stops here unless there are four records, because the checks below index up to record 3.
    ASSERT_EQ(rows->size(), 4u) << "the split's rest is a new last record";
    EXPECT_EQ((*rows)[0].value("MACHOS", ""), "1") << "the separated animals stay";
    EXPECT_EQ((*rows)[3].value("FERRO", ""), "7");
    EXPECT_EQ((*rows)[3].value("MACHOS", ""), "2");
    EXPECT_EQ((*rows)[3].value("FÊMEAS", ""), "2");
    EXPECT_EQ((*rows)[2].value("G.T.A.", ""), "12345678") << "the card read from the agency's page";
    EXPECT_EQ((*rows)[3].value("G.T.A.", ""), "12345678") << "the GTA of the agency's page at its address";
    for (const char* shot : {"escritorio-historico-1024.png"}) EXPECT_TRUE(fs::exists(app_.shots() / shot)) << shot;
}

// Stands outside the fixture because it needs the hosted server and a company of its own, while
// BrowserEscritorio is bound to the desktop's.
TEST(BrowserEscritorioHosted, TheServersRecordsAndADocumentThatCannotBeDrawn) {
    browser_test::BrowserApp app(true);
    app.add_company({{"company_id", "FRIGO"}, {"name", "Frigorífico Boa Vista"}, {"allowed_apps", "escritorio"}});
    // The company's folders are made before its record file is written into them.
    config::ensure_company_dirs("FRIGO");
    // The company's cattle file as the desktop's upload left it; no pigs.
    write_records("Bovino",
                  {{.curral = "4", .ferro = "702", .machos = 3, .femeas = 2},
                   {.curral = "5", .ferro = "703", .machos = 1, .femeas = 0, .gta = "-"}},
                  "FRIGO");
    const auto session = app.app_session("FRIGO", "escritorio");
    ASSERT_TRUE(app.start());
    const auto r =
        app.run("escritorio.mjs", {session.session_token, session.session, Json{{"mode", "hospedado"}}.dump()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(app.shots() / "escritorio-hospedado-1280.png"));
}
