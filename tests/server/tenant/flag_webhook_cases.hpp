/*
 * Runs the flag and webhook services against a database and checks both their answers and the rows
 * they leave. The flag suite works mostly on a service of its own with a movable clock, which lets
 * it step past the cache's minute without sleeping; the start-up test uses the shared one. The
 * webhook suite creates configurations, sends events to scripted receivers on loopback and reads
 * the event rows back. Deliveries run in the background, so a test has to wait for them before it
 * looks at rows or received requests. The suites take the engine as a parameter, and SQL that
 * differs between engines branches on postgres().
 */
#pragma once
// Feature flags and webhook records on either engine: included by the SQLite
// run (test_server) and the PostgreSQL run (test_postgres), each instantiating
// the suites for its engine.

#include <atomic>
#include <mutex>
#include <thread>

#include "admin/services/feature_flags.hpp"
#include "admin/services/webhooks.hpp"
#include "server/tenant/migrations.hpp"
#include "server/tenant/tenant_fixture.hpp"
#include "support/loopback_http.hpp"

namespace tenant_test {

namespace ff = feature_flags;
namespace wh = webhooks;

class FlagStore : public TenantTest {
protected:
    // A skip in the base SetUp only returns from that function, so it has to be asked about here
    // before going on. The shared service outlives the test's database, so its cache is dropped
    // before the test and again after it.
    void SetUp() override {
        TenantTest::SetUp();
        if (IsSkipped()) return;
        ff::get_feature_flag_service().invalidate();
    }
    void TearDown() override {
        ff::get_feature_flag_service().invalidate();
        TenantTest::TearDown();
    }
    // A service of its own whose clock the test moves.
    double now = 1'000'000;
    // The lambda reads now through this, so "now += 61" in a test moves the service's clock. The
    // field now is declared first and therefore has its value before the service can ask for it.
    ff::FeatureFlagService service{[this] { return now; }};
};

TEST_P(FlagStore, DecisionsFollowListRolloutAndDenyAnUnnamedCallerOfAListedFlag) {
    // The arguments are name, enabled, percentage, companies, config and description. The four
    // flags cover a company list, a partial rollout, zero percent and a flag that is off.
    ASSERT_TRUE(service.create_flag("so_a1", true, 100, std::vector<std::string>{"A1"}, Json{{"x", 1}}, ""));
    ASSERT_TRUE(service.create_flag("teste_rollout", true, 50, std::nullopt, std::nullopt, ""));
    ASSERT_TRUE(service.create_flag("zero", true, 0, std::nullopt, Json{{"y", 2}}, ""));
    ASSERT_TRUE(service.create_flag("desligada", false, 100, std::nullopt, std::nullopt, ""));
    // Buckets are pinned as numbers because a changed hash would move companies in or out of a
    // running rollout. At 50 percent, C3 (16) is in and B2 (64) is out, but B2 together with
    // user-7 (4) is in, since the user's bucket decides.
    EXPECT_EQ(ff::rollout_bucket("teste_rollout", "C3"), 16);
    EXPECT_EQ(ff::rollout_bucket("teste_rollout", "B2"), 64);
    EXPECT_EQ(ff::rollout_bucket("teste_rollout", "user-7"), 4);

    struct Case {
        const char* name;
        const char* flag;
        std::optional<std::string> company, user;
        bool expected;
    };
    const Case cases[] = {
        {"listed company in other case", "so_a1", "a1", std::nullopt, true},
        {"listed flag without company", "so_a1", std::nullopt, std::nullopt, false},
        {"company not in list", "so_a1", "B2", std::nullopt, false},
        {"bucket below the percentage", "teste_rollout", "C3", std::nullopt, true},
        {"bucket above the percentage", "teste_rollout", "B2", std::nullopt, false},
        {"rollout without anybody", "teste_rollout", std::nullopt, std::nullopt, false},
        {"user's bucket before the company's", "teste_rollout", "B2", "user-7", true},
        {"empty company counts as none", "teste_rollout", "", std::nullopt, false},
        {"zero percent", "zero", "A1", std::nullopt, false},
        {"flag off", "desligada", "A1", std::nullopt, false},
        {"unknown flag", "nao_existe", "A1", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service.is_enabled(c.flag, c.company, c.user), c.expected);
        // Asked twice because a rollout must be stable: the same caller may not flip between
        // calls.
        EXPECT_EQ(service.is_enabled(c.flag, c.company, c.user), c.expected) << "same answer every call";
    }
    EXPECT_TRUE(service.is_enabled("nao_existe", "A1", std::nullopt, true)) << "the caller's default";

    // 41 % takes D4 (bucket 40), 40 % does not.
    ASSERT_TRUE(service.create_flag("teste_rollout", true, 41, std::nullopt, std::nullopt, ""));
    // The bucket must be strictly below the percentage: 40 < 41 lets D4 in, 40 < 40 does not.
    // Creating a flag under an existing name overwrites it, which is how the percentage changes
    // here.
    EXPECT_TRUE(service.is_enabled("teste_rollout", "D4"));
    ASSERT_TRUE(service.create_flag("teste_rollout", true, 40, std::nullopt, std::nullopt, ""));
    EXPECT_FALSE(service.is_enabled("teste_rollout", "D4"));

    EXPECT_EQ(service.get_config("so_a1", "A1"), (Json{{"x", 1}}));
    EXPECT_EQ(service.get_config("so_a1", std::nullopt), Json::object()) << "listed flag, no company";
    // This flag has no list, yet a call without a company still gets an empty object.
    EXPECT_EQ(service.get_config("zero", std::nullopt), Json::object());
    EXPECT_EQ(service.get_config("zero", "A1"), (Json{{"y", 2}})) << "the bucket is not consulted";
    EXPECT_EQ(service.get_config("desligada", "A1"), Json::object());
}

TEST_P(FlagStore, MadeUpNamesReadTheTableOnceAMinuteAndWritesShowAtOnce) {
    ASSERT_TRUE(service.create_flag("conhecida", true, 100, std::nullopt, std::nullopt, ""));
    ASSERT_TRUE(service.is_enabled("conhecida"));
    // Taken after a look-up has filled the cache, so the first load is not counted.
    const long long before = service.reloads();
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(service.is_enabled("inventada_" + std::to_string(i)));
    EXPECT_TRUE(service.is_enabled("conhecida"));
    EXPECT_EQ(service.reloads(), before) << "a missing name is remembered until the next reload";

    // Another server's row shows after the minute, not before.
    exec("INSERT INTO feature_flags (name, enabled, rollout_percentage) VALUES ('de_outro', " +
         std::string(postgres() ? "true" : "1") + ", 100)");
    // The row was written by plain SQL, past the service, so nothing told the cache about it. It
    // was also looked up here while missing, and that must not hide it after the next reload.
    EXPECT_FALSE(service.is_enabled("de_outro"));
    now += 61;
    EXPECT_TRUE(service.is_enabled("de_outro"));
    // Exactly one more reload: the miss before the minute was up did not read the table.
    EXPECT_EQ(service.reloads(), before + 1);

    // A write of this process counts at its next look-up.
    ASSERT_TRUE(service.create_flag("de_outro", false, 0, std::nullopt, std::nullopt, ""));
    // The clock has not moved since the last look-up, so the write itself must have made the cache
    // stale.
    EXPECT_FALSE(service.is_enabled("de_outro"));
    ASSERT_TRUE(service.delete_flag("conhecida"));
    EXPECT_FALSE(service._get_flag("conhecida"));
    EXPECT_FALSE(service.delete_flag("conhecida"));

    // A table that cannot be read leaves the last map in place.
    exec("DROP TABLE feature_flags");
    // Moves past the minute so that the next look-up tries to reload from the dropped table.
    now += 61;
    // Looks at the flag itself and not at is_enabled, because de_outro was switched off above and
    // would answer false with or without the old map.
    EXPECT_TRUE(service._get_flag("de_outro").has_value());
    EXPECT_TRUE(db().logged("Failed to refresh feature flags cache: "));
}

TEST_P(FlagStore, KillSwitchForcesEveryCompanyAndKeepsDescriptionAndConfig) {
    // Starts restricted in both ways, 30 percent and one company, so the switch has something to
    // override.
    ASSERT_TRUE(service.create_flag("painel", true, 30, std::vector<std::string>{"A1"}, Json{{"modo", "b"}}, "Painel"));
    ASSERT_TRUE(service.set_kill_switch("painel", true));
    auto f = service._get_flag("painel");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled);
    EXPECT_EQ(f->rollout_percentage, 100);
    // The list is emptied, and an empty list restricts nobody: B2 and a caller without a name both
    // pass below. At 100 percent no bucket is needed, unlike the 50 percent flag that refuses an
    // unnamed caller.
    EXPECT_EQ(f->company_ids, std::vector<std::string>{});
    EXPECT_EQ(f->description, "Painel");
    EXPECT_EQ(f->config, (Json{{"modo", "b"}}));
    EXPECT_TRUE(service.is_enabled("painel", "B2"));
    EXPECT_TRUE(service.is_enabled("painel"));

