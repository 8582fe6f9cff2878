// The desktop registry and the hosted relay, over real registry files and a
// fake desktop on 127.0.0.1; the back-off on an injected clock; the
// desktop's check of relayed calls.

#include <gtest/gtest.h>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/net/relay_signature.hpp"
#include "server/services/company_access.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/web/api_error.hpp"
#include "server/web/server_config.hpp"
#include "support/fake_peer.hpp"
#include "support/test_env.hpp"

namespace {

namespace dr = server::desktop_relay;
namespace cfg = server::server_config;
using test_support::FakePeer;
using test_support::PeerAnswer;
using test_support::PeerRequest;

// A fake clock: now() reads `t`, waits move it on and are noted.
struct FakeClock {
    // A whole number of seconds, so the casts of t to long long for signatures lose nothing.
    double t = 1'800'000'000.0;
    std::vector<double> waits;
    // Both hooks hold a pointer to this object, so it must outlive them. The fixture's TearDown
    // resets the relay while the clock still exists, and a test that calls reset_for_tests itself
    // installs the clock again afterwards.
    void install() {
        dr::set_clock_for_tests([this] { return t; },
                                [this](double s) {
                                    // The wait returns at once but moves t on, so a pause or an
                                    // age measured after it sees the time as spent. A wait of 0.6
                                    // makes now() read 0.6 s later.
                                    waits.push_back(s);
                                    t += s;
                                });
    }
};

// Each test starts as a hosted server that may call loopback, with the relay's state reset and
// time under its control. Tests of the desktop's side unset SERVER_MODE and reload the
// configuration.
class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("OUTGOING_ALLOW_LOOPBACK", "1");
        env.set("SERVER_MODE", "1");
        // The reloads follow the env.set calls, so that the configuration is read with the test's
        // values.
        config::reload();
        cfg::reload();
        dr::reset_for_tests();
        // Comes after reset_for_tests, the same order the tests keep when they reset midway.
        clock.install();
    }
    // The access check sets the request's company on this thread; no middleware
    // clears it here, and the next test must not inherit it.
    void TearDown() override {
        dr::reset_for_tests();
        company_context::clear_current_company();
    }
    test_support::TestEnv env;
    FakeClock clock;
};

TEST_F(Relay, HostedPrefillReachesTheCompanyDesktopSigned) {
    // Declared before the peer, because the handler writes to it by reference for as long as the
    // peer lives.
    std::string body_seen;
    FakePeer desktop([&](const PeerRequest& r) {
        body_seen = r.body;
        return PeerAnswer{200, R"({"success": true})", {{"Content-Type", "application/json"}}};
    });
    // The relay signs with this token, and the test keeps it to verify the signature and to show
    // that it stays out of the request.
    const std::string token = server::company_access::generate_company_api_token("ACME");
    // Registered in lower case and with a trailing slash, then used as "ACME" below: the company
    // id is normalised, and the request target must not start with two slashes.
    dr::_set_company_desktop_base("acme", desktop.base() + "/", std::nullopt, clock.t);
    const Json payload{{"gta", "12345678"}, {"fazenda", "Boa Vista"}};

    const auto answer = dr::_forward_gta_prefill_to_registered_desktop(payload, "ACME");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["delivery"], "direct_desktop");
    EXPECT_EQ((*answer)["company_id"], "ACME");
    ASSERT_EQ(desktop.hits(), 1);
    const PeerRequest req = desktop.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/gta/prefill/direct");
    // The desktop gets the document wrapped in a "payload" key, not bare.
    EXPECT_EQ(Json::parse(body_seen), (Json{{"payload", payload}}));
    EXPECT_EQ(req.header("x-company-id"), "ACME");
    EXPECT_EQ(req.header("x-api-token"), "") << "the token never goes on the wire";
    EXPECT_EQ(body_seen.find(token), std::string::npos);
    // Verification runs over the target, timestamp and body as received, with the fake time as the
    // current time, so a change to any of them on the way would fail here.
    EXPECT_TRUE(relay_signature::verify(token, "POST", req.target, req.header("x-relay-timestamp"),
                                        req.header("x-relay-signature"), req.body, static_cast<long long>(clock.t)));
}

