/*
 * Runs each store operation against a real database through db_auth and then checks it from two
 * sides: what the store hands back, and what the raw columns hold, read with scalar and count. The
 * split matters because values are sealed on the way in and opened on the way out, so a round trip
 * alone would not show a secret kept in the clear. The fixture opens a new, initialised database
 * before each case, so row counts start at zero and queries without a WHERE clause can rely on the
 * case's own rows. Many cases run in a fixed order, since later steps build on rows and log lines
 * left by earlier ones.
 */
#pragma once
// The company-and-session store, the schema and the migrations, written once
// and run on both engines: each test program instantiates TenantStore with
// its engines.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/tenant/db_auth.hpp"
#include "server/tenant/dialect.hpp"
#include "server/tenant/migrations.hpp"
#include "server/tenant/tenant_fixture.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/app.hpp"

namespace tenant_test {

namespace db_auth = server::db_auth;

using TenantStore = TenantTest;

// A complete record for the store. The id goes in exactly as given, into the name too, so a caller
// passing "acme" can tell the store's change of the id from the untouched name. Cases override
// single keys afterwards.
inline Json company(const std::string& id, const std::string& email) {
    return Json{{"company_id", id},
                {"name", "Frigorífico " + id},
                {"email", email},
                {"password_hash", "scrypt$16384$8$1$c2FsdA==$aGFzaA=="},
                {"phone", "(77) 3421-0000"},
                {"allowed_apps", "balanca,escritorio"},
                {"api_token", std::string(64, 'a')},
                {"r2_config", Json{{"account_id", "conta"}, {"api_token", "r2-segredo"}, {"bucket_name", "balde"}}},
                {"cpf_cnpj", "12345678000199"},
                {"address", "Rua do Curral, 1"}};
}

// Gathers the values in header order and matches the header name without case. It returns a list
// rather than one value so that a case can also assert that exactly one cookie, or none, was set.
inline std::vector<std::string> set_cookies(const server::Response& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers)
        if (server::iequals(k, "Set-Cookie")) out.push_back(v);
    return out;
}

TEST_P(TenantStore, CompanyRoundTripKeepsTokensSealedAtRest) {
    ASSERT_TRUE(db_auth::save_company_db(company("acme", "contato@acme.com.br")));
    auto c = db_auth::get_company_by_id_db("acme");
    ASSERT_TRUE(c);
    // The id is put in capitals on saving and lookups accept any case, while the name keeps its
    // letters: "acme" gives "ACME" but "Frigorífico acme".
    EXPECT_EQ((*c)["company_id"], "ACME");
    EXPECT_EQ((*c)["name"], "Frigorífico acme");
    EXPECT_EQ((*c)["status"], "active");
    EXPECT_EQ((*c)["app_passwords"], "");
    EXPECT_EQ((*c)["api_token"], std::string(64, 'a'));
    // The settings went in as an object and come back as JSON text, so a reader has to parse them;
    // the token inside is already opened.
    EXPECT_EQ(Json::parse((*c)["r2_config"].get<std::string>())["api_token"], "r2-segredo");
    EXPECT_EQ((*c)["password_hash"], "scrypt$16384$8$1$c2FsdA==$aGFzaA==");
    // Nineteen characters is the length of a date and time written to the second, as in YYYY-MM-DD
    // HH:MM:SS.
    EXPECT_EQ((*c)["created_at"].get<std::string>().size(), 19u);
    // Passing false as the second argument drops the key altogether instead of blanking it.
    EXPECT_FALSE(db_auth::get_company_by_id_db("acme", false)->contains("password_hash"));

    // At rest both tokens are sealed; nothing else is.
    const std::string stored = scalar("SELECT api_token FROM companies WHERE company_id = 'ACME'");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the same form is used below wherever a sealed value is expected.
    EXPECT_EQ(stored.rfind("enc:", 0), 0u) << stored;
    const Json r2 = Json::parse(scalar("SELECT r2_config FROM companies WHERE company_id = 'ACME'"));
    EXPECT_EQ(r2["api_token"].get<std::string>().rfind("enc:", 0), 0u);
    EXPECT_EQ(r2["bucket_name"], "balde");

    // A second save of the same id updates the row.
    Json changed = company("ACME", "contato@acme.com.br");
    changed["name"] = "Acme Carnes";
    // An empty token is a value like any other: it replaces the stored one and reads back empty,
    // so a save does not keep the old token.
    changed["api_token"] = "";
    ASSERT_TRUE(db_auth::save_company_db(changed));
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies"), 1);
    EXPECT_EQ((*db_auth::get_company_by_id_db("Acme"))["name"], "Acme Carnes");
    EXPECT_EQ((*db_auth::get_company_by_id_db("Acme"))["api_token"], "");

    // A token written in the clear by an older program reads as it is.
    exec("UPDATE companies SET api_token = 'plain-token' WHERE company_id = 'ACME'");
    // Without the "enc:" prefix the text is handed back unchanged, which keeps rows from before
    // sealing usable.
    EXPECT_EQ((*db_auth::get_company_by_id_db("acme"))["api_token"], "plain-token");
    EXPECT_FALSE(db_auth::get_company_by_id_db("OUTRA"));
    EXPECT_FALSE(db_auth::get_company_by_id_db(""));
}

