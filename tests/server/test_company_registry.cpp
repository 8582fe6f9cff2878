// The company registry over "companies.json" alone (the desktop, and the
// hosted server without PostgreSQL): what unreadable files read as, ids in any
// letter case, keys and characters the file keeps, tokens and app passwords at
// rest, and registrations racing for one e-mail.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "admin/services/company_registry.hpp"
#include "admin/services/desktop_tokens.hpp"
#include "admin/services/security.hpp"
#include "core/config/config.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/tenant_fixture.hpp"

namespace {

namespace reg = company_registry;
namespace ca = server::company_access;
using test_support::read_file;
using test_support::write_file;

// Gives each test an SQLite-backed tenant database of its own and hosted mode switched on.
// Settings and the registry cache live outside the fixture, so both ends of a test refresh them;
// otherwise one test could answer from another's records.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable must be set before config::reload() picks it up, and the cache is dropped
        // last so that the first read goes to this test's file.
        db.env.set("SERVER_MODE", "1");
        config::reload();
        ca::forget_registry_cache();
    }
    void TearDown() override {
        db.env.set("SERVER_MODE", std::nullopt);
        config::reload();
        ca::forget_registry_cache();
    }
    // Parses the stored text directly, past the registry's readers, so a test sees what was
    // written and not what a reader makes of it. It throws when the text is not JSON.
    Json file() { return Json::parse(read_file(ca::companies_file())); }

    tenant_test::Database db{tenant_test::Backend::Sqlite};
};

TEST_F(Registry, UnreadableFilesReadAsNoCompanies) {
    // A content of nullopt means there is no file at all, while "" is a file of zero bytes; only
    // the second is worth a warning.
    struct Case {
        const char* name;
        std::optional<std::string> content;
        bool warned;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"empty", "", true},
        {"empty object", "{}", false},
        {"cut short", "[", true},
        {"a single record", R"({"company_id": "SO", "name": "Só"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the file first keeps the content of the case before out of the "missing" one,
        // and the cache has to go too or the old list could still be answered.
        std::filesystem::remove(ca::companies_file());
        ca::forget_registry_cache();
        if (c.content) write_file(ca::companies_file(), *c.content);
        // Messages pile up over the cases, so only those from this index on belong to the current
        // one. Without it the warning of "empty" would also count for "empty object".
        const auto before = db.messages().size();
        EXPECT_EQ(reg::get_companies(), Json::array());
        EXPECT_FALSE(reg::get_company_by_id("SO"));
        const auto messages = db.messages();
        bool warned = false;
        for (auto m = messages.begin() + static_cast<long>(before); m != messages.end(); ++m)
            warned = warned || m->rfind("Erro ao ler companies.json: ", 0) == 0;
        EXPECT_EQ(warned, c.warned);
    }
    // The next write keeps the single record as the list's first.
    ASSERT_EQ(reg::add_company({{"company_id", "novo"}, {"email", "n@x.br"}}), reg::AddOutcome::Added);
    // The last case left the lone SO record in the file. Readers took it for no companies, yet the
    // add must not lose it: SO becomes entry 0 and NOVO is appended as entry 1.
    const Json list = file();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["company_id"], "SO");
    EXPECT_EQ(list[1]["company_id"], "NOVO");
}

