// The GTA actions as the phones and the relay reach them: the whole
// application in process (gate, guards, routes), real files, a portal on
// loopback, the desktop paired with PLANTA and the hosted server with A.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/net/relay_signature.hpp"
#include "core/text/text_table.hpp"
#include "core/text/time_utils.hpp"
#include "server/live_server.hpp"
#include "server/net_namespace.hpp"
#include "server/services/company_access.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/services/gta_portal.hpp"
#include "server/services/history_rows.hpp"
#include "server/web/server_config.hpp"
#include "store/database.hpp"
#include "support/central_fake.hpp"
#include "support/fake_peer.hpp"
#include "support/gta_page.hpp"
#include "support/process.hpp"
#include "support/read_only_file.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = server::company_access;
using test_support::FakePeer;
using test_support::PeerAnswer;
using test_support::PeerRequest;

// The desktop tests save this token in the company config, send it as the API token and sign relay
// calls with it. All three uses must keep the same value, or the 200 answers below turn into
// refusals.
constexpr const char* kToken = "tok-planta";

// An empty response leaves `body` null, and text that is not JSON leaves a discarded value because
// parsing runs without exceptions. A wrong body therefore shows up as a failed comparison, not as
// a throw in the middle of a test.
struct Answer {
    int status = 0;
    Json body;
};

// Much of what the constructor sets is state of the process and not of the fixture: environment,
// caches, relay registry, clock and waits. A new knob used by a test must also be put back in the
// destructor, or it leaks into the tests that follow.
class GtaApi : public ::testing::Test {
protected:
    // The order matters: the environment is set first, then the configuration and caches are
    // reloaded, then the company is paired, and the application is built last so that it starts
    // from the finished setup.
    explicit GtaApi(bool hosted = false) : hosted_(hosted) {
        env.set("SERVER_MODE", hosted ? std::optional<std::string>("1") : std::nullopt);
        env.set("SERVER_URL", central.url());
        env.set("RENDER_SERVER_URL", std::nullopt);
        env.set("OUTGOING_ALLOW_LOOPBACK", "1");
        config::reload();
        database::reload_values();
        ca::forget_registry_cache();
        server::history_rows::_history_cache_invalidate();
        server::desktop_relay::reset_for_tests();
        server::desktop_relay::_save_companies_desktop_bases(Json::object());  // the registry outlives a test
        // The relay's waits between tries for a desktop that is not registered.
        server::desktop_relay::set_clock_for_tests(
            [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); },
            [](double) {});
        // The scale shrinks the portal's retry waits to a hundredth, so a wait of 1 s takes 10 ms.
        // Tests with a failing portal would otherwise sit through the full waits. The destructor
        // sets 1.0 again.
        server::gta_portal::set_retry_wait_scale_for_tests(0.01);
        if (hosted) {
            // The company record is saved before a token is asked for it. The token is whatever
            // the generator returns, so hosted tests must use the `token` member and not kToken.
            ca::save_company_record({{"company_id", "A"}, {"name", "Empresa A"}});
            token = ca::generate_company_api_token("A");
            company = "A";
            config::ensure_company_dirs("A");
        } else {
            EXPECT_TRUE(secure_store::save_company_config({{"company_id", "PLANTA"}, {"api_token", kToken}}));
            token = kToken;
            company = "PLANTA";
        }
        app = server::build_app(test_server::options(hosted));
    }
    // The body runs before the members are destroyed, so `env` and `central` still exist during
    // this cleanup. A permit wait of 0 is not "no wait": it brings back the default of 120 s, as
    // the last test shows.
    ~GtaApi() override {
        server::server_config::set_pdf_permit_wait_for_tests(0);
        server::gta_portal::set_retry_wait_scale_for_tests(1.0);
        server::desktop_relay::_save_companies_desktop_bases(Json::object());
        server::desktop_relay::reset_for_tests();
        server::history_rows::_history_cache_invalidate();
        config::reload();
        database::reload_values();
    }

    // A request of a peer on loopback; `credentials` adds the company's token.
    Answer call(const std::string& method, const std::string& path, const Json& body = nullptr, bool credentials = true,
                server::Headers headers = {}, bool outside = false) {
        server::Request r;
        r.method = method;
        // The query is split off by hand because the request goes straight to the application
        // without an HTTP parser. "/api/gta/prefill?company_id=PLANTA" gives the path
        // "/api/gta/prefill" and the query "company_id=PLANTA". Without a '?' the position is
        // npos, and substr(0, npos) keeps the whole path.
        const auto q = path.find('?');
        r.path = path.substr(0, q);
        r.raw_query = q == std::string::npos ? "" : path.substr(q + 1);
        // The loopback flag and the address are set together from `outside`, so the two never
        // contradict each other.
        r.peer_loopback = !outside;
        r.peer_ip = outside ? "192.168.0.50" : "127.0.0.1";
        // A null body sends no bytes, while an empty object sends "{}". The text is the plain dump
        // of the Json, so a test that signs `body.dump()` signs exactly the bytes sent here.
        if (!body.is_null()) r.body = body.dump();
        r.headers = std::move(headers);
        r.headers.emplace_back("Content-Type", "application/json");
        if (credentials) {
            r.headers.emplace_back("X-API-Token", token);
            r.headers.emplace_back("X-Company-Id", company);
            // Hosted calls name the company in the query as well as in the header. An empty query
            // becomes "company_id=A", and an existing one such as "x=1" becomes
            // "x=1&company_id=A".
            if (hosted_) r.raw_query += std::string(r.raw_query.empty() ? "" : "&") + "company_id=" + company;
        }
        const server::Response answer = app->handle(r);
        return {answer.status, answer.body.empty() ? Json() : Json::parse(answer.body, nullptr, false)};
    }
    Answer post(const std::string& path, const Json& body, bool credentials = true) {
        return call("POST", path, body, credentials);
    }

    // This is the file that holds a prefill until it is retrieved or acknowledged. Tests look at
    // it directly because the ack answers success whether or not it removed anything.
    fs::path slot() const { return config::get_company_gta_prefill_path(company); }

    // The declaration order is relied on: `env` and `central` are built before the constructor
    // body uses them. Destruction runs the other way, so the application goes first and the
    // environment last.
    test_support::TestEnv env;
    test_support::CentralFake central;
    bool hosted_;
    std::string token, company;
    std::shared_ptr<server::App> app;
};

