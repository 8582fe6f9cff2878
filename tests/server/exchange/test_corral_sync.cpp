/*
 * Exercises the routes by which a desktop sends its corral data to a server: record tables as
 * JSON, scale files as JSON, and a zip of the data folder, along with the routes that empty the
 * records and start the cloud copy. HostedSync acts as company A with a fresh token, and its tests
 * post a request, then inspect the files under base, since a skipped archive member does not show
 * in the answer. DesktopSync repeats the archive and cloud calls on the desktop's own server. The
 * last test checks the archive's naming rule directly, without a server.
 */
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "../reports/reports_fixture.hpp"
#include "server/services/exchange/corral_sync.hpp"
#include "store/database.hpp"
#include "zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using reports_test::Reports;
namespace cs = server::exchange::corral_sync;

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one. After a failed read the caller still gets a table, so its own checks run on.
TextTable read_table(const fs::path& p) {
    auto r = database::safe_read_csv(p);
    EXPECT_TRUE(r.ok) << p << ": " << r.error;
    return r.table;
}

// A hosted company "A" whose requests carry its token.
class HostedSync : public Reports {
protected:
    // The token is kept as well as handed to speak_for, because post_archive and the raw request
    // below write their own headers.
    HostedSync() : Reports(true) {
        token = server::company_access::generate_company_api_token("A");
        speak_for("A", token);
    }

    // Sends data unchanged as the part "file", so it need not be a zip at all. The query and
    // with_token let a test leave out the credential while the rest of the request stays the same.
    test_support::HttpResult post_archive(const std::string& data, const std::string& query = "?company_id=A",
                                          bool with_token = true) {
        const std::string boundary = "----limite56";
        const std::string body = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dados_curral.zip\"\r\n"
                                 "Content-Type: application/zip\r\n\r\n" +
                                 data + "\r\n--" + boundary + "--\r\n";
        std::vector<std::string> h = {"Content-Type: multipart/form-data; boundary=" + boundary};
        if (with_token) h.push_back("X-API-Token: " + token);
        return test_support::http_request("POST", server().url("/api/sync/dados-curral-zip" + query), body, h, 120);
    }
    // What the data folder holds.
    std::set<std::string> tree() const {
        // Folders are listed as well as files, with paths relative to base and forward slashes.
        // The set makes comparisons independent of the order in which the directory is walked.
        // base must exist, or the iterator throws.
        std::set<std::string> out;
        for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it)
            out.insert(fs::relative(it->path(), base).generic_string());
        return out;
    }
    // Lies apart from base, so what is put here while a zip is built does not show up in tree().
    fs::path scratch() const { return env.root() / "scratch"; }

    std::string token;
};

