// The store near its limits: wide and hostile lines, tables whose cells share
// text, temporary files a killed rewrite leaves, the typed save's copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/text/files.hpp"
#include "test_db_curral_support.hpp"

namespace {

using curral_test::Curral;
using test_support::read_file;
using test_support::write_file;
using text_table::BadLines;
using text_table::Parser;
namespace fs = std::filesystem;
using Rows = std::vector<TextTable::Row>;

std::string commas(std::size_t n) { return std::string(n, ','); }

TEST(StoreLimits, WideLinesAreKeptWholeInOnePass) {
    // 200,000 fields on one line: with a rescan of the columns per extra cell this
    // never ended; now the line is cut at the field cap and its rest kept as text.
    std::string rest;
    for (int i = 0; i < 200000; ++i) rest += "x" + std::to_string(i % 10) + ",";
    rest += "fim";
    const std::string csv = "A,B\r\n1,2\r\n3," + rest + "\r\n4,5\r\n";
    auto kept = text_table::parse(csv, {Parser::Tolerant, BadLines::Keep, std::nullopt});
    ASSERT_TRUE(kept.ok) << kept.error;
    const TextTable& t = kept.table;
    ASSERT_EQ(t.column_count(), text_table::MAX_FIELDS);
    EXPECT_EQ(t.columns()[2], "_EXTRA_1");
    EXPECT_EQ(t.row_count(), 3u);
    EXPECT_EQ(kept.long_lines, (std::vector<std::size_t>{3}));
    // Every byte of the line is in the row: the cells joined by commas give it back.
    std::string joined;
    for (std::size_t c = 0; c < t.column_count(); ++c) joined += (c ? "," : "") + t.cell(1, c);
    EXPECT_EQ(joined, "3," + rest);
    EXPECT_EQ(t.cell(2, 1), "5");
    // Written and read back, nothing is lost.
    auto again = text_table::parse(text_table::to_csv(t), {Parser::Tolerant, BadLines::Keep, std::nullopt});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.table.rows(), t.rows());

    auto strict = text_table::parse(csv);
    EXPECT_FALSE(strict.ok);
    EXPECT_NE(strict.error.find("a linha 3 tem 200002 campos"), std::string::npos) << strict.error;
    auto skipped = text_table::parse(csv, {Parser::Fast, BadLines::Skip, std::nullopt});
    ASSERT_TRUE(skipped.ok);
    EXPECT_EQ(skipped.table.rows(), (Rows{{"1", "2"}, {"4", "5"}}));
}

TEST(StoreLimits, EightKilobyteLinesUnderTheCapKeepEveryField) {
    const std::string csv = "A\r\n" + commas(8191) + "\r\nz\r\n";
    auto r = text_table::parse(csv, {Parser::Tolerant, std::nullopt, std::nullopt});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.table.column_count(), text_table::MAX_FIELDS);
    EXPECT_EQ(r.table.cell(0, text_table::MAX_FIELDS - 1), commas(8191 - (text_table::MAX_FIELDS - 1)));
    EXPECT_EQ(r.table.cell(1, 0), "z");
}

TEST(StoreLimits, RepeatedHeaderNamesMadeUniqueInOnePass) {
    std::string header = "A";
    for (int i = 1; i < 20000; ++i) header += ",A";
    auto r = text_table::parse(header + "\r\n" + commas(19999) + "\r\n");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.table.column_count(), 20000u);
    EXPECT_EQ(r.table.columns()[1], "A.1");
    EXPECT_EQ(r.table.columns()[19999], "A.19999");
    // A name already taken by a later-looking suffix is skipped over.
    auto mixed = text_table::parse("A,A.1,A,A,,A.3\r\n");
    ASSERT_TRUE(mixed.ok);
    EXPECT_EQ(mixed.table.columns(), (std::vector<std::string>{"A", "A.1", "A.2", "A.3", "Unnamed: 4", "A.3.1"}));
}

TEST(StoreLimits, ARecordBeyondTheByteCapIsRefusedWithTheReason) {
    std::string big = "A,B\r\n1,\"" + std::string(text_table::MAX_RECORD_BYTES, 'x') + "\"\r\n";
    for (Parser p : {Parser::Fast, Parser::Tolerant}) {
        auto r = text_table::parse(big, {p, BadLines::Keep, std::nullopt});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "a linha 2 passa de 16 MiB; arquivo recusado");
    }
}