// TEST_F creates its fixture without arguments, so the hosted variant needs a class of its own to
// pass `true`.
class HostedGtaApi : public GtaApi {
protected:
    HostedGtaApi() : GtaApi(true) {}
};

// The payload is untidy on purpose: a run of spaces in `fazenda`, accented names, and keys that
// the answer leaves out. The prefill test expects "Fazenda Boa Vista" with single spaces and
// neither `especie` nor `texto_bruto` in the answered payload.
Json gta_payload(const std::string& gta) {
    return Json{{"gta", gta},
                {"fazenda", "Fazenda   Boa Vista"},
                {"prop_origem", "José"},
                {"municipio", "Feira de Santana"},
                {"prop_destino", "Frigorífico"},
                {"especie", "Bovino"},
                {"texto_bruto", "não vai ao arquivo"}};
}

// ---- validation ----

TEST_F(GtaApi, EveryActionAndTwinRefusesBadInputWithItsOwnBodyFirst) {
    struct Case {
        const char* name;
        const char* path;
        Json body;
        Json answer;
        // Cases marked false are tried at the plain path alone; the others are repeated with
        // "/direct" appended and must give the same refusal.
        bool has_twin = true;
    };
    const Json no_url = {{"error", "URL da GTA não informada."}};
    // One id above the limit of 500. The entries are all the same text, so the refusal also shows
    // that repeated ids count towards the limit.
    std::vector<std::string> many(501, "BOV.csv|1");
    // Missing values come in several shapes: an absent key, an empty text and a text of spaces all
    // get the same refusal. A store body without `payload` is itself taken as the payload, which
    // is why {"fazenda": "X"} is refused for its missing number and not as an invalid payload.
    // Counts of "-3" and "abc" add up to no animals.
    const Case cases[] = {
        {"parse without url", "/api/gta/parse", {{"url", "  "}}, no_url, false},
        {"prefill-from-url without url", "/api/gta/prefill-from-url", {{"url", ""}}, no_url},
        {"store-from-url without url", "/api/gta/store-from-url", Json::object(), no_url},
        {"prefill of a text payload", "/api/gta/prefill", {{"payload", "x"}}, {{"error", "Payload inválido."}}},
        {"store of a text payload", "/api/gta/store", {{"payload", "x"}}, {{"error", "Payload inválido."}}},
        {"prefill with a blank gta",
         "/api/gta/prefill",
         {{"payload", {{"gta", " "}}}},
         {{"error", "Número da GTA obrigatório."}}},
        {"store of a body without gta",
         "/api/gta/store",
         {{"fazenda", "X"}},
         {{"error", "Número da GTA obrigatório."}}},
        {"apply without record",
         "/api/gta/apply-to-record",
         {{"record_id", " "}, {"url", "http://x/gta?n=1"}},
         {{"error", "Registro pendente não informado."}}},
        {"apply without payload or url",
         "/api/gta/apply-to-record",
         {{"record_id", "BOV.csv|0"}, {"payload", "x"}},
         {{"error", "Dados da GTA não informados."}}},
        {"generation of blank ids",
         "/api/gta/generate-pdf-for-records",
         {{"record_ids", {"", " "}}},
         {{"error", "Nenhuma pendência resolvida foi informada."}}},
        {"generation of a text",
         "/api/gta/generate-pdf-for-records",
         {{"record_ids", "BOV.csv|0"}},
         {{"error", "Nenhuma pendência resolvida foi informada."}}},
        {"generation of more than 500",
         "/api/gta/generate-pdf-for-records",
         {{"record_ids", many}},
         {{"error", "Informe no máximo 500 pendências por vez."}}},
        {"split without record",
         "/api/gta/split-record",
         {{"record_id", ""}, {"machos", 1}},
         {{"success", false}, {"error", "Registro pendente não informado."}}},
        {"split of no animals",
         "/api/gta/split-record",
         {{"record_id", "BOV.csv|0"}, {"machos", 0}, {"femeas", "0"}},
         {{"success", false}, {"error", "Informe ao menos 1 animal para separar."}}},
        {"split of negative and unreadable counts",
         "/api/gta/split-record",
         {{"record_id", "BOV.csv|0"}, {"machos", "-3"}, {"femeas", "abc"}},
         {{"success", false}, {"error", "Informe ao menos 1 animal para separar."}}},
    };
    for (const auto& c : cases) {
        for (const bool twin : {false, true}) {
            if (twin && !c.has_twin) continue;
            const std::string path = std::string(c.path) + (twin ? "/direct" : "");
            SCOPED_TRACE(std::string(c.name) + " " + path);
            const Answer a = post(path, c.body);
            EXPECT_EQ(a.status, 400);
            EXPECT_EQ(a.body, c.answer);
        }
    }
    EXPECT_FALSE(fs::exists(slot())) << "a refused prefill writes nothing";
    // The refusals are settled locally: after all cases, on both paths, the central fake has not
    // received a single request.
    EXPECT_EQ(central.requests().size(), 0u);
}

// The same invalid prefill is posted without and then with credentials, so the change from 403 to
// 400 comes from the credentials alone.
TEST_F(HostedGtaApi, StatusAnswersWithoutCredentialsAndTheRestNeedTheCompany) {
    const Answer status = call("GET", "/api/gta/status", nullptr, false);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, (Json{{"status", "ok"}, {"modulo", "GTA"}, {"versao", "1.0.0"}}));
    const Answer refused = post("/api/gta/prefill", {{"payload", "x"}}, false);
    EXPECT_EQ(refused.status, 403) << "the guard answers before the validation";
    EXPECT_EQ(post("/api/gta/prefill", {{"payload", "x"}}).status, 400);
}

