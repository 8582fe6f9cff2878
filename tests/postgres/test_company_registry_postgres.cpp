// The company registry when the tenant table is on: companies of one store
// only are found, the table's version wins where the stores disagree, a change
// by a lower-case id reaches both, and a taken e-mail in the table refuses a
// registration without touching the file.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "admin/services/company_registry.hpp"
#include "core/config/config.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/tenant_fixture.hpp"

namespace {

namespace reg = company_registry;
namespace ca = server::company_access;
namespace db = server::db_auth;

// Gives each test an empty database and no server, since the registry functions are called
// directly.
class RegistryPostgres : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tenant_test::kPostgresUrl) GTEST_SKIP() << "DATABASE_URL is not set (scripts/test-postgres.sh sets it)";
        base.emplace(tenant_test::Backend::Postgres);
        base->create_postgres_database();
        base->env.set("SERVER_MODE", "1");
        config::reload();
        ca::forget_registry_cache();
        ASSERT_TRUE(server::db_models::init_database());
        ASSERT_TRUE(db::db_enabled());
    }
    void TearDown() override {
        if (!base) return;
        base->env.set("SERVER_MODE", std::nullopt);
        config::reload();
        ca::forget_registry_cache();
        // The environment belongs to base, so base may go only after the mode has been restored
        // through it.
        base.reset();
    }
    bool file_exists() { return std::filesystem::exists(ca::companies_file()); }

    std::optional<tenant_test::Database> base;
};

TEST_F(RegistryPostgres, EachStoresCompaniesFoundAndTheTablesVersionWins) {
    ASSERT_TRUE(db::save_company_db(
        {{"company_id", "TABELA"}, {"name", "Só na tabela"}, {"email", "Tabela@X.br"}, {"password_hash", "h1"}}));
    // AMBAS goes into the file with an extra key, and the table then gets it under another name.
    // The two stores now disagree on the name, and only the file has the key "extra".
    ASSERT_TRUE(reg::save_companies(Json::array(
        {{{"company_id", "ARQUIVO"}, {"name", "Só no arquivo"}, {"email", "arquivo@x.br"}},
         {{"company_id", "AMBAS"}, {"name", "Nome do arquivo"}, {"email", "ambas@x.br"}, {"extra", "fica"}}})));
    ASSERT_TRUE(db::save_company_db({{"company_id", "AMBAS"}, {"name", "Nome da tabela"}, {"email", "ambas@x.br"}}));
    // Saved last, so it is the newest row and must be listed before TABELA.
    ASSERT_TRUE(db::save_company_db({{"company_id", "NOVA"}, {"name", "Mais nova"}, {"email", "nova@x.br"}}));

    EXPECT_EQ(reg::get_company_by_email("tabela@x.BR ")->value("company_id", ""), "TABELA");
    EXPECT_EQ(reg::get_company_by_id("tabela")->value("password_hash", ""), "h1");
    EXPECT_EQ(reg::get_company_by_email("ARQUIVO@x.br")->value("name", ""), "Só no arquivo");
    EXPECT_EQ(reg::get_company_by_id("arquivo")->value("name", ""), "Só no arquivo");
    // The three ways to look a company up must give the same merged record: the table's name
    // together with the file's extra key.
    for (const auto& rec :
         {reg::get_company_by_id("ambas"), reg::get_company_by_email("ambas@x.br"), ca::get_company_record("AMBAS")}) {
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->value("name", ""), "Nome da tabela");
        EXPECT_EQ(rec->value("extra", ""), "fica") << "keys only the file has stay";
    }

    const Json list = reg::merged_company_list();
    std::vector<std::string> ids;
    for (const auto& r : list) ids.push_back(r.value("company_id", ""));
    // AMBAS is in both stores but is listed once, at its place in the file. NOVA and TABELA exist
    // only as rows and follow after it.
    EXPECT_EQ(ids, (std::vector<std::string>{"ARQUIVO", "AMBAS", "NOVA", "TABELA"}))
        << "the file's order, then the table's other rows newest first";
    EXPECT_EQ(list[1].value("name", ""), "Nome da tabela");
}

TEST_F(RegistryPostgres, ALowerCaseIdChangesTheFileRecordAndTheRow) {
    ASSERT_EQ(reg::add_company({{"company_id", "ACME"}, {"name", "Acme"}, {"email", "acme@x.br"}}),
              reg::AddOutcome::Added);
    // The record was stored as "ACME". The new name is then checked in the row and the new status
    // in the file, so a change that reached one store only would fail.
    EXPECT_EQ(reg::update_company("acme", {{"name", "Acme Nova"}, {"status", "bloqueada"}}),
              reg::UpdateOutcome::Updated);
    EXPECT_EQ(db::get_company_by_id_db("ACME")->value("name", ""), "Acme Nova");
    EXPECT_EQ(ca::get_file_company_record("ACME")->value("status", ""), "bloqueada");
    // A row without a file record is still changed.
    ASSERT_TRUE(db::save_company_db({{"company_id", "SOTAB"}, {"email", "sotab@x.br"}}));
    EXPECT_EQ(reg::update_company("sotab", {{"name", "Tabela"}}), reg::UpdateOutcome::Updated);
    EXPECT_EQ(db::get_company_by_id_db("SOTAB")->value("name", ""), "Tabela");
    // Changing a company that only the table has must not create a file record for it.
    EXPECT_FALSE(ca::get_file_company_record("SOTAB"));
}

TEST_F(RegistryPostgres, AnEmailTakenInTheTableIsADuplicateAndTheFileIsUntouched) {
    ASSERT_TRUE(db::save_company_db({{"company_id", "PRIMEIRA"}, {"email", "dona@x.br"}}));
    EXPECT_EQ(reg::add_company({{"company_id", "SEGUNDA"}, {"email", "DONA@x.br"}}), reg::AddOutcome::Duplicate);
    // Here the e-mail is free and the id differs only in case, so the id alone causes the refusal.
    EXPECT_EQ(reg::add_company({{"company_id", "primeira"}, {"email", "outra@x.br"}}), reg::AddOutcome::Duplicate)
        << "an id the table has is never overwritten";
    EXPECT_EQ(db::get_company_by_id_db("PRIMEIRA")->value("email", ""), "dona@x.br");
    // The refusal must come before any write: the file did not exist before and still must not.
    EXPECT_FALSE(file_exists());
    EXPECT_FALSE(db::get_company_by_id_db("SEGUNDA"));

    // Sized before the threads start, so each one writes to a slot of its own and needs no lock.
    std::vector<reg::AddOutcome> outcomes(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            outcomes[i] = reg::add_company({{"company_id", "CORRIDA" + std::to_string(i)}, {"email", "corre@x.br"}});
        });
    // All threads must have finished before their outcomes are read.
    for (auto& t : threads) t.join();
    // Eight different ids compete for one e-mail, so exactly one may win. A check followed by a
    // separate insert could let several through.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), reg::AddOutcome::Added), 1);
    EXPECT_EQ(tenant_test::count("SELECT COUNT(*) FROM companies WHERE lower(email) = 'corre@x.br'"), 1);
    // PRIMEIRA is only in the table, so this 1 is the winner of the race; the losers left nothing
    // behind in the registry.
    EXPECT_EQ(reg::get_companies().size(), 1u);
}

}  // namespace