TEST_F(Registry, LowerCaseIdFindsAndChangesTheRecordKeepingOtherKeys) {
    // OUTRA stands first on purpose: an update that changed the first record instead of the
    // matching one would show.
    ASSERT_TRUE(reg::save_companies(Json::array({{{"company_id", "OUTRA"}, {"name", "Outra"}},
                                                 {{"company_id", "ACME"},
                                                  {"name", "Açougue Acme"},
                                                  {"email", "Contato@Acme.br"},
                                                  {"extra", {{"livre", 1}}}}})));
    const std::string text = read_file(ca::companies_file());
    EXPECT_NE(text.find("\n  {\n    \"company_id\": \"OUTRA\""), std::string::npos) << "indent 2\n" << text;
    EXPECT_NE(text.find("Açougue Acme"), std::string::npos) << "non-ASCII written as it is";

    auto found = reg::get_company_by_id("acme");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value("name", ""), "Açougue Acme");
    ASSERT_TRUE(reg::get_company_by_email(" contato@ACME.br "));
    EXPECT_EQ(reg::get_company_by_email("contato@acme.br")->value("company_id", ""), "ACME");
    // OUTRA has no e-mail, so an empty question must not match a record whose e-mail is absent.
    EXPECT_FALSE(reg::get_company_by_email(""));

    // The patch also carries a new company_id. It is dropped without failing the call, and the
    // other field is still applied.
    EXPECT_EQ(reg::update_company("acme", {{"name", "Acme Nova"}, {"company_id", "TROCA"}}),
              reg::UpdateOutcome::Updated);
    const Json list = file();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["company_id"], "ACME") << "the id is never changed";
    EXPECT_EQ(list[1]["name"], "Acme Nova");
    EXPECT_EQ(list[1]["extra"], Json({{"livre", 1}})) << "keys the registry does not name survive";
    EXPECT_EQ(list[0]["name"], "Outra");
    EXPECT_EQ(reg::update_company("nenhuma", {{"name", "x"}}), reg::UpdateOutcome::NotFound);
    EXPECT_EQ(reg::merged_company_list().size(), 2u);
    EXPECT_EQ(reg::merged_company_list()[0]["company_id"], "OUTRA") << "file order";

    // Issuing a token puts desktop secrets into ACME's record; without this step the loop below
    // would look for keys that were never there.
    ASSERT_TRUE(desktop_tokens::current_or_issue("ACME"));
    for (const auto& rec : reg::merged_company_list()) {
        for (const char* secret : {"desktop_token", "desktop_password", "desktop_token_sha256"})
            EXPECT_FALSE(rec.contains(secret)) << secret << " in the operator's list";
        EXPECT_TRUE(rec.contains("company_id"));
    }
}

TEST_F(Registry, StorageCredentialsAsTextOrObjectReadTheSame) {
    const Json creds = {{"account_id", "conta"}, {"api_token", "r2-segredo"}, {"bucket_name", "balde"}};
    // The same credentials are accepted as an object and as its dumped text. Empty text, null and
    // valid JSON that is not an object, such as "[1]", all give no value.
    EXPECT_EQ(reg::read_r2_config(creds), creds);
    EXPECT_EQ(reg::read_r2_config(creds.dump()), creds);
    EXPECT_FALSE(reg::read_r2_config(""));
    EXPECT_FALSE(reg::read_r2_config(Json(nullptr)));
    EXPECT_FALSE(reg::read_r2_config("[1]"));

    const Json address = {{"zip_code", "40000-000"}, {"city", "Salvador"}};
    // Text is parsed and its values trimmed, so " 40000-000 " becomes "40000-000". Unlike the
    // credentials, an address that cannot be read is an empty object and not an absent value.
    EXPECT_EQ(reg::read_address(R"({"zip_code": " 40000-000 ", "city": "Salvador "})"), address);
    EXPECT_EQ(reg::read_address(address), address);
    EXPECT_EQ(reg::read_address(Json(nullptr)), Json::object());
    EXPECT_EQ(reg::read_address("quebrado"), Json::object());
}