TEST_F(Relay, NothingIsRelayedWithoutACompanyOrOffTheHostedServer) {
    FakePeer desktop([](const PeerRequest&) { return PeerAnswer{200, "{}"}; });
    // With a token and a fresh base in place, the empty results below can only come from the
    // missing company or the mode.
    server::company_access::generate_company_api_token("ACME");
    dr::_set_company_desktop_base("ACME", desktop.base(), std::nullopt, clock.t);
    // A channel registry naming the same desktop is loaded, never posted to.
    test_support::write_file(cfg::DESKTOP_BASE_FILE(),
                             Json{{"channels", {{"app", {{"base", desktop.base()}, {"ts", clock.t}}}}}}.dump());
    EXPECT_TRUE(dr::_try_load_desktop_base_file());
    // A missing company gives an empty result, not an exception, and an id of blanks counts as
    // missing.
    EXPECT_FALSE(dr::_forward_gta_prefill_to_registered_desktop(Json::object(), std::nullopt));
    EXPECT_FALSE(dr::_forward_gta_prefill_to_registered_desktop(Json::object(), "  "));
    EXPECT_FALSE(dr::_get_registered_desktop_base(true, false, "app", true, std::nullopt));

    // Now the company and its base are both good, and only the mode has changed. The forward again
    // returns empty instead of throwing.
    env.set("SERVER_MODE", std::nullopt);
    config::reload();
    EXPECT_FALSE(dr::_forward_gta_store_to_registered_desktop(Json::object(), "ACME"));
    EXPECT_EQ(desktop.hits(), 0);
}

TEST_F(Relay, AnInsideBaseIsRefusedWhenTheCallIsMade) {
    server::company_access::generate_company_api_token("ACME");
    // Registration accepts the private address; the refusal comes from the forward, and carries
    // the HTTP client's own text.
    dr::_set_company_desktop_base("ACME", "http://10.0.0.5:8123", std::nullopt, clock.t);
    try {
        dr::_forward_gta_prefill_to_registered_desktop(Json::object(), "ACME");
        // Reached only if nothing was thrown. An exception of another type also fails the test,
        // since only RelayError is caught.
        FAIL() << "relayed to an inside address";
    } catch (const dr::RelayError& e) {
        EXPECT_STREQ(e.what(), http_client::kRefusedAddress);
    }
}