// ---- parse ----

TEST_F(GtaApi, ParseReadsThePageHereWithWholeMillisecondTimes) {
    FakePeer portal([](const PeerRequest&) { return PeerAnswer{200, test_support::kPage}; });
    // The capture has to surround the call, since the log line is printed while the request is
    // handled. It is closed before the assertions so that their own output is not swallowed.
    testing::internal::CaptureStdout();
    const Answer a = post("/api/gta/parse", {{"url", portal.base() + "/gta/consulta?numero=12345678"}});
    const std::string logged = testing::internal::GetCapturedStdout();
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["success"], true);
    EXPECT_EQ(a.body["payload"]["gta"], "12345678");
    EXPECT_EQ(a.body["payload"]["fazenda"], "Fazenda Boa Vista");
    EXPECT_EQ(a.body["via"], "app_direct");
    // A number written with a fraction, such as 12.0, would be parsed as a float and fail this
    // check. The total includes the fetch, so it can equal it when the rest takes under a
    // millisecond but cannot be smaller.
    ASSERT_TRUE(a.body["perf_ms"]["fetch"].is_number_integer());
    ASSERT_TRUE(a.body["perf_ms"]["total"].is_number_integer());
    EXPECT_GE(a.body["perf_ms"]["total"].get<long long>(), a.body["perf_ms"]["fetch"].get<long long>());
    // The expected line is built from the numbers in the answer, so the log and the client must
    // report the same measurement and not two separate readings.
    const std::string line = "GTA parse via app_direct: fetch_ms=" + a.body["perf_ms"]["fetch"].dump() +
                             " total_ms=" + a.body["perf_ms"]["total"].dump();
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
}

TEST_F(GtaApi, ParseAnswers503ForEveryPortalFailure) {
    FakePeer down([](const PeerRequest&) { return PeerAnswer{503, "x"}; });
    const Answer a = post("/api/gta/parse", {{"url", down.base() + "/gta/consulta?numero=1"}});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, (Json{{"success", false},
                            {"error",
                             "O site da ADAB está com instabilidade (erro interno do portal). Aguarde alguns minutos "
                             "e tente novamente."},
                            {"codigo", "adab_indisponivel"}}));

    // This portal answers 200, so the failure lies in the content: neither the page nor the
    // address gives a GTA number. The status is still 503, but without the `codigo` that marks the
    // portal itself as unavailable.
    FakePeer blank([](const PeerRequest&) { return PeerAnswer{200, "<html><body>nada</body></html>"}; });
    const Answer none = post("/api/gta/parse", {{"url", blank.base() + "/gta/consulta?chave=abc"}});
    EXPECT_EQ(none.status, 503) << "a page without a GTA number";
    EXPECT_EQ(none.body["success"], false);
    EXPECT_FALSE(none.body.contains("codigo"));
}

// ---- the prefill slot on the desktop ----

TEST_F(GtaApi, DesktopPrefillFillsItsSlotWhichTheIntakeTakesOnce) {
    // The time is taken before the call and in the same layout as the stored stamp. With fixed
    // widths and the year first, comparing the texts compares the times. Both have whole seconds,
    // so an equal value is accepted.
    const std::string before = time_utils::format_local("%Y-%m-%dT%H:%M:%S");
    const Answer a = post("/api/gta/prefill", gta_payload(" 555 "));  // the body is the payload
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["delivery"], "local_file");
    EXPECT_EQ(a.body["message"], "Dados da GTA enviados ao desktop.");
    EXPECT_EQ(a.body["payload"], (Json{{"gta", "555"},
                                       {"fazenda", "Fazenda Boa Vista"},
                                       {"prop_origem", "José"},
                                       {"municipio", "Feira de Santana"},
                                       {"prop_destino", "Frigorífico"}}));
    const Json held = *json_utils::read_file(slot());
    // The slot holds more than the answer shows: eight keys against the five of the answered
    // payload, `importado_em` being one of the extra ones.
    EXPECT_EQ(held.size(), 8u);
    EXPECT_FALSE(held.contains("texto_bruto"));
    const std::string stamp = held["importado_em"];
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << stamp;
    EXPECT_GE(stamp, before);

    const Answer got = call("GET", "/api/gta/prefill/retrieve");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body["gta"], "555");
    EXPECT_EQ(call("GET", "/api/gta/prefill/retrieve").body, Json::object()) << "a retrieve consumes the slot";

    // This time the data is wrapped in `payload`, while the first prefill sent it as the body
    // itself; both forms are accepted.
    EXPECT_EQ(post("/api/gta/prefill", {{"payload", gta_payload("777")}}).status, 200);
    // An ack deletes the slot when its number matches the one held. "999" leaves 777 in place, and
    // " 777 " removes it because the number is trimmed first. The answer is the same in both
    // cases, so only the file tells them apart.
    EXPECT_EQ(post("/api/gta/prefill/ack", {{"gta", "999"}}).body, (Json{{"success", true}}));
    EXPECT_TRUE(fs::exists(slot())) << "a newer GTA stays for the intake";
    EXPECT_EQ(post("/api/gta/prefill/ack", {{"gta", " 777 "}}).body, (Json{{"success", true}}));
    EXPECT_FALSE(fs::exists(slot()));
    EXPECT_EQ(post("/api/gta/prefill/ack", {{"gta", "777"}}).body, (Json{{"success", true}})) << "no slot";
}

