// The merged record view, record ids, internal copies for the web apps, the owner
// and farm lists and the general observation, on real files of a program folder.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/platform/platform.hpp"
#include "support/process.hpp"
#include "test_db_curral_support.hpp"

using namespace curral_test;
using store_test::LogCapture;

namespace {

const char* const kBovinoCsv =
    "HORA,CURRAL,FERRO,ESPÉCIE,FÊMEAS,G.T.A.,OBSERVAÇÕES,OBSERVACOES,RESP. RECEBIMENTO,PROP. (ORIGEM),NOME DA FAZENDA\r\n"
    "08:00,1,F0,Bovino,,G0,com acento 0,sem acento 0,Ana,João,Faz A\r\n"
    "08:10,2,F1,Bovino,3,G1,com acento 1,sem acento 1,Ana,ZECA,Faz B\r\n"
    "08:20,3,F2,Bovino,,G2,,,,João,\r\n"
    "08:30,4,F3,Bovino,,G3,,,,,\r\n"
    "08:40,5,F4,Bovino,,G4,,,,ANA,Faz A\r\n";
const char* const kSuinoCsv = "HORA,CURRAL,FERRO,ESPÉCIE,MUNICÍPIO (ORIGEM)\r\n09:00,7,S0,Suíno,SÃO FÉLIX - PA\r\n";
const char* const kGeralCsv = "HORA,FERRO,EXTRA_COL\r\n10:00,G1,x\r\n";
const char* const kSessaoCsv =
    "DATA,TICKET,FERRO,ESPÉCIE,TOTAL\r\n"
    "10/05/2025,T1,B1,BOVINO,10\r\n"
    "10/05/2025,T2,P1,SUÍNO,5\r\n"
    "10/05/2025,T3,P2,SUINO,6\r\n"
    "10/05/2025,T4,P3, Suíno ,7\r\n";

const std::string kBovinoName = "CONTROLE_RASTREABILIDADE_BOVINO.csv";
const std::string kSuinoName = "CONTROLE_RASTREABILIDADE_SUINO.csv";
const std::string kGeralName = "CONTROLE_RASTREABILIDADE_CURRAL.csv";
const std::string kSessaoName = "BALANCA_SESSION_CACHE.csv";

struct View : Curral {
    void write_all() const {
        write_file(bovino(), kBovinoCsv);
        write_file(suino(), kSuinoCsv);
        write_file(geral(), kGeralCsv);
        write_file(sessao(), kSessaoCsv);
    }
};

std::string repeat(const std::string& s, int n) {
    std::vector<std::string> parts(static_cast<std::size_t>(n), s);
    return text::join(parts, "|");
}

}  // namespace

TEST(NormalizeColName, RecordAndScaleColumns) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"ESPÉCIE", "ESPECIE"},
        {"FÊMEAS", "FEMEAS"},
        {"MUNICÍPIO (ORIGEM)", "MUNICIPIO_ORIGEM"},
        {"NOME DA FAZENDA", "NOME_DA_FAZENDA"},
        {"PROP. (DESTINO)", "PROP_DESTINO"},
        {"PROP. (ORIGEM)", "PROP_ORIGEM"},
        {"G.T.A.", "G_T_A"},
        {"OBSERVAÇÕES", "OBSERVACOES"},
        {"OBSERVACOES", "OBSERVACOES"},
        {"RESP. RECEBIMENTO", "RESP_RECEBIMENTO"},
        {"TIMESTAMP_MODIFICACAO", "TIMESTAMP_MODIFICACAO"},
        {"  peso líquido ", "PESO_LIQUIDO"},
        {"a . b", "A_B"},
        {"_SOURCE_FILE", "SOURCE_FILE"},
        {"(  )", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(database::normalize_col_name(in), out) << in;
}

TEST_F(View, NoFilesGiveATableWithoutColumns) {
    for (bool ui : {false, true}) {
        TextTable t = database::ler_csv({}, ui);
        EXPECT_EQ(t.column_count(), 0u);
        EXPECT_EQ(t.row_count(), 0u);
    }
}