TEST_F(Relay, AnswersAndFailuresOfTheDesktop) {
    server::company_access::generate_company_api_token("ACME");
    // Answers still to be given. It must hold at least one entry before a call, because the
    // handler reads front() unchecked.
    std::vector<PeerAnswer> script;
    FakePeer desktop([&](const PeerRequest&) {
        PeerAnswer a = script.front();
        // The last entry stays and is repeated, so a script of one answer serves every retry
        // alike.
        if (script.size() > 1) script.erase(script.begin());
        return a;
    });
    dr::_set_company_desktop_base("ACME", desktop.base(), std::nullopt, clock.t);
    // Turns the outcome of a forward into text, so that a call that wrongly succeeds shows up as a
    // readable mismatch.
    const auto error_of = [&](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const dr::RelayError& e) {
            return e.what();
        }
        return "(no error)";
    };

    // An empty body with status 200 is a success: the answer then holds just the two fields the
    // relay adds itself.
    script = {{200, ""}};
    EXPECT_EQ(*dr::_forward_gta_store_to_registered_desktop(Json::object(), "ACME"),
              (Json{{"delivery", "direct_desktop"}, {"company_id", "ACME"}}));
    script = {{200, "<html>"}};
    EXPECT_EQ(error_of([&] { dr::_forward_generate_pending_gta_pdf_to_registered_desktop(Json::array(), "ACME"); }),
              "O desktop respondeu sem JSON válido.")
        << "200 without JSON is an error";

    script = {{404, "x"}};
    // hits() counts from the start of the peer, so the attempts of one forward are the difference.
    const int before = desktop.hits();
    EXPECT_EQ(error_of([&] { dr::_forward_gta_store_to_registered_desktop(Json::object(), "ACME"); }), "status=404");
    EXPECT_EQ(desktop.hits() - before, 1) << "a hard status ends the forward";

    // 503 pauses the base for 1 s; the next attempts find it paused and end at once.
    clock.t += 1000;
    // The clock jumped 1000 s, which makes the first registration too old, so the base is
    // registered again at the new time.
    dr::_set_company_desktop_base("ACME", desktop.base(), std::nullopt, clock.t);
    // Drops the pause left by the 404. The registration made just above survives the reset, as the
    // next forward still reaches the desktop.
    dr::reset_for_tests();
    clock.install();
    script = {{503, "x"}};
    clock.waits.clear();
    EXPECT_EQ(error_of([&] { dr::_forward_gta_store_to_registered_desktop(Json::object(), "ACME"); }),
              "desktop_proxy_temporariamente_desativado");
    // The first attempt gets the 503 and waits 0.6 s. The pause lasts 1 s, so the next attempt
    // finds the base still paused, and no second wait is noted.
    EXPECT_EQ(clock.waits, (std::vector<double>{0.6})) << "paused attempts do not wait";

    // A registration older than 420 s is not current.
    clock.t += 1000;
    EXPECT_EQ(error_of([&] { dr::_forward_gta_prefill_to_registered_desktop(Json::object(), "ACME"); }),
              "desktop_base_indisponivel");
}

TEST_F(Relay, BackOffPausesPerBase) {
    const std::string a = "https://a.example", b = "https://b.example";
    // Measures n pauses in a row. Each failure is marked just when the previous pause has ended,
    // and the fake time then moves in steps of one second until the base may be tried, so the
    // count of steps is the pause in seconds.
    const auto pauses = [&](const std::string& base, const std::string& err, int n) {
        std::vector<double> out;
        for (int i = 0; i < n; ++i) {
            dr::_desktop_proxy_mark(base, false, err);
            double lo = 0;
            while (!dr::_desktop_proxy_should_try(base)) {
                clock.t += 1;
                lo += 1;
            }
            out.push_back(lo);
        }
        // A success clears the count of failures. Without it the second sequence would go on from
        // the first one's last step instead of starting at 5.
        dr::_desktop_proxy_mark(base, true);
        return out;
    };
    // A refused connection counts as transient and starts with short pauses, a status such as 404
    // as hard with longer ones. Both lists stay at their last step, 45 s and 300 s.
    EXPECT_EQ(pauses(a, "Connection refused", 6), (std::vector<double>{1, 2, 5, 15, 45, 45}));
    EXPECT_EQ(pauses(a, "status=404", 6), (std::vector<double>{5, 15, 45, 120, 300, 300}));

    dr::_desktop_proxy_mark(a, false, "status=404");  // A paused for 5 s
    dr::_desktop_proxy_mark(b, true);
    EXPECT_FALSE(dr::_desktop_proxy_should_try(a)) << "a call to B leaves A's pause alone";
    // Exactly at the end of the pause the base may be tried again.
    clock.t += 5;
    EXPECT_TRUE(dr::_desktop_proxy_should_try(a));
}