    ASSERT_TRUE(service.set_kill_switch("painel", false));
    EXPECT_EQ(service._get_flag("painel")->rollout_percentage, 0);
    EXPECT_FALSE(service.set_kill_switch("ninguem", true)) << "an unknown name is refused";
    // The refusal must not create the row on the way.
    EXPECT_EQ(count("SELECT COUNT(*) FROM feature_flags WHERE name = 'ninguem'"), 0);
}

TEST_P(FlagStore, StartUpCreatesTheTenDefaultsOnceAndNeverChangesThem) {
    ff::init_default_flags();
    auto& shared = ff::get_feature_flag_service();
    const auto flags = shared.get_all_flags();
    // An assertion, because front() and back() below need a list that is not empty. The order
    // checked is not alphabetical: new_pdf_engine comes before api_rate_limit_v2.
    ASSERT_EQ(flags.size(), 10u);
    EXPECT_EQ(flags.front().name, "new_pdf_engine");
    EXPECT_EQ(flags.front().config, (Json{{"engine", "table_layout_v2"}}));
    EXPECT_EQ(flags.back().name, "api_rate_limit_v2");
    EXPECT_TRUE(db().logged("Created default feature flag: new_pdf_engine"));
    EXPECT_TRUE(shared.is_enabled("webhook_delivery", "A1"));
    EXPECT_EQ(shared.get_config("advanced_analytics", "A1"), Json::object()) << "off";

    // Stands for an operator turning a default off, which the second start-up must leave alone.
    ASSERT_TRUE(shared.create_flag("webhook_delivery", false, 0, std::nullopt, std::nullopt, "desligado"));
    // Remembers where the log stood, so the loop at the end looks only at messages from after this
    // point and not at the first start-up's.
    const auto lines = db().messages().size();
    ff::init_default_flags();
    EXPECT_EQ(count("SELECT COUNT(*) FROM feature_flags"), 10);
    EXPECT_FALSE(shared.is_enabled("webhook_delivery", "A1")) << "the operator's change stays";
    for (std::size_t i = lines; i < db().messages().size(); ++i)
        EXPECT_EQ(db().messages()[i].find("Created default feature flag"), std::string::npos);
}