TEST(StoreLimits, CopiesShareTextButNotChanges) {
    auto r = text_table::parse("A,B\r\n\"x, \"\"y\"\"\",2\r\n3,4\r\n");
    ASSERT_TRUE(r.ok);
    TextTable a = r.table;
    TextTable b = a;
    b.cell(0, 0) = "mudado";
    b.set(1, "C", "novo");
    a.set_cell(1, 1, "quarenta");
    EXPECT_EQ(a.rows(), (Rows{{"x, \"y\"", "2"}, {"3", "quarenta"}}));
    EXPECT_EQ(b.rows(), (Rows{{"mudado", "2", ""}, {"3", "4", "novo"}}));
    a.shorten_cell(0, 0, 1);
    EXPECT_EQ(a.cell(0, 0), "x");
    EXPECT_EQ(b.cell(0, 1), "2");
    // Many tables stacked: more texts than a cell can name directly are gathered
    // into one block, every cell intact.
    std::vector<TextTable> parts;
    for (int i = 0; i < 150; ++i) {
        auto p = text_table::parse("N,V" + std::to_string(i % 3) + "\r\n" + std::to_string(i) + ",v" +
                                   std::to_string(i) + "\r\n");
        ASSERT_TRUE(p.ok);
        parts.push_back(std::move(p.table));
        parts.back().set_cell(0, 0, "n" + std::to_string(i));
    }
    TextTable all = text_table::stack(parts);
    ASSERT_EQ(all.row_count(), 150u);
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(all.get(i, "N"), "n" + std::to_string(i));
        EXPECT_EQ(all.get(i, "V" + std::to_string(i % 3)), "v" + std::to_string(i));
    }
}

// ---- temporary files of a killed rewrite ----

struct Leftovers : Curral {
    std::vector<fs::path> temporaries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(app()))
            if (database::is_writer_temporary(e.path().filename().string())) out.push_back(e.path());
        return out;
    }
    static void age(const fs::path& p, std::chrono::minutes by) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - by);
    }
    // A child process that touches the store once and ends: a new start.
    static void start_again() {
        const pid_t child = ::fork();
        if (child == 0) {
            { auto hold = database::csv_lock(); }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
    }
};

