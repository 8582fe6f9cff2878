/*
 * Checks listing, downloading and deleting in the reports folder, on the desktop and on the hosted
 * server. Tests lay out files and folders with chosen ages, because age decides both the default
 * folder and the order of a listing. The same names are then used through the routes, so what is
 * hidden or refused in one can be compared with the others. The desktop serves its own data files,
 * while the hosted server holds them back. The last test calls the path rules directly, without a
 * server.
 */
#include <fstream>

#include "reports_fixture.hpp"
#include "server/services/reports/report_files.hpp"
#include "server/web/api_error.hpp"

namespace {

namespace fs = std::filesystem;
namespace rf = server::reports::report_files;
using reports_test::Reports;

// Takes both shapes the routes answer with: plain strings from the folder list and objects with a
// "name" from the file list.
std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.is_string() ? e.get<std::string>() : e.at("name").get<std::string>());
    return out;
}
using Names = std::vector<std::string>;

class DesktopReports : public Reports {
protected:
    // Two day folders, "PENDENCIAS" (oldest) and a log folder (newest).
    void lay_out_days() {
        put("2025-03-06/DESCIDA BOVINO.pdf", "velho", 500);
        dir("2025-03-06", 500);
        put("2025-03-07/DESCIDA BOVINO.pdf", "novo", 300);
        put("2025-03-07/CURRAIS.pdf", "x", 200);
        put("2025-03-07/dados.json", "{}", 200);
        dir("2025-03-07", 300);
        put("PENDENCIAS/2025-03-01/p.pdf", "x", 900);
        dir("PENDENCIAS", 900);
        // Newer than the day folders, so it would be picked as the latest folder if it were not
        // left out.
        put("LOG_GERADOS/log.txt", "x", 1);
        dir("LOG_GERADOS", 1);
        dir(".oculta", 0);
    }
};
class HostedReports : public Reports {
protected:
    HostedReports() : Reports(true) {}
};

TEST_F(DesktopReports, ListingChoosesNewestDayFolderAndOrdersTheBase) {
    lay_out_days();
    const auto r = get("/api/files");
    ASSERT_EQ(r.status, 200) << r.body;
    // 2025-03-07 is 300 seconds old and beats 2025-03-06 at 500. Inside it, CURRAIS.pdf at 200
    // comes before DESCIDA BOVINO.pdf at 300.
    EXPECT_EQ(names_of(body(r)), (Names{"CURRAIS.pdf", "DESCIDA BOVINO.pdf"}))
        << "the newest day folder (never LOG_GERADOS), files newest first, the .json left out";

    const auto at_base = body(get("/api/files?folder=."));
    // PENDENCIAS leads although it is the oldest. The others go from newest to oldest by age: 0,
    // 1, 300 and 500 seconds.
    EXPECT_EQ(names_of(at_base), (Names{"PENDENCIAS", ".oculta", "LOG_GERADOS", "2025-03-07", "2025-03-06"}));
    // Index 3 is 2025-03-07 in the order just checked.
    const Json& day = at_base.at(3);
    Names keys;
    for (auto it = day.begin(); it != day.end(); ++it) keys.push_back(it.key());
    // The keys are compared as a sequence, so their order in the answer is part of what is kept.
    EXPECT_EQ(keys, (Names{"type", "name", "filename", "files", "size", "date"}));
    EXPECT_EQ(day.at("type"), "directory");
    EXPECT_EQ(day.at("files"), 2) << "two PDFs counted, the .json not";
    EXPECT_EQ(day.at("size"), 0);

    // A folder outside the base and one that does not exist both read as empty, where a download
    // from outside is refused with 400.
    EXPECT_EQ(body(get("/api/files?folder=../x")), Json::array());
    EXPECT_EQ(body(get("/api/files?folder=nada")), Json::array());
    // The folder list leaves out the hidden folder, which the file listing does show.
    EXPECT_EQ(names_of(body(get("/api/folders"))), (Names{"PENDENCIAS", "LOG_GERADOS", "2025-03-07", "2025-03-06"}));
}

