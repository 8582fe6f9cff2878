// Record writes on real files: saves (whole rewrite and one-line append), updates,
// deletes and clears, their answers, the steps after each write, the hosted
// server's company files and concurrent writers.

#include <sys/stat.h>

#include <set>
#include <thread>

#include "core/config/company_context.hpp"
#include "test_db_curral_support.hpp"

using namespace curral_test;
using store_test::LogCapture;

namespace {

// The text expected from the saves on the hosted server while no company is set.
const std::string kSemCaminho = std::string(db_curral::SEM_CAMINHO);

// An append keeps a file's inode, while a rewrite that puts a new file in its place changes it, so
// comparing the number before and after a save tells the two apart. A failed stat gives 0.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}


// The cell of a row read back strictly (UTF-8, fast parser).
TextTable read_strict(const fs::path& p) {
    // Encoding and parser are pinned, so the check does not lean on the reader's defaults. A
    // failed read is recorded but does not stop the test: the caller goes on with whatever table
    // came back.
    database::ReadOptions strict;
    strict.encoding = text_table::Encoding::Utf8;
    strict.parser = text_table::Parser::Fast;
    auto r = database::safe_read_csv(p, strict);
    EXPECT_TRUE(r.ok) << r.error;
    return r.table;
}

// These are file names and also the first half of a record id. The tests add "|" and a row counted
// from 0 without the header, so "|1" is the second record.
const std::string kBovinoId = "CONTROLE_RASTREABILIDADE_BOVINO.csv";
const std::string kSuinoId = "CONTROLE_RASTREABILIDADE_SUINO.csv";

}  // namespace

// ---------------------------------------------------------------- saves

TEST_F(Curral, SaveRewritesTheFileAndAddsNewKeysAsColumnsAtTheEnd) {
    // The expected header repeats these keys in this order. OBSERVAÇÕES holds a comma and quotes,
    // so its cell must come back quoted with the inner quotes doubled.
    Json first = {{"HORA", "08:00"}, {"CURRAL", "1"},          {"FERRO", "F1"},
                  {"ESPÉCIE", "Bovino"}, {"MACHOS", 5},        {"G.T.A.", ""},
                  {"OBSERVAÇÕES", "chegou, \"cansado\""}, {"TIMESTAMP_MODIFICACAO", ""}};
    // The record is passed as a named variable because the save may add keys to it, and the checks
    // below look at what it holds afterwards.
    auto r = database::salvar_registro(first);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Registro salvo com sucesso");
    // A stamp present but empty stays empty; no GTA, no GTA stamp.
    EXPECT_EQ(read_file(bovino()),
              "HORA,CURRAL,FERRO,ESPÉCIE,MACHOS,G.T.A.,OBSERVAÇÕES,TIMESTAMP_MODIFICACAO\r\n"
              "08:00,1,F1,Bovino,5,,\"chegou, \"\"cansado\"\"\",\r\n");
    EXPECT_FALSE(first.contains("TIMESTAMP_GTA"));

    // This record lacks HORA, CURRAL, MACHOS and OBSERVAÇÕES, which become empty cells, and brings
    // RESP. RECEBIMENTO. With the GTA stamp that makes two new columns, so the first row must grow
    // by two empty cells. " 123 " counts as filled and is stored with its spaces.
    Json second = {{"FERRO", "F2"}, {"ESPÉCIE", "Bovino"}, {"RESP. RECEBIMENTO", "ANA"}, {"G.T.A.", " 123 "},
                   {"TIMESTAMP_MODIFICACAO", "2025-05-10 08:05:00"}};
    ASSERT_TRUE(database::salvar_registro(second).ok);
    // The caller's record gained the GTA stamp, which was written with it.
    ASSERT_TRUE(second.contains("TIMESTAMP_GTA"));
    // The stamp comes from the clock and cannot be written into the expected text beforehand. It
    // is checked for being recent, then spliced into the comparison, which proves that the file
    // and the caller's record hold the same value.
    const std::string stamp = second["TIMESTAMP_GTA"].get<std::string>();
    EXPECT_TRUE(is_recent_stamp(stamp)) << stamp;
    EXPECT_EQ(read_file(bovino()),
              "HORA,CURRAL,FERRO,ESPÉCIE,MACHOS,G.T.A.,OBSERVAÇÕES,TIMESTAMP_MODIFICACAO,RESP. RECEBIMENTO,"
              "TIMESTAMP_GTA\r\n"
              "08:00,1,F1,Bovino,5,,\"chegou, \"\"cansado\"\"\",,,\r\n"
              ",,F2,Bovino,, 123 ,,2025-05-10 08:05:00,ANA," + stamp + "\r\n");
}

