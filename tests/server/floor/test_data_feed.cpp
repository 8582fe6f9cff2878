// The record feed over real store files: limits, today's rows in the forms a
// date cell takes, the session rows of the species, the cache and its bound,
// the change probe and the scale rows.

#include <atomic>
#include <barrier>
#include <thread>

#include "feed_fixture.hpp"
#include "server/services/floor/feed_cache.hpp"

namespace {

using namespace feed_test;

TEST_F(FeedTest, LimitsCutTheRecordRowsFirstThenTheSessionRows) {
    desktop();
    write_csv(record_file(), kRecordColumns, rows_of(8, "15/12/2026", "R"));
    auto session = rows_of(5, "15/12/2026", "S");
    // The pig row takes position 1, so S1 moves to position 2. That is the index its record id
    // must show, even though the pig is not served.
    session.insert(session.begin() + 1, {"15/12/2026", "P0", "Suíno", "2", "Granja"});
    write_csv(session_file(), kRecordColumns, session);

    // The eight record rows fit whole, and the two places left go to the first cattle rows of the
    // session.
    const Json ten = rows({.species = "Bovino", .today = true, .desktop = true, .limit = 10});
    EXPECT_EQ(brands(ten), (std::vector<std::string>{"R0", "R1", "R2", "R3", "R4", "R5", "R6", "R7", "S0", "S1"}));
    EXPECT_EQ(ten[3]["_RECORD_ID"], "CONTROLE_RASTREABILIDADE_BOVINO.csv|3");
    EXPECT_EQ(ten[3]["_ORIGINAL_IDX"], "3");
    EXPECT_EQ(ten[9]["_SOURCE_FILE"], "BALANCA_SESSION_CACHE.csv");
    EXPECT_EQ(ten[9]["_RECORD_ID"], "BALANCA_SESSION_CACHE.csv|2") << "the skipped pig row still counts";
    EXPECT_EQ(ten[0]["ESPECIE"], "Bovino") << "keys are the store's normalised names";
    EXPECT_EQ(ten[0]["NOME_DA_FAZENDA"], "Fazenda Boa Vista");

    // Without a limit the answer is the 8 record rows and the 5 cattle rows of the session, 13 in
    // all.
    EXPECT_EQ(rows({.species = "Bovino", .desktop = true, .limit = -5}).size(), 13u) << "below 0 is no limit";
    EXPECT_EQ(rows({.species = "Bovino", .desktop = true, .limit = 8}).size(), 8u) << "no room left: no session rows";
    EXPECT_EQ(feed::clamp_limit(60000), 50000);
    // A negative limit becomes 0, and 0 stands for no limit. At the other end, 50000 is the most
    // one request can ask for.
    EXPECT_EQ(feed::clamp_limit(-5), 0);
}

TEST_F(FeedTest, TodayByTheFormsOfTheDateCellAndTheSessionRowsOfTheSpecies) {
    desktop();
    struct Case {
        const char* cell;
        bool kept;
    } cases[] = {
        {"15/12/2026 08:10", true}, {"2026/12/15", true},  {"15-12-2026", true}, {"2026-12-15", true},
        {" 15/12/2026", true},      {"14/12/2026", false}, {"", false},          {"15/12/2025", false},
    };
    std::vector<std::vector<std::string>> record;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        record.push_back({cases[i].cell, "F" + std::to_string(i), "Bovino", "1", ""});
        if (cases[i].kept) expected.push_back("F" + std::to_string(i));
    }
    write_csv(record_file(), kRecordColumns, record);
    // Four session rows for two species. "BOVINO " with capitals and a trailing blank still counts
    // as cattle, and SP2 writes the pig with unusual bytes and still goes with SP1.
    write_csv(session_file(), kRecordColumns,
              {{"15/12/2026", "SB", "Bovino", "1", ""},
               {"15/12/2026", "SP1", "Suíno", "1", ""},
               {"15/12/2026", "SP2", "SU\xC3\x83\xC2\x8DNO", "1", ""},
               {"15/12/2026", "SO", "BOVINO ", "1", ""}});
    expected.push_back("SB");
    expected.push_back("SO");
    EXPECT_EQ(brands(rows({.species = "Bovino", .today = true, .desktop = true})), expected);
    EXPECT_EQ(brands(rows({.species = "SUINO", .today = true, .desktop = true})),
              (std::vector<std::string>{"SP1", "SP2"}))
        << "every pig spelling is one species";

    // Without a species column there is nothing to filter by, so even a request for pigs gets both
    // rows.
    write_csv(session_file(), {"DATA", "FERRO"}, {{"15/12/2026", "X1"}, {"15/12/2026", "X2"}});
    const auto all = brands(rows({.species = "Suíno", .today = true, .desktop = true}));
    EXPECT_EQ(all, (std::vector<std::string>{"X1", "X2"})) << "a session file without species serves all its rows";
}

