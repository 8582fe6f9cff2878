// The installer's API over real HTTP on a hosted server with the registry in
// "companies.json": generated ids, the e-mail check, the company's object
// storage behind its token, and the recovery behind the login throttle.

#include <gtest/gtest.h>

#include <regex>

#include "admin/routes/installation_router.hpp"
#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "live_server.hpp"
#include "operator_client.hpp"
#include "server/services/company_access.hpp"
#include "support/test_env.hpp"

namespace {

namespace inst = admin::routes::installation_router;
namespace reg = company_registry;
namespace ca = server::company_access;
using test_server::json_of;
using test_server::LiveServer;

// Drives the installer's routes on a live server in hosted mode and checks both the answers and
// what reaches the registry. Each test posts through `post`, mostly by way of `create`, then reads
// the stored record back through the registry functions. The id sources, the configuration and the
// registry cache live outside the fixture, so setup and teardown put them back around each test.
// The one `address` sent with every `post` is what the throttling tests count against.
class Installation : public ::testing::Test {
protected:
    // The mode must be set before `config::reload` reads it, and both must come before the app is
    // built. Dropping the registry cache keeps records of an earlier test's folder from answering
    // here.
    void SetUp() override {
        env.set("SERVER_MODE", "1");
        config::reload();
        ca::forget_registry_cache();
        srv = std::make_unique<LiveServer>(server::build_app(test_server::options(true)));
        ASSERT_TRUE(srv->ready());
    }
    // The injected sources outlive the fixture and may hold references to locals of a finished
    // test, so they are cleared first. The server stops before the configuration it runs on is
    // reloaded.
    void TearDown() override {
        inst::set_node_source({});
        inst::set_random_source({});
        srv.reset();
        config::reload();
        ca::forget_registry_cache();
    }
    // The headers are taken by value, so adding the content type and the address leaves the
    // caller's list alone.
    test_support::HttpResult post(const std::string& path, const Json& body, std::vector<std::string> h = {}) {
        h.push_back("Content-Type: application/json");
        h.push_back("X-Forwarded-For: " + address);
        return test_support::http_request("POST", srv->url("/api/installation/" + path), body.dump(), h);
    }
    // `update` lets `extra` win over the defaults: passing {"password", "  "} replaces "mestre-1",
    // while a new key such as "app_passwords" is added.
    Json create(const std::string& email, Json extra = Json::object()) {
        Json body = {{"name", "Frigorífico"}, {"email", email}, {"password", "mestre-1"}};
        body.update(extra);
        return json_of(post("create-company", body));
    }
    Json check_email(const std::string& email) {
        return json_of(test_support::http_get(srv->url("/api/installation/check-email?email=" + text_query(email))));
    }
    static std::string text_query(const std::string& s) {
        std::string out;
        for (char c : s) out += c == '@' ? std::string("%40") : std::string(1, c);
        return out;
    }

    // `env` is declared before `srv`, so it is destroyed after it and the server never outlives
    // its environment.
    test_support::TestEnv env;
    std::unique_ptr<LiveServer> srv;
    std::string address = test_server::fresh_operator_address();
};

}  // namespace