TEST_F(Curral, SaveChoosesTheFile) {
    const fs::path chosen = app() / "outro" / "escolhido.csv";
    // An empty target leaves the choice of file to the record.
    struct Case {
        const char* name;
        Json record;
        db_curral::RecordTarget target;
        fs::path expected;
    };
    // The cases climb in precedence: the global file, the record's species, the target's species,
    // then the target's path. A species of one space counts as empty, and ESPECIE is consulted
    // when ESPÉCIE is empty.
    const std::vector<Case> cases = {
        {"no species: the global file", {{"FERRO", "A"}}, {}, geral()},
        {"empty species: the global file", {{"FERRO", "B"}, {"ESPÉCIE", " "}}, {}, geral()},
        {"ESPÉCIE", {{"FERRO", "C"}, {"ESPÉCIE", "Suíno"}}, {}, suino()},
        {"ESPECIE when ESPÉCIE is empty", {{"FERRO", "D"}, {"ESPÉCIE", ""}, {"ESPECIE", "Bovino"}}, {}, bovino()},
        {"species over the record", {{"FERRO", "E"}, {"ESPÉCIE", "Suíno"}}, {.species = "Bovino"}, bovino()},
        {"caminho over everything", {{"FERRO", "F"}, {"ESPÉCIE", "Suíno"}}, {.caminho = chosen, .species = "Bovino"},
         chosen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both kinds of save must choose the same file. Files are not reset between cases, so
        // Bovino holds two rows after "D" and four after "E"; that is why the last row is the one
        // compared.
        for (bool fast : {false, true}) {
            // A fresh copy for each pass: the save writes its stamp into the record, and a reused
            // one would already carry the key on the second pass.
            Json rec = c.record;
            auto r = fast ? database::salvar_registro_rapido(rec, c.target) : database::salvar_registro(rec, c.target);
            ASSERT_TRUE(r.ok) << r.message;
            TextTable t = read_strict(c.expected);
            // This must stop the test on an empty table, because row_count() - 1 is unsigned and
            // would wrap around at zero rows.
            ASSERT_GT(t.row_count(), 0u);
            EXPECT_EQ(t.get(t.row_count() - 1, "FERRO"), c.record["FERRO"].get<std::string>());
            // A record without the key is stamped now.
            EXPECT_TRUE(is_recent_stamp(rec["TIMESTAMP_MODIFICACAO"].get<std::string>())) << rec.dump();
        }
    }
}

TEST_F(Curral, FastSaveAppendsOneLineWhenTheHeaderHoldsEveryKey) {
    // A file with a column the record columns do not know, and no final line end.
    write_file(bovino(), "FERRO,ESPÉCIE,\"PROP. (ORIGEM)\",LACRE,TIMESTAMP_MODIFICACAO\r\nF1,Bovino,ANA,L1,x");
    // Taken after the file is laid down, so a later difference can come from the saves alone.
    const ino_t before = inode_of(bovino());
    // The keys are in another order than the header and LACRE is missing. The cells must land by
    // column name with LACRE empty, and the unfinished line of F1 must be closed before the new
    // one starts.
    auto r = database::salvar_registro_rapido(
        Json{{"ESPÉCIE", "Bovino"}, {"FERRO", "F2"}, {"PROP. (ORIGEM)", "JOÃO, FILHO"}, {"TIMESTAMP_MODIFICACAO", "t"}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Registro salvo com sucesso");
    EXPECT_EQ(inode_of(bovino()), before);  // appended in place, not rewritten
    EXPECT_EQ(read_file(bovino()),
              "FERRO,ESPÉCIE,\"PROP. (ORIGEM)\",LACRE,TIMESTAMP_MODIFICACAO\r\nF1,Bovino,ANA,L1,x\r\n"
              "F2,Bovino,\"JOÃO, FILHO\",,t\r\n");

    // A key the header lacks: the whole rewrite, the new column at the end.
    ASSERT_TRUE(database::salvar_registro_rapido(
                    Json{{"ESPÉCIE", "Bovino"}, {"FERRO", "F3"}, {"MARCA", "VERDE"}, {"TIMESTAMP_MODIFICACAO", "t"}})
                    .ok);
    EXPECT_NE(inode_of(bovino()), before);
    // The rewrite also normalises the quoting: PROP. (ORIGEM) loses its quotes because nothing in
    // it needs them, while "JOÃO, FILHO" keeps them for its comma. The older rows get an empty
    // cell under MARCA.
    EXPECT_EQ(read_file(bovino()),
              "FERRO,ESPÉCIE,PROP. (ORIGEM),LACRE,TIMESTAMP_MODIFICACAO,MARCA\r\n"
              "F1,Bovino,ANA,L1,x,\r\n"
              "F2,Bovino,\"JOÃO, FILHO\",,t,\r\n"
              "F3,Bovino,,,t,VERDE\r\n");
}

// The Latin-1 header literal below is split after \xC9 because the C of "CIE" is also a hex digit
// and would be drawn into the escape. The stamps are given as empty text to keep the expected
// bytes free of the clock.
TEST_F(Curral, FastSaveIntoAMissingOrLatinOneFile) {
    ASSERT_TRUE(database::salvar_registro_rapido(Json{{"FERRO", "S1"}, {"ESPÉCIE", "Suíno"}, {"TIMESTAMP_MODIFICACAO", ""}})
                    .ok);
    EXPECT_EQ(read_file(suino()), "FERRO,ESPÉCIE,TIMESTAMP_MODIFICACAO\r\nS1,Suíno,\r\n");

    // A header written in Latin-1: the whole file is rewritten, now in UTF-8.
    write_file(suino(), "FERRO,ESP\xC9" "CIE,TIMESTAMP_MODIFICACAO\r\nS1,Su\xEDno,\r\n");
    // The key ESPÉCIE must be recognised as the existing Latin-1 column. Were the raw bytes
    // compared with UTF-8, it would look like a new column and be added a second time.
    ASSERT_TRUE(database::salvar_registro_rapido(Json{{"FERRO", "S2"}, {"ESPÉCIE", "Suíno"}, {"TIMESTAMP_MODIFICACAO", ""}})
                    .ok);
    EXPECT_EQ(read_file(suino()), "FERRO,ESPÉCIE,TIMESTAMP_MODIFICACAO\r\nS1,Suíno,\r\nS2,Suíno,\r\n");
}

TEST_F(Curral, FastSaveOverLatinOneRowsKeepsTheAccentsOfEveryRow) {
    // A header without accents over a row another program wrote in Latin-1: the
    // fast path appends a UTF-8 line, and neither line may be garbled later.
    write_file(suino(), "FERRO,ESPECIE,TIMESTAMP_MODIFICACAO\r\nS1,SU\xCDNO,\r\n");
    // The same target serves the save and the read back, so both work on one file whatever species
    // spelling the rows use.
    db_curral::RecordTarget suinos;
    suinos.species = "Suíno";
    ASSERT_TRUE(database::salvar_registro_rapido(
                    Json{{"FERRO", "S2"}, {"ESPECIE", "SUÍNO"}, {"TIMESTAMP_MODIFICACAO", ""}}, suinos)
                    .ok);
    // The file now mixes encodings: Í is the single byte CD in the first row and the pair C3 8D in
    // the second. Decoding the whole file as either one would spoil the other row, so the reader
    // has to cope with both.
    EXPECT_EQ(column(database::ler_csv(suinos), "ESPECIE"), "SUÍNO|SUÍNO");

    // The next whole rewrite stores both rows in UTF-8 with their accents.
    ASSERT_TRUE(database::atualizar_parcial(kSuinoId + "|0", Json{{"FERRO", "S1"}}).ok);
    // The strict reader takes the file as UTF-8, so this holds only if the update converted the
    // old Latin-1 row as well.
    EXPECT_EQ(column(read_strict(suino()), "ESPECIE"), "SUÍNO|SUÍNO");
}

TEST_F(Curral, SavesRefreshTheCopyHandOverTheNamesAndRequestAPush) {
    // The origin and destination owners both go to the owners' list, and the farm goes to its own
    // list.
    auto r = database::salvar_registro_rapido(Json{{"FERRO", "S1"}, {"ESPÉCIE", "Suíno"}, {"PROP. (ORIGEM)", "JOÃO"},
                                                   {"PROP. (DESTINO)", "FRIGO"}, {"NOME DA FAZENDA", "BOA VISTA"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(read_file(app() / "internal_copy_Suíno.csv"), read_file(suino()));
    // The lists are flushed before they are read, so the check does not depend on when the names
    // would otherwise be written.
    ASSERT_TRUE(database::flush_autocomplete_lists().ok);
    EXPECT_EQ(read_file(app() / "LISTA_PROPRIETARIOS.csv"), "NOME\r\nFRIGO\r\nJOÃO\r\n");
    EXPECT_EQ(read_file(app() / "LISTA_FAZENDAS.csv"), "NOME\r\nBOA VISTA\r\n");

    // ANA must be merged into the names already stored, in sorted order, and the list must not be
    // replaced by this record's single name.
    ASSERT_TRUE(database::salvar_registro(Json{{"FERRO", "S2"}, {"ESPÉCIE", "Suíno"}, {"PROP. (ORIGEM)", "ANA"}}).ok);
    EXPECT_EQ(read_file(app() / "internal_copy_Suíno.csv"), read_file(suino()));
    ASSERT_TRUE(database::flush_autocomplete_lists().ok);
    EXPECT_EQ(read_file(app() / "LISTA_PROPRIETARIOS.csv"), "NOME\r\nANA\r\nFRIGO\r\nJOÃO\r\n");

    // An update hands its data over too; a failed write asks for nothing.
    ASSERT_TRUE(database::atualizar_parcial(kSuinoId + "|0", Json{{"PROP. (DESTINO)", "CENTRAL"}}).ok);
    ASSERT_TRUE(database::flush_autocomplete_lists().ok);
    EXPECT_EQ(read_file(app() / "LISTA_PROPRIETARIOS.csv"), "NOME\r\nANA\r\nCENTRAL\r\nFRIGO\r\nJOÃO\r\n");
    EXPECT_FALSE(database::atualizar_parcial(kSuinoId + "|9", Json{{"PROP. (DESTINO)", "OUTRO"}}).ok);
    // One entry per successful write, in order: two saves at 2.0 and the update at 0.5. Row 9 does
    // not exist, so the failed update adds none.
    EXPECT_EQ(push_requests(), pushes({"2.0", "2.0", "0.5"}));
}

TEST_F(Curral, SaveFailuresAnswerTheirText) {
    // A record must be a JSON object; an array is refused.
    EXPECT_EQ(database::salvar_registro(Json::array({1})).ok, false);
    // A file that cannot be read is left alone and nothing follows.
    fs::create_directories(bovino());
    // The species file's path is now a directory, so it exists but cannot be read as a table.
    // Unlike a missing file, which a save creates, this has to end in a failure.
    auto r = database::salvar_registro(Json{{"FERRO", "F1"}, {"ESPÉCIE", "Bovino"}});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.message.empty());
    EXPECT_TRUE(push_requests().empty());
    EXPECT_FALSE(fs::exists(app() / "internal_copy_Bovino.csv"));
}

// ---------------------------------------------------------------- updates

TEST_F(Curral, UpdateWritesKnownColumnsAndAddsBothStampsAtTheEnd) {
    // Neither stamp column exists yet. The second row already has a GTA, which shows that an
    // update does not stamp rows it was not asked to change.
    write_file(bovino(), "FERRO,G.T.A.,LACRE\r\nF1,,L1\r\nF2,G2,L2\r\n");
    // NAO_E_COLUNA must be dropped without becoming a column, unlike a new key in a save. The
    // number 7 is stored as plain text.
    auto r = database::atualizar_parcial(kBovinoId + "|0",
                                         Json{{"G.T.A.", "G1"}, {"NAO_E_COLUNA", "x"}, {"LACRE", 7}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Registro atualizado com sucesso");
    TextTable t = read_strict(bovino());
    // The time is read from the file because it cannot be known beforehand. The comparison below
    // uses it twice, so both stamps of one update must be the same text.
    const std::string now = t.get(0, "TIMESTAMP_MODIFICACAO");
    EXPECT_TRUE(is_recent_stamp(now)) << now;
    EXPECT_EQ(read_file(bovino()),
              "FERRO,G.T.A.,LACRE,TIMESTAMP_MODIFICACAO,TIMESTAMP_GTA\r\n"
              "F1,G1,7," + now + "," + now + "\r\n"
              "F2,G2,L2,,\r\n");
}

TEST_F(Curral, UpdateStampsTheGtaAsItIsFilledChangedOrEmptied) {
    // The starting cells, the data sent and the cells expected afterwards.
    struct Case {
        const char* name;
        const char* gta_before;
        const char* stamp_before;
        Json data;
        const char* gta_after;
        const char* stamp_after;  // "now" for a fresh stamp
    };
    // The GTA stamp marks when the number was first filled in: blank to "G9" sets it, "G1" to "G9"
    // keeps the old one, and blanking clears it. A single space is stored as sent but counts as
    // blank.
    const std::vector<Case> cases = {
        {"filled from empty", "", "", {{"G.T.A.", "G9"}}, "G9", "now"},
        {"changed", "G1", "2025-01-01 00:00:00", {{"G.T.A.", "G9"}}, "G9", "2025-01-01 00:00:00"},
        {"emptied", "G1", "2025-01-01 00:00:00", {{"G.T.A.", " "}}, " ", ""},
        {"not in the data", "G1", "2025-01-01 00:00:00", {{"CURRAL", "3"}}, "G1", "2025-01-01 00:00:00"},
        {"still empty", "", "", {{"CURRAL", "3"}}, "", ""},
        {"the data's own stamps are overruled", "", "", {{"TIMESTAMP_MODIFICACAO", "x"}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is laid down again for each case, so none sees another's result. The old
        // modification stamp "antes" must be replaced in all of them, even where the data sends
        // its own "x".
        write_file(bovino(), std::string("FERRO,CURRAL,G.T.A.,TIMESTAMP_GTA,TIMESTAMP_MODIFICACAO\r\nF1,1,") +
                                 c.gta_before + "," + c.stamp_before + ",antes\r\n");
        // The batch update also takes a single id, without a list around it.
        ASSERT_TRUE(database::atualizar_lote(kBovinoId + "|0", c.data).ok);
        TextTable t = read_strict(bovino());
        EXPECT_EQ(t.get(0, "G.T.A."), c.gta_after);
        if (std::string(c.stamp_after) == "now") EXPECT_TRUE(is_recent_stamp(t.get(0, "TIMESTAMP_GTA")));
        else EXPECT_EQ(t.get(0, "TIMESTAMP_GTA"), c.stamp_after);
        EXPECT_TRUE(is_recent_stamp(t.get(0, "TIMESTAMP_MODIFICACAO")));
        // The stamp columns already exist, so they must be filled in place and not added again.
        EXPECT_EQ(header_of(t), "FERRO,CURRAL,G.T.A.,TIMESTAMP_GTA,TIMESTAMP_MODIFICACAO");
    }
}

TEST_F(Curral, UpdateErrorsLeaveEveryFileAsItWas) {
    // Kept in a variable so the file can be compared byte for byte after the failures.
    const std::string bov = "FERRO,G.T.A.\r\nF1,\r\nF2,\r\n";
    write_file(bovino(), bov);
    const std::string header_config = "{\"empresa\": \"X\"}";
    write_file(app() / "header_config.json", header_config);
    struct Case {
        // An id is built from text such as "file|row" or from a bare number.
        database::RecordIndex id;
        db_curral::RecordTarget target;
        const char* message;
    };
    // An id that names no usable row or no record file gets the index message; a valid record file
    // that does not exist gets the other. With two rows, "|2" is the first position past the end.
    // header_config.json does exist, yet it is refused because it is not a record file.
    const std::vector<Case> cases = {
        {kBovinoId + "|2", {}, "Índice inválido ou arquivo vazio"},
        {kBovinoId + "|-1", {}, "Índice inválido ou arquivo vazio"},
        {"header_config.json|0", {}, "Índice inválido ou arquivo vazio"},
        {"../" + kBovinoId + "|0", {}, "Índice inválido ou arquivo vazio"},
        {"primeiro", {}, "Índice inválido ou arquivo vazio"},
        {kSuinoId + "|0", {}, "Arquivo não encontrado"},
        {0, {}, "Arquivo não encontrado"},  // a bare row of the (missing) global file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.text());
        auto r = database::atualizar_parcial(c.id, Json{{"G.T.A.", "G7"}, {"FERRO", "FX"}}, c.target);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
    }
    EXPECT_EQ(read_file(bovino()), bov);
    EXPECT_EQ(read_file(app() / "header_config.json"), header_config);
    // A failed update must not create the file it was looking for.
    EXPECT_FALSE(fs::exists(geral()));
    EXPECT_TRUE(push_requests().empty());

    // A bare row goes to the file of the species, or of the data's species.
    ASSERT_TRUE(database::atualizar_parcial(" 1 ", Json{{"G.T.A.", "G7"}}, {.species = "Bovino"}).ok);
    // The file has no ESPÉCIE column, so here that key serves to choose the file.
    ASSERT_TRUE(database::atualizar_parcial(0, Json{{"G.T.A.", "G6"}, {"ESPÉCIE", "Bovino"}}).ok);
    EXPECT_EQ(column(read_strict(bovino()), "G.T.A."), "G6|G7");
}

TEST_F(Curral, SeveralUpdatesCountSuccessesAndCollectErrors) {
    write_file(bovino(), "FERRO,CURRAL\r\nF1,1\r\nF2,2\r\n");
    struct Case {
        std::vector<database::RecordIndex> ids;
        bool ok;
        const char* message;
    };
    // One success is enough for ok, and the errors then follow the count. In the second case "|9"
    // fails between two good ids, which must not stop the third. With no success the errors alone
    // are the message, joined by "; ".
    const std::vector<Case> cases = {
        {{kBovinoId + "|0", kBovinoId + "|1"}, true, "2 registros atualizados com sucesso"},
        {{kBovinoId + "|0", kBovinoId + "|9", kBovinoId + "|1"},
         true,
         "2 registros atualizados com sucesso; erros: Índice inválido ou arquivo vazio"},
        {{kBovinoId + "|9", kSuinoId + "|0"}, false, "Índice inválido ou arquivo vazio; Arquivo não encontrado"},
        {{}, false, "Nenhum registro atualizado"},
    };
    for (const auto& c : cases) {
        auto r = database::atualizar_lote(c.ids, Json{{"CURRAL", "9"}});
        EXPECT_EQ(r.ok, c.ok) << c.message;
        EXPECT_EQ(r.message, c.message);
    }
    // Both rows were set by the first two cases; the failing ones change nothing.
    EXPECT_EQ(column(read_strict(bovino()), "CURRAL"), "9|9");
}

// ---------------------------------------------------------------- deletes

TEST_F(Curral, DeleteManyRemovesRowsOfSeveralFilesInOneRewriteEach) {
    // Six rows, so that both row 2 and row 5 exist. If row 2 were removed first and row 5 then
    // looked up in the shortened file, only positions 0 to 4 would be left and B5 would survive.
    write_file(bovino(), "FERRO,LACRE\r\nB0,a\r\nB1,b\r\nB2,c\r\nB3,d\r\nB4,e\r\nB5,f\r\n");
    write_file(suino(), "FERRO\r\nS0\r\nS1\r\n");
    // Positions as read: deleting rows 2 and 5 removes B2 and B5; a repeated id counts once.
    auto r = database::apagar_lote({kBovinoId + "|2", kSuinoId + "|0", kBovinoId + "|5", kBovinoId + "|2"});
    EXPECT_TRUE(r.ok);
    // Four ids were given, but Bovino row 2 appears twice, so three rows are counted.
    EXPECT_EQ(r.message, "3 registros apagados com sucesso");
    EXPECT_EQ(read_file(bovino()), "FERRO,LACRE\r\nB0,a\r\nB1,b\r\nB3,d\r\nB4,e\r\n");
    EXPECT_EQ(read_file(suino()), "FERRO\r\nS1\r\n");

    // Positions refer to the files as they stand now: Suíno row 0 is S1, since S0 went in the
    // first call.
    auto two = database::apagar_lote({kBovinoId + "|0", kSuinoId + "|0"});
    EXPECT_EQ(two.message, "2 registros apagados com sucesso");
    EXPECT_EQ(read_file(bovino()), "FERRO,LACRE\r\nB1,b\r\nB3,d\r\nB4,e\r\n");
    EXPECT_EQ(read_file(suino()), "FERRO\r\n");
    // One push for each call, although each call changed two files.
    EXPECT_EQ(push_requests(), pushes({"0.5", "0.5"}));
}

TEST_F(Curral, DeleteManyAnswers) {
    write_file(bovino(), "FERRO\r\nB0\r\nB1\r\n");
    write_file(geral(), "FERRO\r\nG0\r\nG1\r\n");
    // An empty selection has its own answer, different from a selection that matches nothing.
    EXPECT_EQ(database::apagar_lote({}).message, "Nenhum item selecionado");
    // Three ids that lead nowhere: a row past the end, a file that is not a record file and text
    // without a row.
    auto none = database::apagar_lote({kBovinoId + "|7", "header_config.json|0", "x"});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message, "Nenhum registro encontrado para apagar");
    EXPECT_TRUE(push_requests().empty());

    // A missing file is passed over; bare rows belong to the global file.
    auto r = database::apagar_lote({kSuinoId + "|0", kBovinoId + "|1", 0});
    // Passing over the missing Suíno file is not an error, so the call succeeds with the other two
    // rows counted.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "2 registros apagados com sucesso");
    EXPECT_EQ(read_file(bovino()), "FERRO\r\nB0\r\n");
    EXPECT_EQ(read_file(geral()), "FERRO\r\nG1\r\n");

    // One file fails, the other is still done, and the push is still asked for.
    fs::create_directories(suino());
    // Starts the list of push requests afresh. The delete above already asked for one, and the
    // check below expects just the partial delete's.
    store_test::StoreNotices::get().listen();
    // The failing file comes first, so the Bovino row is deleted only if the work goes on after an
    // error. The call still answers false.
    auto partial = database::apagar_lote({kSuinoId + "|0", kBovinoId + "|0"});
    EXPECT_FALSE(partial.ok);
    EXPECT_TRUE(partial.message.starts_with("Erro em CONTROLE_RASTREABILIDADE_SUINO.csv: ")) << partial.message;
    EXPECT_EQ(read_file(bovino()), "FERRO\r\n");
    EXPECT_EQ(push_requests(), pushes({"0.5"}));
}

TEST_F(Curral, DeleteOne) {
    write_file(bovino(), "FERRO\r\nB0\r\nB1\r\n");
    write_file(geral(), "FERRO\r\nG0\r\n");
    EXPECT_TRUE(database::apagar_registro(kBovinoId + "|0"));
    EXPECT_EQ(read_file(bovino()), "FERRO\r\nB1\r\n");
    EXPECT_TRUE(database::apagar_registro(0));  // the global file's row
    EXPECT_EQ(read_file(geral()), "FERRO\r\n");
    // Row 1 existed at the start, but the first delete left a single row, so this position is now
    // past the end.
    EXPECT_FALSE(database::apagar_registro(kBovinoId + "|1"));
    EXPECT_FALSE(database::apagar_registro(kSuinoId + "|0"));
    EXPECT_FALSE(database::apagar_registro("header_config.json|0"));
    EXPECT_EQ(read_file(bovino()), "FERRO\r\nB1\r\n");
    // Two deletes succeeded; the three failed ones ask for no push.
    EXPECT_EQ(push_requests(), pushes({"0.5", "0.5"}));
}

// ---------------------------------------------------------------- clearing

TEST_F(Curral, ClearOneFileKeepsItsHeader) {
    write_file(bovino(), "FERRO,\"PROP. (ORIGEM)\",LACRE\r\nB0,A,x\r\nB1,B,y\r\n");
    auto r = database::zerar_banco({.species = "Bovino"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Banco de dados limpo e sincronizado.");
    // The rows go but all columns stay, LACRE included. The header is written anew, so quotes it
    // does not need disappear.
    EXPECT_EQ(read_file(bovino()), "FERRO,PROP. (ORIGEM),LACRE\r\n");

    // A path given outright is not created when missing: clearing fails and, as the push count
    // below shows, asks for nothing.
    auto missing = database::zerar_banco({.caminho = app() / "nenhum.csv"});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message, "Arquivo não encontrado.");
    EXPECT_EQ(push_requests(), pushes({"0.5"}));
}

TEST_F(Curral, ClearEverythingTouchesOnlyTheRecordFiles) {
    custom_species(R"([{"nome": "Curral"}])");  // shares the global file
    write_file(bovino(), "FERRO\r\nB0\r\n");
    write_file(suino(), "FERRO,ESPÉCIE\r\nS0,Suíno\r\n");
    write_file(geral(), "FERRO\r\nG0\r\n");
    // The session file must survive a clear, even though its rows can appear beside the records
    // when they are read.
    write_file(sessao(), "TICKET\r\nT1\r\n");
    write_file(app() / "internal_copy_Bovino.csv", "FERRO\r\nB0\r\n");
    auto r = database::zerar_banco();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Todos os bancos de dados foram limpos com sucesso.");
    EXPECT_EQ(read_file(bovino()), "FERRO\r\n");
    EXPECT_EQ(read_file(suino()), "FERRO,ESPÉCIE\r\n");
    EXPECT_EQ(read_file(geral()), "FERRO\r\n");
    EXPECT_EQ(read_file(sessao()), "TICKET\r\nT1\r\n");
    // The copy still holds B0 although its source was emptied: clearing everything does not
    // refresh it.
    EXPECT_EQ(read_file(app() / "internal_copy_Bovino.csv"), "FERRO\r\nB0\r\n");
    // A push per species file; the global file (also "Curral") is cleared once, without one.
    EXPECT_EQ(push_requests(), pushes({"0.5", "0.5"}));

    // No record file at all is still a success.
    fs::remove(bovino());
    fs::remove(suino());
    fs::remove(geral());
    EXPECT_EQ(database::zerar_banco().message, "Todos os bancos de dados foram limpos com sucesso.");
}

TEST_F(Curral, ClearEverythingWithAFailedFileIsAFailure) {
    write_file(geral(), "FERRO\r\nG0\r\n");
    write_file(bovino(), "FERRO\r\nB0\r\n");
    // A directory in place of the Suíno file makes that one file fail while the other two can
    // still be cleared.
    fs::create_directories(suino());
    auto r = database::zerar_banco();
    EXPECT_FALSE(r.ok);
    // The message names what was cleared before what failed. The comparison stops at the prefix
    // because the rest is the error's own text.
    EXPECT_TRUE(r.message.starts_with("Limpeza parcial. Sucesso: Geral, Bovino. Erros: Suíno: ")) << r.message;
    EXPECT_EQ(read_file(geral()), "FERRO\r\n");
    EXPECT_EQ(read_file(bovino()), "FERRO\r\n");
}

// ---------------------------------------------------------------- every write's push

TEST_F(Curral, PushDelaysFollowEveryKindOfWrite) {
    ASSERT_TRUE(database::salvar_registro(Json{{"FERRO", "B0"}, {"ESPÉCIE", "Bovino"}}).ok);
    ASSERT_TRUE(database::salvar_registro_rapido(Json{{"FERRO", "B1"}, {"ESPÉCIE", "Bovino"}}).ok);
    // NOVA is not in the header, so this fast save falls back to the whole rewrite; its delay must
    // stay 2.0 like the append's.
    ASSERT_TRUE(database::salvar_registro_rapido(Json{{"FERRO", "B2"}, {"ESPÉCIE", "Bovino"}, {"NOVA", "x"}}).ok);
    ASSERT_TRUE(database::atualizar_lote(kBovinoId + "|0", Json{{"FERRO", "B9"}}).ok);
    // Three rows were saved, so the two single deletes find their row 0 and one row is left for
    // the clear.
    ASSERT_TRUE(database::apagar_registro(kBovinoId + "|0"));
    ASSERT_TRUE(database::apagar_lote({kBovinoId + "|0"}).ok);
    ASSERT_TRUE(database::zerar_banco({.species = "Bovino"}).ok);
    EXPECT_EQ(push_requests(), pushes({"2.0", "2.0", "2.0", "0.5", "0.5", "0.5", "0.5"}));
}

// ---------------------------------------------------------------- hosted server

TEST_F(Curral, HostedServerWorksOnTheCompanysOwnFiles) {
    if (fs::exists("/data")) GTEST_SKIP() << "/data exists on this machine: the hosted data root would be shared";
    // The variable has to be set before the two reloads, which take the server mode into use for
    // the calls that follow.
    s.env.set("SERVER_MODE", "1");
    config::reload();
    database::reload_values();
    const fs::path root = app() / "data_server";
    // Files of the program folder that no company may reach.
    write_file(geral(), "FERRO\r\nPROGRAMA\r\n");
    write_file(sessao(), "FERRO,ESPÉCIE\r\nPROGRAMA,Bovino\r\n");

    // Without a company: failures and empty views, nothing written.
    EXPECT_EQ(database::salvar_registro(Json{{"FERRO", "X"}}).message, kSemCaminho);
    EXPECT_EQ(database::salvar_registro_rapido(Json{{"FERRO", "X"}, {"ESPÉCIE", "Bovino"}}).message, kSemCaminho);
    // Zero columns is stricter than zero rows: even the header of a program file would show up
    // here.
    EXPECT_EQ(database::ler_csv().column_count(), 0u);
    // The file name is a valid one, yet without a company there is no folder to look in, so the id
    // is answered as invalid.
    EXPECT_EQ(database::atualizar_parcial(kBovinoId + "|0", Json{{"FERRO", "X"}}).message,
              "Índice inválido ou arquivo vazio");
    EXPECT_FALSE(database::zerar_banco().ok);
    EXPECT_FALSE(database::apagar_lote({0}).ok);
    EXPECT_FALSE(database::save_internal_copy_for_apps().ok);
    EXPECT_EQ(read_file(geral()), "FERRO\r\nPROGRAMA\r\n");

    {
        // The company holds for this block and ends with it. The name is given in lower case, but
        // its folder is FRIGO_A.
        company_context::CompanyContext ctx(std::string("frigo_a"));
        ASSERT_TRUE(database::salvar_registro_rapido(Json{{"FERRO", "A1"}, {"ESPÉCIE", "Bovino"}}).ok);
        ASSERT_TRUE(database::salvar_registro(Json{{"FERRO", "A2"}}).ok);
        // The session rows are laid straight into the company's folder, to show that a read takes
        // them from there and not from the program's own session file.
        write_file(root / "FRIGO_A" / "BALANCA_SESSION_CACHE.csv", "FERRO,ESPÉCIE\r\nA3,Bovino\r\n");
        // The full view lists the species file, then the global file, then the session. A2 has no
        // species, so the Bovino view drops it, while A3 is matched through its ESPÉCIE cell.
        EXPECT_EQ(column(database::ler_csv(), "FERRO"), "A1|A2|A3");
        EXPECT_EQ(column(database::ler_csv({.species = "Bovino"}), "FERRO"), "A1|A3");
    }
    EXPECT_TRUE(fs::exists(root / "FRIGO_A" / "CONTROLE_RASTREABILIDADE_BOVINO.csv"));
    EXPECT_TRUE(fs::exists(root / "FRIGO_A" / "CONTROLE_RASTREABILIDADE_CURRAL.csv"));
    EXPECT_TRUE(fs::exists(root / "FRIGO_A" / "internal_copy_Bovino.csv"));
    EXPECT_EQ(read_file(geral()), "FERRO\r\nPROGRAMA\r\n");
    EXPECT_FALSE(fs::exists(app() / "CONTROLE_RASTREABILIDADE_BOVINO.csv"));

    // An explicit company sees its own files only; another company's id finds nothing.
    const db_curral::RecordTarget b{.company_id = std::string("frigo_b")};
    EXPECT_EQ(database::ler_csv(b).row_count(), 0u);
    EXPECT_EQ(database::atualizar_parcial(kBovinoId + "|0", Json{{"FERRO", "B"}}, b).message, "Arquivo não encontrado");
    const db_curral::RecordTarget a{.company_id = std::string("FRIGO_A")};
    // The id is the same text that found nothing for the other company: it names a file and a row,
    // and the target decides whose file that is. "FRIGO_A" reaches the folder made for "frigo_a".
    ASSERT_TRUE(database::atualizar_parcial(kBovinoId + "|0", Json{{"FERRO", "A9"}}, a).ok);
    EXPECT_EQ(column(database::ler_csv(a), "FERRO"), "A9|A2|A3");
    // A company name that would lead out of the data folder is refused.
    EXPECT_FALSE(database::salvar_registro(Json{{"FERRO", "X"}}, {.company_id = std::string("../fora")}).ok);
}

// ---------------------------------------------------------------- concurrency

TEST_F(Curral, ConcurrentFastSavesFromThreadsAndAnotherProcessLoseNothing) {
    // This first save creates the file with the columns the writers use, so their saves can append
    // lines rather than rewrite to add a column.
    ASSERT_TRUE(database::salvar_registro_rapido(Json{{"FERRO", "inicio"}, {"ESPÉCIE", "Bovino"}, {"QUEM", "pai"}}).ok);
    constexpr int kPerWriter = 60;
    // A failed save does not end the loop; the result is true only if all 60 succeeded.
    auto writer = [](const std::string& who) {
        bool ok = true;
        for (int i = 0; i < kPerWriter; ++i)
            ok &= database::salvar_registro_rapido(
                      Json{{"FERRO", who + "-" + std::to_string(i)}, {"ESPÉCIE", "Bovino"}, {"QUEM", who}})
                      .ok;
        return ok;
    };
    // The child starts before the threads. A forked process has only the calling thread, and a
    // lock held by another thread at that moment would stay locked in it.
    pid_t child = store_test::start_child([&] { return writer("filho"); });
    std::thread t1([&] { EXPECT_TRUE(writer("t1")); });
    std::thread t2([&] { EXPECT_TRUE(writer("t2")); });
    t1.join();
    t2.join();
    // Checks made inside the child do not reach this process, so its outcome comes back as the
    // exit status.
    EXPECT_EQ(store_test::wait_child(child), 0);

    TextTable t = read_strict(bovino());
    // The first record plus three writers of 60 makes 181 rows. A lost or torn line would change
    // the count.
    ASSERT_EQ(t.row_count(), 1u + 3 * kPerWriter);
    std::set<std::string> ferros;
    for (std::size_t r = 0; r < t.row_count(); ++r) ferros.insert(t.get(r, "FERRO"));
    // No FERRO value may appear twice. With the exact count and the search for each name below,
    // this rules out a lost row hidden by a repeated one.
    EXPECT_EQ(ferros.size(), t.row_count());
    for (const char* who : {"filho", "t1", "t2"})
        for (int i = 0; i < kPerWriter; ++i)
            EXPECT_TRUE(ferros.contains(std::string(who) + "-" + std::to_string(i)));
}
