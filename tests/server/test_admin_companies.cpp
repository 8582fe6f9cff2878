// The operator's company administration over real HTTP on a hosted server
// with the company registry in "companies.json" and file sessions: the
// masked list, creation and its guard, updates, logins, app passwords, the
// object-storage settings, removal (its sessions with it), the export, the
// audit log and the temporary files.

#include <gtest/gtest.h>
#include <zip.h>

#include <regex>

#include "admin/routes/admin_companies.hpp"
#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "core/config/config.hpp"
#include "operator_client.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/session_store.hpp"
#include "support/test_env.hpp"

namespace {

namespace reg = company_registry;
namespace ca = server::company_access;
using test_server::json_of;
using test_server::LiveServer;
using test_server::OperatorClient;

// The password of each company that add() stores, and so the one company_login() types.
constexpr const char* kMaster = "mestre-forte-71";

// Gives each test its own registry file, a hosted server and a signed-in operator client. Tests
// usually put companies straight into the registry with add(), act through the operator's HTTP
// routes, and then compare two views: file_record() for what is stored and listed() for what the
// operator is shown.
class AdminCompanies : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("SERVER_MODE", "1");
        // Points temporary files into the test's own folder, which must exist before use. The
        // cache test relies on this to count exactly the files it wrote.
        env.set("TMPDIR", (env.root() / "tmp").string());
        std::filesystem::create_directories(env.root() / "tmp");
        config::reload();
        // The registry cache belongs to the process. Without this, companies from an earlier
        // test's file could still be answered here.
        ca::forget_registry_cache();
        srv = std::make_unique<LiveServer>(server::build_app(test_server::options(true)));
        ASSERT_TRUE(srv->ready());
        op = std::make_unique<OperatorClient>(*srv);
    }
    void TearDown() override {
        // The client was built on the server, so it goes first.
        op.reset();
        srv.reset();
        config::reload();
        ca::forget_registry_cache();
    }
    // Writes to the registry directly, so setting up companies does not use up the hourly limit on
    // creations over HTTP.
    void add(const std::string& id, const std::string& email, Json extra = Json::object()) {
        Json rec = {{"company_id", id},
                    {"name", "Frigorífico " + id},
                    {"email", email},
                    {"password_hash", security::hash_password(kMaster)}};
        // Keys in extra replace the defaults above or are added to them.
        rec.update(extra);
        ASSERT_EQ(reg::add_company(rec), reg::AddOutcome::Added);
    }
    // The record as stored, with nothing masked. An unknown id gives null.
    Json file_record(const std::string& id) { return ca::get_file_company_record(id).value_or(Json()); }
    // The record as the operator's list shows it. An id that is not found fails the test and gives
    // an empty object.
    Json listed(const std::string& id) {
        auto r = op->call("GET", "/api/admin/companies");
        EXPECT_EQ(r.status, 200) << r.body;
        const Json all = json_of(r);
        for (const auto& c : all["companies"])
            if (c["company_id"] == id) return c;
        ADD_FAILURE() << id << " not listed: " << r.body;
        return Json::object();
    }
    // A company login of the test's server: the "session_token" value.
    std::string company_login(const std::string& email) {
        auto r = test_support::http_request("POST", srv->url("/api/auth/login"),
                                            Json{{"email", email}, {"password", kMaster}}.dump(),
                                            {"Content-Type: application/json", "X-Forwarded-For: 10.71.200.1"});
        EXPECT_EQ(json_of(r)["success"], true) << r.body;
        // 14 is the length of "session_token=", so the value runs from there to the first
        // semicolon.
        for (const auto& [k, v] : r.headers)
            if (k == "set-cookie" && v.starts_with("session_token=")) return v.substr(14, v.find(';') - 14);
        return "";
    }

    test_support::TestEnv env;
    std::unique_ptr<LiveServer> srv;
    std::unique_ptr<OperatorClient> op;
};

}  // namespace

