// The company's API token and its data rights over real HTTP on a hosted
// server: ACME signs in to its panel and holds its API token.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "admin/services/webhooks.hpp"
#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"
#include "live_server.hpp"
#include "server/services/company_access.hpp"
#include "support/log_lines.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = server::company_access;
using test_server::LiveServer;
using test_support::HttpResult;

// Exercises the company's token, export, category and deletion routes on a live server, then
// checks the answer against the disk, the registry, the recorded webhooks and the log. The fixture
// starts a hosted server with ACME and BETA registered and gives ACME alone a token and a folder.
// Tests enter with that token or with a cookie from a real login, and build files in ACME's folder
// before calling a route. Configuration, registry cache and webhook record are shared by the
// process, so setup resets them. The last test runs its own server in desktop mode.
constexpr const char* kPassword = "mestre-forte-1";

// The login throttle is one for the process: every login its own address.
std::string fresh_address() {
    static std::atomic<int> n{10};
    const int i = ++n;
    return "X-Forwarded-For: 10.74." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// A body that is not JSON becomes null, so a plain-text answer can be compared without a parse
// error.
Json body_of(const HttpResult& r) { return json_utils::parse(r.body).value_or(Json()); }

// Names are compared exactly, and callers ask in lower case. The first match wins, so a header
// that can repeat, such as the cookie one, needs its own loop.
std::optional<std::string> header_of(const HttpResult& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return std::nullopt;
}

// Keeps the object's own order, so comparing the result with a list checks the order of the keys
// as well as their presence.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Creates the parent folders first, because opening a stream for writing does not create them.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The entries of a ZIP and the text of one of them.
struct Archive {
    // `names` keeps the archive's order, which tests compare; `texts` is for looking up one entry
    // by name.
    std::vector<std::string> names;
    std::map<std::string, std::string> texts;
};
// Reads every entry into memory, so it suits the small exports only. A body that is not a ZIP
// records a failure and gives an empty archive, since a fatal assertion cannot be used in a
// function that returns a value.
Archive read_zip(const std::string& bytes) {
    Archive a;
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer: the bytes stay owned by `bytes`, which must
    // outlive the archive.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    if (!za) {
        // An opened archive owns its source and `zip_close` releases it. When opening fails the
        // source is still ours to free.
        if (src) zip_source_free(src);
        ADD_FAILURE() << "not a ZIP";
        return a;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        const std::string name = zip_get_name(za, i, 0);
        a.names.push_back(name);
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        // The text is sized from the entry's uncompressed size. An entry that cannot be opened
        // stays in the result as that many zero bytes.
        std::string text(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, i, 0);
        if (f) {
            zip_fread(f, text.data(), st.size);
            zip_fclose(f);
        }
        a.texts[name] = text;
    }
    zip_close(za);
    return a;
}

class Lgpd : public ::testing::Test {
protected:
    // The environment is set before `config::reload` and before the app is built. Companies are
    // added after the server is up, through the registry rather than a route.
    void SetUp() override {
        env.set("SERVER_MODE", "1");
        // Temporary files go under the test's own root, where the export test can look for
        // leftovers.
        env.set("TMPDIR", (env.root() / "tmp").string());
        fs::create_directories(env.root() / "tmp");
        config::reload();
        ca::forget_registry_cache();
        webhooks::calls().clear();
        auto o = test_server::options(true);
        // One JSON object per line in a known file lets the deletion test find its business event.
        o.settings.log_json = true;
        o.settings.log_file = (env.root() / "logs" / "servidor.jsonl").string();
        srv = std::make_unique<LiveServer>(server::build_app(o));
        ASSERT_TRUE(srv->ready());
        add("ACME", "acme@frigo.test");
        add("BETA", "beta@frigo.test");
        // Only ACME gets a token here. BETA stays without one so that a test can see the first
        // being issued.
        token = ca::generate_company_api_token("ACME");
        config::ensure_company_dirs("ACME");
    }
    void TearDown() override {
        srv.reset();
        config::reload();
        ca::forget_registry_cache();
    }
    // The assertion returns from `add` alone; setup goes on, with the failure recorded.
    void add(const std::string& id, const std::string& email) {
        Json rec = {{"company_id", id},
                    {"name", "Frigorífico " + id},
                    {"email", email},
                    {"password_hash", security::hash_password(kPassword)}};
        ASSERT_EQ(company_registry::add_company(rec), company_registry::AddOutcome::Added);
    }
    fs::path acme_dir() { return config::company_folder("ACME"); }