TEST_F(Leftovers, AKillDuringARewriteLeavesNoTemporaryAfterTheNextStart) {
    TextTable big(db_curral::COLUNAS_CSV());
    for (int i = 0; i < 20000; ++i) big.add_named_row(TextTable::NamedCells{{"FERRO", "F" + std::to_string(i)}});
    const fs::path target = bovino();
    ASSERT_TRUE(database::safe_to_csv(big, target));
    // A writer rewriting the file over and over, killed while a temporary exists.
    const pid_t writer = ::fork();
    if (writer == 0) {
        for (;;) database::write_file_atomic(target, text_table::to_csv(big));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (temporaries().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    auto left = temporaries();
    if (left.empty()) {  // the kill landed between two rewrites: leave one the way a kill would
        auto tmp = files::write_temp_beside(target, "parcial");
        ASSERT_TRUE(tmp.ok);
        left = {tmp.path};
    }
    EXPECT_EQ(read_file(target), text_table::to_csv(big));  // the file itself is whole

    // A fresh one may be a writer still at work: it stays.
    start_again();
    EXPECT_EQ(temporaries(), left);
    for (const auto& p : left) age(p, std::chrono::minutes(10));
    start_again();
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(read_file(target), text_table::to_csv(big));
}

TEST_F(Leftovers, OnlyTheWritersOwnOldTemporariesGo) {
    const std::vector<std::string> ours = {"CONTROLE_RASTREABILIDADE_BOVINO.csv.12_34_0.tmp", "a.json.1_2_3.tmp"};
    const std::vector<std::string> others = {"notas.tmp",    "x.12_34.tmp", "x.a_1_2.tmp",
                                             "x.1_2_3.tmpx", ".1_2_3.tmp",  "relatorio.1_2_3_.tmp"};
    for (const auto& n : ours) EXPECT_TRUE(database::is_writer_temporary(n)) << n;
    for (const auto& n : others) EXPECT_FALSE(database::is_writer_temporary(n)) << n;
    { auto started = database::csv_lock(); }  // this process's own sweep at its first lock is done
    for (const auto& n : ours) write_file(app() / n, "x");
    for (const auto& n : others) write_file(app() / n, "x");
    fs::create_directories(app() / "empresa");
    write_file(app() / "empresa" / "b.csv.9_9_9.tmp", "x");
    for (const auto& e : fs::recursive_directory_iterator(app()))
        if (e.is_regular_file()) age(e.path(), std::chrono::minutes(10));
    EXPECT_EQ(database::sweep_stale_temporaries(app(), 1), 3u);
    for (const auto& n : ours) EXPECT_FALSE(fs::exists(app() / n)) << n;
    for (const auto& n : others) EXPECT_TRUE(fs::exists(app() / n)) << n;
    EXPECT_FALSE(fs::exists(app() / "empresa" / "b.csv.9_9_9.tmp"));
}

// ---- the typed save's internal copy ----

Json lote(int i) {
    return Json{{"HORA", "08:0" + std::to_string(i % 10)},
                {"FERRO", "F" + std::to_string(i)},
                {"ESPÉCIE", "Bovino"},
                {"OBSERVAÇÕES", i % 2 ? "linha 1\nlinha 2, \"aspas\"" : ""},
                {"TOTAL", i}};
}

TEST_F(Curral, TypedSavesAppendToTheInternalCopyExactlyAsAWholeCopy) {
    const fs::path copy = app() / "internal_copy_Bovino.csv";
    ASSERT_TRUE(db_curral::salvar_registro_rapido(lote(0)));  // a new file: copied whole
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(db_curral::salvar_registro_rapido(lote(i)));
    EXPECT_EQ(read_file(copy), read_file(bovino()));
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(bovino()));

    // A file whose last line lacks its line end: the append ends it first, in both.
    write_file(bovino(), read_file(bovino()) + "08:00,sem fim");
    ASSERT_TRUE(database::save_internal_copy_for_apps(std::string("Bovino")));
    ASSERT_TRUE(db_curral::salvar_registro_rapido(lote(6)));
    EXPECT_EQ(read_file(copy), read_file(bovino()));

    // A copy that no longer matches the file is copied whole again.
    write_file(copy, "FERRO\r\nvelho\r\n");
    ASSERT_TRUE(db_curral::salvar_registro_rapido(lote(7)));
    EXPECT_EQ(read_file(copy), read_file(bovino()));
    // A new column rewrites the file, and the copy follows.
    Json novo = lote(8);
    novo["COLUNA_NOVA"] = "x";
    ASSERT_TRUE(db_curral::salvar_registro_rapido(novo));
    ASSERT_TRUE(db_curral::salvar_registro_rapido(lote(9)));
    EXPECT_EQ(read_file(copy), read_file(bovino()));
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(bovino()));
    EXPECT_EQ(database::ler_internal_copy(std::string("Bovino")).row_count(), 11u);
}

}  // namespace