TEST(AdminCompanyRules, MaskAndAddressRules) {
    using namespace admin::routes::admin_companies;
    // Four stars and the last four characters. A value of four characters or fewer is shown in
    // full after the stars, so "abc" gives "****abc".
    EXPECT_EQ(masked("abcd1234wxyz"), "****wxyz");
    EXPECT_EQ(masked("abc"), "****abc");
    EXPECT_EQ(masked(""), "****");

    // The address is stored as JSON text inside the record, so it has to be parsed before it can
    // be merged.
    const Json stored = {{"address", R"({"city": "Goiânia", "zip_code": "74000", "ref": "galpão 2"})"}};
    // An address of the wrong type, here a number, reads as an empty one instead of failing.
    EXPECT_EQ(_company_address({{"address", 7}}), Json::object());
    // A null field counts as absent, and blanks around a value are trimmed.
    const Json body = {{"street_name", "  Rua A "}, {"city", nullptr}};
    EXPECT_EQ(_merge_address(stored, body, false),
              (Json{{"city", "Goiânia"}, {"zip_code", "74000"}, {"ref", "galpão 2"}, {"street_name", "Rua A"}}))
        << "updating: absent fields keep the stored ones, other keys stay";
    // The last argument marks a creation: the absent city becomes "" even though a stored one
    // exists, while "ref", which is not one of the six form fields, is kept.
    EXPECT_EQ(_merge_address(stored, body, true), (Json{{"city", ""},
                                                        {"zip_code", ""},
                                                        {"ref", "galpão 2"},
                                                        {"street_name", "Rua A"},
                                                        {"street_number", ""},
                                                        {"neighborhood", ""},
                                                        {"federal_unit", ""}}))
        << "creating: all six written";
}

TEST_F(AdminCompanies, ListMasksEverySecret) {
    // The storage settings are given as an object here and as JSON text for the next company. The
    // list has to read and mask both forms.
    add("LONGA", "longa@x.com",
        {{"api_token", "c0ffee" + std::string(58, 'a')},
         {"app_passwords", R"({"escritorio": "senha-1"})"},
         {"r2_config", {{"account_id", "conta"}, {"api_token", "abcd1234wxyz"}, {"bucket_name", "b"}}}});
    add("CURTA", "curta@x.com", {{"r2_config", R"({"account_id": "conta", "api_token": "abc", "bucket_name": "b"})"}});
    // Without an account id the settings count as not configured, even though a token is there.
    add("SEMR2", "semr2@x.com", {{"r2_config", {{"account_id", ""}, {"api_token", "x"}}}});

    const Json longa = listed("LONGA");
    // In the list this key is only a yes or no; the masked settings are JSON text under
    // "r2_config_data".
    EXPECT_EQ(longa["r2_config"], true);
    EXPECT_EQ(json_utils::parse(longa["r2_config_data"].get<std::string>())->at("api_token"), "****wxyz");
    EXPECT_EQ(json_utils::parse(longa["app_passwords"].get<std::string>()), (Json{{"escritorio", "****"}}));
    EXPECT_EQ(longa["status"], "active");
    // These two must be absent, not merely masked. find() is used because operator[] on a const
    // object may not be given a missing key.
    EXPECT_EQ(longa.find("api_token"), longa.end());
    EXPECT_EQ(longa.find("password_hash"), longa.end());
    EXPECT_EQ(json_utils::parse(listed("CURTA")["r2_config_data"].get<std::string>())->at("api_token"), "****abc");
    EXPECT_EQ(listed("SEMR2")["r2_config"], false) << "no account, no credentials";
    EXPECT_EQ(listed("SEMR2")["r2_config_data"], "");

    // Searches the raw answer, so a secret would be found under whatever key it appeared.
    // "scrypt$" is the beginning of a stored password hash.
    const auto whole = op->call("GET", "/api/admin/companies").body;
    for (const char* secret : {"abcd1234wxyz", "senha-1", "scrypt$", "c0ffee"})
        EXPECT_EQ(whole.find(secret), std::string::npos) << secret;
}