    // The "session_token" cookie of ACME's login; `panel` a login to its panel.
    std::string login_cookie(bool panel) {
        // A login with a redirect to "/escritorio/" gives a web-app session, which the data routes
        // refuse; without one it is the panel's.
        const std::string redirect = panel ? "" : "?redirect=%2Fescritorio%2F";
        auto r = test_support::http_request("POST", srv->url("/api/auth/login" + redirect),
                                            Json({{"email", "acme@frigo.test"}, {"password", kPassword}}).dump(),
                                            {"Content-Type: application/json", fresh_address()});
        EXPECT_EQ(body_of(r)["success"], true) << r.body;
        // Keeps only the name and value: "session_token=abc; Path=/" becomes "Cookie:
        // session_token=abc". With no such header the result is empty.
        for (const auto& [k, v] : r.headers)
            if (k == "set-cookie" && v.starts_with("session_token=")) return "Cookie: " + v.substr(0, v.find(';'));
        return "";
    }
    // The caller chooses the address: a fresh one keeps the throttle out of the way, a repeated
    // one sets it off.
    HttpResult issue(const std::string& email, const std::string& password, const std::string& address) {
        return test_support::http_request("POST", srv->url("/api/company/api-token"),
                                          Json({{"email", email}, {"password", password}}).dump(),
                                          {"Content-Type: application/json", address});
    }
    // The query always names ACME, so a different company in `body` is a contradiction the route
    // must notice.
    HttpResult delete_me(const Json& body, const std::vector<std::string>& headers) {
        auto h = headers;
        h.push_back("Content-Type: application/json");
        return test_support::http_request("POST", srv->url("/api/company/delete-me?company_id=ACME"), body.dump(), h);
    }

    test_support::TestEnv env;
    // Declared after `env` so that it is destroyed first; `TearDown` normally stops the server
    // before that.
    std::unique_ptr<LiveServer> srv;
    std::string token;
};

}  // namespace

