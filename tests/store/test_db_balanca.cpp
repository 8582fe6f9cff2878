/*
 * Checks the scale files, the pig-lift cache and the daily goals through the files they leave in
 * the program folder. A scale entry or a pig-lift batch goes to both the entry file and the day's
 * file, and a batch also takes its ids out of the cache; if one of these writes fails, the files
 * must keep their old bytes. get_daily_total then joins two sources: the goal from the meta file
 * and today's total from the day's file, or from the entry file when the day's file has no rows.
 * The last test repeats the main calls in server mode, where each company has its own folder.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <limits>
#include <set>

#include "core/config/company_context.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"
#include "store_support.hpp"

using namespace store_test;
using test_support::read_file;
using test_support::write_file;

namespace {

// Local time, in the form the DATA column uses; the goal file's date needs the ISO form, passed as
// format. The string takes its length from strftime, which returns 0 if the result does not fit in
// buf.
std::string today(const char* format = "%d/%m/%Y") {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// Without a CRLF, find gives npos and the whole text comes back, so a file with bare line feeds
// fails the comparison with a header.
std::string header_line(const fs::path& p) {
    std::string text = read_file(p);
    return text.substr(0, text.find("\r\n"));
}

std::string balanca_header() { return text::join(db_balanca::COLUNAS_BALANCA(), ","); }

// Fixing the encoding and the parser leaves no fallback that could hide a malformed file. A failed
// read is recorded as a test failure but does not stop the caller, which still gets r.table.
TextTable read_strict(const fs::path& p) {
    database::ReadOptions strict;
    strict.encoding = text_table::Encoding::Utf8;
    strict.parser = text_table::Parser::Fast;
    auto r = database::safe_read_csv(p, strict);
    EXPECT_TRUE(r.ok) << r.error;
    return r.table;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own StoreEnv. The
// methods only compose paths; they neither create nor check a file.
struct Balanca : ::testing::Test {
    StoreEnv s;
    fs::path entry() const { return s.app() / "CONTROLE_BALANCA_ENTRADA.csv"; }
    fs::path day() const { return s.app() / "BALANCA_SESSION_CACHE.csv"; }
    fs::path web() const { return s.app() / "CONTROLE_BALANCA_ENTRADA_WEB.csv"; }
    fs::path cache() const { return s.app() / "SUBIDA_CACHE.csv"; }
    fs::path meta() const { return s.app() / "meta_diaria.json"; }
};

}  // namespace

TEST_F(Balanca, FirstEntryCreatesBothFilesAndNewKeysBecomeColumns) {
    // GTA is not among the fixed columns, so it is appended after them, in both files.
    auto r = database::adicionar_balanca_entrada(Json{{"DATA", today()}, {"TICKET", "T1"}, {"TOTAL", 10}, {"GTA", "123"}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Registro adicionado à Balança");
    EXPECT_EQ(header_line(entry()), balanca_header() + ",GTA");
    // The day's scale file takes the entry file's columns as they were before the row.
    EXPECT_EQ(header_line(day()), balanca_header() + ",GTA");

    // LACRE is new and widens both files again, while PESO_LIQUIDO already has a column. Cells a
    // row has no value for stay blank: T1 under LACRE, T2 under GTA. Numbers keep their short
    // form, 10 and 2.5.
    ASSERT_TRUE(database::adicionar_balanca_entrada(Json{{"TICKET", "T2"}, {"LACRE", "L9"}, {"PESO_LIQUIDO", 2.5}}).ok);
    for (const fs::path& p : {entry(), day()}) {
        SCOPED_TRACE(p.filename().string());
        TextTable t = read_strict(p);
        ASSERT_EQ(t.row_count(), 2u);
        EXPECT_EQ(t.columns().back(), "LACRE");
        EXPECT_EQ(t.get(0, "TOTAL"), "10");
        EXPECT_EQ(t.get(0, "LACRE"), "");
        EXPECT_EQ(t.get(1, "GTA"), "");
        EXPECT_EQ(t.get(1, "PESO_LIQUIDO"), "2.5");
        EXPECT_EQ(t.get(1, "LACRE"), "L9");
    }
    EXPECT_FALSE(fs::exists(web()));

    auto v = database::adicionar_balanca_visualizador(Json{{"TICKET", "V1"}, {"FECHADO", true}});
    EXPECT_EQ(v.message, "Registro adicionado ao Visualizador");
    EXPECT_EQ(header_line(web()), balanca_header() + ",FECHADO");
    // A JSON true is stored as the text True, with a capital letter.
    EXPECT_EQ(read_strict(web()).get(0, "FECHADO"), "True");
    EXPECT_EQ(read_strict(entry()).row_count(), 2u);  // the viewer touches no other file
}

TEST_F(Balanca, DayFileThatCannotBeReadLeavesTheEntryFileAsItWas) {
    ASSERT_TRUE(database::adicionar_balanca_entrada(Json{{"TICKET", "T1"}}).ok);
    // The first entry created both files. These bytes are the reference: if the second entry fails
    // on the day's file, T2 must not remain in the entry file either.
    const std::string before = read_file(entry());
    fs::remove(day());
    fs::create_directories(day() / "x");  // the day's file is a folder now
    LogCapture logs;
    auto r = database::adicionar_balanca_entrada(Json{{"TICKET", "T2"}});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.message.empty());
    EXPECT_EQ(read_file(entry()), before);
    EXPECT_TRUE(logs.contains("Erro ao salvar Session File: ")) << logs.text();
}

TEST_F(Balanca, DayFileWriteRefusedRestoresTheOtherFiles) {
    // The day's file is large, so a file size limit lets the entry file be written
    // and refuses the day's file: the entry file must get its old bytes back.
    TextTable big(db_balanca::COLUNAS_BALANCA());
    // The observations alone come to 400 x 40 = 16,000 bytes, about twice the limit set below.
    for (int i = 0; i < 400; ++i) big.add_named_row(TextTable::NamedCells{{"TICKET", "D" + std::to_string(i)},
                                                                          {"OBSERVACOES", std::string(40, 'o')}});
    struct Case {
        const char* name;
        std::function<OpResult()> run;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"scale entry", [] { return database::adicionar_balanca_entrada(Json{{"TICKET", "NOVO"}}); },
         "Erro ao salvar Session File: "},
        {"pig-lift batch",
         [] { return database::registrar_subida_batch(Json::array({{{"ferro", "F1"}, {"quantidade", 3}, {"id", 0}}})); },
         "Erro ao salvar Session File (Batch): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from an entry file with the single row T1, small enough to be
        // written under the limit.
        fs::remove(entry());
        ASSERT_TRUE(database::adicionar_balanca_entrada(Json{{"TICKET", "T1"}}).ok);
        // This must follow the entry above, which writes to the day's file as well; the large
        // table then replaces that content.
        ASSERT_TRUE(database::safe_to_csv(big, day()).ok);
        ASSERT_TRUE(database::salvar_subida_cache(TextTable({"ferro"})).ok);
        const std::string entry_before = read_file(entry()), day_before = read_file(day()),
                          cache_before = read_file(cache());
        // If the day's file fitted within the limit, its write would succeed and the rollback
        // would not be exercised.
        ASSERT_GT(day_before.size(), 8192u);
        int rc = run_in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit lim{8192, 8192};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            // The capture is created in the child because the warning is logged there; the parent
            // sees only the exit code. The child answers true only when the call failed and the
            // expected warning was logged.
            LogCapture logs;
            OpResult r = c.run();
            return !r.ok && logs.contains(c.warning);
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(read_file(entry()), entry_before);
        EXPECT_EQ(read_file(day()), day_before);
        EXPECT_EQ(read_file(cache()), cache_before);
    }
}

TEST_F(Balanca, TwoProcessesWritingOneScaleFileLoseNoRow) {
    // Two writers of 500 rows each must leave 1000. If reading and rewriting the files were not
    // one step under the lock, a process could overwrite rows the other had just added.
    const int per_process = 500;
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
        kids.push_back(start_child([k, per_process] {
            for (int i = 0; i < per_process; ++i) {
                Json row{{"DATA", today()}, {"TICKET", std::to_string(k) + "-" + std::to_string(i)}, {"TOTAL", 1}};
                if (!database::adicionar_balanca_entrada(row).ok) return false;
            }
            return true;
        }));
    }
    for (pid_t pid : kids) EXPECT_EQ(wait_child(pid), 0);
    for (const fs::path& p : {entry(), day()}) {
        SCOPED_TRACE(p.filename().string());
        TextTable t = read_strict(p);  // well formed: the strict UTF-8 parse reads it
        EXPECT_EQ(t.columns(), db_balanca::COLUNAS_BALANCA());
        ASSERT_EQ(t.row_count(), 2u * per_process);
        // Tickets run from 0-0 to 1-499 and do not repeat, so 1000 different ones among 1000 rows
        // means that none was lost and none was written twice.
        std::set<std::string> tickets;
        for (std::size_t r = 0; r < t.row_count(); ++r) tickets.insert(t.get(r, "TICKET"));
        EXPECT_EQ(tickets.size(), 2u * per_process);
    }
    // Each row is dated today with TOTAL 1, so the sum equals the number of rows.
    EXPECT_EQ(database::get_daily_total().realizado, 2 * per_process);
}

TEST_F(Balanca, SettingAndRemovingGoals) {
    // The seed mixes a backup date, which is not a goal, with two older spellings of the pig key,
    // Suíno and suinos.
    write_file(meta(), R"({"_last_daily_backup_date": "2025-05-09", "Suíno": 40, "suinos": {"meta": 1}})");
    auto set = database::set_daily_total(120, "Bovino");
    EXPECT_TRUE(set.ok);
    EXPECT_EQ(set.message, "Meta atualizada");
    // A whole number given as text is accepted, and the species is stored under the unaccented key
    // SUINO.
    EXPECT_EQ(database::set_daily_total(Json("35"), "Suíno").message, "Meta atualizada");
    // The fraction is dropped, so 12.9 becomes 12. It replaces the 120 set above, because both
    // calls write to BOVINO.
    EXPECT_EQ(database::set_daily_total(12.9, "Ovino").message, "Meta atualizada");  // custom species: cattle

    Json data = *json_utils::read_file(meta());
    EXPECT_EQ(data["BOVINO"]["meta"], 12);
    EXPECT_EQ(data["BOVINO"]["date"], today("%Y-%m-%d"));
    EXPECT_EQ(data["SUINO"]["meta"], 35);
    EXPECT_EQ(data["_last_daily_backup_date"], "2025-05-09");
    // Setting SUINO left the older Suíno key in place; the removal below clears all the spellings,
    // or an old one could come back as the goal.
    EXPECT_NE(read_file(meta()).find("\"Su\\u00edno\": 40"), std::string::npos);  // one line, non-ASCII escaped

    auto removed = database::set_daily_total(Json(""), "suino");
    EXPECT_TRUE(removed.ok);
    EXPECT_EQ(removed.message, "Meta removida");
    data = *json_utils::read_file(meta());
    EXPECT_FALSE(data.contains("SUINO"));
    EXPECT_FALSE(data.contains("Suíno"));
    EXPECT_FALSE(data.contains("suinos"));
    EXPECT_TRUE(data.contains("BOVINO"));
    EXPECT_EQ(data["_last_daily_backup_date"], "2025-05-09");

    // As text, 12.5 is refused although the number 12.9 was accepted above, and true does not
    // count as 1.
    for (const Json& bad : {Json("12.5"), Json("doze"), Json(true), Json::array({1})}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_FALSE(database::set_daily_total(bad, "Bovino").ok);
    }
    EXPECT_EQ(json_utils::read_file(meta()), data);  // a refused value writes nothing
}

TEST_F(Balanca, UnreadableGoalFileIsKeptAside) {
    write_file(meta(), "{quebrado");
    LogCapture logs;
    // A file that does not parse reads as no goal, not as an error. The next call writes a new
    // file, and the broken text must survive under the .bad name.
    EXPECT_EQ(database::get_daily_total("Bovino").meta, 0);
    EXPECT_TRUE(database::set_daily_total(7, "Bovino").ok);
    EXPECT_EQ(read_file(s.app() / "meta_diaria.json.bad"), "{quebrado");
    EXPECT_TRUE(logs.contains("meta_diaria.json.bad")) << logs.text();
    EXPECT_EQ(database::get_daily_total("Bovino").meta, 7);
}

TEST_F(Balanca, GoalReadingAcceptsOlderShapes) {
    struct Case {
        std::string file;
        std::optional<std::string> species;
        long long meta;
    };
    // The value may be a plain number, a number as text or an object with meta, under a key in
    // varying case. A goal set on an earlier day still counts, another species' goal does not, and
    // a file whose root is an array gives 0.
    const std::vector<Case> cases = {
        {R"({"BOVINO": 80})", std::nullopt, 80},  // a plain number
        {R"({"BOVINO": {"meta": 50, "date": "2020-01-01"}})", "Bovino", 50},  // set on an earlier day
        {R"({"Bovino": "30"})", std::nullopt, 30},
        {R"({"SUINO": {"meta": "22"}})", "Suíno", 22},
        {R"({"Suino": 5, "suino": {"meta": 9}})", "Suíno", 9},  // an object is preferred
        {R"({"BOVINO": {"meta": ""}})", "Bovino", 0},
        {R"({"SUINO": {"meta": 4}})", "Bovino", 0},
        {R"([1, 2])", "Bovino", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(meta(), c.file);
        EXPECT_EQ(database::get_daily_total(c.species).meta, c.meta);
    }
}

TEST_F(Balanca, TodaysTotalFromTheScaleRows) {
    TextTable rows(db_balanca::COLUNAS_BALANCA());
    auto add = [&](const std::string& date, const std::string& species, const std::string& total) {
        rows.add_named_row(TextTable::NamedCells{{"DATA", date}, {"ESPÉCIE", species}, {"TOTAL", total}});
    };
    // Cattle has 10 + 2.5 for today; the x adds nothing and the 2020 row is left out. Case does
    // not matter in the species.
    add(today(), "BOVINO", "10");
    add(today(), "bovino", "2.5");
    add(today(), "BOVINO", "x");
    add("01/01/2020", "BOVINO", "100");
    add(today(), "SUÍNO", "7");
    add(today(), "SUINO", "3");
    ASSERT_TRUE(database::safe_to_csv(rows, entry()).ok);
    // A day's file with a header and no rows: the total comes from the entry file.
    ASSERT_TRUE(database::safe_to_csv(rows.header_only(), day()).ok);

    struct Case {
        std::optional<std::string> species;
        long long total;
    };
    // Cattle sums to 12.5 and is reported as 12; with no species, 12.5 + 7 + 3 = 22.5 gives 22.
    // The accented Suíno takes in both spellings, 7 + 3 = 10, but Suino matches only the
    // unaccented row, 3.
    for (const auto& c : std::vector<Case>{{"Bovino", 12}, {"Suino", 3}, {"Suíno", 10}, {std::nullopt, 22}}) {
        SCOPED_TRACE(c.species.value_or("(sem espécie)"));
        EXPECT_EQ(database::get_daily_total(c.species).realizado, c.total);
    }

    // With rows of its own, the day's file is the one counted; "ESPECIE" stands in.
    TextTable session({"DATA", "ESPECIE", "TOTAL"});
    // One row is enough to switch the source. The two files are not added together: cattle is 4,
    // not 16, and pigs drop to 0 although the entry file has them.
    session.add_row({today(), "BOVINO", "4"});
    ASSERT_TRUE(database::safe_to_csv(session, day()).ok);
    EXPECT_EQ(database::get_daily_total("Bovino").realizado, 4);
    EXPECT_EQ(database::get_daily_total("Suíno").realizado, 0);
}

TEST_F(Balanca, TodaysTotalOfAHugeTypedNumberDoesNotWrapNegative) {
    // A scale phone's TOTAL field with a key held down.
    TextTable rows({"DATA", "ESPÉCIE", "TOTAL"});
    // Twenty nines is about 1e20, over the long long maximum of about 9.2e18. The sum has to be
    // clamped before it is converted, since C++ does not define the conversion of a floating value
    // that is out of range.
    rows.add_row({today(), "BOVINO", "99999999999999999999"});
    rows.add_row({today(), "BOVINO", "5"});
    ASSERT_TRUE(database::safe_to_csv(rows, entry()).ok);
    EXPECT_EQ(database::get_daily_total("Bovino").realizado, std::numeric_limits<long long>::max());
    // Column 2 is TOTAL. The same size with a minus sign checks the lower bound.
    rows.cell(0, 2) = "-99999999999999999999";
    ASSERT_TRUE(database::safe_to_csv(rows, entry()).ok);
    EXPECT_EQ(database::get_daily_total("Bovino").realizado, std::numeric_limits<long long>::min());
}

TEST_F(Balanca, PigLiftBatchRegistersRowsAndEmptiesTheCache) {
    // Saved without an id column; reading the cache back numbers the rows from 0, and the batch
    // refers to those numbers.
    TextTable cache({"ferro", "quantidade"});
    cache.add_row({"F1", "3"});
    cache.add_row({"F2", "4"});
    cache.add_row({"F3", "5"});
    auto saved = database::salvar_subida_cache(cache);
    EXPECT_EQ(saved.message, "Cache salvo com sucesso");
    auto read = database::ler_subida_cache();
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.table.columns(), (std::vector<std::string>{"ferro", "quantidade", "id"}));
    EXPECT_EQ(read.table.get(2, "id"), "2");

    // The ids come as a number, as text and not at all; the first two must find their cache rows,
    // F1 and F3.
    Json items = Json::array({
        {{"id", 0}, {"ferro", "F1"}, {"quantidade", 3}, {"curral", "C07"}, {"p_destino", "JOÃO"}, {"observacao", "ok"}},
        {{"id", "2"}, {"ferro", "F3"}},
        {{"ferro", "SEM ID"}, {"quantidade", "6"}},
    });
    auto r = database::registrar_subida_batch(items);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "3 registros movidos com sucesso.");

    TextTable e = read_strict(entry());
    EXPECT_EQ(e.columns(), db_balanca::COLUNAS_BALANCA());
    ASSERT_EQ(e.row_count(), 3u);
    // HORA is taken from the row itself because the clock cannot be predicted. The other cells are
    // fixed: p_destino goes to FORNECEDOR, quantidade to TOTAL and curral into ORIGEM, while the
    // weights and the counts by sex are 0.
    const Record expected = {
        {"DATA", today()}, {"HORA", e.get(0, "HORA")}, {"TICKET", ""},      {"PESO_ENTRADA", "0"},
        {"PESO_SAIDA", "0"}, {"PESO_LIQUIDO", "0"},    {"PLACA", ""},       {"MOTORISTA", ""},
        {"FORNECEDOR", "JOÃO"}, {"PRODUTO", ""},       {"OBSERVACOES", "ok"}, {"FERRO", "F1"},
        {"ESPÉCIE", "SUÍNO"}, {"MACHOS", "0"},         {"FÊMEAS", "0"},     {"TOTAL", "3"},
        {"ORIGEM", "SUBIDA - C07"}, {"LOTE_FECHADO", ""}};
    EXPECT_EQ(e.record(0), expected);
    // An item without quantidade counts as 0 but is still registered.
    EXPECT_EQ(e.get(1, "TOTAL"), "0");
    EXPECT_EQ(e.get(1, "ORIGEM"), "SUBIDA - ");
    EXPECT_EQ(e.get(2, "HORA"), e.get(0, "HORA"));  // one time for the whole batch
    EXPECT_EQ(read_strict(day()).rows(), e.rows());

    // Registered ids leave the cache; the item without an id removed nothing.
    TextTable left = database::ler_subida_cache().table;
    ASSERT_EQ(left.row_count(), 1u);
    EXPECT_EQ(left.get(0, "ferro"), "F2");
    // 3 + 0 + 6 from the three registered items.
    EXPECT_EQ(database::get_daily_total("Suíno").realizado, 9);

    // An empty batch succeeds and writes nothing.
    const std::string before = read_file(entry());
    auto none = database::registrar_subida_batch(Json::array());
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.message, "0 registros movidos com sucesso.");
    EXPECT_EQ(read_file(entry()), before);
    // An item that is not a mapping is refused before anything is written.
    EXPECT_FALSE(database::registrar_subida_batch(Json::array({{{"ferro", "F9"}}, 5})).ok);
    // The first item of that batch was valid, yet it was not written either: the whole list is
    // checked before the first write.
    EXPECT_EQ(read_file(entry()), before);
}

TEST_F(Balanca, HostedServerUsesTheCompanysOwnFiles) {
    if (fs::exists("/data")) GTEST_SKIP() << "/data exists on this machine: the hosted data root would be shared";
    s.env.set("SERVER_MODE", "1");
    // SERVER_MODE was set after the fixture was built, so the configuration has to be loaded again
    // before it takes effect.
    config::reload();
    const fs::path root = s.app() / "data_server";

    // Without a company nothing falls back to a shared file.
    EXPECT_EQ(database::registrar_subida_batch(Json::array()).message,
              "Empresa não identificada para registro de subida");
    // Writes fail when no company is known, whereas the reads further down succeed with nothing: a
    // table without columns and a goal of 0.
    EXPECT_FALSE(database::adicionar_balanca_entrada(Json{{"TICKET", "1"}}).ok);
    EXPECT_FALSE(database::adicionar_balanca_visualizador(Json{{"TICKET", "1"}}).ok);
    EXPECT_FALSE(database::set_daily_total(5, "Bovino").ok);
    EXPECT_FALSE(database::salvar_subida_cache(TextTable({"ferro"})).ok);
    auto empty = database::ler_subida_cache();
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.table.column_count(), 0u);
    EXPECT_EQ(database::get_daily_total().meta, 0);

    {
        // While ctx lives, calls without a company argument use this one. The block ends its
        // effect, so the later checks name the company themselves. The folder is in upper case, so
        // frigo_a and FRIGO_A reach the same files.
        company_context::CompanyContext ctx(std::string("frigo_a"));
        TextTable cache({"ferro"});
        cache.add_row({"F1"});
        ASSERT_TRUE(database::salvar_subida_cache(cache).ok);
        ASSERT_TRUE(database::adicionar_balanca_entrada(Json{{"TICKET", "1"}}).ok);
        ASSERT_TRUE(database::set_daily_total(5, "Bovino").ok);
    }
    EXPECT_TRUE(fs::exists(root / "FRIGO_A" / "SUBIDA_CACHE.csv"));
    EXPECT_TRUE(fs::exists(root / "FRIGO_A" / "CONTROLE_BALANCA_ENTRADA.csv"));
    EXPECT_TRUE(fs::exists(root / "FRIGO_A" / "BALANCA_SESSION_CACHE.csv"));
    EXPECT_EQ(database::get_daily_total("Bovino", std::string("FRIGO_A")).meta, 5);
    EXPECT_EQ(database::ler_subida_cache(std::string("frigo_b")).table.row_count(), 0u);
    EXPECT_EQ(database::ler_subida_cache(std::string("frigo_a")).table.row_count(), 1u);
    EXPECT_FALSE(fs::exists(s.app() / "SUBIDA_CACHE.csv"));
    // A company name that would lead out of the data root is refused instead of becoming a path.
    EXPECT_FALSE(database::adicionar_balanca_entrada(Json{{"TICKET", "1"}}, std::string("../fora")).ok);
}
