// The day a document run files its documents under: the earliest "DATA" or
// modification time of the current records.

#include <gtest/gtest.h>

#include "documents/report_day.hpp"
#include "store/test_db_curral_support.hpp"

using namespace report_day;
using curral_test::Curral;
using test_support::write_file;

// Parts of the time that the text leaves out are zero in the result, a two-digit year such as 25
// means 2025, and a text that starts with the year is read as ISO.
TEST(ReportDay, ReadsDayFirstDatesAndTimestamps) {
    struct Case {
        const char* text;
        std::optional<Instante> expected;
    } dates[] = {
        {"10/05/2025", Instante{2025, 5, 10}},
        {" 1/5/2025 ", Instante{2025, 5, 1}},
        {"10-05-25", Instante{2025, 5, 10}},
        {"10.05.2025 08:30", Instante{2025, 5, 10, 8, 30}},
        {"2025-05-10", Instante{2025, 5, 10}},
        {"05/10/2025", Instante{2025, 10, 5}},  // day first, never month first
        {"29/02/2024", Instante{2024, 2, 29}},
        {"29/02/2025", std::nullopt},
        {"31/04/2025", std::nullopt},
        {"13/13/2025", std::nullopt},
        {"10/05", std::nullopt},
        {"10/05/2025 25:00", std::nullopt},
        {"hoje", std::nullopt},
        {"", std::nullopt},
    };
    // Dates are checked against the calendar and not rolled over: 29/02/2025 gives no value
    // instead of 1 March.
    for (const auto& c : dates) EXPECT_EQ(ler_data_dia_primeiro(c.text), c.expected) << c.text;

    // The stamp has one accepted form, year first and with seconds; a date alone or a time without
    // seconds gives no value.
    EXPECT_EQ(ler_carimbo("2025-05-10 07:05:09"), (Instante{2025, 5, 10, 7, 5, 9}));
    for (const char* bad : {"2025-05-10", "10/05/2025 07:05:09", "2025-05-10 07:05", "2025-02-30 07:05:09", ""})
        EXPECT_EQ(ler_carimbo(bad), std::nullopt) << bad;
}

TEST(ReportDay, EarliestOfBothColumnsWins) {
    TextTable t({"DATA", "TIMESTAMP_MODIFICACAO"});
    t.add_row({"12/05/2025", "2025-05-12 06:00:00"});
    t.add_row({"texto", "2025-05-09 23:59:59"});  // a day before every DATA: a night shift saved late
    t.add_row({"11/05/2025", "quebrado"});
    // Cells are judged one by one, so the row whose DATA is "texto" still counts through its
    // stamp, and that stamp is the earliest of the four readable values.
    EXPECT_EQ(data_mais_antiga(t), "2025-05-09");

    // A table without the stamp column is judged by DATA alone.
    TextTable so_data({"DATA"});
    so_data.add_row({"03/01/2026"});
    so_data.add_row({"02/01/2026"});
    EXPECT_EQ(data_mais_antiga(so_data), "2026-01-02");

    TextTable nada({"DATA", "HORA"});
    nada.add_row({"", "08:00"});
    EXPECT_EQ(data_mais_antiga(nada), std::nullopt);
    // A table with no columns must give no value too, not an error.
    EXPECT_EQ(data_mais_antiga(TextTable{}), std::nullopt);
}

struct ReportDayStore : Curral {};

TEST_F(ReportDayStore, DayFolderOfTheStoredRecords) {
    EXPECT_EQ(_folder_date_primeiro_registro(), std::nullopt);  // no record file yet

    const std::string header = "HORA,CURRAL,FERRO,ESPÉCIE,MACHOS,DATA,TIMESTAMP_MODIFICACAO\n";
    write_file(bovino(), header + "08:00,1,12,Bovino,3,11/05/2025,2025-05-11 08:00:00\n");
    write_file(suino(), header + "22:10,4,640,Suíno,9,10/05/2025,2025-05-11 01:00:00\n");
    // The files of both species are searched together: the pigs' DATA of 10 May comes before the
    // cattle's 11 May and before its own stamp, saved after midnight.
    EXPECT_EQ(_folder_date_primeiro_registro(), "2025-05-10");

    // A file with just its header adds no date, and neither does the cattle row below, whose DATA
    // and stamp are both empty.
    write_file(suino(), header);
    write_file(bovino(), header + "08:00,1,12,Bovino,3,,\n");
    EXPECT_EQ(_folder_date_primeiro_registro(), std::nullopt);
}

// Every desktop run files by one rule: the records' earliest day, else the
// form's date, else today; the folder is made in the saved-reports folder.
TEST_F(ReportDayStore, TheDayOfADesktopRunFallsBackToTheFormThenToday) {
    // The expected fallback day is taken in local time, as YYYY-MM-DD; near midnight the UTC day
    // could differ from it.
    const std::string hoje = [] {
        std::time_t t = std::time(nullptr);
        std::tm local{};
        localtime_r(&t, &local);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
        return std::string(buf);
    }();
    struct Case {
        const char* nome;
        const char* formulario;
        std::string dia;
    } cases[] = {
        {"data do formulário", "15/03/2026", "2026-03-15"},
        {"dia e mês de um algarismo", " 5/3/2026 ", "2026-03-05"},
        {"dia impossível", "31/02/2026", hoje},
        {"formato ISO não é o do formulário", "2026-03-15", hoje},
        {"vazio", "", hoje},
    };
    // Nothing has been stored yet in this test, so the form's text decides. ISO is refused here
    // even though ler_data_dia_primeiro accepts it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nome);
        EXPECT_EQ(dia_da_execucao(c.formulario), c.dia);
    }
    const std::string header = "HORA,CURRAL,FERRO,ESPÉCIE,MACHOS,DATA,TIMESTAMP_MODIFICACAO\n";
    write_file(bovino(), header + "08:00,1,12,Bovino,3,31/12/2025,2025-12-30 23:59:00\n" +
                             "09:00,2,13,Bovino,3,01/01/2026,2026-01-01 09:00:00\n");
    // With records present the form's March date is ignored. The earliest value is the first row's
    // stamp of 30 December, a day before that row's own DATA.
    const PastaDoDia p = pasta_da_execucao("15/03/2026");
    EXPECT_EQ(p.dia, "2025-12-30");
    EXPECT_TRUE(p.erro.empty()) << p.erro;
    // The call must create the folder on disk, not just work out its path.
    EXPECT_TRUE(std::filesystem::is_directory(p.pasta));
    EXPECT_EQ(p.pasta.filename(), "2025-12-30");
}
