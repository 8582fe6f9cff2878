// Feature flags and webhooks over real HTTP on a hosted server: the operator
// keeps the flags, ACME asks about them with its API token and configures its
// webhooks; deliveries go to receivers on loopback.

#include <gtest/gtest.h>

#include <mutex>

#include "admin/services/company_registry.hpp"
#include "admin/services/feature_flags.hpp"
#include "admin/services/security.hpp"
#include "admin/services/task_queue.hpp"
#include "admin/services/webhooks.hpp"
#include "core/config/config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/text_utils.hpp"
#include "live_server.hpp"
#include "operator_client.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/flag_webhook_cases.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"

namespace tenant_test {
// The instantiations stand in tenant_test because gtest needs them in the namespace of the
// parameterised suite. Here the store cases run on SQLite alone.
INSTANTIATE_TEST_SUITE_P(Engines, FlagStore, ::testing::Values(Backend::Sqlite), backend_name);
INSTANTIATE_TEST_SUITE_P(Engines, WebhookStore, ::testing::Values(Backend::Sqlite), backend_name);
}  // namespace tenant_test

namespace {

namespace ca = server::company_access;
using test_server::json_of;
using test_server::LiveServer;
using test_server::OperatorClient;
using test_support::HttpResult;

// Starts a hosted server on real HTTP for each test, with two companies and an API token for each,
// so that every route can be tried as the owner and as a stranger.
class HostedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings from the developer's machine must not lead the tests to another database or
        // queue. Loopback deliveries start out forbidden too, and tests that need them set the
        // variable themselves.
        for (const char* v :
             {"DATABASE_URL", "NEON_DATABASE_URL", "OUTGOING_ALLOW_LOOPBACK", "REDIS_URL", "CELERY_BROKER_URL"})
            env.set(v, std::nullopt);
        env.set("SERVER_MODE", "1");
        // The order counts: first the environment, then the configuration read from it, then the
        // process-wide caches and the engine, and last the server that uses them all.
        config::reload();
        ca::forget_registry_cache();
        server::db_models::reset_engine();
        feature_flags::get_feature_flag_service().invalidate();
        srv = std::make_unique<LiveServer>(server::build_app(test_server::options(true)));
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that did not come up.
        ASSERT_TRUE(srv->ready());
        for (const char* id : {"ACME", "BETA"}) {
            Json rec = {{"company_id", id},
                        {"name", std::string("Frigorífico ") + id},
                        {"email", text::lower(id) + std::string("@frigo.test")},
                        {"password_hash", security::hash_password("mestre-forte-1")}};
            // Anything but Added, such as a record left by another test, ends the set-up here.
            ASSERT_EQ(company_registry::add_company(rec), company_registry::AddOutcome::Added);
        }
        acme_token = ca::generate_company_api_token("ACME");
        beta_token = ca::generate_company_api_token("BETA");
    }
    void TearDown() override {
        // Deliveries may still be running in the background. They are given up to 20 s to end
        // before the server and the database engine go away.
        EXPECT_TRUE(webhooks::wait_for_deliveries(std::chrono::seconds(20)));
        // The server stops before the engine is reset, so no request is left to use it.
        srv.reset();
        server::db_models::reset_engine();
        feature_flags::get_feature_flag_service().invalidate();
        config::reload();
        ca::forget_registry_cache();
    }

    // A call for a company with its API token.
    HttpResult as(const std::string& company, const std::string& method, const std::string& path,
                  const Json& body = nullptr) {
        // Any company other than ACME gets BETA's token.
        const std::string& token = company == "ACME" ? acme_token : beta_token;
        // A path that already has a query is continued with "&": "/history?limit=201" becomes
        // "/history?limit=201&company_id=ACME".
        const std::string sep = path.find('?') == std::string::npos ? "?" : "&";
        std::vector<std::string> h = {"X-API-Token: " + token};
        // Null stands for no body at all and sends no content type, while an empty object is still
        // sent as "{}".
        if (!body.is_null()) h.push_back("Content-Type: application/json");
        return test_support::http_request(method, srv->url(path + sep + "company_id=" + company),
                                          body.is_null() ? "" : body.dump(), h);
    }

    // Declared first and so destroyed last: the server is gone before the environment object is.
    test_support::TestEnv env;
    std::unique_ptr<LiveServer> srv;
    std::string acme_token, beta_token;
};