// ---- webhooks ----

class WebhookStore : public TenantTest {
protected:
    // Deliveries write to the database from the background, so they must end before the base class
    // takes it down. EXPECT lets the base TearDown run even when the wait fails.
    void TearDown() override {
        EXPECT_TRUE(wh::wait_for_deliveries(std::chrono::seconds(20)));
        TenantTest::TearDown();
    }
    // A null policy leaves the choice to create_config, which stores the default one. If creation
    // fails, the expectation records it and the caller gets an empty configuration to go on with.
    wh::WebhookConfig create(const std::string& company, const std::string& event, const std::string& url,
                             Json policy = nullptr) {
        wh::NewConfig n;
        n.event_type = event;
        n.url = url;
        n.retry_policy = std::move(policy);
        auto c = wh::create_config(company, n);
        EXPECT_TRUE(c);
        return c.value_or(wh::WebhookConfig{});
    }
};

TEST_P(WebhookStore, OneConfigurationPerCompanyAndEventEvenWhenCreatesRace) {
    // Each engine lists its indexes in a different catalogue; the index name is appended to
    // whichever query applies.
    const std::string index = postgres() ? "SELECT COUNT(*) FROM pg_indexes WHERE indexname = "
                                         : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ";
    EXPECT_EQ(count(index + "'" + server::tenant::migrations::WEBHOOK_CONFIG_UNIQUE_INDEX + "'"), 1);
    std::atomic<int> created{0}, refused{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // Losing the race must show as an empty result, not as an exception. One that left the
            // thread function would end the whole process, so it is caught and counted here.
            try {
                wh::NewConfig n;
                n.event_type = "sync.completed";
                n.url = "https://exemplo.com.br/gancho";
                (wh::create_config("ACME", n) ? created : refused)++;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                failed++;
            }
        });
    }
    for (auto& t : threads) t.join();
    // The eight threads must split into 1 created and 7 refused, with one row in the table.
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, 7);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_configs"), 1);
    // The same event for another company is accepted, so uniqueness is over the pair and not over
    // the event alone.
    create("BETA", "sync.completed", "https://beta.exemplo.com/");
}