TEST_F(HostedSync, CurralRebuildsTheInternalCopiesInRecordColumns) {
    // One Bovino row mixes the cases: "espécie" and "g.t.a." must find their upper-case columns,
    // "Nome" is no record column and is dropped, and the number 3 is stored as the text 3. "../x"
    // is a species name that would lead out of the folder.
    const Json body = {
        {"company_id", "A"},
        {"species_data",
         {{"Bovino", {{{"espécie", "Bovino"}, {"Nome", "fora"}, {"FERRO", "745"}, {"MACHOS", 3}, {"g.t.a.", "99"}}}},
          {"../x", {{{"FERRO", "1"}}}},
          {"Suíno", Json::array()}}}};
    const auto r = post("/api/sync/curral", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // The refused name is left out of the message and does not fail the request.
    EXPECT_EQ(Reports::body(r), (Json{{"success", true}, {"message", "Sincronizado: Bovino, Suíno"}}));

    const TextTable bovino = read_table(base / "internal_copy_Bovino.csv");
    EXPECT_EQ(bovino.columns(), database::COLUNAS_CSV());
    ASSERT_EQ(bovino.row_count(), 1u);
    EXPECT_EQ(bovino.get(0, "ESPÉCIE"), "Bovino");
    EXPECT_EQ(bovino.get(0, "MACHOS"), "3");
    EXPECT_EQ(bovino.get(0, "G.T.A."), "99");
    EXPECT_FALSE(bovino.has_column("Nome"));
    // The desktop's delete sends a species left without records as []: its copy empties.
    const TextTable suino = read_table(base / "internal_copy_Suíno.csv");
    EXPECT_EQ(suino.columns(), database::COLUNAS_CSV());
    EXPECT_EQ(suino.row_count(), 0u);
    // Joined to the file prefix, "../x" would give a folder "internal_copy_.." inside base; taken
    // as a path it would give x.csv beside base. Both places are checked.
    EXPECT_FALSE(fs::exists(base / "internal_copy_.."));
    EXPECT_FALSE(fs::exists(base.parent_path() / "x.csv"));
}

TEST_F(HostedSync, CompanyIsRequiredOnTheHostedServer) {
    // The body names no company and the first two requests carry neither query nor token. The
    // third names company A with a wrong token, so it passes the first check and is stopped at the
    // credential.
    const Json body = {{"species_data", {{"Bovino", Json::array()}}}};
    for (const char* path : {"/api/sync/curral", "/api/sync/full"}) {
        const auto r =
            test_support::http_request("POST", server().url(path), body.dump(), {"Content-Type: application/json"});
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(Reports::body(r), (Json{{"detail", "company_id obrigatório"}})) << path;
    }
    const auto wrong = test_support::http_request("POST", server().url("/api/sync/curral?company_id=A"), body.dump(),
                                                  {"Content-Type: application/json", "X-API-Token: outro"});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_FALSE(fs::exists(base / "internal_copy_Bovino.csv"));
}

TEST_F(HostedSync, FullReplacesTheScaleFilesWithTheRequiredColumns) {
    // Holds 73 keys: DATA, FERRO, one name of 65 bytes and 70 extras, enough to run into the
    // column cap.
    Json wide = {{"DATA", "10/12/2026"}, {"FERRO", "9"}, {std::string(65, 'N'), "nome longo"}};
    for (int i = 0; i < 70; ++i) wide["EXTRA_" + std::to_string(i)] = i;
    const Json body = {
        {"species_data", Json::object()},
        {"balanca_entrada", {{{"DATA", "10/12/2026"}, {"TOTAL", 12}}, {{"FERRO", "7"}}, wide}},
    };
    const auto r = post("/api/sync/full", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Reports::body(r).value("message", ""), "Sincronizado: espécies=0, balanca_session=0, balanca_entrada=3");

    const TextTable entrada = read_table(base / "CONTROLE_BALANCA_ENTRADA.csv");
    ASSERT_EQ(entrada.row_count(), 3u);
    for (const auto& c : cs::required_scale_columns()) EXPECT_TRUE(entrada.has_column(c)) << c;
    EXPECT_EQ(entrada.get(0, "TOTAL"), "12");
    // The second row sent only FERRO. Missing counts such as TOTAL and FÊMEAS are filled with 0,
    // while a missing text column such as G.T.A. stays empty.
    EXPECT_EQ(entrada.get(1, "TOTAL"), "0");
    EXPECT_EQ(entrada.get(1, "FÊMEAS"), "0");
    EXPECT_EQ(entrada.get(1, "G.T.A."), "");
    EXPECT_EQ(entrada.get(1, "FERRO"), "7");
    EXPECT_EQ(entrada.column_count(), cs::kMaxScaleColumns) << "a row's many keys are capped";
    EXPECT_FALSE(entrada.has_column(std::string(65, 'N')));
    EXPECT_FALSE(fs::exists(base / "BALANCA_SESSION_CACHE.csv")) << "an absent list leaves its file alone";

    // An absent list and an empty one are both reported as 0 but differ on disk: the absent one
    // touched no file above, the empty one now writes a session file with the required columns and
    // no rows.
    const auto emptied = post("/api/sync/full", Json{{"balanca_session", Json::array()}}.dump());
    ASSERT_EQ(emptied.status, 200) << emptied.body;
    EXPECT_EQ(Reports::body(emptied).value("message", ""),
              "Sincronizado: espécies=0, balanca_session=0, balanca_entrada=0");
    const TextTable session = read_table(base / "BALANCA_SESSION_CACHE.csv");
    EXPECT_EQ(session.columns(), cs::required_scale_columns());
    EXPECT_EQ(session.row_count(), 0u);
}

TEST_F(HostedSync, ArchiveMembersFollowTheSkipRules) {
    // The folder exists before the upload, so "sub" belongs in the expected listing as a folder of
    // its own.
    fs::create_directories(base / "sub");
    std::ofstream(base / "CONTROLE_RASTREABILIDADE_BOVINO.csv") << "FERRO\r\n1\r\n";
    // The second is even because a zip entry's classic time field counts in steps of two seconds;
    // an odd one could not come back exactly.
    const std::time_t at = zip_test::local_moment(14, 3, 10);
    const std::string zip = zip_test::make_zip(
        {
            {"C:/x.csv"},
            {"/abs.csv"},
            {"../up.csv"},
            {"a/../../b.csv"},
            {"a\\b.csv"},
            {"p.exe"},
            {"elo.csv", "/etc/passwd", 0, true},
            {"CONTROLE_RASTREABILIDADE_BOVINO.csv", "FERRO\r\n2\r\n"},
            {"backup/x.csv"},
            {"meta_diaria.json", "{}"},
            {"NOTAS.csv", "a;b", at},
            {"LEIAME", "leia"},
            {"sub/ok.csv", "ok"},
            {"Relatorio.PDF", "%PDF"},
        },
        scratch());
    // Skipped members do not fail the upload: the answer is 200 with ok true although most of the
    // names sent here are left out.
    const auto r = post_archive(zip);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Reports::body(r), (Json{{"ok", true}}));

    std::set<std::string> found = tree();
    // Comparing the whole listing also catches leftovers, such as a "backup" folder made for a
    // member that was then skipped.
    EXPECT_EQ(found, (std::set<std::string>{"CONTROLE_RASTREABILIDADE_BOVINO.csv", "NOTAS.csv", "LEIAME", "sub",
                                            "sub/ok.csv", "Relatorio.PDF"}));
    // The archive carried brand 2 for this file; the record already here, with brand 1, wins.
    EXPECT_EQ(zip_test::read_bytes(base / "CONTROLE_RASTREABILIDADE_BOVINO.csv"), "FERRO\r\n1\r\n");
    EXPECT_EQ(zip_test::read_bytes(base / "sub/ok.csv"), "ok");
    // tree() looks only inside base, so a member that climbed out needs a check of its own.
    EXPECT_FALSE(fs::exists(base.parent_path() / "up.csv"));

    // The member's stored time, read as local time, is the file's.
    struct stat st {};
    ASSERT_EQ(::stat((base / "NOTAS.csv").c_str(), &st), 0);
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    // Packs the time into one number: 14 * 10000 + 3 * 100 + 10 = 140310.
    EXPECT_EQ(tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec, 140310);
    EXPECT_EQ(st.st_atime, st.st_mtime);
}

