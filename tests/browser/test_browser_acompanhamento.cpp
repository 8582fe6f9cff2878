// The scale floor's follow-up apps end to end in headless Chromium against the
// hosted server: the conference app (conferencia.mjs), the viewer and its TV
// (visualizador.mjs) and the manager's summary (resumo.mjs). Each company's
// files are written here through the store's own writers, dated today; the
// scripts work the apps and read back what the office would.

#include <ctime>
#include <iostream>

#include "browser_app.hpp"
#include "core/config/secure_store.hpp"
#include "core/text/text_table.hpp"
#include "store/database.hpp"
#include "store/history/gestor_banco.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// Writes a day of plant data into a temporary data folder, starts a real server on it and has a
// node script work the app in Chromium. A test passes when the script exits with 0 and, where
// screenshots are listed, those files exist. The helpers build the tables, the login arguments and
// the screenshot check. The order matters: BrowserApp comes first because it sets up the
// environment and reloads the configuration, then the files are written, then the server starts,
// then the script runs.
std::string today(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The formats used here give ten characters and a terminator; strftime leaves the buffer
    // unspecified when the result does not fit, so a much longer format needs a larger one.
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Filled by position and made of strings throughout, so swapped values still compile. The corral
// and the mark come last and may be left out.
struct Row {
    std::string ferro, especie, machos, femeas, total, curral = "", marca = "";
};

void write_table(const fs::path& file, const std::vector<std::string>& header, const std::vector<Row>& rows,
                 const char* hour = "08:00:00") {
    // Each row offers the same nine cells whatever the header: the cattle records have no HORA
    // column, the scale rows no CURRAL or MARCA.
    TextTable t(header);
    for (const auto& r : rows)
        t.add_named_row(TextTable::NamedCells{{"DATA", today("%d/%m/%Y")},
                                              {"HORA", hour},
                                              {"FERRO", r.ferro},
                                              {"ESPÉCIE", r.especie},
                                              {"CURRAL", r.curral},
                                              {"MACHOS", r.machos},
                                              {"FÊMEAS", r.femeas},
                                              {"TOTAL", r.total},
                                              {"MARCA", r.marca}});
    // ASSERT macros return from the function they stand in and need it to be void. A failure here
    // marks the test as failed, but the caller carries on.
    ASSERT_TRUE(database::safe_to_csv(t, file).ok) << file;
}

// The species argument selects the file, while each row carries its own species cell; the two have
// to agree.
void records(const std::string& company, const std::string& especie, const std::vector<Row>& rows) {
    auto path = config::get_csv_path(especie, company);
    ASSERT_TRUE(path);
    write_table(*path, {"DATA", "FERRO", "ESPÉCIE", "CURRAL", "MACHOS", "FÊMEAS", "TOTAL", "MARCA"}, rows);
}

// One file per company holds the rows of all species, unlike the records. The rows share one fixed
// hour.
void scale_rows(const std::string& company, const std::vector<Row>& rows) {
    auto path = config::get_company_balanca_entrada_path(company);
    ASSERT_TRUE(path);
    write_table(*path, {"DATA", "HORA", "FERRO", "ESPÉCIE", "MACHOS", "FÊMEAS", "TOTAL"}, rows, "07:30:00");
}

// The cattle records 640 (10 animals, SERRINHA) and 702 (2, a city typed as
// markup) snapshotted as the day's backup; two scale rows of 3 animals of 640
// and one pig row.
void day_at_the_plant(browser_test::BrowserApp& app, const std::string& company, const std::string& slug) {
    // The company is allowed just the app under test, so the slug must be the one later given to
    // script_args.
    app.add_company({{"company_id", company}, {"name", "Frigorífico Boa Vista"}, {"allowed_apps", slug}});
    database::reload_values();
    records(company, "Bovino", {{"640", "Bovino", "4", "6", "10", "C01"}, {"702", "Bovino", "2", "0", "2", "C02"}});
    // The snapshot and the apps' copy are taken from the records, so both come after the records
    // are written.
    auto saved = gestor_banco::salvar_consulta_historica("Bovino", company);
    ASSERT_TRUE(saved.ok) << saved.message;
    ASSERT_TRUE(database::save_internal_copy_for_apps("Bovino", company).ok);
    // The register as the office's upload leaves it on the hosted server: the
    // register's list under the company's register name.
    test_support::write_file(
        config::get_company_ferros_path(company),
        R"([{"cidade": "Serrinha", "ferros": ["640"]}, {"cidade": "<b>x</b>", "ferros": ["702"]}])");
    // The two rows of 640 add up to 6 of its 10 animals, 702 has none weighed, and the pig row 900
    // has no counterpart in the cattle records.
    scale_rows(
        company,
        {{"640--1", "Bovino", "3", "0", "3"}, {"640--2", "Bovino", "1", "2", "3"}, {"900", "Suíno", "5", "0", "5"}});
}

std::vector<std::string> script_args(browser_test::BrowserApp& app, const std::string& company,
                                     const std::string& slug) {
    // Each call stores a new company session, valid for an hour, under a token of its own.
    const auto session = app.app_session(company, slug);
    // The scripts read these by position. BrowserApp::run puts the base address, the screenshot
    // folder and the chromium path in front, so the data folder is the fourth argument, the
    // company token the fifth and the signed session the sixth.
    return {config::get_company_data_dir(company).string(), session.session_token, session.session};
}

void expect_shots(browser_test::BrowserApp& app, std::initializer_list<const char*> shots) {
    for (const char* shot : shots) EXPECT_TRUE(fs::exists(app.shots() / shot)) << shot;
}

}  // namespace