TEST_P(WebhookStore, TheIndexRevisionKeepsTheOldestOfDuplicatesLeftByEarlierRaces) {
    // Brings the schema fully up to date first, so the index and the version 4 row exist to be
    // removed. Taking both away puts the database back before that revision, and duplicates can
    // then be stored.
    ASSERT_TRUE(server::db_models::run_migrations());
    exec(std::string("DROP INDEX ") + server::tenant::migrations::WEBHOOK_CONFIG_UNIQUE_INDEX);
    exec("DELETE FROM tenant_schema_version WHERE version = 4");
    // Insertion order matters: primeiro.com goes in first and is the row the revision has to keep.
    for (const char* url : {"https://primeiro.com/", "https://segundo.com/"})
        exec(std::string(
                 "INSERT INTO webhook_configs (company_id, event_type, url) VALUES ('ACME', 'sync.completed', '") +
             url + "')");
    ASSERT_TRUE(server::db_models::run_migrations());
    EXPECT_EQ(server::db_models::check_migration_status()["current"], 4);
    EXPECT_EQ(scalar("SELECT url FROM webhook_configs"), "https://primeiro.com/");
    EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_configs"), 1);
    // A further duplicate is refused by the database itself, which proves that the index was built
    // again.
    EXPECT_ANY_THROW(
        exec("INSERT INTO webhook_configs (company_id, event_type, url) VALUES ('ACME', "
             "'sync.completed', 'https://terceiro.com/')"));
}