TEST_F(HostedSync, MemberLimitCountsRealBytes) {
    // Declares 1 KB, holds 60 MiB: skipped once its real bytes pass the limit.
    std::vector<zip_test::Member> members = {
        {"antes.csv", "a"}, {"grande.csv", std::string(60u << 20, '0')}, {"depois.txt", "d"}};
    std::string zip = zip_test::make_zip(members, scratch());
    // Frees the 60 MiB of content before the upload, as the zip is already built.
    members.clear();
    // Done on the finished zip, since make_zip records the true size. A reader that trusted the
    // declared 1024 bytes would let the member through.
    zip_test::declare_size(zip, "grande.csv", 1024);
    const auto r = post_archive(zip);
    ASSERT_EQ(r.status, 200) << r.body;
    // Neither the large member nor a part of it remains, and the members before and after it are
    // still unpacked.
    EXPECT_EQ(tree(), (std::set<std::string>{"antes.csv", "depois.txt"}));
}

TEST_F(HostedSync, ArchiveRefusals) {
    EXPECT_EQ(Reports::body(post_archive("")), (Json{{"ok", false}, {"error", "zip vazio"}}));

    const auto not_zip = post_archive("isto não é um zip");
    EXPECT_EQ(not_zip.status, 500);
    // The fallback is true, so an answer without an "ok" key fails the check too.
    EXPECT_EQ(Reports::body(not_zip).value("ok", true), false);

    std::vector<zip_test::Member> many;
    // The <= makes one member more than kMaxMembers.
    for (std::size_t i = 0; i <= cs::kMaxMembers; ++i) many.push_back({"m" + std::to_string(i) + ".txt", "m"});
    const auto too_many = post_archive(zip_test::make_zip(many, scratch()));
    EXPECT_EQ(too_many.status, 413);
    EXPECT_EQ(Reports::body(too_many), (Json{{"ok", false}, {"error", "zip muito grande"}}));

    // Real bytes past the whole-archive cap refuse it all, however the members are sized.
    std::vector<zip_test::Member> bulky;
    // Eleven members of 50 MiB come to 550 MiB. They point at this one string instead of each
    // holding a copy, so it must outlive make_zip.
    const std::string fifty(50u << 20, 'z');
    for (int i = 0; i < 11; ++i) bulky.push_back({.name = "b" + std::to_string(i) + ".csv", .shared = &fifty});
    const auto too_much = post_archive(zip_test::make_zip(bulky, scratch()));
    EXPECT_EQ(too_much.status, 413);

    // One byte over the limit, counting the file's content alone; the multipart framing comes on
    // top.
    const auto too_big = post_archive(std::string(cs::kMaxUploadBytes + 1, 'z'));
    EXPECT_EQ(too_big.status, 413);
    EXPECT_EQ(Reports::body(too_big), (Json{{"ok", false}, {"error", "zip muito grande"}}));
    // Checked after the whole series, so it also covers the archives whose single members would
    // each have been acceptable.
    EXPECT_TRUE(tree().empty()) << "a refused archive writes nothing";
}