TEST_F(GtaApi, PrefillFromAPageAndStoreForLaterRunHere) {
    FakePeer portal([](const PeerRequest&) { return PeerAnswer{200, test_support::kPage}; });
    const std::string url = portal.base() + "/gta/consulta?numero=12345678";
    const Answer filled = post("/api/gta/prefill-from-url", {{"url", url}});
    ASSERT_EQ(filled.status, 200) << filled.body.dump();
    EXPECT_EQ(filled.body["delivery"], "local_file");
    // A prefill read from a page also records the address it came from, which the prefill from a
    // payload has no value for.
    EXPECT_EQ((*json_utils::read_file(slot()))["source_url"], url);

    const Answer stored = post("/api/gta/store", {{"payload", gta_payload("4242")}});
    ASSERT_EQ(stored.status, 200) << stored.body.dump();
    EXPECT_EQ(stored.body["delivery"], "local_db");
    EXPECT_EQ(stored.body["payload"]["gta"], "4242");
    // The twin runs in the same application and does the same work, but answers "direct_desktop"
    // where the plain store answers "local_db". `delivery` tells by which way the request came in
    // as well as where the data went.
    const Answer twin = post("/api/gta/store-from-url/direct", {{"url", url}});
    ASSERT_EQ(twin.status, 200) << twin.body.dump();
    EXPECT_EQ(twin.body["delivery"], "direct_desktop");
    EXPECT_EQ(twin.body["payload"]["gta"], "12345678");

    FakePeer down([](const PeerRequest&) { return PeerAnswer{503, "x"}; });
    const Answer failed = post("/api/gta/prefill-from-url", {{"url", down.base() + "/gta/consulta?numero=1"}});
    EXPECT_EQ(failed.status, 500) << "outside the parse a portal failure is the action's failure";
    EXPECT_EQ(failed.body["success"], false);
}

TEST_F(GtaApi, AckOfAnEmptyGtaDeletesWhateverTheSlotHolds) {
    EXPECT_EQ(post("/api/gta/prefill", gta_payload("1")).status, 200);
    // An empty number matches anything, unlike the "999" of the earlier test, which spared a slot
    // holding another GTA.
    EXPECT_EQ(post("/api/gta/prefill/ack", {{"gta", ""}}).body, (Json{{"success", true}}));
    EXPECT_FALSE(fs::exists(slot()));
    test_support::write_file(slot(), "não é json");
    EXPECT_EQ(post("/api/gta/prefill/ack", Json::object()).body, (Json{{"success", true}}));
    EXPECT_FALSE(fs::exists(slot())) << "an unreadable slot holds no GTA to keep";
}

// ---- the twins' check ----

TEST_F(GtaApi, TwinsRunOnlyForTheRelayTheTokenOrASessionAndASignatureOnce) {
    // One body serves all the attempts, so the different outcomes come from the headers alone.
    const Json body = {{"payload", gta_payload("88")}};
    const Answer bare = post("/api/gta/prefill/direct", body, false);
    EXPECT_EQ(bare.status, 403) << "a local peer naming nothing is not the relay";
    EXPECT_EQ(bare.body, (Json{{"detail", "Assinatura do relay inválida."}}));

    // All three relay headers are present here, so the refusal is about their values and not about
    // a missing header.
    const Answer forged = call("POST", "/api/gta/prefill/direct", body, false,
                               {{"X-Company-Id", "PLANTA"}, {"X-Relay-Timestamp", "1"}, {"X-Relay-Signature", "ab"}});
    EXPECT_EQ(forged.status, 403);

    // The signature is computed over the company, method, path and body text. `call` dumps the
    // same Json again, and the two texts must be identical byte for byte for the signature to
    // hold.
    const std::string text = body.dump();
    const auto signed_headers = relay_signature::headers_for("PLANTA", kToken, "POST", "/api/gta/prefill/direct", text,
                                                             relay_signature::now_seconds());
    // No token is sent, so the signature alone opens the twin. Since a signature is used up when
    // it is checked, a second check within the same request would refuse it; the 200 shows that it
    // is checked once on its way through.
    const Answer relayed = call("POST", "/api/gta/prefill/direct", body, false, signed_headers);
    ASSERT_EQ(relayed.status, 200) << relayed.body.dump() << " (one check: the gate's)";
    EXPECT_EQ(relayed.body["delivery"], "direct_desktop");
    const Answer replayed = call("POST", "/api/gta/prefill/direct", body, false, signed_headers);
    EXPECT_EQ(replayed.status, 403) << "a signature is taken once";

    // The token is enough without any signature, and it can be sent again and again, while the
    // signed call above works a single time.
    const Answer paired = post("/api/gta/prefill/direct", body);
    EXPECT_EQ(paired.status, 200);
    EXPECT_EQ(paired.body["delivery"], "direct_desktop");
}

// The twins through the desktop's own HTTP server, called from a peer on
// another network (a network namespace of this test).
TEST_F(GtaApi, TwinsCalledFromAnotherNetworkRunOnceForASignedCall) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    test_server::NetNamespace ns("198.51.100.21", "198.51.100.22");
    if (!ns.available()) GTEST_SKIP() << "no network namespace here";
    test_server::LiveServer open(app, "0.0.0.0");
    ASSERT_TRUE(open.ready());
    const std::string path = "/api/gta/prefill/direct";
    const std::string text = Json{{"payload", gta_payload("73")}}.dump();
    // The request is written by hand so that the signed bytes are exactly the ones on the wire.
    // `text.size()` counts bytes and not characters, as Content-Length requires, which matters
    // because the payload has accented letters. "Connection: close" ends the exchange after one
    // answer.
    auto from_outside = [&](const server::Headers& extra) {
        std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
        for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
        return test_server::exchange_on(ns.connect_from(open.port()),
                                        head + "Content-Type: application/json\r\nContent-Length: " +
                                            std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
    };
    const std::string bare = from_outside({{"X-Company-Id", "PLANTA"}});
    EXPECT_EQ(test_server::raw_status(bare), 403) << bare;
    // The search stops before the accented letter, so it matches whether the JSON carries that
    // letter raw or escaped.
    EXPECT_NE(bare.find("Assinatura do relay inv"), std::string::npos) << bare;

    const auto signed_headers =
        relay_signature::headers_for("PLANTA", kToken, "POST", path, text, relay_signature::now_seconds());
    const std::string relayed = from_outside(signed_headers);
    EXPECT_EQ(test_server::raw_status(relayed), 200) << relayed;
    EXPECT_NE(relayed.find("direct_desktop"), std::string::npos) << relayed;
    EXPECT_EQ((*json_utils::read_file(slot()))["gta"], "73");
    // The slot is emptied before the replay; otherwise the file left by the accepted call would
    // hide whether the refused one wrote anything.
    fs::remove(slot());
    const std::string replayed = from_outside(signed_headers);
    EXPECT_EQ(test_server::raw_status(replayed), 403) << "a signature is taken once: " << replayed;
    EXPECT_FALSE(fs::exists(slot()));
}

