// The cloud link's common ground against a fault server on loopback: which
// answers count as a revoked token (and what the watch on the one HTTP client
// then does), the token header, both cooldowns on a clock of the test's own,
// the warm-up and the host check.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "sync/pairing.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::LoopbackHttpServer;
using test_support::RawReply;
using test_support::RawRequest;

// The test's clock: epoch seconds it moves by hand.
std::atomic<double> g_now{1'800'000'000.0};
double fake_now() { return g_now.load(); }

// Answers whatever the test sets, and counts (and keeps) what it received.
class FaultServer {
public:
    FaultServer()
        : server_([this](const RawRequest& q) {
              std::lock_guard lock(mutex_);
              requests_.push_back(q);
              RawReply r = reply_;
              const int stall = stall_ms_;
              if (stall > 0) {
                  mutex_.unlock();
                  std::this_thread::sleep_for(std::chrono::milliseconds(stall));
                  mutex_.lock();
              }
              return r;
          }) {}
    void answer(int status, std::string body = "{}", std::string type = "application/json") {
        std::lock_guard lock(mutex_);
        reply_ = RawReply{status, std::move(body), std::move(type)};
    }
    void stall(int ms) {
        std::lock_guard lock(mutex_);
        stall_ms_ = ms;
    }
    std::vector<RawRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string base() const { return server_.base(); }

private:
    std::mutex mutex_;
    RawReply reply_{200, "{}"};
    int stall_ms_ = 0;
    std::vector<RawRequest> requests_;
    LoopbackHttpServer server_;  // last: stopped before the rest goes
};

class CloudLinkCore : public ::testing::Test {
protected:
    CloudLinkCore() {
        env.set("SERVER_MODE", std::nullopt);
        env.set("SERVER_URL", fault.base());
        config::reload();
        pairing::clear_pairing_required();
        db_server_sync::_reset_server_state();
        g_now = 1'800'000'000.0;
        db_server_sync::_set_clock(fake_now);
    }
    ~CloudLinkCore() override {
        db_server_sync::_set_clock(nullptr);
        db_server_sync::_reset_server_state();
        pairing::clear_pairing_required();
        config::reload();
    }
    void paired(const std::string& token = "tok-1") {
        ASSERT_TRUE(secure_store::save_company_config({{"company_id", "frigo"}, {"api_token", token}}));
    }
    static std::string stored_token() { return json_utils::get_text(secure_store::load_company_config(), "api_token"); }
    test_support::TestEnv env;
    FaultServer fault;
};

http_client::Reply answer(long status, std::string body) {
    http_client::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST(TokenRevocation, WhichAnswersSayTheTokenWasRevoked) {
    struct Case {
        const char* name;
        long status;
        std::string body;
        bool revoked;
    };
    const Case cases[] = {
        {"401 with the server's detail", 401,
         R"({"detail": "Token do desktop revogado. Vincule novamente este computador."})", true},
        {"403 unknown company", 403, R"({"detail": "Empresa não encontrada"})", false},
        {"403 company id missing", 403, R"({"detail": "company_id obrigatório"})", false},
        {"403 plain text in capitals", 403, "TOKEN REVOKED", true},
        {"200 whatever it says", 200, "revogado", false},
        {"500 is no verdict", 500, R"({"detail": "token revogado"})", false},
        {"no status (no answer)", 0, "revoked", false},
        {"error and message joined", 401, R"({"error": "token", "message": "regenerado"})", true},
        {"the members decide over the rest of the body", 403,
         R"({"detail": "Empresa não encontrada", "hint": "revoked"})", false},
        {"empty members: the body decides", 401, R"({"detail": "", "x": "REGENERADA"})", true},
        {"a word spelled with an escape", 401, R"({"detail": "token \u0072evogado"})", true},
        {"a JSON list is read as text", 403, R"(["vincular novamente"])", true},
        {"the other re-pair phrase in capitals", 401, "VINCULO NOVAMENTE", true},
        {"a phrase without its first word", 401, "novamente", false},
        {"an empty refusal", 401, "", false},
        {"a word split by the cut at 64 KiB", 401, std::string(64 * 1024 - 3, 'x') + "revoked", false},
        {"a word just inside 64 KiB", 401, std::string(64 * 1024 - 7, 'x') + "revoked", true},
        {"an invalid token without the words", 401, R"({"detail": "Token inválido"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(db_server_sync::_is_token_revoked_response(answer(c.status, c.body)), c.revoked);
    }
}

TEST_F(CloudLinkCore, TheWatchRemovesTheTokenOnlyForACallThatCarriedIt) {
    db_server_sync::_install_token_revoked_watch();
    db_server_sync::_install_token_revoked_watch();  // a second time hooks nothing twice
    const std::string url = fault.base() + "/api/desktop/base";
    fault.answer(401, R"({"detail": "Token do desktop revogado. Vincule novamente este computador."})");

    paired();
    auto r = http_client::get(url, {}, 5);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(stored_token(), "tok-1") << "a call without the token is no revocation";
    EXPECT_FALSE(pairing::is_pairing_required());

    // Other refusals of a call with the token change nothing.
    for (const char* detail : {"Empresa não encontrada", "company_id obrigatório"}) {
        fault.answer(403, Json{{"detail", detail}}.dump());
        (void)http_client::get(url, {{"X-API-Token", "tok-1"}}, 5);
        EXPECT_EQ(stored_token(), "tok-1") << detail;
    }
    fault.answer(200, "revogado", "text/plain");
    (void)http_client::request("POST", url, {{"x-api-token", "tok-1"}}, 5, "{}");
    EXPECT_EQ(stored_token(), "tok-1");
    EXPECT_FALSE(pairing::is_pairing_required());

    fault.answer(401, R"({"detail": "Token do desktop revogado. Vincule novamente este computador."})");
    r = http_client::get(url, {{"X-API-Token", "tok-1"}}, 5);
    EXPECT_EQ(r.status, 401) << "the caller gets the answer unchanged";
    EXPECT_NE(r.body.find("revogado"), std::string::npos);
    EXPECT_EQ(stored_token(), "");
    EXPECT_EQ(json_utils::get_text(secure_store::load_company_config(), "company_id"), "frigo");
    EXPECT_TRUE(pairing::is_pairing_required());

    pairing::clear_pairing_required();
    paired();
    fault.answer(403, "TOKEN REVOKED", "text/plain");
    (void)http_client::request("POST", url, {{"X-Api-Token", "tok-1"}}, 5, "{}");
    EXPECT_EQ(stored_token(), "");
    EXPECT_TRUE(pairing::is_pairing_required());
}

TEST_F(CloudLinkCore, TheTokenHeaderFollowsThePairedFile) {
    EXPECT_TRUE(db_server_sync::_api_headers().empty());
    paired("tok-a");
    EXPECT_EQ(db_server_sync::_api_headers(), (http_client::Headers{{"X-API-Token", "tok-a"}}));
    paired("tok-b");
    EXPECT_EQ(db_server_sync::_api_headers(), (http_client::Headers{{"X-API-Token", "tok-b"}}));
    ASSERT_TRUE(pairing::clear_api_token());
    EXPECT_TRUE(db_server_sync::_api_headers().empty());
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "frigo"}, {"api_token", "  "}}));
    EXPECT_TRUE(db_server_sync::_api_headers().empty()) << "a blank token is none";
}