TEST_P(WebhookStore, SecretsAreSealedAndAnUpdateMovesUpdatedAt) {
    const auto c = create("ACME", "backup.failed", "https://exemplo.com.br/");
    // The creating call returns the secret in plain form, while the stored column starts with
    // "enc:". Searching with rfind from position 0 tests for that prefix alone.
    EXPECT_EQ(c.secret.size(), 64u);
    EXPECT_TRUE(c.has_secret);
    EXPECT_EQ(scalar("SELECT secret FROM webhook_configs").rfind("enc:", 0), 0u) << "never kept in the clear";
    // create() passed no policy, so the default must have been written out in full.
    EXPECT_EQ(scalar("SELECT retry_policy FROM webhook_configs"), wh::DEFAULT_RETRY_POLICY().dump());
    const Json v = wh::view(c);
    EXPECT_FALSE(v.contains("secret"));
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    // Compares order as well as names, so callers see the fields in a fixed sequence, with
    // has_secret in place of the secret.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "event_type", "url", "is_active", "has_secret", "headers",
                                              "retry_policy", "created_at", "updated_at"}));
    // The check below asks for a strictly later updated_at, so some time has to pass between the
    // two writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto u = wh::update_config("ACME", c.id, {{"is_active", false}, {"url", nullptr}});
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->is_active);
    EXPECT_EQ(u->url, c.url) << "null leaves the stored value";
    ASSERT_TRUE(u->updated_at && u->created_at);
    EXPECT_GT(*u->updated_at, *u->created_at);
    // The id exists but belongs to ACME; the company is part of the look-up, so BETA gets nothing.
    EXPECT_FALSE(wh::update_config("BETA", c.id, {{"is_active", true}})) << "another company's id";
}

TEST_P(WebhookStore, HistoryAnswersTheNewestOfTheStatusNotTheStatusAmongTheNewest) {
    const auto c = create("ACME", "sync.failed", "https://exemplo.com.br/");
    // 20 failed records, then 10 newer delivered ones.
    for (int i = 0; i < 30; ++i) {
        char when[32];
        // The loop index becomes the second, so rows 0 to 19 are failed and rows 20 to 29 are
        // delivered and newer.
        std::snprintf(when, sizeof when, "2026-01-01 10:00:%02d", i);
        exec(std::string("INSERT INTO webhook_events (event_type, company_id, payload, status, created_at) VALUES "
                         "('sync.failed', 'ACME', '{}', '") +
             (i < 20 ? "failed" : "delivered") + "', '" + when + "')");
    }
    exec(
        "INSERT INTO webhook_events (event_type, company_id, payload, status) VALUES ('sync.failed', 'BETA', '{}', "
        "'failed')");
    // The ten newest failed rows are seconds 19 down to 10. Cutting to ten rows before filtering
    // would pick seconds 29 to 20, all delivered, and return nothing.
    const Json h = wh::history("ACME", c.event_type, 10, "failed");
    ASSERT_EQ(h.size(), 10u);
    EXPECT_EQ(h.front()["created_at"], "2026-01-01T10:00:19");
    EXPECT_EQ(h.back()["created_at"], "2026-01-01T10:00:10");
    for (const auto& e : h) EXPECT_EQ(e["status"], "failed");
    // Without a status, the limit of 50 leaves room for all of ACME's 30 rows; a count of 31 would
    // mean that BETA's row had leaked in.
    EXPECT_EQ(wh::history("ACME", c.event_type, 50, std::nullopt).size(), 30u);
}

// A receiver on loopback answering from a script of statuses (the last repeats).
class ScriptedReceiver {
public:
    // The script needs at least one status, because the index is computed from its size.
    explicit ScriptedReceiver(std::vector<int> statuses)
        : statuses_(std::move(statuses)), server_([this](const test_support::RawRequest& r) {
              std::lock_guard lock(mutex_);
              requests_.push_back(r);
              // The request was just stored, so the count starts at 1. With {500, 500, 200},
              // request 2 reads index 1 and request 5 reads min(5, 3) - 1 = 2, the final 200.
              const int s = statuses_[std::min(requests_.size(), statuses_.size()) - 1];
              return test_support::RawReply{s, "{}"};
          }) {}
    std::string url() const { return server_.base() + "/gancho"; }
    // Copied under the lock, since the server may still be adding requests.
    std::vector<test_support::RawRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::vector<int> statuses_;
    mutable std::mutex mutex_;
    std::vector<test_support::RawRequest> requests_;
    // Declared last, so it is built after the script, the mutex and the list its handler uses, and
    // is destroyed before them.
    test_support::LoopbackHttpServer server_;
};