TEST_F(Lgpd, ApiTokenIsIssuedOnceAndFailuresLookAlike) {
    auto first = issue("acme@frigo.test", kPassword, fresh_address());
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(keys(body_of(first)), (std::vector<std::string>{"success", "company_id", "api_token"}));
    // Issuing hands back the token made in setup rather than a new one, so programs already using
    // it keep working.
    EXPECT_EQ(body_of(first)["api_token"], token);
    // Spaces around the e-mail and its letter case make no difference.
    auto capitals = issue("  ACME@Frigo.TEST ", kPassword, fresh_address());
    EXPECT_EQ(body_of(capitals)["api_token"], token);
    EXPECT_EQ(body_of(capitals)["company_id"], "ACME");

    // A company without a token gets one, and keeps it.
    auto beta = body_of(issue("beta@frigo.test", kPassword, fresh_address()));
    EXPECT_TRUE(std::regex_match(beta["api_token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(body_of(issue("beta@frigo.test", kPassword, fresh_address()))["api_token"], beta["api_token"]);

    // An unknown e-mail and a wrong password must give the same status and text, so the answer
    // does not tell whether the e-mail is registered. A missing password is a malformed request
    // and gets 400.
    struct Case {
        const char* name;
        std::string email, password;
        long status;
        const char* message;
    } cases[] = {
        {"unknown e-mail", "ninguem@frigo.test", kPassword, 403, "Senha incorreta"},
        {"wrong password", "acme@frigo.test", "errada", 403, "Senha incorreta"},
        {"no password", "acme@frigo.test", "", 400, "Email e senha obrigatorios"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = issue(c.email, c.password, fresh_address());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_of(r), Json({{"success", false}, {"message", c.message}}));
    }
}

TEST_F(Lgpd, FiveWrongPasswordsLockEvenTheRightOne) {
    // One address for all six attempts, since failures from fresh addresses would not show the
    // lock. Five wrong ones get 403, and the sixth gets 429 though its password is right.
    const std::string address = fresh_address();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(issue("acme@frigo.test", "errada", address).status, 403);
    auto r = issue("acme@frigo.test", kPassword, address);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(body_of(r)["success"], false);
    EXPECT_TRUE(std::regex_match(body_of(r)["message"].get<std::string>(),
                                 std::regex(R"(Muitas tentativas\. Tente novamente em \d+s\.)")))
        << r.body;
}

TEST_F(Lgpd, ExportOfAnEmptyCompanyHoldsTheMetadataAlone) {
    // ACME has its folder from setup but no files in it, so the archive holds the metadata entry
    // alone.
    auto r = test_support::http_get(srv->url("/api/company/export-data"), {login_cookie(true)});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(header_of(r, "content-type").value_or(""), "application/zip");
    const std::string disposition = header_of(r, "content-disposition").value_or("");
    EXPECT_TRUE(std::regex_match(disposition, std::regex(R"(attachment; filename=LGPD_EXPORT_ACME_\d{8}_\d{6}\.zip)")))
        << disposition;
    auto zip = read_zip(r.body);
    ASSERT_EQ(zip.names, std::vector<std::string>{"METADATA.json"});
    auto meta = json_utils::parse(zip.texts["METADATA.json"]).value_or(Json());
    EXPECT_EQ(keys(meta), (std::vector<std::string>{"company_id", "exported_at", "lgpd_article", "data_categories"}));
    EXPECT_EQ(meta["company_id"], "ACME");
    // The fraction of a second is optional, but has six digits when present; the time ends in "Z".
    EXPECT_TRUE(std::regex_match(meta["exported_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)")));
    EXPECT_EQ(meta["data_categories"], Json({"dados_rastreabilidade", "configuracoes", "ocorrencias", "relatorios"}));
}

TEST_F(Lgpd, ExportNamesEntriesByTheirFolderAndNeverFollowsLinks) {
    // One file for each kind of entry: a photo, a dated report and a settings file. The prefix in
    // the archive comes from the kind, and the path inside the company's folder follows it, as in
    // "ocorrencias/" + "OCORRENCIAS/640/a.jpg".
    write(acme_dir() / "OCORRENCIAS" / "640" / "a.jpg", "foto");
    write(acme_dir() / "2025-03-05" / "x.pdf", "%PDF-1.4");
    write(acme_dir() / "header_config.json", "{}");
    write(env.root() / "alheio" / "segredo.pdf", "outra empresa");
    // Two ways out of the folder: a linked directory and a linked file. Neither may appear in the
    // names below, not even as an empty entry.
    fs::create_directory_symlink(env.root() / "alheio", acme_dir() / "OCORRENCIAS" / "link");
    fs::create_symlink(env.root() / "alheio" / "segredo.pdf", acme_dir() / "b.pdf");

    // The token opens it as well as the panel session.
    auto r = test_support::http_get(srv->url("/api/company/export-data?company_id=ACME"), {"X-API-Token: " + token});
    ASSERT_EQ(r.status, 200) << r.body;
    auto zip = read_zip(r.body);
    // The whole list is compared, so an extra entry or a change of order fails too; the metadata
    // comes last.
    EXPECT_EQ(zip.names, (std::vector<std::string>{"config/header_config.json", "ocorrencias/OCORRENCIAS/640/a.jpg",
                                                   "relatorios/2025-03-05/x.pdf", "METADATA.json"}));
    EXPECT_EQ(zip.texts["ocorrencias/OCORRENCIAS/640/a.jpg"], "foto");
}

// The process's resident memory now and at its peak since the last reset, in bytes.
std::pair<long, long> resident_memory() {
    // A line such as "VmRSS:   2048 kB" is cut after its 6-character label; `stol` skips the
    // spaces and stops at the unit, and 2048 * 1024 gives 2097152 bytes. A field that is not found
    // stays -1.
    std::ifstream in("/proc/self/status");
    long now = -1, peak = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) now = std::stol(line.substr(6)) * 1024;
        if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6)) * 1024;
    }
    return {now, peak};
}