TEST_F(View, SpeciesInListOrderThenGlobalThenScaleRows) {
    write_all();
    TextTable t = database::ler_csv();
    EXPECT_EQ(header_of(t),
              "HORA,CURRAL,FERRO,ESPECIE,FEMEAS,G_T_A,OBSERVACOES,RESP_RECEBIMENTO,PROP_ORIGEM,NOME_DA_FAZENDA,"
              "_SOURCE_FILE,_ORIGINAL_IDX,MUNICIPIO_ORIGEM,EXTRA_COL,DATA,TICKET,TOTAL");
    EXPECT_EQ(column(t, "_SOURCE_FILE"),
              repeat(kBovinoName, 5) + "|" + kSuinoName + "|" + kGeralName + "|" + repeat(kSessaoName, 4));
    EXPECT_EQ(column(t, "_ORIGINAL_IDX"), "0|1|2|3|4|0|0|0|1|2|3");
    // Of "OBSERVAÇÕES" and "OBSERVACOES" the one first in the file is kept.
    EXPECT_EQ(column(t, "OBSERVACOES"), "com acento 0|com acento 1" + std::string(9, '|'));
    EXPECT_EQ(column(t, "FERRO"), "F0|F1|F2|F3|F4|S0|G1|B1|P1|P2|P3");
    EXPECT_EQ(column(t, "TICKET"), "|||||||T1|T2|T3|T4");

    // A view row's id addresses that row of its file.
    const std::string id = t.get(4, "_SOURCE_FILE") + "|" + t.get(4, "_ORIGINAL_IDX");
    EXPECT_EQ(id, "CONTROLE_RASTREABILIDADE_BOVINO.csv|4");
    auto parsed = database::_parse_id_helper(id);
    ASSERT_TRUE(parsed.path && parsed.row);
    EXPECT_EQ(*parsed.path, bovino());
    EXPECT_EQ(*parsed.row, 4);
    // The scale rows' ids address the day's scale file.
    auto scale = database::_parse_id_helper(t.get(9, "_SOURCE_FILE") + "|" + t.get(9, "_ORIGINAL_IDX"));
    ASSERT_TRUE(scale.path);
    EXPECT_EQ(*scale.path, sessao());
    EXPECT_EQ(*scale.row, 2);
}

TEST_F(View, DisplayNamesForSevenColumns) {
    write_all();
    TextTable t = database::ler_csv({}, true);
    EXPECT_EQ(header_of(t),
              "HORA,CURRAL,FERRO,ESPÉCIE,FÊMEAS,G.T.A.,OBSERVAÇÕES,RESP_RECEBIMENTO,PROP. (ORIGEM),NOME_DA_FAZENDA,"
              "_SOURCE_FILE,_ORIGINAL_IDX,MUNICÍPIO (ORIGEM),EXTRA_COL,DATA,TICKET,TOTAL");
    EXPECT_EQ(column(t, "OBSERVAÇÕES"), "com acento 0|com acento 1" + std::string(9, '|'));
    EXPECT_EQ(column(t, "ESPÉCIE"), "Bovino|Bovino|Bovino|Bovino|Bovino|Suíno||BOVINO|SUÍNO|SUINO| Suíno ");
}

TEST_F(View, SpeciesKeepsItsFileAndItsScaleRows) {
    write_all();
    TextTable t = database::ler_csv({.species = "Suíno"});
    EXPECT_EQ(column(t, "FERRO"), "S0|P1|P2|P3");  // "SUÍNO", "SUINO" and " Suíno " all match
    EXPECT_EQ(column(t, "_SOURCE_FILE"), kSuinoName + "|" + repeat(kSessaoName, 3));
    EXPECT_EQ(column(t, "_ORIGINAL_IDX"), "0|1|2|3");

    // A scale file without a species column adds no row to a species view.
    write_file(sessao(), "DATA,TICKET,FERRO\r\n10/05/2025,T9,X9\r\n");
    EXPECT_EQ(column(database::ler_csv({.species = "Bovino"}), "FERRO"), "F0|F1|F2|F3|F4");
    EXPECT_EQ(database::ler_csv().row_count(), 8u);
}