// Reads one row by event name, so a test should have a single event under each name it asks for.
Json event_row(const std::string& event) {
    Json out;
    server::db_models::get_readonly_session([&](soci::session& s) {
        std::string status, error;
        int attempts = 0;
        // last_error may be NULL, which SOCI reports through this indicator; it becomes a JSON
        // null in the result.
        soci::indicator ind = soci::i_ok;
        s << "SELECT status, CAST(attempts AS INTEGER), last_error FROM webhook_events WHERE event_type = :e",
            soci::use(event), soci::into(status), soci::into(attempts), soci::into(error, ind);
        out = {{"status", status}, {"attempts", attempts}, {"last_error", ind == soci::i_ok ? Json(error) : Json()}};
    });
    return out;
}

TEST_P(WebhookStore, SendWebhookDeliversSignedWithRetriesThenGivesUp) {
    db().env.set("OUTGOING_ALLOW_LOOPBACK", "1");
    // Two retries after the first try make three attempts in all.
    const Json quick = {{"max_retries", 2}, {"backoff_seconds", 0.1}, {"backoff_multiplier", 1}};
    // Succeeds on the third attempt, well within the five retries its configuration allows.
    ScriptedReceiver flaky({500, 500, 200});
    ScriptedReceiver down({500});
    const auto ok = create("ACME", "sync.completed", flaky.url(),
                           {{"max_retries", 5}, {"backoff_seconds", 0.1}, {"backoff_multiplier", 1}});
    create("ACME", "backup.failed", down.url(), quick);
    const auto off = create("ACME", "gta.imported", down.url(), quick);
    ASSERT_TRUE(wh::update_config("ACME", off.id, {{"is_active", false}}));

    const auto started = std::chrono::steady_clock::now();
    // The company is given in lower case and still finds ACME's configuration. Further down, the
    // envelope carries "ACME" while "data" keeps "acme" as it was sent.
    EXPECT_TRUE(wh::send_webhook("sync.completed", {{"company_id", "acme"}, {"arquivos", 2}}));
    EXPECT_TRUE(wh::send_webhook("backup.failed", {{"company_id", "ACME"}}));
    EXPECT_FALSE(wh::send_webhook("gta.imported", {{"company_id", "ACME"}})) << "inactive: nothing to deliver";
    EXPECT_FALSE(wh::send_webhook("sync.completed", {{"company_id", "BETA"}})) << "no configuration";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "the caller never waits";
    // Rows and requests are final only after this. It also keeps both receivers, which are locals,
    // listening until the last attempt.
    ASSERT_TRUE(wh::wait_for_deliveries(std::chrono::seconds(20)));

    EXPECT_EQ(event_row("sync.completed"), (Json{{"status", "delivered"}, {"attempts", 3}, {"last_error", nullptr}}));
    EXPECT_EQ(event_row("backup.failed"), (Json{{"status", "failed"}, {"attempts", 3}, {"last_error", "HTTP 500"}}));
    // The inactive configuration and the company without one must not leave an event row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_events"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_events WHERE delivered_at IS NOT NULL"), 1);

    const auto sent = flaky.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(down.requests().size(), 3u);
    const auto& r = sent.back();
    EXPECT_EQ(r.header("x-event-type"), "sync.completed");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Computed again over the raw body as received, with the plain secret that create() returned;
    // the stored column holds the sealed form.
    EXPECT_EQ(r.header("x-webhook-signature"), wh::signature(ok.secret, r.body));
    const Json body = json_utils::parse(r.body).value_or(Json());
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "company_id", "timestamp", "data"}));
    EXPECT_EQ(body["company_id"], "ACME");
    EXPECT_EQ(body["data"], (Json{{"company_id", "acme"}, {"arquivos", 2}}));
    // A body rebuilt for a retry could carry a new timestamp, and with it another signature.
    EXPECT_EQ(sent[0].body, r.body) << "every attempt sends the same bytes";
}

}  // namespace tenant_test