TEST_F(HostedSync, LargeArchiveNeedsItsCredentialBeforeTheBody) {
    const std::string zip = zip_test::make_zip({{"a.csv", "a"}}, scratch());
    // Two MiB of trailing spaces push the body over the limit for callers without a token. The 413
    // must lack the route's own text, which shows that the request was stopped before the archive
    // route handled it.
    const auto untokened = post_archive(zip + std::string(2u << 20, ' '), "?company_id=A", false);
    EXPECT_EQ(untokened.status, 413) << "no larger limit without the token";
    EXPECT_EQ(untokened.body.find("zip muito grande"), std::string::npos);
    // The same zip without the padding gets far enough for the credential check, hence 403 and not
    // 413.
    const auto small = post_archive(zip, "?company_id=A", false);
    EXPECT_EQ(small.status, 403);
    EXPECT_EQ(Reports::body(small).value("detail", ""), "Token de API inválido para esta empresa");

    // A body far beyond the route's limit is refused on its head.
    const std::string head =
        "POST /api/sync/dados-curral-zip?company_id=A HTTP/1.1\r\nHost: x\r\nX-API-Token: " + token +
        "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 400000000\r\n"
        "Connection: close\r\n\r\n";
    EXPECT_EQ(test_server::raw_status(test_server::raw_exchange(server().port(), head)), 413);
    EXPECT_TRUE(tree().empty());
}

TEST_F(HostedSync, ZerarBancoClearsTheCompanysRecordFiles) {
    std::ofstream(base / "CONTROLE_RASTREABILIDADE_BOVINO.csv") << "FERRO,TOTAL\r\n745,10\r\n";
    // Without a company the request never reaches the records: the gate stops it,
    // and the route's own guard answers when called directly.
    const auto anonymous = test_support::http_request("POST", server().url("/api/principal/zerar-banco"));
    EXPECT_NE(anonymous.status, 200);
    // Dispatching on the app object skips the HTTP connection, so the answer comes from the
    // application's own handling of a request without a company.
    server::Request direct;
    direct.method = "POST";
    direct.path = "/api/principal/zerar-banco";
    const auto refused = server().app().dispatch(direct);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(Json::parse(refused.body), (Json{{"detail", "company_id obrigatório"}}));
    // Both refused calls must have left the row in place before the real clearing below.
    EXPECT_EQ(read_table(base / "CONTROLE_RASTREABILIDADE_BOVINO.csv").row_count(), 1u);

    const auto r = post("/api/principal/zerar-banco", "");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Reports::body(r),
              (Json{{"success", true}, {"message", "Todos os bancos de dados foram limpos com sucesso."}}));
    const TextTable cleared = read_table(base / "CONTROLE_RASTREABILIDADE_BOVINO.csv");
    // The file keeps the two columns it had; it is not rebuilt with the full set of record
    // columns.
    EXPECT_EQ(cleared.columns(), (std::vector<std::string>{"FERRO", "TOTAL"}));
    EXPECT_EQ(cleared.row_count(), 0u);
}