TEST_F(Relay, ErrorMessagesForUsers) {
    struct Case {
        const char* error;
        const char* message;
    };
    // An empty error reads as no registered desktop, a status has its number lifted into the text,
    // a time-out has a message of its own, and an error that matches nothing is passed on
    // unchanged.
    const Case cases[] = {
        {"",
         "Desktop não registrado ou indisponível no Cloudflare. Verifique se o app desktop está aberto com túnel "
         "ativo."},
        {"desktop_proxy_temporariamente_desativado",
         "Conexão com o desktop em pausa após falhas recentes. Aguarde alguns segundos e tente novamente."},
        {"status=503", "Desktop respondeu com erro HTTP 503. Verifique se o túnel Cloudflare ainda está ativo."},
        {"Read timed out", "O desktop demorou para responder. Verifique o túnel Cloudflare e tente novamente."},
        {"boom", "boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(dr::_desktop_forward_error_message(c.error), c.message);
    }
}

TEST_F(Relay, RegistryFilesAndUsability) {
    // No time is given, so the entry takes the relay's clock. Both bases lose their trailing
    // slash.
    const Json set =
        dr::_set_company_desktop_base("acme", "https://acme.trycloudflare.com/", "http://192.168.0.9:8000/");
    EXPECT_EQ(set["base"], "https://acme.trycloudflare.com");
    EXPECT_EQ(set["ts"], clock.t);
    const Json stored = Json::parse(test_support::read_file(cfg::DESKTOP_COMPANIES_FILE()));
    EXPECT_EQ(stored["ACME"]["lan_base"], "http://192.168.0.9:8000");
    EXPECT_EQ(dr::_get_company_desktop_base("Acme")["base"], "https://acme.trycloudflare.com");
    // An unknown company still yields an object, with a null base, so callers test the field.
    EXPECT_TRUE(dr::_get_company_desktop_base("OUTRA")["base"].is_null());

    // The legacy flat form is the "app" channel; the primary record mirrors it.
    test_support::write_file(cfg::DESKTOP_BASE_FILE(),
                             R"({"base": "https://d.example/", "lan_base": "ftp://x", "ts": 5})");
    // A time stamp of 5 is long expired, yet the load succeeds: age is not judged here.
    EXPECT_TRUE(dr::_try_load_desktop_base_file());
    EXPECT_EQ(dr::REGISTERED_DESKTOP_BASE()["base"], "https://d.example");
    // An unusable LAN base becomes null and the rest of the entry is kept.
    EXPECT_TRUE(dr::REGISTERED_DESKTOP_BASE()["lan_base"].is_null());
    EXPECT_EQ(dr::_get_registered_desktop_entry("Documentos")["channel"], "app") << "falls back to app";
    EXPECT_TRUE(dr::_clear_registered_desktop_base("teste"));
    // Clearing also rewrites the file. It was in the flat form and now has channels, with the base
    // emptied and the entry still there.
    EXPECT_EQ(Json::parse(test_support::read_file(cfg::DESKTOP_BASE_FILE()))["channels"]["app"]["base"], "");

    // The two flags are the expected answers for the hosted server and for a desktop.
    struct Case {
        const char* base;
        bool server, desktop;
    };
    const Case cases[] = {{"http://192.168.0.5:8000", false, true},
                          {"localhost:8000", false, true},
                          {"balanca.local", false, true},
                          {"https://x.trycloudflare.com", true, true},
                          {"http://100.64.1.2", true, true},
                          {"http://169.254.1.1", false, true},
                          {"", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(dr::_desktop_base_is_usable(c.base, true), c.server);
        EXPECT_EQ(dr::_desktop_base_is_usable(c.base, false), c.desktop);
    }
    // A LAN base must be a private address or a .local name, with http or no scheme. Public
    // addresses, bare names and localhost are refused.
    EXPECT_TRUE(dr::_desktop_lan_base_is_usable("10.0.0.7:8000"));
    EXPECT_TRUE(dr::_desktop_lan_base_is_usable("http://balanca.local"));
    EXPECT_FALSE(dr::_desktop_lan_base_is_usable("http://8.8.8.8"));
    EXPECT_FALSE(dr::_desktop_lan_base_is_usable("http://balanca"));
    EXPECT_FALSE(dr::_desktop_lan_base_is_usable("ftp://192.168.0.5"));
    EXPECT_FALSE(dr::_desktop_lan_base_is_usable("localhost"));
}

// The desktop's side: a relayed call proves the paired company's token.
TEST_F(Relay, RequireRelaySignature) {
    env.set("SERVER_MODE", std::nullopt);
    config::reload();
    // Paired in lower case, while the check below returns "ACME".
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "acme"}, {"api_token", "token-acme"}}));
    const std::string body = R"({"payload": {}})";
    // Signs the outer body but sends b, so a different b gives a request whose body was changed
    // after signing. The age is taken off the fake time and goes into the signed timestamp.
    const auto request = [&](const std::string& token, double age, const std::string& b, const std::string& company) {
        server::Request r;
        r.method = "POST";
        r.path = "/api/gta/prefill/direct";
        r.body = b;
        const long long ts = static_cast<long long>(clock.t - age);
        for (auto& h : relay_signature::headers_for(company, token, "POST", r.path, body, ts)) r.headers.push_back(h);
        return r;
    };
    // True only for the 403 with this exact text; acceptance or any other ApiError gives false.
    const auto refused = [](const server::Request& r) {
        try {
            server::services::require_relay_signature(r);
        } catch (const server::ApiError& e) {
            return e.status() == 403 && e.detail() == "Assinatura do relay inválida.";
        }
        return false;
    };
    const server::Request good = request("token-acme", 0, body, "ACME");
    EXPECT_EQ(server::services::require_relay_signature(good), "ACME");
    EXPECT_TRUE(refused(good)) << "a replay is refused";
    EXPECT_TRUE(refused(request("token-acme", 301, body, "ACME"))) << "301 s old";
    // The age of 1 matters: with 0 this request would carry the signature already used above, and
    // could be refused as a replay instead of for its body.
    EXPECT_TRUE(refused(request("token-acme", 1, body + " ", "ACME"))) << "body changed";
    EXPECT_TRUE(refused(request("token-beta", 2, body, "ACME"))) << "another company's token";
    EXPECT_TRUE(refused(request("token-acme", 3, body, "BETA"))) << "not the paired company";
    EXPECT_TRUE(refused(server::Request{})) << "no signature at all";
}