TEST_F(CloudLinkCore, CooldownsKeepTheirFloorsAndDefaults) {
    using namespace db_server_sync;
    struct Case {
        const char* name;
        void (*activate)(double);
        bool (*active)();
        double seconds;
        double lasts;
    };
    const Case cases[] = {
        {"DNS below its floor", _activate_server_dns_cooldown, _is_server_dns_cooldown_active, 5, 15},
        {"DNS as asked", _activate_server_dns_cooldown, _is_server_dns_cooldown_active, 120, 120},
        {"DNS not a number", _activate_server_dns_cooldown, _is_server_dns_cooldown_active, std::nan(""), 120},
        {"general below its floor", _activate_server_cooldown, _is_server_cooldown_active, 0, 10},
        {"general after a time-out", _activate_server_cooldown, _is_server_cooldown_active, 30, 30},
        {"general not a number", _activate_server_cooldown, _is_server_cooldown_active, std::nan(""), 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _reset_server_state();
        const double start = g_now;
        EXPECT_FALSE(c.active());
        c.activate(c.seconds);
        g_now = start + c.lasts - 0.1;
        EXPECT_TRUE(c.active());
        g_now = start + c.lasts + 0.1;
        EXPECT_FALSE(c.active());
    }
    // The two are apart, and a later activation replaces an end, also an earlier one.
    _reset_server_state();
    _activate_server_dns_cooldown();
    EXPECT_FALSE(_is_server_cooldown_active());
    _activate_server_dns_cooldown(15);
    g_now = g_now + 16;
    EXPECT_FALSE(_is_server_dns_cooldown_active());
}

TEST_F(CloudLinkCore, WarmUpProbesOnlyWhenItMust) {
    using db_server_sync::_warmup_server_if_needed;
    paired("tok-w");
    fault.answer(404);
    EXPECT_TRUE(_warmup_server_if_needed());
    auto sent = fault.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/api/desktop/base?t=1800000000");
    EXPECT_EQ(sent[0].header("x-api-token"), "tok-w");

    // Warm for 240 s: a second warm-up 100 s later sends nothing.
    g_now = g_now + 100;
    EXPECT_TRUE(_warmup_server_if_needed());
    EXPECT_EQ(fault.requests().size(), 1u);
    g_now = g_now + 141;
    EXPECT_TRUE(_warmup_server_if_needed());
    EXPECT_EQ(fault.requests().size(), 2u);

    // A 502 cools the server down for 45 s: unforced, nothing is sent; forced, it probes.
    fault.answer(502);
    EXPECT_FALSE(_warmup_server_if_needed(true));
    EXPECT_EQ(fault.requests().size(), 3u);
    EXPECT_TRUE(db_server_sync::_is_server_cooldown_active());
    g_now = g_now + 44;
    EXPECT_FALSE(_warmup_server_if_needed());
    EXPECT_EQ(fault.requests().size(), 3u);
    EXPECT_FALSE(_warmup_server_if_needed(true));
    EXPECT_EQ(fault.requests().size(), 4u);
    g_now = g_now + 46;
    fault.answer(403);
    EXPECT_TRUE(_warmup_server_if_needed());
    EXPECT_EQ(fault.requests().size(), 5u);
}

TEST_F(CloudLinkCore, AWarmUpWithoutAnAnswerCoolsDown) {
    env.set("SERVER_URL", "http://127.0.0.1:1");
    config::reload();
    EXPECT_FALSE(db_server_sync::_warmup_server_if_needed());
    EXPECT_TRUE(db_server_sync::_is_server_cooldown_active());
    g_now = g_now + 46;
    EXPECT_FALSE(db_server_sync::_is_server_cooldown_active());
}

TEST_F(CloudLinkCore, HostNameAndItsResolution) {
    struct Case {
        const char* name;
        const char* url;
        const char* host;
    };
    // An empty SERVER_URL is no address: the built-in one stands in for it.
    const Case cases[] = {
        {"empty", "", "app.tavernil.com.br"},
        {"no host", "http://", ""},
        {"no host before the path", "https:///base", ""},
        {"upper case and a port", "https://Tavernil.Example.COM:8443/base", "tavernil.example.com"},
        {"loopback", "http://127.0.0.1:9", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("SERVER_URL", c.url);
        config::reload();
        EXPECT_EQ(db_server_sync::_get_server_hostname(), c.host);
    }
    for (const char* url : {"http://", "https:///base"}) {
        SCOPED_TRACE(url);
        env.set("SERVER_URL", url);
        config::reload();
        const OpResult r = db_server_sync::_ensure_server_hostname_resolves();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "Host do Render nao configurado");
        EXPECT_FALSE(db_server_sync::_is_server_dns_cooldown_active());
    }
    env.set("SERVER_URL", fault.base());
    config::reload();
    EXPECT_TRUE(db_server_sync::_ensure_server_hostname_resolves().ok);

    env.set("SERVER_URL", "https://x.invalid");
    config::reload();
    const OpResult r = db_server_sync::_ensure_server_hostname_resolves();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("Falha de DNS ao resolver x.invalid: ")) << r.message;
    EXPECT_TRUE(db_server_sync::_is_server_dns_cooldown_active());
    g_now = g_now + 119;
    EXPECT_TRUE(db_server_sync::_is_server_dns_cooldown_active());
    g_now = g_now + 2;
    EXPECT_FALSE(db_server_sync::_is_server_dns_cooldown_active());
}