TEST_F(GtaApi, AnOutsidePeerOfTheDesktopProvesTheCompany) {
    const Json body = {{"payload", gta_payload("61")}};
    const Answer named = call("POST", "/api/gta/prefill?company_id=PLANTA", body, false, {}, true);
    EXPECT_EQ(named.status, 403) << "a named company alone is not proof from outside";
    EXPECT_FALSE(fs::exists(slot()));
    const Answer wrong = call("POST", "/api/gta/prefill", body, false, {{"X-API-Token", "errado"}}, true);
    EXPECT_EQ(wrong.status, 403);
    const Answer proven = call("POST", "/api/gta/prefill", body, true, {}, true);
    EXPECT_EQ(proven.status, 200) << proven.body.dump();
    // The slot is full at this point, thanks to the accepted call before it, so the 403 keeps real
    // data from an outside peer that proves nothing.
    EXPECT_EQ(call("GET", "/api/gta/prefill/retrieve", nullptr, false, {}, true).status, 403);
}

TEST_F(GtaApi, AnAckThatCannotRemoveTheSlotStillAnswersSuccess) {
    EXPECT_EQ(post("/api/gta/prefill", gta_payload("5")).status, 200);
    // Removing a file needs write permission on its folder, not on the file itself, so the folder
    // is what gets locked. The prefill comes first because it has to write there.
    test_support::PastaSomenteLeitura locked(slot().parent_path());
    if (!locked.travado()) GTEST_SKIP() << "this machine cannot lock the folder";
    testing::internal::CaptureStdout();
    // The ack's caller is told success although the file stays; the failure is visible in the log
    // alone, which names the full path.
    EXPECT_EQ(post("/api/gta/prefill/ack", {{"gta", "5"}}).body, (Json{{"success", true}}));
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(slot()));
    EXPECT_NE(logged.find("Não foi possível remover o prefill da GTA: " + slot().string()), std::string::npos)
        << logged;
}

// ---- the hosted server without a reachable desktop ----

TEST_F(HostedGtaApi, PrefillWaitsInTheCompanySlotAndTheDesktopActionsAnswer503) {
    // With no desktop registered, the prefill has a fallback on this server, the company's slot.
    // The actions below have none and answer 503.
    const Answer a = post("/api/gta/prefill", {{"payload", gta_payload("321")}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["delivery"], "local_file");
    EXPECT_EQ(call("GET", "/api/gta/prefill/retrieve").body["gta"], "321");
    EXPECT_EQ(call("GET", "/api/gta/prefill/retrieve").body, Json::object());

    FakePeer portal([](const PeerRequest&) { return PeerAnswer{200, test_support::kPage}; });
    const std::string url = portal.base() + "/gta/consulta?numero=12345678";
    // The bodies are all valid, so the 503 cannot come from the validation. For the split, "2,9"
    // and -1 are read as 2 males and 0 females, which is enough to pass the minimum of one animal.
    struct Case {
        const char* path;
        Json body;
        const char* error;
    } cases[] = {
        {"/api/gta/store", {{"payload", gta_payload("1")}}, "Desktop indisponível para guardar a GTA agora."},
        {"/api/gta/store-from-url", {{"url", url}}, "Desktop indisponível para guardar a GTA agora."},
        {"/api/gta/apply-to-record",
         {{"record_id", "CONTROLE_RASTREABILIDADE_BOVINO.csv|0"}, {"payload", gta_payload("1")}},
         "Desktop indisponível para aplicar a GTA agora."},
        {"/api/gta/apply-to-record",
         {{"record_id", "CONTROLE_RASTREABILIDADE_BOVINO.csv|0"}, {"url", url}},
         "Desktop indisponível para aplicar a GTA agora."},
        {"/api/gta/split-record",
         {{"record_id", "CONTROLE_RASTREABILIDADE_BOVINO.csv|0"}, {"machos", "2,9"}, {"femeas", -1}},
         "Desktop indisponível para separar a pendência agora."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Answer r = post(c.path, c.body);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, (Json{{"success", false}, {"error", c.error}}));
    }
    EXPECT_GE(portal.hits(), 1) << "the page is read before the desktop's absence is answered";

    // Here both things fail, the page and the desktop. The 500 shows which is met first: the page
    // is read before a desktop is looked for.
    FakePeer down([](const PeerRequest&) { return PeerAnswer{503, "x"}; });
    const Answer unread = post("/api/gta/apply-to-record", {{"record_id", "CONTROLE_RASTREABILIDADE_BOVINO.csv|0"},
                                                            {"url", down.base() + "/gta/consulta?numero=1"}});
    EXPECT_EQ(unread.status, 500) << "a page that cannot be read answers before the 503";
}

TEST_F(HostedGtaApi, AGenerationThatFailsHereAnswers503WithTheRelaysReason) {
    // This test saves no record, so the generation on this server fails as well. The answer then
    // carries the reason why the desktop could not be used, not the error of the local attempt.
    const Answer a =
        post("/api/gta/generate-pdf-for-records", {{"record_ids", {"CONTROLE_RASTREABILIDADE_BOVINO.csv|9"}}});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body["success"], false);
    EXPECT_EQ(a.body["error"], server::desktop_relay::_desktop_forward_error_message("desktop_base_indisponivel"));
}