TEST_F(FeedTest, LatinOneBytesKeepTheirAccents) {
    desktop();
    // The two rows use different encodings in one file. In the first, a lone accent byte before a
    // plain letter is not valid UTF-8 and has to be read as Latin-1. In the second, the same byte
    // starts a valid pair, so converting the whole file one way would spoil one of them.
    test_support::write_file(record_file(),
                             "DATA,FERRO,NOME DA FAZENDA\r\n15/12/2026,F1,FAZENDA S\xC3O JO\xC3O\r\n"
                             "15/12/2026,F2,FAZENDA \xC3\x81GUA BOA\r\n");
    const Json answer = rows({.species = "Bovino", .desktop = true});
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0]["NOME_DA_FAZENDA"], "FAZENDA SÃO JOÃO");
    EXPECT_EQ(answer[1]["NOME_DA_FAZENDA"], "FAZENDA ÁGUA BOA") << "a UTF-8 row of the same file stays as it is";
}

TEST_F(FeedTest, QuotedCellsAndHeaderOnlyFiles) {
    desktop();
    // Puts the awkward forms in one file: an empty line, a cell with a line break, a comma and
    // doubled quotes, text after a closing quote, and a row with only its first cell.
    test_support::write_file(record_file(),
                             "DATA,FERRO,OBSERVAÇÕES\r\n\r\n15/12/2026,F1,\"linha 1\r\nlinha, \"\"2\"\"\"\r\n"
                             "15/12/2026,\"F2\"x,\r\n15/12/2026\r\n");
    const Json answer = rows({.species = "Bovino", .desktop = true});
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0]["OBSERVACOES"], "linha 1\r\nlinha, \"2\"");
    EXPECT_EQ(answer[1]["FERRO"], "F2x");
    EXPECT_EQ(answer[2]["FERRO"], "") << "a short row has empty cells";
    EXPECT_EQ(answer[2]["_ORIGINAL_IDX"], "2") << "the empty line is no row";

    // Cells longer than one read of the file, quotes across its pieces.
    std::string long_cell;
    // Builds a cell of at least 300000 bytes, full of quotes, commas and line breaks, so that
    // wherever the reader cuts its input it is likely to be inside a special sequence.
    for (int i = 0; long_cell.size() < 300000; ++i) long_cell += "obs \"" + std::to_string(i) + "\",\r\n";
    std::string quoted;
    // Doubles each quote, as CSV asks inside a quoted cell. The feed must give back long_cell, the
    // form before doubling.
    for (char c : long_cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    std::string file = "DATA,FERRO,OBSERVAÇÕES\r\n";
    for (int i = 0; i < 3; ++i) file += "15/12/2026,L" + std::to_string(i) + ",\"" + quoted + "\"\r\n";
    // The short last row shows that the reader finds its place again after the long cells.
    test_support::write_file(record_file(), file + "15/12/2026,FIM,\r\n");
    const Json long_rows = rows({.species = "Bovino", .desktop = true});
    ASSERT_EQ(long_rows.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(long_rows[i]["OBSERVACOES"], long_cell);
    EXPECT_EQ(long_rows[3]["FERRO"], "FIM");

    // A file with only a header and a file that is missing give the same answer, an empty list and
    // not an error.
    test_support::write_file(record_file(), "DATA,FERRO\r\n");
    EXPECT_EQ(rows({.species = "Bovino", .desktop = true}), Json::array());
    fs::remove(record_file());
    EXPECT_EQ(rows({.species = "Bovino", .desktop = true}), Json::array());
}

TEST_F(FeedTest, TheCacheAnswersUntilAFileChanges) {
    desktop();
    // The build counter is how the test tells a cached answer from one made again, as both have
    // the same text.
    auto& cache = fl::feed_cache::process_cache();
    write_csv(record_file(), kRecordColumns, rows_of(6, "15/12/2026", "R"));
    write_csv(session_file(), kRecordColumns, rows_of(1, "15/12/2026", "S"));
    const feed::DataQuery q{.species = "Bovino", .today = true, .desktop = true};

    const std::string first = feed::get_all_data(q, std::nullopt).text();
    EXPECT_EQ(cache.builds(), 1u);
    EXPECT_EQ(feed::get_all_data(q, std::nullopt).text(), first);
    EXPECT_EQ(cache.builds(), 1u) << "a repeat builds nothing";

    // Only the session file grows, so the cache has to watch both files and not just the record
    // file.
    test_support::write_file(session_file(), test_support::read_file(session_file()) + "15/12/2026,S9,Bovino,1,\r\n");
    EXPECT_EQ(brands(rows(q)).back(), "S9") << "an appended session row shows at once";

    // Another record file of the same size with an older modification time, as
    // a restored archive leaves it.
    const auto before = fs::last_write_time(record_file());
    std::string bytes = test_support::read_file(record_file());
    // "Q0" is as long as "R0", so the size gives no hint of the change. With the time set a day
    // back, a cache that looked only for newer files would go on serving R0.
    bytes.replace(bytes.find("R0"), 2, "Q0");
    test_support::write_file(record_file(), bytes);
    fs::last_write_time(record_file(), before - std::chrono::hours(24));
    EXPECT_EQ(brands(rows(q)).front(), "Q0");

    // The capital spelling finds the same rows: 6 of the record file and now 2 of the session
    // file.
    EXPECT_EQ(rows({.species = "BOVINO", .today = true, .desktop = true}).size(), 8u);

    // Midnight passes with the files unchanged: yesterday's rows are no longer today's.
    fl::set_clock_for_tests([] { return fixed_day() + std::chrono::hours(24); });
    EXPECT_EQ(rows(q), Json::array());
}

TEST_F(FeedTest, HostedCompaniesNeverShareAnAnswer) {
    hosted();
    write_csv(record_file("A"), kRecordColumns, rows_of(2, "15/12/2026", "A"));
    write_csv(record_file("B"), kRecordColumns, rows_of(3, "15/12/2026", "B"));
    // Both companies send the very same query, so only the company can keep their answers apart.
    // The third call goes back to A after B was stored, and the count of two entries shows it
    // added none.
    const feed::DataQuery q{.species = "Bovino", .limit = 10};
    EXPECT_EQ(brands(rows(q, "A")), (std::vector<std::string>{"A0", "A1"}));
    EXPECT_EQ(brands(rows(q, "B")), (std::vector<std::string>{"B0", "B1", "B2"}));
    EXPECT_EQ(brands(rows(q, "A")), (std::vector<std::string>{"A0", "A1"}));
    EXPECT_EQ(fl::feed_cache::process_cache().entries(), 2u);
}

TEST_F(FeedTest, ConcurrentMissesOfOneKeyMakeOneBuild) {
    desktop();
    // Enough rows to make the build take a while, so that the other threads ask while it is still
    // running.
    write_csv(record_file(), kRecordColumns, rows_of(20000, "15/12/2026", "R"));
    constexpr int kThreads = 64;
    std::barrier start(kThreads);
    std::vector<std::string> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Holds all 64 threads until the last is ready. Without it the first could finish
            // before the others start, and the test would show a plain repeat.
            start.arrive_and_wait();
            // Each thread writes its own element, so the vector needs no lock.
            answers[i] = feed::get_all_data({.species = "Bovino", .desktop = true}, std::nullopt).text();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fl::feed_cache::process_cache().builds(), 1u);
    for (const auto& a : answers) EXPECT_EQ(a.size(), answers[0].size());
}