TEST_F(Registry, NewIdsAreSafeSegmentsAfterCanonicalisation) {
    struct Case {
        const char* name;
        const char* id;
        reg::AddOutcome expected;
        const char* stored;
    };
    // The rows share one registry and depend on their order: "Frigo-1" is a duplicate only because
    // "frigo-1" was stored as FRIGO-1 before it. The slash in a CNPJ goes away with its
    // punctuation, leaving 14 digits, whereas the one in "a/b" makes the id invalid.
    const Case cases[] = {
        {"lower case", "frigo-1", reg::AddOutcome::Added, "FRIGO-1"},
        {"CNPJ with punctuation", "12.345.678/0001-90", reg::AddOutcome::Added, "12345678000190"},
        {"same id again", "Frigo-1", reg::AddOutcome::Duplicate, nullptr},
        {"a slash", "a/b", reg::AddOutcome::InvalidId, nullptr},
        {"dot dot", "..", reg::AddOutcome::InvalidId, nullptr},
        {"blank", "  ", reg::AddOutcome::InvalidId, nullptr},
        {"a blank inside", "A B", reg::AddOutcome::InvalidId, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets a different e-mail, so a Duplicate can only come from the id.
        const std::string email = "e" + std::to_string(n++) + "@x.br";
        EXPECT_EQ(reg::add_company({{"company_id", c.id}, {"email", email}}), c.expected);
        if (c.stored) {
            EXPECT_EQ(reg::get_company_by_email(email)->value("company_id", ""), c.stored);
        }
    }
    EXPECT_EQ(reg::get_companies().size(), 2u);
}

TEST_F(Registry, TokensSealedAndAppPasswordsHashedAtRest) {
    const std::string token(64, 'a');
    ASSERT_EQ(reg::add_company({{"company_id", "SEG"},
                                {"email", "seg@x.br"},
                                {"api_token", token},
                                {"app_passwords", R"({"resumo": "senha-do-resumo", "escritorio": ""})"}}),
              reg::AddOutcome::Added);
    // Searches the raw file, because get_company_by_id hands the token back opened and would hide
    // how it is stored.
    std::string text = read_file(ca::companies_file());
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find("senha-do-resumo"), std::string::npos);
    auto rec = reg::get_company_by_id("seg");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->value("api_token", ""), token) << "readers get the token opened";
    EXPECT_EQ(rec->value("status", ""), "active");
    EXPECT_TRUE(security::app_password_matches((*rec)["app_passwords"], "resumo", "senha-do-resumo"));
    // The app was registered with an empty password, which leaves it with nothing that matches.
    EXPECT_FALSE(security::app_password_matches((*rec)["app_passwords"], "escritorio", "x"));
    EXPECT_TRUE(ca::verify_company_api_token("SEG", token));

    // A change of one app's password keeps the other hash as it was.
    const Json before = Json::parse((*rec)["app_passwords"].get<std::string>());
    // The update sends back the stored hash for "resumo" next to plain text for "escritorio". The
    // writer has to tell them apart: hashing the hash again would lock "resumo" out.
    Json changed = before;
    changed["escritorio"] = "nova-esc";
    ASSERT_EQ(reg::update_company("SEG", {{"app_passwords", changed}}), reg::UpdateOutcome::Updated);
    rec = reg::get_company_by_id("SEG");
    const Json after = Json::parse((*rec)["app_passwords"].get<std::string>());
    EXPECT_EQ(after["resumo"], before["resumo"]);
    EXPECT_TRUE(security::app_password_matches(after, "escritorio", "nova-esc"));
    text = read_file(ca::companies_file());
    EXPECT_EQ(text.find("nova-esc"), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos) << "a rewrite seals the token again";
    // The hash prefix is searched for as well, so not even the hashed form may reach the log.
    const std::string logs = read_file(db.log_file);
    for (const char* secret : {"senha-do-resumo", "nova-esc", "scrypt$"})
        EXPECT_EQ(logs.find(secret), std::string::npos);
    EXPECT_EQ(logs.find(token), std::string::npos);
}

TEST_F(Registry, RegistrationsOfOneEmailAtOnceGiveOneCompany) {
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<reg::AddOutcome> outcomes(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // The ids differ, corrida0 to corrida7, and odd and even threads spell the address
            // differently, so only the normalised e-mail can collide. Checking and adding must be
            // one step, or two threads could both find it free.
            outcomes[i] = reg::add_company(
                {{"company_id", "corrida" + std::to_string(i)}, {"email", i % 2 ? "Mesma@X.br" : "mesma@x.br "}});
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), reg::AddOutcome::Added), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), reg::AddOutcome::Duplicate), 7);
    EXPECT_EQ(reg::get_companies().size(), 1u);
}

TEST_F(Registry, AWriteFromInsideATransactionIsRefusedNotDeadlocked) {
    // Starts as true so that only a refusal by the nested save can make it false.
    bool inner = true;
    EXPECT_TRUE(reg::registry_transaction([&](Json& list) {
        // The save is tried while the transaction is still open. It must return false at once, and
        // the outer change must still be kept, which the single company read at the end shows.
        inner = reg::save_companies(Json::array());
        list.push_back({{"company_id", "FORA"}});
        return true;
    }));
    EXPECT_FALSE(inner);
    EXPECT_EQ(reg::get_companies().size(), 1u);
}

}  // namespace