// Covers the narrower write that touches only the storage settings. It finds the company in any
// case, seals the token inside the object, and answers false for an unknown id.
TEST_P(TenantStore, ObjectStorageSettingsAreSetOnlyOnAnExistingCompany) {
    ASSERT_TRUE(db_auth::save_company_db(company("ACME", "a@acme.com")));
    const Json r2 = {{"account_id", "nova"}, {"api_token", "outro-segredo"}, {"bucket_name", "b2"}};
    EXPECT_TRUE(db_auth::save_company_r2_db("acme", r2));
    // Compared as parsed JSON, so the order of keys and the spacing in the stored text do not
    // matter.
    EXPECT_EQ(Json::parse((*db_auth::get_company_by_id_db("ACME"))["r2_config"].get<std::string>()), r2);
    // The raw text is searched whole, so the token may not appear in the clear under any key.
    EXPECT_EQ(scalar("SELECT r2_config FROM companies").find("outro-segredo"), std::string::npos);
    EXPECT_FALSE(db_auth::save_company_r2_db("NINGUEM", r2));
}

// Lookup by address ignores case and surrounding blanks but must treat % and _ as plain
// characters, as they would be wildcards in a LIKE pattern. The second company has both characters
// in its address to prove that they still match themselves.
TEST_P(TenantStore, EmailMatchesWithoutCaseAndWithoutWildcards) {
    ASSERT_TRUE(db_auth::save_company_db(company("A", "a@x.com")));
    ASSERT_TRUE(db_auth::save_company_db(company("B", "b%c_d@x.com")));
    struct Case {
        const char* name;
        const char* email;
        const char* found;  // "" for nothing
    } cases[] = {
        {"same text", "a@x.com", "A"},
        {"other case", "A@X.COM", "A"},
        {"blanks around", "  a@x.com ", "A"},
        {"percent is no wildcard", "A%@X.COM", ""},
        {"underscore is no wildcard", "a@x_com", ""},
        {"bare percent", "%", ""},
        {"stored percent and underscore match themselves", "B%C_D@X.COM", "B"},
        {"underscore does not stand for a letter", "b%cxd@x.com", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = db_auth::get_company_by_email_db(c.email);
        // An expected "" has the terminating zero as its first character, so this is false for the
        // rows where nothing should be found.
        if (*c.found) {
            ASSERT_TRUE(got);
            EXPECT_EQ((*got)["company_id"], c.found);
        } else {
            EXPECT_FALSE(got);
        }
    }
}

// Addresses are unique without regard to case, so a second company cannot take the first one's
// address by changing its letters. The refusal is a false result plus a log line, and the whole
// row is dropped.
TEST_P(TenantStore, AnAddressInOtherLettersIsTakenAlready) {
    ASSERT_TRUE(db_auth::save_company_db(company("A", "a@x.com")));
    EXPECT_FALSE(db_auth::save_company_db(company("B", "A@x.com")));
    EXPECT_FALSE(db_auth::get_company_by_id_db("B"));
    EXPECT_TRUE(db().logged("Erro ao salvar company no DB: "));
    // No value of the refused row reaches the log.
    for (const auto& m : db().messages()) EXPECT_EQ(m.find("A@x.com"), std::string::npos) << m;
    // The company itself may change the letters of its own address.
    EXPECT_TRUE(db_auth::update_company_db("A", Json{{"email", "A@X.COM "}}));
    // The trailing blank is trimmed before storing, but the capitals stay as typed; only the
    // comparison ignores case.
    EXPECT_EQ((*db_auth::get_company_by_email_db("a@x.com"))["email"], "A@X.COM");
}

// Unlike save_company_db, which updates an existing row, this call must leave the existing row
// alone. Its three outcomes let a caller tell a taken id or address from a real failure.
TEST_P(TenantStore, AnInsertOnlyNeverOverwritesAndNamesADuplicate) {
    using db_auth::InsertOutcome;
    ASSERT_EQ(db_auth::insert_company_db(company("A", "a@x.com")), InsertOutcome::Inserted);
    Json again = company("a", "outra@x.com");
    again["name"] = "Intrusa";
    EXPECT_EQ(db_auth::insert_company_db(again), InsertOutcome::Duplicate) << "same id, other letters";
    EXPECT_EQ(db_auth::insert_company_db(company("B", " A@X.com")), InsertOutcome::Duplicate) << "same e-mail";
    EXPECT_EQ((*db_auth::get_company_by_id_db("A"))["name"], "Frigorífico A");
    EXPECT_FALSE(db_auth::get_company_by_id_db("B"));
    // This has to come before the insert without an id, because that one does write this log line.
    EXPECT_FALSE(db().logged("Erro ao salvar company no DB: ")) << "a duplicate is an answer, not an error";
    EXPECT_EQ(db_auth::insert_company_db(Json{{"name", "sem id"}}), InsertOutcome::Failed);
    EXPECT_TRUE(db().logged("Erro ao salvar company no DB: "));
}

TEST_P(TenantStore, ListingIsNewestFirstAndNeverCarriesThePasswordHash) {
    for (const char* id : {"PRIMEIRA", "SEGUNDA", "TERCEIRA"}) {
        ASSERT_TRUE(db_auth::save_company_db(company(id, std::string(id) + "@x.com")));
        // The saves lie at least 20 ms apart, so the expected order does not rest on rows created
        // at the same instant.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Json all = db_auth::get_all_companies_db();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["company_id"], "TERCEIRA");
    EXPECT_EQ(all[2]["company_id"], "PRIMEIRA");
    for (const auto& c : all) {
        EXPECT_FALSE(c.contains("password_hash"));
        // Listings do carry the API token, and carry it opened, so the result as a whole is still
        // sensitive.
        EXPECT_EQ(c["api_token"], std::string(64, 'a'));
    }
}

// An update with a mix of keys applies the permitted ones and skips the rest with a log line, so
// one unknown key does not make the call fail. Values get the same treatment as in a full save:
// tokens are sealed and objects become JSON text.
TEST_P(TenantStore, UpdateSetsAllowedColumnsAndNamesTheOthers) {
    ASSERT_TRUE(db_auth::save_company_db(company("ACME", "a@acme.com")));
    EXPECT_TRUE(db_auth::update_company_db("acme", Json{{"status", "suspended"},
                                                        {"is_admin", true},
                                                        {"api_token", "novo"},
                                                        {"app_passwords", Json{{"balanca", "h"}}}}));
    auto c = *db_auth::get_company_by_id_db("ACME");
    EXPECT_EQ(c["status"], "suspended");
    EXPECT_EQ(c["api_token"], "novo");
    EXPECT_EQ(Json::parse(c["app_passwords"].get<std::string>())["balanca"], "h");
    EXPECT_EQ(scalar("SELECT api_token FROM companies").rfind("enc:", 0), 0u);
    EXPECT_TRUE(db().logged("Coluna nao permitida ignorada: is_admin"));
    // No matching row is a failure, whereas an empty set of changes on an existing company counts
    // as success.
    EXPECT_FALSE(db_auth::update_company_db("NINGUEM", Json{{"status", "active"}}));
    EXPECT_TRUE(db_auth::update_company_db("ACME", Json::object()));
}

// Follows one session from creation to its end. The caller and the cookie hold the token itself,
// while the table holds only its digest, so every lookup has to start from the token.
TEST_P(TenantStore, SessionRowHoldsTheCookiesDigestAndEndsStrictlyAtItsExpiry) {
    ASSERT_TRUE(db_auth::save_company_db(company("ACME", "a@acme.com")));
    server::Request request;
    server::Response response;
    auto token = db_auth::create_session_db("acme", request, response, true);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    auto cookies = set_cookies(response);
    ASSERT_EQ(cookies.size(), 1u);
    // The lifetime is seven days: 7 × 24 × 3600 = 604800 seconds. Matching the whole text also
    // shows that a plain request gets no Secure attribute.
    EXPECT_EQ(cookies[0], "session_token=" + *token + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");

    EXPECT_EQ(scalar("SELECT session_token FROM sessions"), server::tenant_secrets::session_digest(*token));
    // The companion to the digest check: no row can be found by the raw token.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE session_token = '" + *token + "'"), 0);

    auto s = db_auth::get_session_db(*token);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["company_id"], "ACME");
    EXPECT_EQ((*s)["panel"], true);
    // The returned session carries the token the caller presented, not the digest from the table.
    EXPECT_EQ((*s)["session_token"], *token);
    const double expires = (*s)["expires_at"].get<double>();
    // The five seconds of tolerance allow for the two times not being taken at exactly the same
    // moment.
    EXPECT_NEAR(expires - (*s)["created_at"].get<double>(), 604800.0, 5.0);
    // The optional second argument stands in for the current time, so expiry is tested without
    // waiting. At exactly expires_at the session is over; one millisecond earlier it still counts.
    EXPECT_FALSE(db_auth::get_session_db(*token, expires));  // expires_at == now: over
    EXPECT_TRUE(db_auth::get_session_db(*token, expires - 0.001));
    EXPECT_FALSE(db_auth::get_session_db(""));
    // A value copied out of the table is not accepted as a token.
    EXPECT_FALSE(db_auth::get_session_db(server::tenant_secrets::session_digest(*token)));

    server::Response out;
    db_auth::destroy_session_db(*token, out);
    EXPECT_FALSE(db_auth::get_session_db(*token));
    ASSERT_EQ(set_cookies(out).size(), 1u);
    // A browser drops a cookie whose Max-Age is 0. Only the start is compared, which leaves the
    // attributes after it open.
    EXPECT_EQ(set_cookies(out)[0].rfind("session_token=; Path=/; Max-Age=0", 0), 0u) << set_cookies(out)[0];
}

// A cookie must not be sent unless its row exists, or the browser would hold a session the server
// does not know. The missing company makes the insert fail, and the response, the table and the
// log are then checked.
TEST_P(TenantStore, AFailedInsertAnswersNoTokenAndNoCookie) {
    server::Request request;
    server::Response response;
    EXPECT_FALSE(db_auth::create_session_db("SEM_EMPRESA", request, response));  // no such company
    EXPECT_TRUE(set_cookies(response).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_TRUE(db().logged("Erro ao criar sessao no DB: "));
}

TEST_P(TenantStore, CreatingASessionPurgesExpiredOnes) {
    ASSERT_TRUE(db_auth::save_company_db(company("ACME", "a@acme.com")));
    // Written with plain SQL because the store itself only creates sessions that end in the
    // future; an expiry of 1000 is long past. The company has to exist before this row.
    exec("INSERT INTO sessions (session_token, company_id, expires_at) VALUES ('velha', 'ACME', 1000)");
    server::Request request;
    server::Response response;
    ASSERT_TRUE(db_auth::create_session_db("ACME", request, response));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE session_token = 'velha'"), 0);
    // The one row left is the session just created, so the purge did not take it along.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_P(TenantStore, TheCookieIsSecureOnTheHostedServerAndOverHttps) {
    ASSERT_TRUE(db_auth::save_company_db(company("ACME", "a@acme.com")));
    // Creates a real session for the request and reports whether its cookie is Secure. It checks
    // with EXPECT because the ASSERT macros return without a value, which a lambda returning bool
    // does not allow.
    auto secure = [](const server::Request& request) {
        server::Response response;
        EXPECT_TRUE(db_auth::create_session_db("ACME", request, response));
        auto c = set_cookies(response);
        return !c.empty() && c[0].find("; Secure") != std::string::npos;
    };
    server::Request plain;
    plain.peer_ip = "127.0.0.1";
    plain.peer_loopback = true;
    server::classify_request(plain, false);
    EXPECT_FALSE(secure(plain));

    // Desktop behind its tunnel: the loopback peer is a proxy it trusts.
    server::Request tunnelled = plain;
    // The copy still carries the classification of the plain request, so it must be classified
    // again once the forwarding headers are in place.
    tunnelled.headers = {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-For", "203.0.113.9"}};
    server::classify_request(tunnelled, false);
    // Checks the precondition first: if the request were not seen as HTTPS, the cookie check below
    // would fail for the wrong reason.
    ASSERT_TRUE(tunnelled.is_https());
    EXPECT_TRUE(secure(tunnelled));

    // The same plain request now gets a Secure cookie, so the setting alone decides. It comes last
    // because the variable stays set for the rest of the case.
    db().env.set("SERVER_MODE", "1");
    EXPECT_TRUE(secure(plain));
}

// Puts lookups and session creation under load from 200 threads sharing 20 companies, ten threads
// to each. The threads only count successes and failures; the assertions run after the joins.
TEST_P(TenantStore, TwoHundredThreadsAtOnce) {
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(db_auth::save_company_db(company("E" + std::to_string(i), "e" + std::to_string(i) + "@x.com")));
    std::atomic<int> ok{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 200; ++t) {
        // The index is captured by value because the loop goes on changing it, while the counters
        // and the gate are shared by reference. Each thread spins on the gate so that they start
        // working together and not one by one as they are created.
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            const std::string id = "E" + std::to_string(t % 20);
            // The id and the address are looked up separately; the address is in capitals although
            // it was saved in small letters, so the case-insensitive match is under load too.
            bool good = db_auth::get_company_by_id_db(id).has_value() &&
                        db_auth::get_company_by_email_db("E" + std::to_string(t % 20) + "@X.COM").has_value();
            // Every fourth thread also creates a session and reads it back: 200 / 4 = 50, the row
            // count expected at the end. Those indexes reach only E0, E4, E8, E12 and E16, so ten
            // sessions belong to each of these five companies.
            if (t % 4 == 0) {
                server::Request request;
                server::Response response;
                auto token = db_auth::create_session_db(id, request, response);
                good = good && token && db_auth::get_session_db(*token);
            }
            (good ? ok : failed)++;
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, 200);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 50);
}

// Pins the schema by counting names in each engine's own catalogue. A new table must be added to
// both lists and to the total, and a new index starting with "ix_" changes the count below.
TEST_P(TenantStore, SchemaHasItsElevenTablesAndNamedIndexes) {
    const bool pg = postgres();
    const long long tables = count(
        pg ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name IN "
             "('companies','sessions','feature_flags','webhook_configs','webhook_events','cargos','permissoes',"
             "'cargo_permissoes','usuarios','audit_log','backup_history')"
           : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
             "('companies','sessions','feature_flags','webhook_configs','webhook_events','cargos','permissoes',"
             "'cargo_permissoes','usuarios','audit_log','backup_history')");
    EXPECT_EQ(tables, 11);
    // Both texts end in AND so that a condition on the name can be appended; the name's column
    // differs between the engines and is chosen separately.
    const std::string indexes = pg ? "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND "
                                   : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND ";
    const std::string name = pg ? "indexname" : "name";
    // An underscore matches any one character in LIKE, so it is escaped to count only names that
    // really begin with "ix_".
    EXPECT_EQ(count(indexes + name + " LIKE 'ix\\_%' ESCAPE '\\'"), 22);
    EXPECT_EQ(
        count(indexes + name + " IN ('companies_email_key', 'feature_flags_name_key', 'usuarios_empresa_cpf_key')"), 3);
    // The defaults a row gets from the server itself.
    exec("INSERT INTO feature_flags (name) VALUES ('novo_painel')");
    EXPECT_EQ(scalar("SELECT company_ids FROM feature_flags"), "[]");
    EXPECT_EQ(count("SELECT rollout_percentage FROM feature_flags"), 0);
}

TEST_P(TenantStore, MigrationsRecordOneRevisionHoweverOftenTheyRun) {
    ASSERT_TRUE(server::db_models::run_migrations());
    ASSERT_TRUE(server::db_models::run_migrations());
    // The fixture's own start-up and the two runs above leave four rows in all, one per revision,
    // so a repeated run records nothing twice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tenant_schema_version"), 4);
    const Json status = server::db_models::check_migration_status();
    // The extra parentheses keep the preprocessor from splitting the braces at their commas into
    // more macro arguments.
    EXPECT_EQ(status, (Json{{"current", 4}, {"head", 4}, {"pending", false}}));
    // A database whose tables exist but whose revisions were never recorded.
    exec("DROP TABLE tenant_schema_version");
    EXPECT_EQ(server::db_models::check_migration_status()["pending"], true);
    // Without records each revision runs again over tables that already exist, so every one must
    // tolerate finding its work done.
    ASSERT_TRUE(server::db_models::run_migrations());
    EXPECT_EQ(server::db_models::check_migration_status()["pending"], false);
}

TEST_P(TenantStore, DesktopTokenColumnsAreAddedOnceToAnOlderTable) {
    ASSERT_TRUE(server::db_models::run_migrations());
    // Revision 3 half-applied by hand: one column there already, none recorded.
    for (const auto& column : server::tenant::migrations::desktop_token_columns())
        if (column != "desktop_token") exec("ALTER TABLE companies DROP COLUMN " + column);
    // Forgetting revisions 3 and 4 makes the next run repeat them, and revision 3 then has to add
    // the missing columns while leaving desktop_token as it is.
    exec("DELETE FROM tenant_schema_version WHERE version >= 3");
    ASSERT_TRUE(server::db_models::run_migrations());
    EXPECT_EQ(server::db_models::check_migration_status()["current"], 4);
    for (const auto& column : server::tenant::migrations::desktop_token_columns())
        EXPECT_EQ(scalar("SELECT " + column + " FROM companies WHERE 1 = 0"), "") << column;
    // Leaves out the desktop columns to see what the database fills in. NULL would not equal '',
    // so a count of 1 proves that the default is empty text.
    exec("INSERT INTO companies (company_id, name, email, password_hash) VALUES ('X', 'X', 'x@x', '')");
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE desktop_revoked_sha256 = ''"), 1);
}

TEST_P(TenantStore, TheDayClosingPasswordIsSealedAndItsColumnAddedToAnOlderTable) {
    ASSERT_TRUE(server::db_models::run_migrations());
    // The table as an older program left it: no column, revision 1 recorded only.
    exec("ALTER TABLE companies DROP COLUMN close_report_password");
    // Only revision 1 stays recorded, so revision 3 is repeated as well and meets columns that are
    // all still there.
    exec("DELETE FROM tenant_schema_version WHERE version >= 2");
    ASSERT_TRUE(server::db_models::run_migrations());
    EXPECT_EQ(server::db_models::check_migration_status()["current"], 4);
    ASSERT_TRUE(server::db_models::run_migrations());

    Json acme = company("ACME", "contato@acme.com.br");
    // The blanks around the password are trimmed before it is sealed, so it reads back as "1234".
    acme["close_report_password"] = " 1234 ";
    ASSERT_TRUE(db_auth::save_company_db(acme));
    const std::string stored = scalar("SELECT close_report_password FROM companies WHERE company_id = 'ACME'");
    EXPECT_EQ(stored.rfind("enc:", 0), 0u) << "never kept in the clear";
    EXPECT_EQ((*db_auth::get_company_by_id_db("acme"))["close_report_password"], "1234");
    EXPECT_FALSE(db_auth::get_all_companies_db().at(0).contains("close_report_password")) << "not in listings";
    // Sealed for its own field: the same value does not open as a token.
    exec("UPDATE companies SET api_token = close_report_password WHERE company_id = 'ACME'");
    // A value that cannot be opened reads as empty; the sealed text itself is never handed out as
    // if it were the token.
    EXPECT_EQ((*db_auth::get_company_by_id_db("acme"))["api_token"], "");
    ASSERT_TRUE(db_auth::update_company_db("ACME", {{"close_report_password", ""}}));
    EXPECT_EQ((*db_auth::get_company_by_id_db("acme"))["close_report_password"], "");
}

// Follows the desktop credentials through save, update and listing. The token and the password are
// sealed at rest, and the listing leaves out every credential but keeps the machine id.
TEST_P(TenantStore, ASavedCompanyKeepsItsDesktopCredentialsSealedAndOutOfListings) {
    Json acme = company("ACME", "contato@acme.com.br");
    acme["desktop_token"] = "ABCDEFGHJKLMNPQRSTUV";
    acme["desktop_password"] = "WXYZ2345";
    acme["desktop_token_sha256"] = std::string(64, 'd');
    acme["desktop_machine_id"] = "maquina-1";
    acme["desktop_revoked_sha256"] = Json::array({std::string(64, 'e')});
    ASSERT_TRUE(db_auth::save_company_db(acme));

    auto c = *db_auth::get_company_by_id_db("acme");
    EXPECT_EQ(c["desktop_token"], "ABCDEFGHJKLMNPQRSTUV");
    EXPECT_EQ(c["desktop_password"], "WXYZ2345");
    EXPECT_EQ(c["desktop_token_sha256"], std::string(64, 'd'));
    EXPECT_EQ(c["desktop_machine_id"], "maquina-1");
    // This field comes back as a JSON array, unlike r2_config and app_passwords, which come back
    // as text to be parsed.
    EXPECT_EQ(c["desktop_revoked_sha256"], Json::array({std::string(64, 'e')}));
    for (const char* column : {"desktop_token", "desktop_password"}) {
        const std::string stored = scalar(std::string("SELECT ") + column + " FROM companies");
        EXPECT_EQ(stored.rfind("enc:", 0), 0u) << column << " never kept in the clear";
    }

    // A regenerated token: the update seals it and keeps the list a list.
    ASSERT_TRUE(db_auth::update_company_db(
        "ACME", {{"desktop_token", "NOVOTOKENNOVOTOKEN23"},
                 {"desktop_machine_id", ""},
                 {"desktop_revoked_sha256", Json::array({std::string(64, 'e'), std::string(64, 'd')})}}));
    c = *db_auth::get_company_by_id_db("acme");
    EXPECT_EQ(c["desktop_token"], "NOVOTOKENNOVOTOKEN23");
    // An empty machine id overwrites the stored one, so an update can clear the binding.
    EXPECT_EQ(c["desktop_machine_id"], "");
    EXPECT_EQ(c["desktop_revoked_sha256"].size(), 2u);
    EXPECT_EQ(scalar("SELECT desktop_token FROM companies").rfind("enc:", 0), 0u);

    const Json listed = db_auth::get_all_companies_db().at(0);
    for (const char* secret : {"desktop_token", "desktop_password", "desktop_token_sha256", "desktop_revoked_sha256"})
        EXPECT_FALSE(listed.contains(secret)) << secret;
    EXPECT_EQ(listed["desktop_machine_id"], "") << "whether a machine is bound is no secret";

    // A company saved without them reads them blank, never as missing keys.
    ASSERT_TRUE(db_auth::save_company_db(company("BETA", "b@beta.com")));
    c = *db_auth::get_company_by_id_db("beta");
    EXPECT_EQ(c["desktop_token"], "");
    // The blank form of the list is an empty array, not an empty string, so callers can loop over
    // it without checking its type.
    EXPECT_EQ(c["desktop_revoked_sha256"], Json::array());
}

TEST_P(TenantStore, TheFirstUseInitialisesTheDatabase) {
    // Discards the engine the fixture has just initialised, so the save below finds none and has
    // to set one up from the settings, which are still in place.
    server::db_models::reset_engine();
    EXPECT_FALSE(server::db_models::db_enabled());
    ASSERT_TRUE(db_auth::save_company_db(company("LAZY", "l@x.com")));
    EXPECT_TRUE(db_auth::get_company_by_id_db("lazy"));
    // Right after the reset this was false on both engines; now it is true only on PostgreSQL, so
    // the store came back on the engine it was set up for.
    EXPECT_EQ(server::db_models::db_enabled(), postgres());
}

}  // namespace tenant_test