TEST_F(View, OneFileJoinsScaleRowsOnlyWhenItIsARecordFile) {
    write_all();
    const fs::path exported = app() / "historico_exportado.csv";
    write_file(exported, "FERRO,ESPÉCIE\r\nH1,Bovino\r\n");
    TextTable other = database::ler_csv({.caminho = exported});
    EXPECT_EQ(column(other, "FERRO"), "H1");
    EXPECT_EQ(column(other, "_SOURCE_FILE"), "historico_exportado.csv");

    TextTable own = database::ler_csv({.caminho = suino()});
    EXPECT_EQ(column(own, "FERRO"), "S0|B1|P1|P2|P3");
}

TEST_F(View, CustomSpeciesSharingTheGlobalFileIsReadOnce) {
    write_all();
    custom_species(R"([{"nome": "Curral"}, {"nome": "Ovino"}])");
    write_file(file_of("Ovino"), "FERRO,ESPÉCIE\r\nO1,Ovino\r\n");
    TextTable t = database::ler_csv();
    EXPECT_EQ(column(t, "FERRO"), "F0|F1|F2|F3|F4|S0|G1|O1|B1|P1|P2|P3");
}

TEST_F(View, LatinOneAndUnreadableFiles) {
    // A Latin-1 file is read without the cost of failed UTF-8 passes.
    write_file(geral(), "FERRO,MUNIC\xCDPIO (ORIGEM)\r\nG1,S\xC3O F\xC9LIX\r\n");
    auto t0 = std::chrono::steady_clock::now();
    TextTable t = database::ler_csv();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
    EXPECT_EQ(column(t, "MUNICIPIO_ORIGEM"), "SÃO FÉLIX");

    // A file that cannot be read is left out with a warning; the rest is shown.
    fs::create_directories(suino());
    LogCapture logs;
    EXPECT_EQ(column(database::ler_csv(), "FERRO"), "G1");
    EXPECT_TRUE(logs.contains("Erro ao ler CSV " + suino().string())) << logs.text();
}

TEST_F(View, RecordIds) {
    struct Case {
        database::RecordIndex id;
        std::optional<fs::path> path;
        std::optional<long long> row;
    };
    custom_species(R"([{"nome": "Ovino"}])");
    const std::vector<Case> cases = {
        {"CONTROLE_RASTREABILIDADE_BOVINO.csv|4", bovino(), 4},
        {"CONTROLE_RASTREABILIDADE_SUINO.csv| 12 |qualquer", suino(), 12},
        {"CONTROLE_RASTREABILIDADE_CURRAL.csv|0", geral(), 0},
        {"BALANCA_SESSION_CACHE.csv|3", sessao(), 3},
        {"CONTROLE_RASTREABILIDADE_OVINO.csv|1", file_of("Ovino"), 1},
        {7, std::nullopt, 7},
        {" 7 ", std::nullopt, 7},
        {database::RecordIndex(Json(7)), std::nullopt, 7},
        // Nothing else parses: no other file of the folder, no path, no non-number.
        {"header_config.json|0", std::nullopt, std::nullopt},
        {"CONTROLE_RASTREABILIDADE_CAPRINO.csv|0", std::nullopt, std::nullopt},
        {"|4", std::nullopt, std::nullopt},
        {"../CONTROLE_RASTREABILIDADE_BOVINO.csv|4", std::nullopt, std::nullopt},
        {"pasta\\CONTROLE_RASTREABILIDADE_BOVINO.csv|4", std::nullopt, std::nullopt},
        {"C:CONTROLE_RASTREABILIDADE_BOVINO.csv|4", std::nullopt, std::nullopt},
        {"..|4", std::nullopt, std::nullopt},
        {"CONTROLE_RASTREABILIDADE_BOVINO.csv|4.0", std::nullopt, std::nullopt},
        {"CONTROLE_RASTREABILIDADE_BOVINO.csv|", std::nullopt, std::nullopt},
        {"sete", std::nullopt, std::nullopt},
        {database::RecordIndex(Json(7.5)), std::nullopt, std::nullopt},
        {database::RecordIndex(Json::array({1})), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.text());
        auto got = database::_parse_id_helper(c.id);
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(got.row, c.row);
    }
}