// Write callback for libcurl, which aborts the transfer unless the full `size * n` is returned. It
// sends the data to disk because client and server share this process, and a body kept here would
// count in the measured peak.
size_t to_file(char* p, size_t size, size_t n, void* out) {
    static_cast<std::ofstream*>(out)->write(p, static_cast<std::streamsize>(size * n));
    return size * n;
}

// 200 MB of photos go out through the disk, never whole in memory, and the
// archive the server built is gone once it has been sent.
TEST_F(Lgpd, AnExportOf200MBOfPhotosStaysOutOfMemoryAndLeavesNoFile) {
    std::string photo(200 * 1024, '\0');
    // A xorshift generator with a fixed, non-zero start (zero would only ever yield zeros). Its
    // noise hardly compresses, so the archive stays about as large as the photos.
    std::uint64_t x = 88172645463325252ull;
    for (auto& c : photo) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    for (int i = 0; i < 1000; ++i) {
        // Makes each photo differ without changing its length: 10000000 + i has 8 digits for all i
        // up to 999.
        photo.replace(0, 8, std::to_string(10000000 + i));
        // Photos are spread over ten folders, 600 to 609. Number 997 goes to 607, the entry looked
        // up at the end.
        write(acme_dir() / "OCORRENCIAS" / std::to_string(600 + i % 10) / ("f" + std::to_string(i) + ".jpg"), photo);
    }
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";  // the peak starts again from now
        // The stream buffers the write, so a refusal by the kernel shows only after the flush.
        // Without the reset, the peak would include earlier work and the measure would mean
        // nothing.
        if (!clear.flush()) GTEST_SKIP() << "the peak memory cannot be reset here";
    }
    // Taken after the photos are written and the peak is reset, so the test's own buffers count in
    // the baseline and not in the growth.
    const long before = resident_memory().first;

    const fs::path saved = env.root() / "export.zip";
    long status = 0;
    {
        // The block closes the file, and so writes out its last bytes, before the archive is
        // opened below.
        std::ofstream out(saved, std::ios::binary);
        CURL* c = curl_easy_init();
        // libcurl does not copy this list, so it must live until the transfer ends and is freed
        // only afterwards.
        curl_slist* headers = curl_slist_append(nullptr, ("X-API-Token: " + token).c_str());
        const std::string url = srv->url("/api/company/export-data?company_id=ACME");
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_file);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
        ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(c);
    }
    // The peak covers both building and sending the archive, as both happened since the reset.
    const long peak = resident_memory().second;
    ASSERT_EQ(status, 200);
    std::cout << "export of 200 MB of photos: peak " << (peak - before) / 1048576 << " MB above the "
              << before / 1048576 << " MB before\n";
    // The photos total 200 KiB * 1000, about 195 MiB, so a server holding the whole archive would
    // go well past 50 MiB.
    EXPECT_LT(peak - before, 50L * 1024 * 1024);

    int err = 0;
    zip_t* za = zip_open(saved.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    EXPECT_EQ(zip_get_num_entries(za, 0), 1001) << "the photos and the metadata";
    zip_stat_t st;
    // Checks one entry's uncompressed size from the directory, without extracting it.
    ASSERT_EQ(zip_stat(za, "ocorrencias/OCORRENCIAS/607/f997.jpg", 0, &st), 0);
    EXPECT_EQ(st.size, photo.size());
    zip_close(za);
    std::vector<std::string> left;
    // The iterator throws if the folder does not exist, so this also shows that the export used
    // the temporary folder set up for it.
    for (const auto& e : fs::directory_iterator(env.root() / "tmp" / "tavernil-lgpd"))
        left.push_back(e.path().string());
    // The message is evaluated only when the check fails, so `front` is never called on an empty
    // list.
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(Lgpd, DataRoutesRefuseAnAppSessionAnotherCompanyAndNoCredential) {
    const std::string app_session = login_cookie(false);
    // Each row fails for its own reason: the wrong kind of session, no credential, or a valid
    // token used for another company.
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> headers;
        long status;
    } cases[] = {
        {"export, a web-app session", "/api/company/export-data", {app_session}, 403},
        {"categories, a web-app session", "/api/company/data-categories", {app_session}, 403},
        {"export, nothing", "/api/company/export-data", {}, 403},
        {"export, BETA with ACME's token", "/api/company/export-data?company_id=BETA", {"X-API-Token: " + token}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test_support::http_get(srv->url(c.path), c.headers).status, c.status);
    }
    // The confirmation is the right one, so the session is the only ground left for refusing.
    auto del = delete_me({{"confirmation", "CONFIRMO EXCLUSÃO"}}, {app_session});
    EXPECT_EQ(del.status, 403);
    EXPECT_TRUE(fs::is_directory(acme_dir()));
}