// A captured call stays refused for as long as its signature could pass,
// however many calls came after it; when the signatures inside their window
// fill the cache, new calls wait (503) instead of pushing old ones out.
TEST_F(Relay, ASignatureIsNeverForgottenInsideItsWindow) {
    env.set("SERVER_MODE", std::nullopt);
    config::reload();
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "acme"}, {"api_token", "token-acme"}}));
    // The time stands still, so the number in the body is what makes each signature different.
    const auto signed_call = [&](int n) {
        server::Request r;
        r.method = "POST";
        r.path = "/api/gta/prefill/direct";
        r.body = "{\"n\": " + std::to_string(n) + "}";
        for (auto& h : relay_signature::headers_for("ACME", "token-acme", "POST", r.path, r.body,
                                                    static_cast<long long>(clock.t)))
            r.headers.push_back(h);
        return r;
    };
    // Acceptance reads as 200, so a replay (403) and a full cache (503) can be told apart.
    const auto status_of = [](const server::Request& r) {
        try {
            server::services::require_relay_signature(r);
            return 200;
        } catch (const server::ApiError& e) {
            return e.status();
        }
    };
    const server::Request captured = signed_call(0);
    ASSERT_EQ(status_of(captured), 200);
    for (int i = 1; i <= 10000; ++i) ASSERT_EQ(status_of(signed_call(i)), 200) << i;
    EXPECT_EQ(status_of(captured), 403) << "the replay after 10,000 calls";

    // Numbers 0 to 10000 are used, so 10001 is the first fresh one. The loop runs until a call is
    // not accepted, and the assertion stops it at 200000 so that a cache without a limit fails the
    // test instead of running on.
    int accepted = 10001;
    while (status_of(signed_call(accepted)) == 200) ASSERT_LT(++accepted, 200000);
    EXPECT_EQ(status_of(signed_call(accepted + 1)), 503) << "the cache stays full";
    EXPECT_EQ(status_of(captured), 403);
    // Once the window has passed, the old signatures go and calls pass again.
    clock.t += 2 * relay_signature::kWindowSeconds + 1;
    // The call is signed at the moved time and -1 was not used before, so it passes only if the
    // expired entries have made room.
    EXPECT_EQ(status_of(signed_call(-1)), 200);
}