using FeatureFlagRoutes = HostedFixture;

// Follows one flag, "painel", through its life: made, changed, switched on for everyone, asked
// about by the companies and deleted. The steps build on each other, so their order matters.
TEST_F(FeatureFlagRoutes, TheOperatorKeepsFlagsAndCompaniesAskAboutThem) {
    OperatorClient op(*srv);
    EXPECT_EQ(op.call("GET", "/api/feature-flags", nullptr, true, false).status, 401);
    auto listed = op.call("GET", "/api/feature-flags");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(json_of(listed)["flags"].size(), 10u) << "the start-up made the defaults";
    EXPECT_EQ(json_of(listed)["flags"][0]["name"], "new_pdf_engine");

    // 101 is the first value past the limit.
    auto bad = op.call("POST", "/api/feature-flags", {{"name", "painel"}, {"rollout_percentage", 101}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json_of(bad), (Json{{"detail", "rollout_percentage must be 0-100"}}));
    // A missing field is answered with 422, while a value out of range above gave 400.
    EXPECT_EQ(op.call("POST", "/api/feature-flags", {{"enabled", true}}).status, 422) << "no name";

    auto made = op.call("POST", "/api/feature-flags",
                        {{"name", "painel"},
                         {"enabled", true},
                         {"rollout_percentage", 30},
                         {"company_ids", {"ACME"}},
                         {"config", {{"cor", "azul"}}},
                         {"description", "Novo painel"}});
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(json_of(made), (Json{{"success", true}, {"message", "Feature flag 'painel' created/updated"}}));
    // Compares the whole object, so a field that is lost, altered or added shows.
    EXPECT_EQ(json_of(op.call("GET", "/api/feature-flags/painel")), (Json{{"name", "painel"},
                                                                          {"enabled", true},
                                                                          {"rollout_percentage", 30},
                                                                          {"company_ids", {"ACME"}},
                                                                          {"config", {{"cor", "azul"}}},
                                                                          {"description", "Novo painel"}}));

    // A null body sends the call without one.
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        Json body;
        long status;
        Json answer;
    };
    // The first two rows send the same bad percentage: the unknown flag gives 404 and the known
    // one 400, which fixes the order of the two checks. The other rows show that reading,
    // switching and deleting an unknown flag fail alike.
    const Case cases[] = {
        {"unknown flag is 404 before the percentage",
         "PATCH",
         "/api/feature-flags/nada",
         {{"rollout_percentage", 101}},
         404,
         {{"detail", "Feature flag not found"}}},
        {"percentage of a known flag",
         "PATCH",
         "/api/feature-flags/painel",
         {{"rollout_percentage", 101}},
         400,
         {{"detail", "rollout_percentage must be 0-100"}}},
        {"unknown read", "GET", "/api/feature-flags/nada", nullptr, 404, {{"detail", "Feature flag not found"}}},
        {"unknown kill switch creates nothing",
         "POST",
         "/api/feature-flags/nada/kill-switch?enabled=true",
         nullptr,
         404,
         {{"detail", "Feature flag not found"}}},
        {"unknown delete", "DELETE", "/api/feature-flags/nada", nullptr, 404, {{"detail", "Feature flag not found"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = op.call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(json_of(r), c.answer);
    }

    // The list cleared, the description kept.
    auto patched = op.call("PATCH", "/api/feature-flags/painel", {{"company_ids", Json::array()}});
    EXPECT_EQ(json_of(patched), (Json{{"success", true}, {"message", "Feature flag 'painel' updated"}}));
    auto after = json_of(op.call("GET", "/api/feature-flags/painel"));
    EXPECT_EQ(after["company_ids"], Json::array());
    EXPECT_EQ(after["description"], "Novo painel");
    EXPECT_EQ(after["rollout_percentage"], 30);

    // The kill switch: on for everybody, the description and configuration kept.
    ASSERT_EQ(op.call("PATCH", "/api/feature-flags/painel", {{"company_ids", {"ACME"}}}).status, 200);
    auto killed = op.call("POST", "/api/feature-flags/painel/kill-switch?enabled=true");
    EXPECT_EQ(json_of(killed), (Json{{"success", true}, {"message", "Kill switch: feature 'painel' enabled"}}));
    after = json_of(op.call("GET", "/api/feature-flags/painel"));
    EXPECT_EQ(after["enabled"], true);
    EXPECT_EQ(after["rollout_percentage"], 100);
    EXPECT_EQ(after["company_ids"], Json::array());
    EXPECT_EQ(after["description"], "Novo painel");
    // Without the parameter the call is refused instead of falling back to a default.
    EXPECT_EQ(op.call("POST", "/api/feature-flags/painel/kill-switch").status, 422) << "enabled is required";

    // The companies' check.
    EXPECT_EQ(json_of(as("BETA", "GET", "/api/feature-flags/check/painel")),
              (Json{{"enabled", true}, {"config", {{"cor", "azul"}}}}));
    // For a company an unknown flag is simply off, with an empty configuration. The operator's
    // read of the same name gave 404.
    EXPECT_EQ(json_of(as("ACME", "GET", "/api/feature-flags/check/nada")),
              (Json{{"enabled", false}, {"config", Json::object()}}));
    EXPECT_EQ(test_support::http_get(srv->url("/api/feature-flags/check/painel?company_id=ACME")).status, 403)
        << "no token";

    auto gone = op.call("DELETE", "/api/feature-flags/painel");
    EXPECT_EQ(json_of(gone), (Json{{"success", true}, {"message", "Feature flag 'painel' deleted"}}));
    // The second read shows that the flag itself is gone, not just reported as deleted.
    EXPECT_EQ(op.call("GET", "/api/feature-flags/painel").status, 404);
}

// ---- webhooks ----

// A loopback receiver that records every request and answers with `status`.
class Receiver {
public:
    // The status and headers are copied into the handler, which also uses this object's mutex and
    // list through "this".
    explicit Receiver(int status = 200, std::vector<std::pair<std::string, std::string>> headers = {})
        : server_([this, status, headers](const test_support::RawRequest& r) {
              // Requests are answered while the test runs, so the list is shared between threads
              // and each access takes the lock.
              std::lock_guard lock(mutex_);
              requests_.push_back(r);
              test_support::RawReply reply{status, "resposta do receptor"};
              reply.content_type = "text/plain";
              reply.headers = headers;
              return reply;
          }) {}
    std::string url() const { return server_.base() + "/gancho"; }
    // Returns a copy made under the lock, which the caller can walk through while further requests
    // arrive.
    std::vector<test_support::RawRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<test_support::RawRequest> requests_;
    // Must stay the last member. It is built after the mutex and the list and destroyed before
    // them, so the handler never runs without them.
    test_support::LoopbackHttpServer server_;
};

class WebhookRoutes : public HostedFixture {
protected:
    // Creates ACME's configuration of the event; its id.
    long long create(const std::string& event, const std::string& url, Json extra = Json::object()) {
        Json body = {{"event_type", event}, {"url", url}};
        body.update(extra);
        auto r = as("ACME", "POST", "/api/company/webhooks", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return json_of(r)["webhook"].value("id", 0LL);
    }
    // Id 7 with "/test" gives "/api/company/webhooks/7/test".
    std::string path(long long id, const std::string& rest = "") {
        return "/api/company/webhooks/" + std::to_string(id) + rest;
    }
};

TEST_F(WebhookRoutes, CreateRefusesUnknownEventsAndASecondConfigurationOfAnEvent) {
    auto unknown = as("ACME", "POST", "/api/company/webhooks", {{"event_type", "x.y"}, {"url", "https://a.com.br/"}});
    EXPECT_EQ(unknown.status, 400);
    // The message lists the supported events in order. There are nine, the number the listing is
    // checked for further down.
    EXPECT_EQ(json_of(unknown)["detail"],
              "Evento não suportado. Suportados: ['sync.completed', 'sync.failed', 'animal.registered', "
              "'animal.updated', 'gta.imported', 'backup.completed', 'backup.failed', 'company.deleted', "
              "'feature_flag.changed']");
    // The event is supported here, so the 422 is for the scheme of the address.
    EXPECT_EQ(
        as("ACME", "POST", "/api/company/webhooks", {{"event_type", "sync.failed"}, {"url", "ftp://a.com/"}}).status,
        422);

    auto made =
        as("ACME", "POST", "/api/company/webhooks", {{"event_type", "sync.completed"}, {"url", "https://a.com.br"}});
    ASSERT_EQ(made.status, 200) << made.body;
    const Json m = json_of(made);
    EXPECT_EQ(m["message"], "Webhook para 'sync.completed' criado com sucesso");
    EXPECT_EQ(m["webhook"]["url"], "https://a.com.br/") << "a bare host gains its slash";
    // The request gave no secret, so the server supplied one, and the view only says that it
    // exists.
    EXPECT_EQ(m["webhook"]["has_secret"], true);

    // The address differs from the first one: a company may have one configuration per event,
    // whatever its target.
    auto again =
        as("ACME", "POST", "/api/company/webhooks", {{"event_type", "sync.completed"}, {"url", "https://b.com/"}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(json_of(again)["detail"], "Já existe webhook configurado para 'sync.completed'");
    EXPECT_EQ(as("BETA", "POST", "/api/company/webhooks", {{"event_type", "sync.completed"}, {"url", "https://b.com/"}})
                  .status,
              200)
        << "another company has its own";

    // Reads: the view in its order, never the secret; another company's id is not found.
    const long long id = m["webhook"]["id"];
    const Json listed = json_of(as("ACME", "GET", "/api/company/webhooks"));
    ASSERT_EQ(listed["webhooks"].size(), 1u);
    EXPECT_EQ(listed["supported_events"].size(), 9u);
    // The list entry and the single read must be the same view.
    EXPECT_EQ(listed["webhooks"][0], json_of(as("ACME", "GET", path(id))));
    // The search includes both quotes, so the field "has_secret" does not match and only a key
    // named exactly "secret" would.
    EXPECT_EQ(listed.dump().find("\"secret\""), std::string::npos);
    // Another company's id gives 404, the same answer as for one that does not exist, so it does
    // not reveal that the webhook is there.
    EXPECT_EQ(as("BETA", "GET", path(id)).status, 404);
    EXPECT_EQ(as("ACME", "GET", "/api/company/webhooks/um").status, 422);

    // A change moves updated_at past created_at; a delete leaves 404 behind.
    auto changed = as("ACME", "PATCH", path(id), {{"is_active", false}});
    EXPECT_EQ(json_of(changed)["message"], "Webhook atualizado com sucesso");
    const Json v = json_of(as("ACME", "GET", path(id)));
    EXPECT_EQ(v["is_active"], false);
    // The times are compared as text, which follows the order of time as long as both have the
    // same layout with the largest unit first.
    EXPECT_GT(v["updated_at"].get<std::string>(), v["created_at"].get<std::string>());
    // Being switched off stops even a test delivery, which is answered with an error and no
    // attempt.
    auto test_off = as("ACME", "POST", path(id, "/test"), {{"event_type", "test"}});
    EXPECT_EQ(json_of(test_off), (Json{{"detail", "Webhook está desativado"}}));
    // BETA's attempt must leave the webhook in place, as ACME's delete right after it still finds
    // it.
    EXPECT_EQ(as("BETA", "DELETE", path(id)).status, 404);
    EXPECT_EQ(json_of(as("ACME", "DELETE", path(id)))["message"], "Webhook removido com sucesso");
    EXPECT_EQ(as("ACME", "DELETE", path(id)).status, 404);
    // Sent without as(), which adds the token to each call. The company id in the query is not
    // enough by itself.
    EXPECT_EQ(test_support::http_request("POST", srv->url("/api/company/webhooks?company_id=ACME"),
                                         Json{{"event_type", "sync.failed"}, {"url", "https://a.com/"}}.dump(),
                                         {"Content-Type: application/json"})
                  .status,
              403)
        << "no token";
}

TEST_F(WebhookRoutes, TheTestDeliverySignsExactlyTheBytesItSends) {
    // Read without a new config::reload or a restart of the server, so it can be set in the middle
    // of a test.
    env.set("OUTGOING_ALLOW_LOOPBACK", "1");
    Receiver rx;
    // A fixed secret makes the expected signature a constant. The headers try four cases: a forged
    // signature, a Host, a replacement for a default, and one of the company's own.
    const long long id = create("sync.completed", rx.url(),
                                {{"secret", "s3gredo"},
                                 {"headers",
                                  {{"X-Webhook-Signature", "forjada"},
                                   {"Host", "outro.exemplo"},
                                   {"User-Agent", "Receptor/2"},
                                   {"X-Cliente", "acme"}}}});
    auto r = as("ACME", "POST", path(id, "/test"),
                {{"event_type", "test"}, {"payload", {{"event", "test"}, {"data", {{"message", "Ação 🐄"}}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = json_of(r);
    EXPECT_EQ(answer["success"], true) << r.body;
    EXPECT_EQ(answer["message"], "Webhook testado com sucesso");
    EXPECT_EQ(answer["status_code"], 200);
    EXPECT_TRUE(answer["response_time_ms"].is_number());

    // One test call makes exactly one request. The check also protects the access to the first
    // element below.
    ASSERT_EQ(rx.requests().size(), 1u);
    // The copy needs a name: "got" refers to an element of it and would dangle if taken from the
    // temporary list.
    const auto received = rx.requests();
    const auto& got = received[0];
    EXPECT_EQ(got.body, R"({"event":"test","data":{"message":"A\u00e7\u00e3o \ud83d\udc04"}})");
    // The configured "forjada" must lose to the computed value, or a company's own headers could
    // replace the signature.
    EXPECT_EQ(got.header("x-webhook-signature"),
              "sha256=587c49940bd297a1c2faf3ba9c3fbc8bcfff62147c3308a8d1dbc8d3883689f9");
    EXPECT_EQ(got.header("x-event-type"), "test");
    EXPECT_EQ(got.header("user-agent"), "Receptor/2") << "a configured header replaces a default";
    EXPECT_EQ(got.header("x-cliente"), "acme");
    EXPECT_NE(got.header("host"), "outro.exemplo") << "never the configured Host";

    // An empty payload sends the default test payload.
    as("ACME", "POST", path(id, "/test"), {{"event_type", "test"}, {"payload", Json::object()}});
    // The second delivery is added to the first, hence index 1 below.
    ASSERT_EQ(rx.requests().size(), 2u);
    const Json fallback = json_utils::parse(rx.requests()[1].body).value_or(Json());
    EXPECT_EQ(fallback["event"], "test");
    EXPECT_EQ(fallback["company_id"], "ACME");
    EXPECT_EQ(fallback["data"], (Json{{"message", "Teste de webhook do Tavernil"}}));
    // The time differs on every run, so only its UTC suffix is checked.
    EXPECT_TRUE(fallback["timestamp"].get<std::string>().ends_with("Z"));

    // The receiver's side: with and without the prefix, and junk.
    const Json signed_payload = {{"event", "test"}, {"data", {{"message", "Ação 🐄"}}}};
    const std::string sig = "587c49940bd297a1c2faf3ba9c3fbc8bcfff62147c3308a8d1dbc8d3883689f9";
    struct Case {
        const char* name;
        std::string signature;
        bool valid;
    };
    // Junk is an answer of false, not an error. The last row has the right length and valid hex
    // digits, so only the comparison itself can reject it.
    const Case cases[] = {{"with prefix", "sha256=" + sig, true},
                          {"without prefix", sig, true},
                          {"not hex", "zz", false},
                          {"another body's", std::string(64, 'a'), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v =
            as("ACME", "POST",
               "/api/company/webhooks/verify-signature?signature=" + c.signature + "&webhook_id=" + std::to_string(id),
               signed_payload);
        EXPECT_EQ(json_of(v), (Json{{"valid", c.valid}, {"provided_signature", c.signature}})) << v.body;
    }
    // The webhook is looked up for the calling company, so BETA gets 404 and no verdict on the
    // signature.
    EXPECT_EQ(as("BETA", "POST", "/api/company/webhooks/verify-signature?signature=x&webhook_id=" + std::to_string(id),
                 signed_payload)
                  .status,
              404);
}

// Each webhook fails in its own way: a redirect, a forbidden address, a closed port and a name
// without an address. The route reports each failure in its JSON answer, with an error type where
// no HTTP answer came.
TEST_F(WebhookRoutes, FailedTestDeliveriesSayWhatWentWrong) {
    // The Location points to another port, so a client that followed it would not come back with
    // this receiver's 302 and text.
    Receiver moved(302, {{"Location", "http://127.0.0.1:1/outro"}});
    Receiver never;
    // The loopback addresses are accepted when the webhooks are created, although the setting is
    // off; the refusal comes with the delivery.
    const long long redirect = create("sync.failed", moved.url());
    const long long blocked = create("backup.failed", never.url());
    const test_support::ClosedPort nobody;
    const long long closed = create("gta.imported", nobody.url() + "/");

    // Without the test setting a loopback address is not a permitted target.
    auto refused = json_of(as("ACME", "POST", path(blocked, "/test"), {{"event_type", "test"}}));
    // The whole answer is compared, so it has no status code: there was no HTTP exchange.
    EXPECT_EQ(refused, (Json{{"success", false},
                             {"message", "Erro ao enviar webhook: endereço de destino não permitido"},
                             {"error_type", "blocked_address"}}));
    EXPECT_TRUE(never.requests().empty()) << "no connection was made";

    env.set("OUTGOING_ALLOW_LOOPBACK", "1");
    // Any answer from the receiver is reported with its status and text, and a 302 counts as a
    // failure.
    auto r302 = json_of(as("ACME", "POST", path(redirect, "/test"), {{"event_type", "test"}}));
    EXPECT_EQ(r302["success"], false);
    EXPECT_EQ(r302["message"], "Webhook retornou erro HTTP 302");
    EXPECT_EQ(r302["status_code"], 302);
    EXPECT_EQ(r302["response_text"], "resposta do receptor");
    EXPECT_EQ(moved.requests().size(), 1u) << "the redirect is not followed";

    auto down = json_of(as("ACME", "POST", path(closed, "/test"), {{"event_type", "test"}}));
    EXPECT_EQ(down["success"], false);
    // The error type separates a port where nobody listens from the blocked address above.
    EXPECT_EQ(down["error_type"], "connection_refused") << down.dump();
    EXPECT_TRUE(down["message"].get<std::string>().starts_with("Erro ao enviar webhook: "));
    // A name that resolves to nothing is told apart from a refused address.
    http_client::set_resolver_hook([](const std::string& host) -> std::optional<std::vector<std::string>> {
        // An empty list means that the name was looked up and has no address. For other hosts the
        // hook gives no answer of its own.
        if (host == "ninguem.invalid") return std::vector<std::string>{};
        return std::nullopt;
    });
    const long long unknown = create("animal.updated", "http://ninguem.invalid/gancho");
    auto dns = json_of(as("ACME", "POST", path(unknown, "/test"), {{"event_type", "test"}}));
    // The hook is global to the process, so it is removed right after the call, before the result
    // is checked.
    http_client::set_resolver_hook({});
    EXPECT_EQ(dns["error_type"], "dns") << dns.dump();

    EXPECT_EQ(as("ACME", "GET", path(closed, "/history")).status, 200);
    // The failed test delivery to this webhook came first, so the empty list shows that tests stay
    // out of the history.
    EXPECT_EQ(json_of(as("ACME", "GET", path(closed, "/history")))["history"], Json::array())
        << "a test writes no record";
    // A limit of 201 is refused with 422 and not cut down to a permitted value.
    EXPECT_EQ(as("ACME", "GET", path(closed, "/history?limit=201")).status, 422);
}

// Needs no server, so it is a plain test without the fixture.
TEST(WebhookTasks, TheWorkersKnowTheDeliveryTask) {
    // Must come first, because the registry is asked for the task on the next line.
    task_queue::register_scheduled_tasks();
    EXPECT_TRUE(task_queue::is_registered(webhooks::kDeliverTask));
    // The task has to be routed to this queue by name, so that workers listening on "webhooks"
    // receive the deliveries.
    EXPECT_EQ(task_queue::route_queue(webhooks::kDeliverTask), "webhooks");
}

}  // namespace