TEST(DnsFailureText, NamesAFailedLookUp) {
    struct Case {
        const char* text;
        bool dns;
    };
    const Case cases[] = {
        {"NameResolutionError: Could not resolve host: x.invalid", true},
        {"Failed to resolve 'x'", true},
        {"[Errno 11001] getaddrinfo failed", true},
        {"Name or service not known", true},
        {"Temporary failure in name resolution", true},
        {"Read timed out (Timeout was reached)", false},
        {"Connection refused", false},
    };
    for (const auto& c : cases) EXPECT_EQ(db_server_sync::_is_server_dns_failure_message(c.text), c.dns) << c.text;
}

TEST_F(CloudLinkCore, AReportUploadThatTimesOutCoolsTheServerDownFor30Seconds) {
    paired();
    const fs::path pdf = config::globals().RELATORIOS_SALVOS_DIR / "2026-03-05" / "x.pdf";
    test_support::write_file(pdf, "%PDF");
    fault.stall(1500);
    const OpResult r = db_server_sync::enviar_relatorio_para_servidor(pdf, std::nullopt, 1, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("Read timed out"), std::string::npos) << r.message;
    EXPECT_TRUE(db_server_sync::_is_server_cooldown_active());
    g_now = g_now + 29;
    EXPECT_TRUE(db_server_sync::_is_server_cooldown_active());
    g_now = g_now + 2;
    EXPECT_FALSE(db_server_sync::_is_server_cooldown_active());
}

// The pairing client reads the paired company file as the secure store does:
// the same mapping for a paired file, no token that cannot be unprotected, and
// nothing for a missing or unreadably nested file.
TEST_F(CloudLinkCore, ThePairingClientReadsThePairedFileAsTheSecureStoreDoes) {
    const Json paired = {{"company_id", "12345678000190"}, {"api_token", "tok-0123456789abcdef"}};
    ASSERT_TRUE(secure_store::save_company_config(paired));
    EXPECT_EQ(pairing::load_config(), paired);

    test_support::write_file(secure_store::key_path(), std::string(32, '\x5a'));  // another machine's key
    EXPECT_FALSE(pairing::load_config().contains("api_token"));
    EXPECT_EQ(pairing::load_config()["company_id"], "12345678000190");

    fs::remove(secure_store::company_config_path());
    EXPECT_EQ(pairing::load_config(), Json::object());
    const int depth = 100000;
    test_support::write_file(
        secure_store::company_config_path(),
        R"({"company_id": )" + std::string(depth, '[') + std::string(depth, ']') + R"(, "api_token": "t"})");
    EXPECT_EQ(pairing::load_config(), Json::object());
}

}  // namespace
