// The scale entry app end to end in headless Chromium against the hosted
// server: a company whose day's backup lists the cattle brands 640 and 702 and
// whose record holds a day-closing password; the script (balanca_entrada.mjs)
// works the app and reads the company's scale files as the office would.

#include "browser_app.hpp"
#include "core/text/text_table.hpp"
#include "store/database.hpp"
#include "store/history/gestor_banco.hpp"

namespace {

// The office's cattle records of the day, snapshotted into the history database.
void backup_of_the_day(const std::string& company) {
    TextTable t({"DATA", "FERRO", "ESPÉCIE", "MACHOS", "FÊMEAS", "TOTAL"});
    for (const auto& [ferro, total] : {std::pair{"640", "30"}, std::pair{"702", "12"}})
        t.add_named_row(
            TextTable::NamedCells{{"DATA", "01/01/2026"}, {"FERRO", ferro}, {"ESPÉCIE", "Bovino"}, {"TOTAL", total}});
    auto path = config::get_csv_path("Bovino", company);
    ASSERT_TRUE(path);
    ASSERT_TRUE(database::safe_to_csv(t, *path).ok);
    auto saved = gestor_banco::salvar_consulta_historica("Bovino", company);
    ASSERT_TRUE(saved.ok) << saved.message;
}

}  // namespace

TEST(BrowserBalancaEntrada, AWorkersDayAtTheScale) {
    browser_test::BrowserApp app(true);
    app.add_company({{"company_id", "FRIGO"},
                     {"name", "Frigorífico Boa Vista"},
                     {"email", "gerente@boavista.test"},
                     {"allowed_apps", "balanca_entrada"},
                     {"close_report_password", "1234"}});
    database::reload_values();
    backup_of_the_day("FRIGO");
    const auto session = app.app_session("FRIGO", "balanca_entrada");
    ASSERT_TRUE(app.start());
    const auto r = app.run("balanca_entrada.mjs",
                           {config::get_company_data_dir("FRIGO").string(), session.session_token, session.session});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* shot : {"balanca-entrada-390.png", "balanca-entrada-1280.png", "balanca-entrada-409.png",
                             "balanca-entrada-offline.png"})
        EXPECT_TRUE(std::filesystem::exists(app.shots() / shot)) << shot;
}