TEST_F(View, InternalCopyIsAByteCopyNamedAfterTheSpeciesText) {
    write_file(suino(), kSuinoCsv);
    const auto old_time = fs::last_write_time(suino()) - std::chrono::hours(30);
    fs::last_write_time(suino(), old_time);

    auto r = database::save_internal_copy_for_apps(std::string("Suíno"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Cópias geradas: 1");
    const fs::path copy = app() / "internal_copy_Suíno.csv";
    EXPECT_EQ(read_file(copy), kSuinoCsv);
    EXPECT_EQ(fs::last_write_time(copy), old_time);

    // Every species of the list: only files that exist are copied.
    write_file(bovino(), kBovinoCsv);
    EXPECT_EQ(database::save_internal_copy_for_apps().message, "Cópias geradas: 2");
    EXPECT_EQ(read_file(app() / "internal_copy_Bovino.csv"), kBovinoCsv);

    // The copy read back for the web apps: normalised names, no view columns.
    TextTable t = database::ler_internal_copy(std::string("Suíno"));
    EXPECT_EQ(header_of(t), "HORA,CURRAL,FERRO,ESPECIE,MUNICIPIO_ORIGEM");
    EXPECT_EQ(column(t, "MUNICIPIO_ORIGEM"), "SÃO FÉLIX - PA");
    // Repeated normalised names are all kept.
    EXPECT_EQ(header_of(database::ler_internal_copy(std::string("Bovino"))),
              "HORA,CURRAL,FERRO,ESPECIE,FEMEAS,G_T_A,OBSERVACOES,OBSERVACOES.1,RESP_RECEBIMENTO,PROP_ORIGEM,"
              "NOME_DA_FAZENDA");
}

TEST_F(View, InternalCopySkipsSpeciesTextsThatAreNotAFileName) {
    write_file(bovino(), kBovinoCsv);
    // Each of these names the cattle file ("BOVINO" key) but not a safe copy name.
    for (const std::string bad : {"../Bovino", "sub/Bovino", "C:Bovino", "Bo\nvino"}) {
        SCOPED_TRACE(bad);
        LogCapture logs;
        auto r = database::save_internal_copy_for_apps(bad);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.message, "Cópias geradas: 0");
        EXPECT_TRUE(logs.contains("cópia interna ignorada")) << logs.text();
        EXPECT_FALSE(database::get_internal_copy_path(bad));
    }
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(app().parent_path()))
        if (e.path().filename().string().find("internal_copy") != std::string::npos) outside.push_back(e.path());
    EXPECT_TRUE(outside.empty());
}

TEST_F(View, CopyToReadAndCleanup) {
    write_file(app() / "internal_copy_Bovino_20250510_080000.csv", "FERRO\r\nA\r\n");
    write_file(app() / "internal_copy_Bovino_20250511_070000.csv", "FERRO\r\nB\r\n");
    write_file(app() / "internal_copy_Bovinos.csv.bak", "x");
    EXPECT_EQ(database::get_internal_copy_path(std::string("Bovino")),
              app() / "internal_copy_Bovino_20250511_070000.csv");
    EXPECT_EQ(column(database::ler_internal_copy(std::string("Bovino")), "FERRO"), "B");
    EXPECT_FALSE(database::get_internal_copy_path(std::string("Suíno")));
    EXPECT_EQ(database::ler_internal_copy(std::string("Suíno")).column_count(), 0u);

    write_file(app() / "internal_copy_Bovino.csv", "FERRO\r\nC\r\n");
    EXPECT_EQ(database::get_internal_copy_path(std::string("Bovino")), app() / "internal_copy_Bovino.csv");
    // Without a species: the general copy, else the last name of every copy.
    EXPECT_EQ(database::get_internal_copy_path(), app() / "internal_copy_Bovino_20250511_070000.csv");
    write_file(app() / "internal_copy_geral.csv", "FERRO\r\nG\r\n");
    EXPECT_EQ(database::get_internal_copy_path(), app() / "internal_copy_geral.csv");

    write_file(bovino(), kBovinoCsv);
    EXPECT_EQ(database::cleanup_internal_copies(), 4);
    EXPECT_FALSE(database::get_internal_copy_path(std::string("Bovino")));
    EXPECT_TRUE(fs::exists(bovino()));
    EXPECT_TRUE(fs::exists(app() / "internal_copy_Bovinos.csv.bak"));
}