TEST_F(FeedTest, TheCacheStaysWithinItsBound) {
    desktop();
    // The limit is set before the reset, so that the new cache starts with it.
    env.set("API_DATA_CACHE_MB", "64");
    fl::feed_cache::reset_process_cache_for_tests();
    auto& cache = fl::feed_cache::process_cache();
    ASSERT_EQ(cache.capacity(), 64u << 20);
    std::vector<std::vector<std::string>> many;
    // Each row carries 100 characters of filler. The answers for limits 1 to 2000 hold 2,001,000
    // rows in total, so their filler alone is about 200 MB of text, well past the 64 MB bound, and
    // older answers have to go.
    for (int i = 0; i < 2000; ++i)
        many.push_back({"15/12/2026", "F" + std::to_string(i), "Bovino", std::string(100, 'x'), "Fazenda"});
    write_csv(record_file(), kRecordColumns, many);
    std::size_t most = 0;
    for (long long limit = 1; limit <= 2000; ++limit) {
        feed::get_all_data({.species = "Bovino", .desktop = true, .limit = limit}, std::nullopt);
        // Measured after each request, because a check at the end alone would miss a moment above
        // the bound.
        most = std::max(most, cache.bytes());
    }
    EXPECT_LE(most, 64u << 20);
    EXPECT_LT(cache.entries(), 2000u) << "the least recently used went";
    // Each limit is a key of its own, so none of the 2000 requests is answered from another's
    // entry.
    EXPECT_EQ(cache.builds(), 2000u);
    // The most recent ones are still answered from the cache.
    feed::get_all_data({.species = "Bovino", .desktop = true, .limit = 2000}, std::nullopt);
    EXPECT_EQ(cache.builds(), 2000u);
}