TEST_F(DesktopReports, DownloadsResolveInsideTheBase) {
    lay_out_days();
    put("NOTAS.csv", "a;b\n");
    fs::create_directories(base.parent_path() / "fora");
    std::ofstream(base.parent_path() / "fora" / "segredo.pdf") << "s";
    // Both links lie inside the base and lead out of it, so a check on the path text alone would
    // accept them; they have to be resolved first.
    fs::create_symlink(base.parent_path() / "fora" / "segredo.pdf", base / "link.pdf");
    fs::create_directory_symlink(base.parent_path() / "fora", base / "pasta_link");

    // The first two rows ask for the same file name: without a folder the newest day gives "novo",
    // with 2025-03-06 named it is "velho". "a..pdf" is refused although it has no separator,
    // because two dots anywhere in a name are enough.
    struct Case {
        const char* name;
        std::string path;
        long status;
        std::string answer;  // the body, or the "detail"
    } cases[] = {
        {"newest day's file when the base lacks it", "/api/download-file?filename=DESCIDA%20BOVINO.pdf", 200, "novo"},
        {"named day folder", "/api/download/2025-03-06/DESCIDA%20BOVINO.pdf", 200, "velho"},
        {"folder outside", "/api/download-file?filename=a.pdf&folder=../x", 400, "Pasta invalida"},
        {"dot-dot name", "/api/download-file?filename=..", 400, "Arquivo invalido"},
        {"name holding dot-dot", "/api/download-file?filename=a..pdf&folder=2025-03-07", 400, "Arquivo invalido"},
        {"link to a file outside", "/api/download/link.pdf", 400, "Arquivo invalido"},
        {"linked folder", "/api/download-file?filename=segredo.pdf&folder=pasta_link", 400, "Pasta invalida"},
        {"missing", "/api/download/nada.pdf", 404, "Arquivo nao encontrado"},
        {"top-level csv on the desktop", "/api/download/NOTAS.csv", 200, "a;b\n"},
    };
    for (const auto& c : cases) {
        const auto r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.answer) << c.name;
            EXPECT_NE(r.header("content-disposition").find("attachment"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(body(r).value("detail", ""), c.answer) << c.name;
        }
    }
    EXPECT_NE(names_of(body(get("/api/files?folder=."))).size(), 0u);
    const auto top = names_of(body(get("/api/files?folder=.")));
    EXPECT_NE(std::find(top.begin(), top.end(), "NOTAS.csv"), top.end()) << "the desktop lists its csv";
    EXPECT_EQ(std::find(top.begin(), top.end(), "pasta_link"), top.end()) << "links are never listed";
}

TEST_F(DesktopReports, SelectedAndBulkDeletion) {
    lay_out_days();
    const auto none = post("/api/files/delete", R"({"files": []})");
    EXPECT_EQ(none.status, 400);
    // The refusals have different shapes: an empty selection gives success and message, a bad
    // folder gives just an error key.
    EXPECT_EQ(body(none), (Json{{"success", false}, {"message", "Nenhum arquivo selecionado"}}));
    EXPECT_EQ(body(post("/api/files/delete", R"({"files": ["a"], "folder": "../x"})")),
              (Json{{"error", "Pasta invalida"}}));

    // Of the three names just the folder counts: the second has a separator and the third does not
    // exist. The folder goes together with its contents.
    const auto r = post("/api/files/delete", R"({"files": ["LOG_GERADOS", "2025-03-07/CURRAIS.pdf", "nada"]})");
    EXPECT_EQ(body(r).value("message", ""), "1 itens excluidos.") << r.body;
    EXPECT_FALSE(fs::exists(base / "LOG_GERADOS"));
    EXPECT_TRUE(fs::exists(base / "2025-03-07" / "CURRAIS.pdf")) << "a name with a separator is skipped";

    // Two files directly in the base, which the bulk deletion below must count; on the desktop the
    // .csv is among them.
    put("a.pdf");
    put("b.csv");
    const auto bulk = test_support::http_request("DELETE", url("/api/files"), "", headers());
    EXPECT_EQ(body(bulk).value("message", ""), "2 arquivos deletados") << bulk.body;
    EXPECT_TRUE(fs::exists(base / "2025-03-07" / "CURRAIS.pdf")) << "sub-folders stay";
}