TEST(BrowserAcompanhamento, TheConferenceChecksTheLotsOfTheDay) {
    browser_test::BrowserApp app(true);
    day_at_the_plant(app, "CONFERE", "balanca_conferencia");
    ASSERT_TRUE(app.start());
    const auto r = app.run("conferencia.mjs", script_args(app, "CONFERE", "balanca_conferencia"));
    // The script's whole output becomes the failure message, since its own checks are visible only
    // there.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::cout << r.out;  // the figures measured
    expect_shots(app, {"conferencia-restantes-390.png", "conferencia-registros-390.png", "conferencia-offline.png"});
}

// On a desktop the records are the program folder's own files: "Registros"
// asks for them and gets today's only.
TEST(BrowserAcompanhamento, TheConferenceOnTheDesktopsServerReadsTodaysRecords) {
    // Not hosted: SERVER_MODE is unset and the company comes from the saved desktop configuration,
    // not from a company record.
    browser_test::BrowserApp app(false);
    const std::string company = "PLANTA";
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", company}, {"api_token", "tok-planta"}}));
    database::reload_values();
    auto file = config::get_csv_path("Bovino", company);
    ASSERT_TRUE(file);
    // Built by hand because write_table stamps today's date on every row, and this test needs an
    // old one.
    TextTable t({"DATA", "FERRO", "ESPÉCIE", "TOTAL"});
    t.add_named_row(
        TextTable::NamedCells{{"DATA", today("%d/%m/%Y")}, {"FERRO", "640"}, {"ESPÉCIE", "Bovino"}, {"TOTAL", "10"}});
    // The decoy: brand 555 with 9 animals lies in the same file as today's 640 and differs in its
    // date.
    t.add_named_row(
        TextTable::NamedCells{{"DATA", "01/01/2020"}, {"FERRO", "555"}, {"ESPÉCIE", "Bovino"}, {"TOTAL", "9"}});
    ASSERT_TRUE(database::safe_to_csv(t, *file).ok);
    scale_rows(company, {{"640--1", "Bovino", "3", "0", "3"}});
    ASSERT_TRUE(app.start());
    const auto r = app.run("conferencia_desktop.mjs", script_args(app, company, "balanca_conferencia"));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(BrowserAcompanhamento, TheViewerAndItsTv) {
    browser_test::BrowserApp app(true);
    const std::string company = "VISOR";
    app.add_company(
        {{"company_id", company}, {"name", "Frigorífico Boa Vista"}, {"allowed_apps", "balanca_visualizador"}});
    database::reload_values();
    // The day's target is 100 head; the scale rows below add up to 17.
    ASSERT_TRUE(database::set_daily_total(Json(100), "Bovino", company).ok);
    std::vector<Row> weighed;
    for (const char* total : {"5", "4", "3", "2", "2", "1"}) weighed.push_back({"640", "Bovino", total, "0", total});
    // Only the last row changes brand, so 640 has five rows with 16 animals and 641 one row with a
    // single animal.
    weighed.back().ferro = "641";
    scale_rows(company, weighed);
    // Forty monitored brands, one row each: the TV pages through them.
    std::vector<Row> rows;
    Json monitored = Json::array();
    // Brands 1001 to 1040 with 4 females each, 160 animals in all, none of them among the weighed
    // brands. Only the first carries a mark.
    for (int i = 1; i <= 40; ++i) {
        const std::string ferro = std::to_string(1000 + i);
        rows.push_back({ferro, "Bovino", "", "4", "4", "C" + std::to_string(i), i == 1 ? "VERMELHO" : ""});
        monitored.push_back({{"ferro", ferro}, {"especie", "Bovino"}});
    }
    records(company, "Bovino", rows);
    // The monitored list is a JSON array of brand and species pairs, matching the records just
    // written one for one.
    test_support::write_file(config::get_company_ferros_fechados_path(company), monitored.dump());
    ASSERT_TRUE(app.start());
    // This script is given 400 seconds in place of the default 240.
    const auto r = app.run("visualizador.mjs", script_args(app, company, "balanca_visualizador"), 400);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::cout << r.out;  // the figures measured
    expect_shots(app, {"visualizador-390.png", "visualizador-tv-1920.png", "visualizador-offline.png"});
}

TEST(BrowserAcompanhamento, TheSummaryOfTheDayForTheManager) {
    browser_test::BrowserApp app(true);
    day_at_the_plant(app, "RESUMO", "resumo");
    const auto reports = config::get_company_reports_dir("RESUMO");
    ASSERT_TRUE(reports);
    // Report folders are named year first, unlike the day-first dates inside the tables.
    fs::create_directories(*reports / today("%Y-%m-%d"));
    fs::create_directories(*reports / "2020-01-02");
    test_support::write_file(*reports / today("%Y-%m-%d") / "DESCIDA BOVINO.pdf", "%PDF-1.4 descida de hoje\n");
    // An old report beside today's, so that the script has both a current and a past day in the
    // folder.
    test_support::write_file(*reports / "2020-01-02" / "ANTIGO.pdf", "%PDF-1.4 antigo\n");
    ASSERT_TRUE(app.start());
    auto args = script_args(app, "RESUMO", "resumo");
    // Goes after the three common arguments, which keep their positions: the full path of today's
    // report.
    args.push_back((*reports / today("%Y-%m-%d") / "DESCIDA BOVINO.pdf").string());
    const auto r = app.run("resumo.mjs", args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::cout << r.out;  // the figures measured
    expect_shots(app, {"resumo-390.png", "resumo-offline.png"});
}