// ---- documents on the desktop ----

// A record of 05/03/2026 saved through the store (of `company` when named); answers its id.
std::string save_record(const std::string& ferro, const std::string& gta = "111",
                        const std::optional<std::string>& company = std::nullopt) {
    // The counts are the base of the split tests: 4 males and 1 female, 5 in total. An empty `gta`
    // makes the record a pending one.
    const Json r = {{"HORA", "08:10"},     {"CURRAL", "7"},          {"FERRO", ferro},
                    {"ESPÉCIE", "Bovino"}, {"MACHOS", "4"},          {"FÊMEAS", "1"},
                    {"TOTAL", "5"},        {"DATA", "05/03/2026"},   {"MUNICÍPIO (ORIGEM)", "Itabuna - BA"},
                    {"G.T.A.", gta},       {"NOME DA FAZENDA", "F"}, {"PROP. (ORIGEM)", "Maria"}};
    // Ids are the file name and a row index counted from 0. A new record goes to the end, so the
    // row count before saving is its index: in an empty table the id ends in "|0". The count and
    // the save must use the same company, or the index would belong to another table.
    const std::size_t before = database::ler_csv({.species = "Bovino", .company_id = company}).row_count();
    EXPECT_TRUE(database::salvar_registro(r, {.company_id = company}).ok);
    return "CONTROLE_RASTREABILIDADE_BOVINO.csv|" + std::to_string(before);
}

TEST_F(GtaApi, DocumentsAreDrawnHereAndABusyPermitGivesUpWithItsText) {
    const std::string id = save_record("A1");
    const Answer twin = post("/api/gta/generate-pdf-for-records/direct", {{"record_ids", {id}}});
    ASSERT_EQ(twin.status, 200) << twin.body.dump();
    EXPECT_EQ(twin.body["delivery"], "direct_desktop");
    // The folder comes from the record's date, read day first: 05/03/2026 becomes 2026-03-05.
    EXPECT_EQ(twin.body["folder"], "PENDENCIAS/2026-03-05");
    EXPECT_EQ(twin.body["files"].size(), 3u);

    // The test itself holds the drawing permit, so both requests run into the wait of 0.2 s and
    // give up. The limit of 5 s below proves that the short wait was used and not the default of
    // 120 s.
    server::server_config::set_pdf_permit_wait_for_tests(0.2);
    server::server_config::CHROMIUM_PDF_SEMAPHORE().acquire();
    const auto started = std::chrono::steady_clock::now();
    const Answer busy = post("/api/gta/generate-pdf-for-records", {{"record_ids", {id}}});
    const Answer busy_twin = post("/api/gta/generate-pdf-for-records/direct", {{"record_ids", {id}}});
    // The permit is given back before the answers are checked, because the next step acquires it
    // again and would otherwise block.
    server::server_config::CHROMIUM_PDF_SEMAPHORE().release();
    for (const Answer& a : {busy, busy_twin}) {
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, (Json{{"success", false}, {"error", server::server_config::kPdfPermitBusy}}));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // Now the wait is longer than the hold: the permit is released after about 300 ms, well within
    // 5 s, so the request goes on to draw.
    server::server_config::set_pdf_permit_wait_for_tests(5);
    Answer second;
    server::server_config::CHROMIUM_PDF_SEMAPHORE().acquire();
    // `second` is written by the thread and read after the join, so the two never touch it at
    // once. If the request starts later than the 300 ms, it finds the permit free and the test
    // still passes.
    std::thread waiting([&] { second = post("/api/gta/generate-pdf-for-records", {{"record_ids", {id}}}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server::server_config::CHROMIUM_PDF_SEMAPHORE().release();
    waiting.join();
    EXPECT_EQ(second.status, 200) << "a generation waits for the one before it: " << second.body.dump();
    EXPECT_EQ(second.body["delivery"], "server_local");
}

TEST_F(GtaApi, DesktopAppliesAGtaToAPendingRecordAndSplitsAnother) {
    const std::string id = save_record("A1", "");
    const Answer applied = post("/api/gta/apply-to-record", {{"record_id", id}, {"payload", gta_payload("9090")}});
    ASSERT_EQ(applied.status, 200) << applied.body.dump();
    EXPECT_EQ(applied.body["delivery"], "local_record_update");
    EXPECT_EQ(applied.body["payload"]["gta"], "9090");
    // The table is read back from the file, so the check covers what was stored and not just what
    // was answered.
    const TextTable table = database::safe_read_csv(*config::get_csv_path("Bovino")).table;
    EXPECT_EQ(table.get(0, "G.T.A."), "9090");
    EXPECT_EQ(table.get(0, "NOME DA FAZENDA"), "Fazenda Boa Vista");

    // "2,9" is cut to 2 and not rounded to 3, and -1 counts as 0, so 2 + 0 = 2 animals are split
    // off. The record had 4 males and 1 female, which leaves 2 and 1, in total 3.
    const Answer split = post("/api/gta/split-record/direct", {{"record_id", id}, {"machos", "2,9"}, {"femeas", -1}});
    ASSERT_EQ(split.status, 200) << split.body.dump();
    EXPECT_EQ(split.body["delivery"], "direct_desktop");
    EXPECT_EQ(split.body["split"], (Json{{"machos", 2}, {"femeas", 0}, {"total", 2}}));
    EXPECT_EQ(split.body["remaining"], (Json{{"machos", 2}, {"femeas", 1}, {"total", 3}}));

    // Appending "9" turns an id ending in "|0" into one ending in "|09", a row that this small
    // file does not have.
    const Answer missing = post("/api/gta/split-record", {{"record_id", id + "9"}, {"machos", 1}});
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body["success"], false);
    EXPECT_FALSE(missing.body["error"].get<std::string>().empty());
}

// A desktop registered for A that answers every twin with `answer`.
TEST_F(HostedGtaApi, ARelayedAnswerCountsUnlessItSaysItFailed) {
    // The fake desktop captures `answer` by reference, so assigning a new value below changes its
    // next reply without registering it again. This first reply has no `success` key and still
    // counts as a success; the server adds the flag, the message and the delivery.
    Json answer = {{"payload", {{"gta", "1"}}}};
    FakePeer desktop([&](const PeerRequest&) {
        return PeerAnswer{200, answer.dump(), {{"Content-Type", "application/json"}}};
    });
    server::desktop_relay::_set_company_desktop_base("A", desktop.base(), std::nullopt, 0);

    const Answer relayed = post("/api/gta/store", {{"payload", gta_payload("1")}});
    ASSERT_EQ(relayed.status, 200) << relayed.body.dump();
    EXPECT_EQ(relayed.body["success"], true);
    EXPECT_EQ(relayed.body["message"], "GTA guardada no desktop.") << "the default text";
    EXPECT_EQ(relayed.body["delivery"], "direct_desktop");
    // This has to stop the test on failure, since the lines below index the first request.
    ASSERT_EQ(desktop.hits(), 1);
    EXPECT_EQ(desktop.requests()[0].target, "/api/gta/store/direct");
    EXPECT_FALSE(desktop.requests()[0].header("x-relay-signature").empty());
    EXPECT_EQ(desktop.requests()[0].header("x-api-token"), "") << "the token never travels";

    // The desktop's HTTP status stays 200, so the refusal is recognised by `success` being false
    // in the body.
    answer = {{"success", false}, {"error", "recusado"}};
    const Answer refused = post("/api/gta/prefill", {{"payload", gta_payload("2")}});
    ASSERT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body["delivery"], "local_file") << "a refusal of the desktop falls back to the slot";
    EXPECT_EQ((*json_utils::read_file(slot()))["gta"], "2");
}

// ---- the hosted server and its paired desktop, a process of its own ----

// The paired desktop of the two-process tests: its own server in desktop mode
// with one pending record; it holds its drawing permit for GTA_HOLD_PERMIT
// seconds after it starts, a desktop busy drawing something else.
TEST(GtaDesktopChild, DISABLED_PairedDesktopServer) {
    // The name keeps this out of normal runs, and the missing variable skips it when somebody runs
    // the disabled tests by hand. It does its work when PairedDesktop starts it.
    const char* token = std::getenv("GTA_PAIRED_TOKEN");
    if (!token) GTEST_SKIP();
    test_support::TestEnv env;
    env.set("SERVER_MODE", std::nullopt);
    config::reload();
    database::reload_values();
    // The child stores the token that the hosted server holds for A, so that signatures made there
    // can be checked here.
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "A"}, {"api_token", token}}));
    save_record("D1", "");
    test_server::LiveServer srv(server::build_app(test_server::options(false)));
    ASSERT_TRUE(srv.ready());
    const char* hold = std::getenv("GTA_HOLD_PERMIT");
    const int hold_seconds = hold ? std::atoi(hold) : 0;
    // The permit is taken before the port is printed. The parent sends nothing until it knows the
    // port, so no request can slip in while the permit is still free.
    if (hold_seconds > 0) server::server_config::CHROMIUM_PDF_SEMAPHORE().acquire();
    // The record file is printed before the port because the parent takes a complete port line as
    // the sign that both are there. Output to a file is buffered, so without the flush the parent
    // would wait in vain.
    std::printf("ARQUIVO %s\nPORTA %d\n", config::get_csv_path("Bovino")->c_str(), srv.port());
    std::fflush(stdout);
    if (hold_seconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
        server::server_config::CHROMIUM_PDF_SEMAPHORE().release();
    }
    // The server lives as long as this function does, so the sleep keeps it answering. The sleep
    // is limited so that a child whose parent died ends by itself.
    std::this_thread::sleep_for(std::chrono::seconds(120));
}