// The hosted server's copy of every company's files is the operator's call.
TEST_F(HostedSync, CloudSyncIsTheOperatorsOnTheHostedServer) {
    // The company's valid token is not enough here. The second server below gets the same token
    // and differs by an operator_check that accepts, so that check alone turns 403 into 200.
    const auto refused = post("/api/cloud/sync", "");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(Reports::body(refused), (Json{{"detail", "Não autorizado"}}));

    auto options = test_server::options(true);
    options.operator_check = [](const server::Request&) { return true; };
    test_server::LiveServer operator_server(server::build_app(options));
    ASSERT_TRUE(operator_server.ready());
    const auto r = test_support::http_request("POST", operator_server.url("/api/cloud/sync?company_id=A"), "",
                                              {"X-API-Token: " + token});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Reports::body(r), (Json{{"success", true}, {"message", "Sincronização em nuvem disparada."}}));
}

// The desktop's own server: local callers need no credential for the record
// syncs, and its program folder's own files are never replaced by an archive.
class DesktopSync : public Reports {};

TEST_F(DesktopSync, CloudSyncAndArchiveOnTheDesktop) {
    const auto r = post("/api/cloud/sync", "");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Reports::body(r).value("message", ""), "Sincronização em nuvem disparada.");

    const fs::path program = data();
    std::ofstream(program / "CONTROLE_RASTREABILIDADE_BOVINO.csv") << "FERRO\r\n1\r\n";
    // Three outcomes in one zip: the record file exists and is kept, remote_config.json is refused
    // although no such file is here, and nota.txt is written.
    const std::string zip = zip_test::make_zip(
        {{"CONTROLE_RASTREABILIDADE_BOVINO.csv", "FERRO\r\n2\r\n"}, {"remote_config.json", "{}"}, {"nota.txt", "n"}},
        env.root() / "scratch");
    // Builds its own multipart body because post_archive belongs to HostedSync. The request names
    // no company.
    const std::string boundary = "----b56";
    const std::string body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dados_curral.zip\"\r\n\r\n" +
        zip + "\r\n--" + boundary + "--\r\n";
    const auto up = test_support::http_request(
        "POST", url("/api/sync/dados-curral-zip"), body,
        {"X-API-Token: tok-planta", "Content-Type: multipart/form-data; boundary=" + boundary});
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(zip_test::read_bytes(program / "CONTROLE_RASTREABILIDADE_BOVINO.csv"), "FERRO\r\n1\r\n");
    EXPECT_FALSE(fs::exists(program / "remote_config.json"));
    EXPECT_EQ(zip_test::read_bytes(program / "nota.txt"), "n");
}

// An empty target means the member is skipped. "a/../b.csv" is refused even though it would
// resolve inside the folder, while empty and "." steps are merely folded. The leading dot of
// ".oculto" does not start an extension, and extensions match in either case while the name keeps
// its spelling.
TEST(CorralSyncNames, MemberNames) {
    struct Case {
        const char* name;
        std::string member, target;
    } cases[] = {
        {"plain", "a.csv", "a.csv"},
        {"redundant steps folded", "sub//./b.CSV", "sub/b.CSV"},
        {"no extension", "LEIAME", "LEIAME"},
        {"hidden file has no extension", "sub/.oculto", "sub/.oculto"},
        {"folder entry", "sub/", ""},
        {"climbing", "a/../b.csv", ""},
        {"drive letter", "C:/x.csv", ""},
        {"backslash", "..\\x.csv", ""},
        {"control character", "a\x01.csv", ""},
        {"disallowed extension", "x.db", ""},
        {"capital extension allowed", "x.DOCX", "x.DOCX"},
    };
    for (const auto& c : cases) EXPECT_EQ(cs::member_target_name(c.member), c.target) << c.name;
}

}  // namespace