TEST_F(Lgpd, DeleteMeRefusesBeforeItRemovesAnything) {
    const std::string panel = login_cookie(true);
    // The phrase must match exactly; the same words in lower case are refused. These refusals are
    // plain text, so the body is compared as it is.
    auto wrong = delete_me({{"confirmation", "confirmo exclusão"}}, {panel});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body,
              "Confirmação inválida. Envie: {\"confirmation\": \"CONFIRMO EXCLUSÃO\", \"company_id\": \"SEU_ID\"}");
    auto other = delete_me({{"confirmation", "CONFIRMO EXCLUSÃO"}, {"company_id", "BETA"}}, {panel});
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, "company_id não confere com a sessão/token");
    // Session, phrase and company are all good here; the foreign `Origin` alone causes the 403.
    auto foreign = delete_me({{"confirmation", "CONFIRMO EXCLUSÃO"}}, {panel, "Origin: https://outro.example"});
    EXPECT_EQ(foreign.status, 403);
    // After all three refusals the folder and the record are still there and no webhook was sent.
    EXPECT_TRUE(fs::is_directory(acme_dir()));
    EXPECT_TRUE(company_registry::get_company_by_id("ACME"));
    EXPECT_TRUE(webhooks::calls().all().empty());
}

TEST_F(Lgpd, DeleteMeRemovesTheFolderTheRecordAndTheSessions) {
    // The folder holds a real file and a link to a directory outside it. Deletion must remove the
    // link itself and leave its target alone.
    write(acme_dir() / "OCORRENCIAS" / "640" / "a.jpg", "foto");
    write(env.root() / "alheio" / "fica.txt", "outra coisa");
    fs::create_directory_symlink(env.root() / "alheio", acme_dir() / "link");
    // The login comes before the deletion, to have a live session that can be tried afterwards.
    const std::string panel = login_cookie(true);

    // " acme " is accepted as ACME: spaces and case are ignored in the company id, unlike in the
    // confirmation.
    auto r = delete_me({{"confirmation", "CONFIRMO EXCLUSÃO"}, {"company_id", " acme "}}, {"X-API-Token: " + token});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json b = body_of(r);
    EXPECT_EQ(keys(b),
              (std::vector<std::string>{"success", "company_id", "deleted_at", "deleted_items", "errors", "message"}));
    EXPECT_EQ(b["success"], true);
    EXPECT_EQ(b["message"], "Dados da empresa eliminados conforme LGPD Art. 18");
    // The items are listed in the order folder, then record, and the folder is given by its full
    // path.
    EXPECT_EQ(b["deleted_items"], Json({"Diretório: " + acme_dir().string(), "Registro em companies.json"}));
    EXPECT_FALSE(fs::exists(acme_dir()));
    EXPECT_TRUE(fs::exists(env.root() / "alheio" / "fica.txt")) << "the link was followed";
    // Searches the raw file, so any mention of ACME left in it would fail, not only its record.
    EXPECT_EQ(test_support::read_file(config::get_license_dir() / "companies.json").find("ACME"), std::string::npos);
    EXPECT_TRUE(company_registry::get_company_by_id("BETA"));
    // The panel session of the company is gone with it.
    EXPECT_NE(test_support::http_get(srv->url("/api/company/data-categories"), {panel}).status, 200);

    const auto calls = webhooks::calls().all();
    ASSERT_EQ(calls.size(), 1u);
    // The webhook must carry the same `deleted_at` as the answer, so the two can be matched. The
    // text is compared whole, which fixes the order of the keys too.
    EXPECT_EQ(calls[0], "send_webhook(company.deleted, " +
                            Json({{"company_id", "ACME"},
                                  {"deleted_at", b["deleted_at"]},
                                  {"reason", "LGPD Art. 18 - Eliminação solicitada pelo titular"}})
                                .dump() +
                            ")");
    auto business = test_support::of_logger(
        test_support::json_lines(test_support::read_file(env.root() / "logs" / "servidor.jsonl")), "business");
    ASSERT_FALSE(business.empty());
    EXPECT_EQ(business.back()["message"], "Business event: lgpd_delete_me");
    // The log tells who asked: here the token, not the panel session that was also open.
    EXPECT_EQ(business.back()["requested_by"], "company_token");
}