TEST_F(Installation, IdsShareTheMachinePartAndARepeatedDrawIsDrawnAgain) {
    inst::set_node_source([] { return std::optional<std::uint64_t>(1); });
    // The first company takes 0xABCDEF; the second draws it again, finds it taken and goes on to
    // 0x000102. That makes one draw plus two, the 3 expected of `next` below.
    std::vector<std::uint32_t> draws = {0xABCDEF, 0xABCDEF, 0x000102};
    std::size_t next = 0;
    // The index stops at the last draw, so extra draws repeat it instead of reading past the
    // vector, while `next` still counts them.
    inst::set_random_source([&] { return draws[std::min(next++, draws.size() - 1)]; });

    const Json a = create("a@x.com"), b = create("b@x.com");
    ASSERT_EQ(a["success"], true) << a;
    ASSERT_EQ(b["success"], true) << b;
    EXPECT_EQ(a["company_id"], "BROSKC4CA4238ABCDEF") << "MD5 of \"1\" begins C4CA4238";
    // The random part is padded to six digits: 0x102 is written as 000102.
    EXPECT_EQ(b["company_id"], "BROSKC4CA4238000102") << "the repeated draw was taken, so drawn again";
    EXPECT_EQ(next, 3u);
    EXPECT_TRUE(std::regex_match(a["api_token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(a["message"], "Empresa criada com sucesso");

    const auto rec = reg::get_company_by_id("BROSKC4CA4238ABCDEF");
    ASSERT_TRUE(rec);
    EXPECT_TRUE(security::verify_password((*rec)["password_hash"].get<std::string>(), "mestre-1"));
    EXPECT_EQ((*rec)["api_token"], a["api_token"]);
    EXPECT_EQ((*rec)["r2_config"], nullptr);

    // Every draw now gives an id already taken, so creation has to give up with a failure rather
    // than loop. This also replaces the lambda that refers to `draws` and `next`.
    inst::set_random_source([] { return 0xABCDEFu; });
    const Json stuck = create("c@x.com");
    EXPECT_EQ(stuck, (Json{{"success", false}, {"message", "Não foi possível gerar um identificador único"}}));

    inst::set_node_source({});
    inst::set_random_source({});
    // With the sources cleared, the id is "BROSK" and 14 hex digits: 8 of the machine part, then 6
    // drawn. `substr(5, 8)` below skips the prefix to compare the machine part alone.
    EXPECT_TRUE(std::regex_match(inst::generate_company_id(), std::regex("^BROSK[0-9A-F]{14}$")));
    EXPECT_EQ(inst::_get_hardware_id().substr(0, 8), inst::generate_company_id().substr(5, 8));
}

TEST_F(Installation, AnEmailIsTakenWhateverItsCaseAndTheCheckAsksTheFile) {
    EXPECT_EQ(check_email("a@x.com"), (Json{{"available", true}}));
    ASSERT_EQ(create("a@x.com")["success"], true);
    EXPECT_EQ(create("A@X.com"), (Json{{"success", false}, {"message", "Email já cadastrado"}}));
    EXPECT_EQ(check_email("A@x.COM"), (Json{{"available", false}, {"message", "Email já cadastrado"}}));
    // An empty address is answered as available, not as an error.
    EXPECT_EQ(check_email(""), (Json{{"available", true}}));
}

TEST_F(Installation, AppPasswordsAreStoredHashedAndOnlyAsAnObject) {
    // "[1]" is JSON text that parses, but to an array. The text further down holds an object and
    // is accepted.
    EXPECT_EQ(create("x@x.com", {{"app_passwords", "[1]"}}),
              (Json{{"success", false}, {"message", "Senhas dos apps inválidas"}}));
    EXPECT_EQ(create("x@x.com", {{"password", "  "}}), (Json{{"success", false}, {"message", "Senha obrigatória"}}));
    // Both refusals used the same e-mail, so it would show as taken had either left a record
    // behind.
    EXPECT_EQ(check_email("x@x.com")["available"], true) << "nothing stored for either";
    const Json made =
        create("y@x.com", {{"app_passwords", R"({"balanca": "senha-b"})"},
                           {"r2_config", {{"account_id", "c"}, {"api_token", "t"}, {"bucket_name", "b"}}}});
    ASSERT_EQ(made["success"], true) << made;
    const auto rec = reg::get_company_by_id(made["company_id"].get<std::string>());
    EXPECT_EQ((*rec)["app_passwords"].dump().find("senha-b"), std::string::npos);
    EXPECT_TRUE(security::app_password_matches((*rec)["app_passwords"], "balanca", "senha-b"));
    EXPECT_EQ(reg::read_r2_config((*rec)["r2_config"])->value("bucket_name", ""), "b");
}

TEST_F(Installation, TheInstallerCreatesTenCompaniesAnHourPerAddress) {
    ASSERT_EQ(create("dez@x.com")["success"], true);
    // Refused attempts count too: one creation and nine duplicates use up the ten. The eleventh
    // request has a new e-mail, so only the limit can be what stops it.
    for (int i = 2; i <= 10; ++i) EXPECT_EQ(create("dez@x.com")["message"], "Email já cadastrado") << i;
    auto r = post("create-company", {{"name", "n"}, {"email", "onze@x.com"}, {"password", "p"}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(json_of(r)["success"], false);
    EXPECT_TRUE(std::regex_match(json_of(r)["message"].get<std::string>(),
                                 std::regex(R"(Muitas solicitações\. Aguarde \d+s\.)")));
}

TEST_F(Installation, StorageSetUpNeedsTheCompanysOwnToken) {
    const Json a = create("ra@x.com"), b = create("rb@x.com");
    const std::string id_a = a["company_id"];
    // The empty bucket name is left in on purpose: with another company's token the answer is
    // still 403, which shows that the token is checked before the fields.
    const Json incomplete = {{"company_id", id_a},
                             {"r2_config", {{"account_id", "conta"}, {"api_token", "tok"}, {"bucket_name", ""}}}};

    auto r = post("setup-r2", incomplete, {"X-API-Token: " + b["api_token"].get<std::string>()});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json_of(r), (Json{{"detail", "Token de API inválido para esta empresa"}}));
    EXPECT_EQ(post("setup-r2", incomplete).status, 403) << "no token";

    // The id in lower case is matched to the company, since the answer is about the missing field
    // and not the token.
    Json lower = incomplete;
    lower["company_id"] = text::lower(id_a);
    r = post("setup-r2", lower, {"X-API-Token: " + a["api_token"].get<std::string>()});
    EXPECT_EQ(json_of(r), (Json{{"success", false}, {"message", "Campo obrigatório faltando: bucket_name"}}));
    EXPECT_EQ(ca::get_file_company_record(id_a)->value("r2_config", Json()), nullptr) << "nothing stored";

    // The same body, now complete, goes with the token in the query instead of the header; both
    // ways are accepted.
    lower["r2_config"]["bucket_name"] = "balde";
    r = test_support::http_request("POST",
                                   srv->url("/api/installation/setup-r2?token=" + a["api_token"].get<std::string>()),
                                   lower.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(json_of(r), (Json{{"success", true}, {"message", "Cloudflare R2 configurado"}}));
    // The token must read back through `read_r2_config`, while the file's raw text must not
    // contain it.
    EXPECT_EQ(reg::read_r2_config((*ca::get_file_company_record(id_a))["r2_config"])->value("api_token", ""), "tok");
    EXPECT_EQ(test_support::read_file(ca::companies_file()).find("\"tok\""), std::string::npos) << "sealed at rest";
}

TEST_F(Installation, RecoveryAnswersTheStoredCredentialsAndIsThrottled) {
    const Json made = create("rec@x.com");
    const std::string id = made["company_id"];
    // Stores the storage settings as JSON text, straight through the registry, so that recovery
    // has to turn them into an object.
    ASSERT_EQ(reg::update_company(id, {{"r2_config", R"({"account_id": "c", "api_token": "t", "bucket_name": "b"})"}}),
              reg::UpdateOutcome::Updated);

    auto r = post("recover-company", {{"email", "REC@x.com"}, {"password", "mestre-1"}});
    Json ok = json_of(r);
    EXPECT_EQ(ok["success"], true) << r.body;
    EXPECT_EQ(ok["company_id"], id);
    EXPECT_EQ(ok["api_token"], made["api_token"]);
    EXPECT_EQ(ok["r2_config"], (Json{{"account_id", "c"}, {"api_token", "t"}, {"bucket_name", "b"}}))
        << "JSON text answered as its object";
    EXPECT_EQ(ok["status"], "active");
    EXPECT_EQ(ok["message"], "Empresa recuperada com sucesso");

    // The password is right here, so the refusal comes from the incomplete settings sent along;
    // the first missing field is the one named.
    r = post("recover-company",
             {{"email", "rec@x.com"}, {"password", "mestre-1"}, {"r2_config", {{"account_id", "novo"}}}});
    EXPECT_EQ(json_of(r), (Json{{"success", false}, {"message", "Campo obrigatório faltando no R2: api_token"}}));

    const Json wrong = {{"success", false}, {"message", "Senha incorreta"}};
    EXPECT_EQ(json_of(post("recover-company", {{"email", "ninguem@x.com"}, {"password", "x"}})), wrong)
        << "an unknown e-mail is not told apart";
    // The failure just above, for another e-mail at this same address, takes none of these five:
    // each still gets the ordinary refusal.
    for (int i = 1; i <= 5; ++i) {
        r = post("recover-company", {{"email", "rec@x.com"}, {"password", "errada"}});
        EXPECT_EQ(json_of(r), wrong) << i;
    }
    r = post("recover-company", {{"email", "rec@x.com"}, {"password", "mestre-1"}});
    EXPECT_EQ(r.status, 429) << "the sixth, even with the right password";
    EXPECT_FALSE(json_of(r).contains("api_token"));
}