// The desktop child, started and registered for A; killed at the end.
class PairedDesktop {
public:
    PairedDesktop(const std::string& token, int hold_permit_seconds = 0) {
        logs_ = test_support::make_temp_dir();
        // The child is this same test binary, started again with a filter that picks the desktop
        // test and the flag that lets a disabled test run.
        child_ = test_support::start_process("/proc/self/exe",
                                             {"--gtest_also_run_disabled_tests", "--gtest_filter=GtaDesktopChild.*"},
                                             {{"GTA_PAIRED_TOKEN", token},
                                              {"GTA_HOLD_PERMIT", std::to_string(hold_permit_seconds)},
                                              {"SERVER_MODE", ""}},
                                             logs_.string());
        // The output is polled up to 400 times with 50 ms in between, about 20 s. If the child
        // does not report in that time, the port stays 0 and no desktop is registered, so tests
        // must check `port()` before they go on.
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            const std::string out = test_support::read_file(child_.out_path);
            // The line break after the port is required, because the file may be read while it is
            // being written: "PORTA 41" could be the beginning of 41234. The offsets 6 and 8 below
            // are the lengths of "PORTA " and "ARQUIVO ".
            if (auto at = out.find("PORTA "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
                port_ = std::stoi(out.substr(at + 6));
                const auto file_at = out.find("ARQUIVO ") + 8;
                record_file_ = out.substr(file_at, out.find('\n', file_at) - file_at);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (port_ != 0)
            server::desktop_relay::_set_company_desktop_base("A", "http://127.0.0.1:" + std::to_string(port_) + "/",
                                                             std::nullopt, 0);
    }
    ~PairedDesktop() {
        ::kill(child_.pid, SIGKILL);
        // The killed child is waited for before its folder is removed, so it is no longer writing
        // there. The removal takes an error code because a destructor must not throw.
        test_support::wait_process(child_, 5);
        std::error_code ec;
        fs::remove_all(logs_, ec);
    }
    int port() const { return port_; }
    const fs::path& record_file() const { return record_file_; }
    std::string errors() const { return test_support::read_file(child_.err_path); }

private:
    fs::path logs_, record_file_;
    test_support::Child child_;
    int port_ = 0;
};

TEST_F(HostedGtaApi, TheRegisteredDesktopAppliesAndSplitsInItsOwnRecordFile) {
    PairedDesktop desktop(token);
    ASSERT_NE(desktop.port(), 0) << desktop.errors();
    // The child saves a single record into its own table before it reports its port, so that
    // record is row 0.
    const std::string id = "CONTROLE_RASTREABILIDADE_BOVINO.csv|0";

    const Answer applied = post("/api/gta/apply-to-record", {{"record_id", id}, {"payload", gta_payload("9090")}});
    ASSERT_EQ(applied.status, 200) << applied.body.dump();
    EXPECT_EQ(applied.body["delivery"], "direct_desktop");
    EXPECT_EQ(applied.body["success"], true);
    // The desktop's file is opened directly from this process, which is why the child prints its
    // path; the relayed answer alone would not show where the data was written.
    const TextTable table = database::safe_read_csv(desktop.record_file()).table;
    ASSERT_EQ(table.row_count(), 1u);
    EXPECT_EQ(table.get(0, "G.T.A."), "9090") << "the desktop's own file holds the GTA";
    EXPECT_EQ(table.get(0, "NOME DA FAZENDA"), "Fazenda Boa Vista");
    EXPECT_FALSE(fs::exists(config::company_folder("A") / "CONTROLE_RASTREABILIDADE_BOVINO.csv"))
        << "nothing is written here";

    const Answer split = post("/api/gta/split-record", {{"record_id", id}, {"machos", "2,9"}, {"femeas", -1}});
    ASSERT_EQ(split.status, 200) << split.body.dump();
    EXPECT_EQ(split.body["delivery"], "direct_desktop");
    EXPECT_EQ(split.body["split"], (Json{{"machos", 2}, {"femeas", 0}, {"total", 2}}));
    EXPECT_EQ(split.body["remaining"], (Json{{"machos", 2}, {"femeas", 1}, {"total", 3}}));
    // The split adds a row for the separated animals to the one the child began with.
    EXPECT_EQ(database::safe_read_csv(desktop.record_file()).table.row_count(), 2u);
}

TEST_F(HostedGtaApi, ADesktopSlowerThanTheGenerationWaitLeavesTheDocumentsToThisServer) {
    // The record is saved for A on this server, because the fallback draws from this server's own
    // data and not from the desktop's.
    const std::string id = save_record("H1", "111", std::string("A"));
    server::desktop_relay::set_generation_read_timeout_for_tests(1);
    // The child holds its permit for 15 s while this server waits 1 s for the answer. The limit of
    // 10 s checked below lies under those 15 s, so passing it means that the answer did not wait
    // for the desktop to be free.
    PairedDesktop desktop(token, 15);
    ASSERT_NE(desktop.port(), 0) << desktop.errors();

    const auto started = std::chrono::steady_clock::now();
    const Answer a = post("/api/gta/generate-pdf-for-records", {{"record_ids", {id}}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    // The wait covers the connection's time too (5 s plus the 1 s set here).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the desktop was not awaited";
    EXPECT_EQ(a.body["delivery"], "server_local");
    EXPECT_EQ(a.body["folder"], "PENDENCIAS/2026-03-05");
    ASSERT_EQ(a.body["files"].size(), 3u) << a.body.dump();
    for (const auto& f : a.body["files"]) {
        // Just the file name is taken from the answer and looked up in A's folder on this server.
        // A missing file makes `file_size` throw, which fails the test as well.
        const fs::path drawn =
            config::company_folder("A") / "PENDENCIAS" / "2026-03-05" / fs::path(f.get<std::string>()).filename();
        EXPECT_GT(fs::file_size(drawn), 0u) << drawn;
    }
}

// The busy permit of the hosted server through its own HTTP server.
TEST_F(HostedGtaApi, ABusyPermitAnswers503OverHttpAfterItsWait) {
    const std::string id = save_record("H2", "111", std::string("A"));
    test_server::LiveServer live(app);
    ASSERT_TRUE(live.ready());
    server::server_config::set_pdf_permit_wait_for_tests(1);
    server::server_config::CHROMIUM_PDF_SEMAPHORE().acquire();
    // No desktop is registered here, so the request has to draw on this server and meets the
    // permit held by the test. Unlike the desktop's 500 for the same text, the hosted server
    // answers 503.
    const auto started = std::chrono::steady_clock::now();
    const auto r = test_support::http_request(
        "POST", live.url("/api/gta/generate-pdf-for-records?company_id=A"), Json{{"record_ids", {id}}}.dump(),
        {"Content-Type: application/json", "X-API-Token: " + token, "X-Company-Id: A"});
    const auto waited = std::chrono::steady_clock::now() - started;
    // The release comes before the checks and must not be skipped: the semaphore belongs to the
    // process, and a permit left taken would stall later generations.
    server::server_config::CHROMIUM_PDF_SEMAPHORE().release();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false),
              (Json{{"success", false}, {"error", server::server_config::kPdfPermitBusy}}));
    // The lower limit is a little under the configured 1 s to allow for timer differences, yet
    // high enough to rule out a refusal given at once.
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << "the permit was awaited for its limit";
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(PdfPermitWait, NeverLongerThanTheLimit) {
    // A value above the limit is cut to it, so 1000 yields kPdfPermitLimitSeconds.
    server::server_config::set_pdf_permit_wait_for_tests(1000);
    EXPECT_EQ(server::server_config::pdf_permit_wait_seconds(), server::server_config::kPdfPermitLimitSeconds);
    // Zero means that no test value is set, and the default of 120 s applies. The fixture's
    // destructor relies on this, and it also leaves the process in its normal state here.
    server::server_config::set_pdf_permit_wait_for_tests(0);
    EXPECT_EQ(server::server_config::pdf_permit_wait_seconds(), 120);
}

}  // namespace