TEST_F(Lgpd, DataCategoriesInTheirOrderWithTheFilesThatExist) {
    // Only this settings file is created, so `existing_files` must list it and nothing else,
    // whatever `files` names.
    write(acme_dir() / "header_config.json", "{}");
    auto r = test_support::http_get(srv->url("/api/company/data-categories"), {login_cookie(true)});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json b = body_of(r);
    EXPECT_EQ(keys(b), (std::vector<std::string>{"company_id", "categories", "total_categories"}));
    EXPECT_EQ(keys(b["categories"]), (std::vector<std::string>{"dados_rastreabilidade", "configuracoes", "ocorrencias",
                                                               "relatorios", "identificacao"}));
    EXPECT_EQ(keys(b["categories"]["configuracoes"]),
              (std::vector<std::string>{"description", "files", "retention", "legal_basis", "existing_files"}));
    EXPECT_EQ(b["categories"]["configuracoes"]["existing_files"], Json({"header_config.json"}));
    EXPECT_EQ(b["total_categories"], 5);
}

// Stands outside the fixture because it needs the mode without hosting, where the data sits
// directly in the application's folder. The right confirmation is sent, so the mode alone explains
// the refusal.
TEST(LgpdDesktop, DeleteMeIsRefusedAndRemovesNothing) {
    test_support::TestEnv env;
    config::reload();
    write(env.app_dir() / "header_config.json", "{}");
    {
        // The inner block stops the server before the file is checked and the configuration
        // reloaded.
        LiveServer srv(server::build_app(test_server::options(false)));
        ASSERT_TRUE(srv.ready());
        auto r = test_support::http_request("POST", srv.url("/api/company/delete-me"),
                                            Json({{"confirmation", "CONFIRMO EXCLUSÃO"}}).dump(),
                                            {"Content-Type: application/json"});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "Exclusão indisponível no programa desktop");
    }
    EXPECT_TRUE(fs::exists(env.app_dir() / "header_config.json"));
    config::reload();
}