TEST_F(HostedReports, StoreFilesAreNeitherListedServedNorDeleted) {
    for (const char* f : {"CONTROLE_RASTREABILIDADE_BOVINO.csv", "banco_rastreabilidade.db", "LISTA_FAZENDAS.csv"})
        put(f, "dados");
    dir("OCORRENCIAS/745");
    put("x.pdf");
    put("y.pdf");
    put("z.zip");
    put("NOTAS.txt");
    // Nested two levels deep, so deleting the day folder later has to remove a whole tree.
    put("2025-03-07/a/b.pdf");

    const auto top = names_of(body(get("/api/files?folder=.")));
    EXPECT_EQ(std::find(top.begin(), top.end(), "CONTROLE_RASTREABILIDADE_BOVINO.csv"), top.end());
    EXPECT_EQ(std::find(top.begin(), top.end(), "OCORRENCIAS"), top.end());
    EXPECT_NE(std::find(top.begin(), top.end(), "x.pdf"), top.end());

    // The file exists, so the 400 comes from its name and not from a failed search.
    const auto db = get("/api/download/banco_rastreabilidade.db");
    EXPECT_EQ(db.status, 400);
    EXPECT_EQ(body(db).value("detail", ""), "Arquivo invalido");
    EXPECT_EQ(get("/api/download-file?filename=CONTROLE_RASTREABILIDADE_BOVINO.csv").status, 400);

    const auto del = post("/api/files/delete", R"({"files": ["CONTROLE_RASTREABILIDADE_BOVINO.csv",
        "banco_rastreabilidade.db", "OCORRENCIAS", "x.pdf", "2025-03-07", "a/b.pdf"]})");
    // Of six names two count, x.pdf and the day folder. Three are store files and "a/b.pdf" has a
    // separator; these are skipped without failing the request.
    EXPECT_EQ(body(del).value("message", ""), "2 itens excluidos.") << del.body;
    for (const char* f : {"CONTROLE_RASTREABILIDADE_BOVINO.csv", "banco_rastreabilidade.db", "OCORRENCIAS"})
        EXPECT_TRUE(fs::exists(base / f)) << f;

    const auto bulk = test_support::http_request("DELETE", url("/api/files"), "", headers());
    // x.pdf is already gone, so two remain to delete. NOTAS.txt stays because of its type,
    // LISTA_FAZENDAS.csv because it is a store file.
    EXPECT_EQ(body(bulk).value("message", ""), "2 arquivos deletados") << "y.pdf and z.zip: " << bulk.body;
    EXPECT_TRUE(fs::exists(base / "NOTAS.txt"));
    EXPECT_TRUE(fs::exists(base / "LISTA_FAZENDAS.csv"));
}

TEST_F(HostedReports, AnotherCompanysCallerIsRefused) {
    put("x.pdf");
    // Replaces the good token that the fixture's constructor set up.
    speak_for("A", "token-errado");
    const auto r = get("/api/files?folder=.");
    EXPECT_NE(r.status, 200) << "a wrong token sees no listing";
    // The file name must not show up in the refusal either.
    EXPECT_EQ(r.body.find("x.pdf"), std::string::npos);
}

TEST_F(DesktopReports, Placeholders) {
    // No client has connected in this test, and each station is still named, with a count of 0.
    EXPECT_EQ(body(get("/api/clients")), (Json{{"balanca_entrada", 0},
                                               {"balanca_conferencia", 0},
                                               {"balanca_visualizador", 0},
                                               {"escritorio", 0},
                                               {"resumo", 0}}));
    EXPECT_EQ(body(get("/api/buffer/retrieve?species=Bovino")), Json::array());
}

TEST(ReportResolution, FoldersAndNames) {
    // The process id keeps runs at the same time out of each other's folder.
    const fs::path base = fs::temp_directory_path() / ("rf_" + std::to_string(::getpid()));
    fs::create_directories(base / "d");
    // The expected paths are made canonical too, because the temporary directory may itself be
    // reached through a link.
    EXPECT_EQ(rf::_resolve_relatorios_folder(base, ""), fs::weakly_canonical(base));
    EXPECT_EQ(rf::_resolve_relatorios_folder(base, " . "), fs::weakly_canonical(base));
    // A backslash is taken as a separator, so a trailing one does not change the folder.
    EXPECT_EQ(rf::_resolve_relatorios_folder(base, "d\\"), fs::weakly_canonical(base / "d"));
    // "d/../../x" goes down one level and up two, so it ends beside the base and gives no folder.
    EXPECT_FALSE(rf::_resolve_relatorios_folder(base, "d/../../x"));
    EXPECT_FALSE(rf::_resolve_latest_folder(base / "nada"));
    // The name is trimmed and cut to its last component, so the dots further left do no harm. In
    // "d/.." the last component is the dots themselves, and that throws.
    EXPECT_EQ(rf::_safe_join_file(base / "d", " x/../d/a.pdf ").filename(), "a.pdf") << "the last component";
    for (const char* bad : {"", ".", "..", "a..b", "d/.."})
        EXPECT_THROW(rf::_safe_join_file(base, bad), server::ApiError) << bad;
    // Some of these are fixed names and others carry a species or a date, so the rule has to match
    // patterns as well as whole names.
    for (const char* s : {"CONTROLE_RASTREABILIDADE_SUINO.csv", "internal_copy_Bovino.csv", "meta_diaria.json",
                          "meta_extras_2025-03-07.json", "gta_prefill_payload.json", "OCORRENCIAS", "backup",
                          "LISTA_PROPRIETARIOS.csv", "banco_rastreabilidade.db"})
        EXPECT_TRUE(rf::is_store_file(s)) << s;
    // NOTAS.csv shows that the extension alone does not make a store file.
    for (const char* d : {"DESCIDA BOVINO.pdf", "NOTAS.csv", "2025-03-07", "PENDENCIAS"})
        EXPECT_FALSE(rf::is_store_file(d)) << d;
    fs::remove_all(base);
}

}  // namespace