TEST_F(View, OwnerAndFarmListsMergeFilesAndRecords) {
    write_file(bovino(), kBovinoCsv);
    write_file(app() / "LISTA_PROPRIETARIOS.csv", "NOME\r\nZECA\r\nBETO\r\n");
    write_file(app() / "LISTA_FAZENDAS.csv", "Faz Velha\r\nFaz B\r\n");  // a plain list without header
    write_file(suino(), "FERRO,PROP. (DESTINO),NOME DA FAZENDA\r\nS1,  Frigo Central ,\r\n");

    auto listas = database::carregar_listas_autocomplete();
    EXPECT_EQ(text::join(listas.proprietarios, "|"), "ANA|BETO|Frigo Central|João|ZECA");
    EXPECT_EQ(text::join(listas.fazendas, "|"), "Faz A|Faz B|Faz Velha");
    EXPECT_EQ(read_file(app() / "LISTA_PROPRIETARIOS.csv"), "NOME\r\nANA\r\nBETO\r\nFrigo Central\r\nJoão\r\nZECA\r\n");
    EXPECT_EQ(read_file(app() / "LISTA_FAZENDAS.csv"), "NOME\r\nFaz A\r\nFaz B\r\nFaz Velha\r\n");
}

TEST_F(View, OwnerAndFarmListsComeFromRecordsWhenListFilesFail) {
    write_file(bovino(), kBovinoCsv);
    fs::create_directories(app() / "LISTA_PROPRIETARIOS.csv");
    fs::create_directories(app() / "LISTA_FAZENDAS.csv");
    LogCapture logs;
    auto listas = database::carregar_listas_autocomplete();
    EXPECT_EQ(text::join(listas.proprietarios, "|"), "ANA|João|ZECA");
    EXPECT_EQ(text::join(listas.fazendas, "|"), "Faz A|Faz B");
    EXPECT_TRUE(logs.contains("Exceção ignorada em")) << logs.text();
}