TEST_F(FeedTest, InternalCopiesServeEveryRowWhateverTheDay) {
    desktop();
    const fs::path dir = config::get_company_data_dir();
    write_csv(dir / "internal_copy_Bovino.csv", kRecordColumns,
              {{"14/12/2026", "A", "Bovino", "1", ""}, {"15/12/2026", "B", "Bovino", "1", ""}});
    // With a species and without the desktop source, the copy is served as it is: the row of the
    // 14th comes too although today was asked for.
    EXPECT_EQ(brands(rows({.species = "Bovino", .today = true})), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(rows({.species = "Bovino"})[0]["_SOURCE_FILE"], "internal_copy_Bovino.csv");
    // Without a species the date filter does apply. B keeps index 1 from its file, so positions
    // are taken before the filter, and the id starts with the common "internal_copy".
    const Json joined = rows({.today = true});
    EXPECT_EQ(brands(joined), (std::vector<std::string>{"B"})) << "without a species the tables are shaped";
    EXPECT_EQ(joined[0]["_ORIGINAL_IDX"], "1");
    EXPECT_EQ(joined[0]["_RECORD_ID"], "internal_copy|1");
    // The species becomes part of a file name, so one with path characters must give an empty list
    // and not reach outside the folder.
    EXPECT_EQ(rows({.species = "../x"}), Json::array()) << "an unsafe species names no file";
}

TEST_F(FeedTest, TheProbeTellsWhetherFilesHoldRows) {
    desktop();
    const fs::path dir = config::get_company_data_dir();
    write_csv(dir / "internal_copy_Bovino.csv", kRecordColumns, {});
    write_csv(dir / "internal_copy_Suíno.csv", kRecordColumns, rows_of(3, "15/12/2026", "P", "Suíno"));
    auto meta = [&](std::optional<std::string> species, bool desktop_source) {
        return Json::parse(feed::get_data_meta(species, desktop_source, false, std::nullopt).text());
    };
    const Json header_only = meta("Bovino", false)["species"]["Bovino"];
    EXPECT_EQ(header_only["rows"], 0);
    EXPECT_EQ(header_only["exists"], true);
    EXPECT_EQ(header_only["size"], fs::file_size(dir / "internal_copy_Bovino.csv"));

    // The file has three rows and the answer is 1: the field tells whether there are rows, not how
    // many.
    EXPECT_EQ(meta("Suíno", false)["species"]["Suíno"]["rows"], 1);
    // The answer is filed under the species as it was asked for, while the file is found under its
    // accented name.
    EXPECT_EQ(meta("SUINO", false)["species"]["SUINO"]["size"], fs::file_size(dir / "internal_copy_Suíno.csv"));
    EXPECT_EQ(meta("Ovino", false)["species"]["Ovino"]["size"], fs::file_size(dir / "internal_copy_Bovino.csv"))
        << "a custom species probes the cattle copy";

    const Json listed = meta(std::nullopt, true);
    EXPECT_EQ(listed["species"]["Bovino"]["exists"], false) << "the desktop source probes the record file";
    // A missing record file is reported with a time of 0.0 and no rows, so a client gets the same
    // fields as for a file that exists.
    EXPECT_EQ(listed["species"]["Bovino"]["mtime"], 0.0);
    EXPECT_EQ(listed["overall_rows"], 0);
    write_csv(record_file(), kRecordColumns, rows_of(1, "15/12/2026", "R"));
    const Json after = meta(std::nullopt, true);
    EXPECT_EQ(after["overall_rows"], 1);
    // The time has to be in the range of present-day Unix seconds, so a raw file clock value with
    // another starting point would fail.
    EXPECT_GT(after["overall_max_mtime"].get<double>(), 1e9);
}

TEST_F(FeedTest, ScaleRowsFilteredBySpecies) {
    desktop();
    const fs::path scale = *config::get_company_balanca_entrada_path();
    write_csv(
        scale, {"DATA", "FERRO", "ESPÉCIE", "TOTAL"},
        {{"15/12/2026", "1", "Bovino", "10"}, {"15/12/2026", "2", "Suíno", ""}, {"15/12/2026", "3", "suino", "4"}});
    // The accented capitals match both "Suíno" and "suino" of the file.
    const Json pigs = feed::get_balanca_data("SUÍNO", std::nullopt);
    ASSERT_EQ(pigs.size(), 2u);
    // The whole row is compared, so the scale rows keep the accented header "ESPÉCIE" and get none
    // of the extra fields the record feed adds. An empty total stays an empty text.
    EXPECT_EQ(pigs[0], (Json{{"DATA", "15/12/2026"}, {"FERRO", "2"}, {"ESPÉCIE", "Suíno"}, {"TOTAL", ""}}));
    EXPECT_EQ(feed::get_balanca_data(std::nullopt, std::nullopt).size(), 3u);
    fs::remove(scale);
    EXPECT_EQ(feed::get_balanca_data("Bovino", std::nullopt), Json::array());
}

}  // namespace