namespace {

// ---- the merged view read straight into its columns ----

// The view as the old two-step reading gave it: each file read alone, its columns
// normalised, then stacked with the file name and row position.
TEST_F(Curral, ViewReadStraightIntoItsColumnsMatchesTheFilesReadAlone) {
    // Bovino: a later line longer than its header (its own table, EXTRA_1) and a
    // repeated normalised name; Suíno: an opening quote that never closes in its
    // last line, after many good rows (the fast reader fails late, the tolerant
    // one takes the quote as a character), and Latin-1 bytes.
    std::string bovino_csv = "HORA,FERRO,ESPÉCIE,OBSERVAÇÕES,OBSERVACOES\r\n";
    for (int i = 0; i < 300; ++i) bovino_csv += "08:00,B" + std::to_string(i) + ",Bovino,\"a, b\",x\r\n";
    bovino_csv += "09:00,BL,Bovino,o,x,sobra\r\n";
    std::string suino_csv = "FERRO,MUNIC\xCDPIO (ORIGEM),NOVA\r\n";
    for (int i = 0; i < 300; ++i) suino_csv += "S" + std::to_string(i) + ",S\xC3O F\xC9LIX,n\r\n";
    suino_csv += "SQ,\"aberta,n\r\n";
    write_file(bovino(), bovino_csv);
    write_file(suino(), suino_csv);
    write_file(geral(), "");

    for (bool ui : {false, true}) {
        SCOPED_TRACE(ui ? "nomes de exibição" : "nomes normalizados");
        TextTable view = database::ler_csv({}, ui);
        ASSERT_EQ(view.row_count(), 602u);
        const std::string especie = ui ? "ESPÉCIE" : "ESPECIE";
        const std::string obs = ui ? "OBSERVAÇÕES" : "OBSERVACOES";
        const std::string municipio = ui ? "MUNICÍPIO (ORIGEM)" : "MUNICIPIO_ORIGEM";
        EXPECT_EQ(view.columns(), (std::vector<std::string>{"HORA", "FERRO", especie, obs, "EXTRA_1", "_SOURCE_FILE",
                                                            "_ORIGINAL_IDX", municipio, "NOVA"}));
        EXPECT_EQ(view.get(0, obs), "a, b");
        EXPECT_EQ(view.get(300, "FERRO"), "BL");
        EXPECT_EQ(view.get(300, "EXTRA_1"), "sobra");
        EXPECT_EQ(view.get(300, "_SOURCE_FILE"), "CONTROLE_RASTREABILIDADE_BOVINO.csv");
        EXPECT_EQ(view.get(300, "_ORIGINAL_IDX"), "300");
        EXPECT_EQ(view.get(301, "FERRO"), "S0");
        EXPECT_EQ(view.get(301, municipio), "SÃO FÉLIX");
        EXPECT_EQ(view.get(301, "HORA"), "");
        EXPECT_EQ(view.get(601, "FERRO"), "SQ");
        EXPECT_EQ(view.get(601, municipio), "\"aberta");
        EXPECT_EQ(view.get(601, "_SOURCE_FILE"), "CONTROLE_RASTREABILIDADE_SUINO.csv");
        EXPECT_EQ(view.get(601, "_ORIGINAL_IDX"), "300");
    }
}

}  // namespace

namespace {

TEST_F(Curral, LargeFilesReadWholeInBothEncodings) {
    // Past the size read into memory of its own: UTF-8, and Latin-1 bytes.
    std::string utf8 = "FERRO,NOME\r\n", latin1 = "FERRO,NOME\r\n";
    for (int i = 0; i < 120000; ++i) {
        utf8 += "F" + std::to_string(i) + ",\"São Félix, lote " + std::to_string(i) + "\"\r\n";
        latin1 += "F" + std::to_string(i) + ",\"S\xE3o F\xE9lix, lote " + std::to_string(i) + "\"\r\n";
    }
    ASSERT_GT(latin1.size(), std::size_t{3} << 20);  // above the 2 MiB of the own-memory read
    for (const auto& [name, bytes] : {std::pair{"utf-8", utf8}, std::pair{"latin-1", latin1}}) {
        SCOPED_TRACE(name);
        write_file(bovino(), bytes);
        auto read = database::safe_read_csv(bovino());
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.table.row_count(), 120000u);
        EXPECT_EQ(read.table.cell(119999, 1), "São Félix, lote 119999");
        EXPECT_EQ(text_table::to_csv(read.table), utf8);
    }
}

}  // namespace

namespace {

TEST_F(Curral, AViewOfManyFilesKeepsEveryCell) {
    // More files than a cell can name text segments: the view gathers its texts
    // into one block on the way, every cell intact.
    std::string list = "[";
    for (int i = 0; i < 70; ++i) {
        const std::string name = "Especie" + std::to_string(i);
        list += std::string(i ? "," : "") + "{\"nome\": \"" + name + "\"}";
        write_file(file_of(name),
                   "FERRO,OBS\r\nF" + std::to_string(i) + ",\"a \"\"" + std::to_string(i) + "\"\"\"\r\n");
    }
    custom_species(list + "]");
    TextTable view = database::ler_csv();
    ASSERT_EQ(view.row_count(), 70u);
    for (int i = 0; i < 70; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(view.get(i, "FERRO"), "F" + std::to_string(i));
        EXPECT_EQ(view.get(i, "OBS"), "a \"" + std::to_string(i) + "\"");
        EXPECT_EQ(view.get(i, "_ORIGINAL_IDX"), "0");
    }
}

}  // namespace