TEST_F(View, OwnerListKeepsANameSavedWhileTheListsLoad) {
    // Records enough for the view to take a while, with owners the list lacks.
    std::string big = "FERRO,ESPÉCIE,PROP. (ORIGEM)\r\n";
    for (int i = 0; i < 200000; ++i) big += "F" + std::to_string(i) + ",Bovino,DONO " + std::to_string(i % 50) + "\r\n";
    write_file(bovino(), big);
    const fs::path lista = app() / "LISTA_PROPRIETARIOS.csv";
    // A save's hand-off lands while the lists are being loaded (the records are
    // being read); the name it added must still be in the file afterwards.
    for (int delay_ms : {5, 20, 40, 80}) {
        SCOPED_TRACE(delay_ms);
        fs::remove(lista);
        const std::string novo = "NOVO DONO " + std::to_string(delay_ms);
        std::thread loader([] { database::carregar_listas_autocomplete(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ASSERT_TRUE(database::_persist_autocomplete_from_row(Json{{"PROP. (ORIGEM)", novo}}).ok);
        loader.join();
        ASSERT_TRUE(database::flush_autocomplete_lists().ok);
        const std::string stored = read_file(lista);
        EXPECT_NE(stored.find(novo), std::string::npos);
        EXPECT_NE(stored.find("DONO 49"), std::string::npos);
    }
}

// A save hands its new names to the list writer: the lists answer them at once
// from memory, the file gets one write for the burst, with the latest list, a
// moment later (or at once on a flush), merged with names another process wrote.
TEST_F(View, NewListNamesAreSeenAtOnceAndABurstIsWrittenOnce) {
    const fs::path lista = app() / "LISTA_PROPRIETARIOS.csv";
    write_file(lista, "NOME\r\nZECA\r\n");
    std::vector<std::string> esperados = {"ZECA"};
    {
        // Held by the test, the store lock keeps the writer waiting: the whole burst
        // lands before it writes.
        auto hold = database::csv_lock();
        for (int i = 0; i < 30; ++i) {
            const std::string nome = "DONO " + std::to_string(10 + i);
            ASSERT_TRUE(database::_persist_autocomplete_from_row(Json{{"PROP. (ORIGEM)", nome}}).ok);
            esperados.push_back(nome);
        }
        std::sort(esperados.begin(), esperados.end());
        EXPECT_EQ(read_file(lista), "NOME\r\nZECA\r\n");
        EXPECT_EQ(text::join(database::_read_simple_list_file(lista).nomes, "|"), text::join(esperados, "|"));
        // Another process adds a name before the writer runs: the write keeps it.
        write_file(lista, "NOME\r\nBETO\r\nZECA\r\n");
        esperados.insert(esperados.begin(), "BETO");
    }
    std::string expected_file = "NOME\r\n";
    for (const auto& n : esperados) expected_file += n + "\r\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read_file(lista) != expected_file && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(read_file(lista), expected_file);
    // Written once for the burst: nothing rewrites it afterwards.
    struct stat before {};
    ASSERT_EQ(::stat(lista.c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    struct stat after {};
    ASSERT_EQ(::stat(lista.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(database::flush_autocomplete_lists().ok);
    EXPECT_EQ(read_file(lista), expected_file);
}

// The child side of the test below: hands a name over and ends at once, with
// no flush of its own.
TEST(ListWriterChild, HandsANameOverAndEnds) {
    const auto app = platform::get_env("TAVERNIL_LIST_WRITER_APP");
    if (!app) GTEST_SKIP() << "runs only as a child of ListsAreWrittenAtACleanExit";
    test_support::TestEnv env;
    env.set("TAVERNIL_APP_DIR", *app);
    config::reload();
    ASSERT_TRUE(database::_persist_autocomplete_from_row(Json{{"NOME DA FAZENDA", "FAZENDA DO FILHO"}}).ok);
}

TEST_F(View, ListsAreWrittenAtACleanExit) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto r = test_support::run_process(self, {"--gtest_filter=ListWriterChild.HandsANameOverAndEnds"},
                                             {{"TAVERNIL_LIST_WRITER_APP", app().string()}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(app() / "LISTA_FAZENDAS.csv"), "NOME\r\nFAZENDA DO FILHO\r\n");
}

// The files written by a flush are exactly what the save used to write itself.
TEST_F(View, FlushWritesTheListsInTheirStoreForm) {
    ASSERT_TRUE(database::_persist_autocomplete_from_row(
                    Json{{"PROP. (ORIGEM)", " JOÃO "}, {"PROP_DESTINO", "ANA"}, {"NOME_DA_FAZENDA", "BOA VISTA"}})
                    .ok);
    ASSERT_TRUE(database::flush_autocomplete_lists().ok);
    EXPECT_EQ(read_file(app() / "LISTA_PROPRIETARIOS.csv"), "NOME\r\nANA\r\nJOÃO\r\n");
    EXPECT_EQ(read_file(app() / "LISTA_FAZENDAS.csv"), "NOME\r\nBOA VISTA\r\n");
    // Nothing new: the lists are not written again.
    struct stat before {};
    ASSERT_EQ(::stat((app() / "LISTA_FAZENDAS.csv").c_str(), &before), 0);
    ASSERT_TRUE(database::_persist_autocomplete_from_row(Json{{"NOME DA FAZENDA", "BOA VISTA"}}).ok);
    ASSERT_TRUE(database::flush_autocomplete_lists().ok);
    struct stat after {};
    ASSERT_EQ(::stat((app() / "LISTA_FAZENDAS.csv").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(View, LatestGeneralObservation) {
    EXPECT_EQ(database::get_latest_general_observation(), "");
    write_file(app() / "current_observation.txt", "\xEF\xBB\xBF  DESCER CURRAL 3 PRIMEIRO \r\n");
    EXPECT_EQ(database::get_latest_general_observation(), "DESCER CURRAL 3 PRIMEIRO");
}

TEST(ListValues, MergedSortedWithoutRepeats) {
    std::vector<std::string> lista = {"ZECA", "ANA", "ZECA"};
    EXPECT_TRUE(database::_append_unique_list_values(lista, {}));  // put in order, repeats dropped
    EXPECT_EQ(text::join(lista, "|"), "ANA|ZECA");
    EXPECT_FALSE(database::_append_unique_list_values(lista, {" ANA ", "", "ZECA"}));
    EXPECT_TRUE(database::_append_unique_list_values(lista, {" Ágata ", "BETO"}));
    EXPECT_EQ(text::join(lista, "|"), "ANA|BETO|ZECA|Ágata");  // by character code
}