TEST_F(AdminCompanies, TheEleventhCreationAnHourIsRefusedAndRefusedCallsDoNotCount) {
    // The id is in small letters and the city has blanks around it, to show below that the first
    // is stored in capitals and the second trimmed.
    const Json body = {{"company_id", "acme"},  {"name", "Acme"},           {"phone", "62 9999"},
                       {"email", "acme@x.com"}, {"password", "senha-acme"}, {"city", " Goiânia "}};
    // Refused by the operator guard (401, 403) or by validation (422): not counted.
    for (int i = 0; i < 4; ++i) {
        // Four rounds of three make twelve refused calls. If they counted, the limit of ten would
        // be used up before the first real creation.
        EXPECT_EQ(op->call("POST", "/api/admin/companies", body, true, false).status, 401);
        EXPECT_EQ(op->call("POST", "/api/admin/companies", body, false).status, 403);
        EXPECT_EQ(op->call("POST", "/api/admin/companies", Json{{"company_id", "acme"}}).status, 422);
    }
    auto first = op->call("POST", "/api/admin/companies", body);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(json_of(first)["message"], "Empresa cadastrada com sucesso");
    // Read back under the capital form of the id that was posted as "acme".
    const Json stored = file_record("ACME");
    EXPECT_EQ(stored["company_id"], "ACME");
    EXPECT_EQ(reg::read_address(stored["address"])["city"], "Goiânia");
    EXPECT_TRUE(security::verify_password(stored["password_hash"].get<std::string>(), "senha-acme"));
    EXPECT_TRUE(
        std::regex_match(stored["created_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

    // Posting an id that exists updates the company instead of creating a second one.
    Json again = body;
    again["name"] = "Acme Nova";
    again["password"] = "";
    // Nine more calls after the first make ten. They only update, yet each takes a place in the
    // same hourly limit.
    for (int i = 2; i <= 10; ++i) {
        auto r = op->call("POST", "/api/admin/companies", again);
        ASSERT_EQ(r.status, 200) << i << r.body;
        EXPECT_EQ(json_of(r)["message"], "Empresa atualizada");
    }
    EXPECT_EQ(file_record("ACME")["name"], "Acme Nova");
    EXPECT_EQ(file_record("ACME")["password_hash"], stored["password_hash"]) << "an empty password keeps the hash";

    // The body is valid and was accepted before, so only the limit can refuse it.
    auto eleventh = op->call("POST", "/api/admin/companies", body);
    EXPECT_EQ(eleventh.status, 429);
    EXPECT_TRUE(std::regex_match(json_of(eleventh)["detail"].get<std::string>(),
                                 std::regex(R"(Muitas solicitações\. Aguarde \d+s\.)")))
        << eleventh.body;

    // A new address starts with an unused limit; from the old one the next call would get 429
    // before its id was looked at.
    op->new_address();
    Json bad = body;
    // An id with path characters is refused with 400, unlike the 422 for missing fields.
    bad["company_id"] = "../x";
    auto r = op->call("POST", "/api/admin/companies", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["detail"], "Identificador de empresa inválido");
}

TEST_F(AdminCompanies, UpdateKeepsWhatIsAbsentAndAnUnknownIdIs404) {
    // The phone and the zip code are left out of the update below, so they show whether absent
    // fields survive.
    add("UPD", "upd@x.com", {{"address", R"({"city": "Anápolis", "zip_code": "75000"})"}, {"phone", "1"}});
    // The small-letter id in the path finds "UPD".
    auto r = op->call("PUT", "/api/admin/companies/upd",
                      {{"name", "Novo"}, {"status", "bloqueada"}, {"cpf_cnpj", " 123 "}, {"street_name", "Rua B"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["message"], "Empresa atualizada");
    const Json rec = file_record("UPD");
    EXPECT_EQ(rec["name"], "Novo");
    EXPECT_EQ(rec["phone"], "1");
    EXPECT_EQ(rec["status"], "bloqueada");
    EXPECT_EQ(rec["cpf_cnpj"], "123");
    // Only the street is new. Unlike a creation, an update does not fill the other address fields
    // with empty text.
    EXPECT_EQ(reg::read_address(rec["address"]),
              (Json{{"city", "Anápolis"}, {"zip_code", "75000"}, {"street_name", "Rua B"}}));

    // PUT does not create: an unknown id is an error here, where POST would add the company.
    auto missing = op->call("PUT", "/api/admin/companies/NADA", {{"name", "x"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json_of(missing)["detail"], "Empresa não encontrada");
}

TEST_F(AdminCompanies, LoginsAndPasswords) {
    add("LOG", "log@x.com");
    const std::string before = file_record("LOG")["password_hash"];

    // Blanks count as an empty password. In the set-login case they are refused and not quietly
    // ignored, so the operator does not believe the password was changed.
    struct Case {
        const char* name;
        const char* path;
        Json body;
        int status;
    } refused[] = {
        {"reset to an empty password", "/reset-password", {{"password", ""}}, 400},
        {"reset to blanks", "/reset-password", {{"password", "   "}}, 400},
        {"set-login with a blank password", "/set-login", {{"email", ""}, {"login_password", "  "}}, 400},
    };
    for (const auto& c : refused) {
        auto r = op->call("POST", std::string("/api/admin/companies/log") + c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(json_of(r)["detail"], "Senha vazia não é permitida") << c.name;
    }
    // The refused calls must leave the stored hash exactly as it was.
    EXPECT_EQ(file_record("LOG")["password_hash"], before);

    // An empty e-mail means "leave it", so this form can change the password alone.
    auto r = op->call("POST", "/api/admin/companies/log/set-login", {{"email", ""}, {"login_password", "nova-1"}});
    EXPECT_EQ(json_of(r)["message"], "Credenciais de login atualizadas");
    EXPECT_EQ(file_record("LOG")["email"], "log@x.com") << "only a password keeps the e-mail";
    EXPECT_TRUE(security::verify_password(file_record("LOG")["password_hash"].get<std::string>(), "nova-1"));

    // The other way round: without a password field the hash stays, and the e-mail is trimmed
    // before it is stored.
    r = op->call("POST", "/api/admin/companies/log/set-login", {{"email", " novo@x.com "}});
    EXPECT_EQ(file_record("LOG")["email"], "novo@x.com");
    EXPECT_TRUE(security::verify_password(file_record("LOG")["password_hash"].get<std::string>(), "nova-1"));

    r = op->call("POST", "/api/admin/companies/log/reset-password", {{"password", "outra-2"}});
    EXPECT_EQ(json_of(r)["message"], "Senha redefinida com sucesso");
    EXPECT_TRUE(security::verify_password(file_record("LOG")["password_hash"].get<std::string>(), "outra-2"));
}

TEST_F(AdminCompanies, AppsAndTheirPasswords) {
    add("APPS", "apps@x.com");
    auto r = op->call("POST", "/api/admin/companies/apps/set-allowed-apps", {{"apps", "balanca,escritorio"}});
    EXPECT_EQ(json_of(r)["message"], "Apps atualizados");
    EXPECT_EQ(file_record("APPS")["allowed_apps"], "balanca,escritorio");

    // The passwords travel as JSON text inside the JSON body, so the route has to parse them a
    // second time.
    r = op->call("POST", "/api/admin/companies/apps/set-app-passwords",
                 {{"passwords", R"({"balanca": "senha-balanca"})"}});
    EXPECT_EQ(json_of(r)["message"], "Senhas dos apps atualizadas");
    const Json stored = file_record("APPS")["app_passwords"];
    // Searches the dumped value, which works whether the field is stored as text or as an object.
    EXPECT_EQ(stored.dump().find("senha-balanca"), std::string::npos) << "stored as a hash";
    EXPECT_TRUE(security::app_password_matches(stored, "balanca", "senha-balanca"));

    // Text that is not JSON, a list, and a plain JSON string. The last two parse without error, so
    // the route must also insist on an object.
    for (const char* bad : {"não é json", "[1, 2]", "\"texto\""}) {
        r = op->call("POST", "/api/admin/companies/apps/set-app-passwords", {{"passwords", bad}});
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(json_of(r)["detail"], "Senhas dos apps inválidas") << bad;
    }
    // A refused call must not empty or replace the passwords saved earlier.
    EXPECT_EQ(file_record("APPS")["app_passwords"], stored);

    // The body is empty, yet the answer is 404 for the unknown company and not a complaint about
    // missing fields.
    for (const char* path : {"/set-allowed-apps", "/set-app-passwords"})
        EXPECT_EQ(op->call("POST", std::string("/api/admin/companies/NADA") + path, Json::object()).status, 404)
            << path;
}

TEST_F(AdminCompanies, StorageSettingsKeepTheMaskedToken) {
    add("R2", "r2@x.com", {{"r2_config", {{"account_id", "conta"}, {"api_token", "abcd1234wxyz"}}}});
    // Reads the record again at each call and goes through the registry's reader, since the token
    // is not kept in plain text in the file.
    const auto stored_token = [&] {
        return reg::read_r2_config(file_record("R2")["r2_config"]).value_or(Json::object()).value("api_token", "");
    };
    // "****wxyz" is what the list shows for the stored token. A form saved without touching that
    // field sends the mask back, and storing it would destroy the real token. The account still
    // changes, and "bucket" is stored as "bucket_name".
    auto r = op->call("POST", "/api/admin/companies/r2/set-r2-config",
                      {{"account_id", "conta2"}, {"api_token", "****wxyz"}, {"bucket", "balde"}});
    EXPECT_EQ(json_of(r)["message"], "Configuração R2 atualizada");
    EXPECT_EQ(stored_token(), "abcd1234wxyz");
    EXPECT_EQ(reg::read_r2_config(file_record("R2")["r2_config"])->value("bucket_name", ""), "balde");

    // A value other than the mask is a new token and replaces the old one.
    op->call("POST", "/api/admin/companies/r2/set-r2-config",
             {{"account_id", "conta2"}, {"api_token", "novo-token-9876"}, {"bucket", "balde"}});
    EXPECT_EQ(stored_token(), "novo-token-9876");
    // Looks at the file's raw text, because the registry's reader would hand the token out opened.
    EXPECT_EQ(test_support::read_file(ca::companies_file()).find("novo-token-9876"), std::string::npos)
        << "sealed at rest";
    EXPECT_EQ(config::get_r2_config(std::string("r2")).value_or(Json::object()).value("api_token", ""),
              "novo-token-9876")
        << "the storage client gets it opened";
    EXPECT_EQ(op->call("POST", "/api/admin/companies/NADA/set-r2-config", {{"account_id", "c"}}).status, 404);
}

TEST_F(AdminCompanies, RemovalEndsTheCompanysSessions) {
    // Two companies, so the test can show that removing one leaves the other's session alone.
    add("FORA", "fora@x.com");
    add("FICA", "fica@x.com");
    const std::string gone = company_login("fora@x.com"), kept = company_login("fica@x.com");
    // Checked first, or the later "not found" would also pass if the login had never stored a
    // session.
    ASSERT_TRUE(server::session_store::find_session(gone));

    auto r = op->call("DELETE", "/api/admin/companies/fora");
    EXPECT_EQ(json_of(r)["message"], "Empresa removida");
    EXPECT_FALSE(ca::get_file_company_record("FORA"));
    EXPECT_FALSE(server::session_store::find_session(gone)) << "its sessions.json entry is gone";
    EXPECT_TRUE(server::session_store::find_session(kept));
    // The browser's old cookie is still sent, but with its session gone the route redirects.
    auto me = test_support::http_get(srv->url("/api/auth/me"), {"Cookie: session_token=" + gone});
    EXPECT_EQ(me.status, 302);

    // Removing all companies without the cross-site token is refused, and the next line shows that
    // nothing was deleted before the refusal.
    EXPECT_EQ(op->call("DELETE", "/api/admin/companies", nullptr, false).status, 403);
    EXPECT_TRUE(ca::get_file_company_record("FICA"));
    // Without an id the call removes every company, and the session that survived the first
    // removal ends too.
    r = op->call("DELETE", "/api/admin/companies");
    EXPECT_EQ(json_of(r)["message"], "Todas as empresas foram removidas");
    EXPECT_EQ(reg::get_companies(), Json::array());
    EXPECT_FALSE(server::session_store::find_session(kept));
}

TEST_F(AdminCompanies, ExportHandsOutNoSecret) {
    // Each kind of secret has its own recognisable text, so the search at the end can tell which
    // one leaked.
    add("EXP", "exp@x.com",
        {{"api_token", std::string(60, 'b') + "9f9f"},
         {"app_passwords", R"({"resumo": "senha-resumo"})"},
         {"r2_config", {{"account_id", "conta"}, {"api_token", "segredo-r2-wxyz"}}}});
    auto r = op->call("POST", "/api/admin/export");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/zip");
    EXPECT_TRUE(std::regex_match(r.header("content-disposition"),
                                 std::regex(R"(attachment; filename=backup_empresas_\d{8}\.zip)")));

    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer. The archive reads straight from the answer's
    // body, so r has to live until the archive is closed.
    zip_source_t* src = zip_source_buffer_create(r.body.data(), r.body.size(), 0, &err);
    // On success the archive takes over the source, and zip_close releases both.
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    ASSERT_TRUE(za);
    ASSERT_EQ(zip_get_num_entries(za, 0), 1);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
    EXPECT_STREQ(st.name, "companies.json");
    // The entry is stored without compression.
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
    // The string gets the entry's full size beforehand, since zip_fread writes into memory that
    // must already be there. The text is then a copy that outlives the archive.
    std::string text(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, 0, 0);
    zip_fread(f, text.data(), st.size);
    zip_fclose(f);
    zip_close(za);

    const Json list = json_utils::parse(text).value_or(Json());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["company_id"], "EXP");
    // Unlike the list, which leaves this field out, the export keeps it in masked form.
    EXPECT_EQ(list[0]["api_token"], "****9f9f");
    // Here app passwords and storage settings are objects, where the list gives them as JSON text.
    EXPECT_EQ(list[0]["app_passwords"], (Json{{"resumo", "****"}}));
    EXPECT_EQ(list[0]["r2_config"]["api_token"], "****wxyz");
    // "password_hash" is the key itself, so the field must be missing altogether. The other
    // strings are pieces of the secret values or of a hash.
    for (const char* secret : {"password_hash", "scrypt$", "segredo-r2", "bbbbbbbb", "senha-resumo"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(AdminCompanies, AuditLogReadsTheLastFiveFiles) {
    // The logs lie in a folder next to the registry file.
    const auto logs = ca::companies_file().parent_path() / "logs";
    // Six files, each with one line about a login and one of no interest, which must not show up
    // in the answer.
    for (int i = 1; i <= 6; ++i)
        test_support::write_file(logs / ("app-" + std::to_string(i) + ".log"),
                                 "2026-12-01 10:00:0" + std::to_string(i) + ",000 INFO login do arquivo " +
                                     std::to_string(i) + "\nlinha sem interesse\n");
    // Replaces the sixth file with the edge cases: a line shorter than a timestamp, an error, and
    // a line of blanks.
    test_support::write_file(logs / "app-6.log",
                             "curta admin login 24 c\n"
                             "2026-12-01 10:00:06,000 ERRO no login admin\n"
                             "   \n");
    // Its name makes it the last of seven, so it takes one of the five places: names 3 to 7 are
    // chosen, 7 is skipped, and files 3 to 6 are read. Following it would mean reading the company
    // registry as a log.
    std::filesystem::create_symlink(ca::companies_file(), logs / "app-7.log");  // a link: not followed

    auto r = op->call("GET", "/api/admin/audit-logs");
    ASSERT_EQ(r.status, 200);
    const Json entries = json_of(r)["logs"];
    std::vector<std::string> actions;
    for (const auto& e : entries) actions.push_back(e["action"]);
    EXPECT_EQ(actions,
              (std::vector<std::string>{"INFO login do arquivo 3", "INFO login do arquivo 4", "INFO login do arquivo 5",
                                        "curta admin login 24 c", "ERRO no login admin"}))
        << "the five last names, the link among them skipped";
    // The timestamp is simply the first 24 characters, which here includes the blank after the
    // milliseconds; the action is the rest of the line.
    EXPECT_EQ(entries[0]["timestamp"], "2026-12-01 10:00:03,000 ");
    // This line has 22 characters, too few to cut at 24, so the whole of it serves as both
    // timestamp and action.
    EXPECT_EQ(entries[3]["timestamp"], "curta admin login 24 c");
    EXPECT_EQ(entries[3]["status"], "success");
    // The word "ERRO" in the line turns the status to error; the short line without it counts as a
    // success.
    EXPECT_EQ(entries[4]["status"], "error");
    EXPECT_EQ(entries[4]["company"], "");
}

TEST_F(AdminCompanies, ClearCacheDeletesOnlyInOurOwnFolder) {
    const auto tmp = env.root() / "tmp";
    // The program's own folder inside the temporary one; deletion must stay within it.
    const auto ours = tmp / "tavernil";
    // The first two names carry the prefixes that mark a file for deletion. The third has neither
    // and must survive.
    for (const char* name : {"tavernil_a.pdf", "cache_b.json", "outro.txt"}) test_support::write_file(ours / name, "x");
    // A folder with a matching prefix, to show that only files are removed.
    std::filesystem::create_directories(ours / "cache_pasta");
    // The prefix fits but the file lies one level up, where other programs keep theirs.
    test_support::write_file(tmp / "cache_de_outro_programa", "x");

    auto r = op->call("POST", "/api/admin/clear-cache");
    // Two, for the two matching files; the folder and the file outside are neither removed nor
    // counted.
    EXPECT_EQ(json_of(r)["message"], "Cache limpo (2 arquivos)");
    EXPECT_TRUE(std::filesystem::exists(ours / "outro.txt"));
    EXPECT_TRUE(std::filesystem::exists(ours / "cache_pasta"));
    EXPECT_TRUE(std::filesystem::exists(tmp / "cache_de_outro_programa"));
    // Clearing the cache changes something, so it too is refused without the cross-site token.
    EXPECT_EQ(op->call("POST", "/api/admin/clear-cache", nullptr, false).status, 403);
}