// On the desktop a valid relay signature stands for the company token of a
// call from outside; an invalid one proves nothing.
TEST_F(Relay, ASignedRelayPassesTheDesktopRule) {
    env.set("SERVER_MODE", std::nullopt);
    config::reload();
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "acme"}, {"api_token", "token-acme"}}));
    const auto relayed = [&](const std::string& token) {
        server::Request r;
        r.method = "POST";
        r.path = "/api/gta/prefill/direct";
        r.body = "{}";
        // Marks the call as one from outside, the case in which the rule asks for proof.
        r.from_outside = true;
        for (auto& h :
             relay_signature::headers_for("ACME", token, "POST", r.path, r.body, static_cast<long long>(clock.t)))
            r.headers.push_back(h);
        return r;
    };
    // Not const, because the access check writes the company it found into the request. No company
    // is passed in, so the id comes from the relayed call.
    server::Request good = relayed("token-acme");
    EXPECT_NO_THROW(server::company_access::require_company_access(good, std::nullopt));
    EXPECT_EQ(good.company_id.value_or(""), "ACME");
    server::Request forged = relayed("token-beta");
    EXPECT_THROW(server::company_access::require_company_access(forged, std::nullopt), server::ApiError);
}

// Hard failures of an expired channel-registry base clear it; transient ones never do.
TEST_F(Relay, RepeatedHardFailuresClearAnExpiredChannelBase) {
    const std::string base = "https://velho.example";
    // Writes and loads a base stamped 421 s ago, one second past the 420 s for which a
    // registration is current.
    const auto load = [&] {
        test_support::write_file(cfg::DESKTOP_BASE_FILE(),
                                 Json{{"channels", {{"app", {{"base", base}, {"ts", clock.t - 421}}}}}}.dump());
        ASSERT_TRUE(dr::_try_load_desktop_base_file());
    };
    load();
    // The marks follow each other without waiting for the pauses, as failures count even while the
    // base is paused.
    for (int i = 0; i < 3; ++i) dr::_desktop_proxy_mark(base, false, "status=503");
    EXPECT_EQ(dr::_get_registered_desktop_entry("app")["base"], base);
    // Forgets the three failures, so the second half counts from zero. The clock goes in again,
    // since the base must count as expired against the same fake time.
    dr::reset_for_tests();
    clock.install();
    load();
    for (int i = 0; i < 3; ++i) dr::_desktop_proxy_mark(base, false, "status=404");
    EXPECT_EQ(dr::_get_registered_desktop_entry("app")["base"], "");
    // The base is cleared in the file too, not just in memory.
    EXPECT_EQ(Json::parse(test_support::read_file(cfg::DESKTOP_BASE_FILE()))["channels"]["app"]["base"], "");
}

TEST_F(Relay, ProxyGetTriesOnceMoreAfterAQuarterSecond) {
    FakePeer desktop([](const PeerRequest&) { return PeerAnswer{404, "x"}; });
    // An HTTP answer, even an error status, ends the call without a second try; the retry is for
    // connections that fail.
    EXPECT_EQ(dr::_desktop_proxy_get(desktop.base() + "/api/history/dates").status, 404) << "any status is returned";
    EXPECT_TRUE(clock.waits.empty());
    int closed_port = 0;
    {
        // Opened only to obtain a free port. The peer is gone at the end of the block, so nothing
        // should listen there when the proxy calls.
        FakePeer gone([](const PeerRequest&) { return PeerAnswer{}; });
        closed_port = gone.port();
    }
    EXPECT_THROW(dr::_desktop_proxy_get("http://127.0.0.1:" + std::to_string(closed_port) + "/x"), dr::RelayError);
    // One wait means two attempts: the first failure is followed by 0.25 s, the second is thrown.
    EXPECT_EQ(clock.waits, (std::vector<double>{0.25}));
}

}  // namespace
