// The e-mail and WhatsApp senders against loopback fakes of the mail-send API
// (202, empty body, only with the right bearer key) and of the gateway (201,
// only with the right "apikey"): the requests as sent, the answers' meaning,
// the log lines, and that the keys never reach a log line.

#include <gtest/gtest.h>

#include <mutex>

#include "admin/services/notifications.hpp"
#include "server/tenant/tenant_fixture.hpp"
#include "support/http_client.hpp"
#include "support/loopback_http.hpp"

namespace {

using test_support::RawReply;
using test_support::RawRequest;

// A fake that records every request and answers `ok_status` when `header`
// carries `expected`, else 401.
class KeyCheckingFake {
public:
    // The handler captures this, so the object must stay where it was built while the server can
    // still call it. It records first, then looks for an override, then compares the whole header
    // value with the expected one.
    KeyCheckingFake(std::string header, std::string expected, int ok_status)
        : server_([this, header, expected, ok_status](const RawRequest& r) {
              std::lock_guard lock(mutex_);
              // Stored before the key check, so a request answered 401 also counts in requests().
              requests_.push_back(r);
              // A non-zero override wins over the key check, so a request with the right key can
              // be made to fail too.
              if (status_override_) return RawReply{status_override_, override_body_, "application/json"};
              if (r.header(header) != expected) return RawReply{401, "{\"error\":\"chave\"}", "application/json"};
              return RawReply{ok_status, "", "application/json"};
          }) {}

    std::string base() const { return server_.base(); }
    // Returns a copy taken under the lock, so a test can read it while the handler appends.
    std::vector<RawRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Applies to the requests that follow and stays on, since zero is the value that means no
    // override.
    void fail_with(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_override_ = status;
        override_body_ = std::move(body);
    }

private:
    mutable std::mutex mutex_;
    std::vector<RawRequest> requests_;
    int status_override_ = 0;
    std::string override_body_;
    // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex
    // and the list exist before the server can call the handler and outlive it.
    test_support::LoopbackHttpServer server_;
};

constexpr const char* kMailKey = "SG.chave-de-teste-123";
constexpr const char* kGatewayKey = "gw-chave-de-teste-456";

// Searches the raw log file as one text, so a key would be found in whichever field it was
// written.
bool any_line_holds(const tenant_test::Database& db, const std::string& text) {
    return test_support::read_file(db.log_file).find(text) != std::string::npos;
}

TEST(Email, SendsTheMailSendRequestAndReadsItsAnswer) {
    tenant_test::Database db(tenant_test::Backend::Sqlite);
    KeyCheckingFake fake("authorization", std::string("Bearer ") + kMailKey, 202);
    db.env.set("EMAIL_API_KEY", kMailKey);
    db.env.set("EMAIL_API_URL", fake.base() + "/v3/mail/send");
    // With no sender set, the request below must fall back to "nao-responda@" plus the host of
    // PUBLIC_URL, and to the name Ombrevia.
    db.env.set("EMAIL_FROM", std::nullopt);
    db.env.set("EMAIL_FROM_NAME", std::nullopt);
    db.env.set("PUBLIC_URL", "https://painel.exemplo.com.br");
    // The senders work from loaded settings, so each change of their variables in these tests is
    // followed by a reload before the next send.
    notifications::reload_settings();

    ASSERT_TRUE(notifications::email::is_configured());
    EXPECT_TRUE(notifications::email::send_email("a@x.com", "S", "<b>h</b>", "t"));
    EXPECT_TRUE(db.logged("Email enviado para a@x.com"));
    ASSERT_EQ(fake.requests().size(), 1u);
    // Copied out, because requests() returns a temporary that is gone after this statement.
    const auto sent = fake.requests().front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path(), "/v3/mail/send");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // Compared as text, which also fixes the key order and puts the plain part before the HTML
    // part.
    EXPECT_EQ(
        sent.body,
        "{\"personalizations\":[{\"to\":[{\"email\":\"a@x.com\"}]}],"
        "\"from\":{\"email\":\"nao-responda@painel.exemplo.com.br\",\"name\":\"Ombrevia\"},"
        "\"subject\":\"S\","
        "\"content\":[{\"type\":\"text/plain\",\"value\":\"t\"},{\"type\":\"text/html\",\"value\":\"<b>h</b>\"}]}");

    // Without a plain-text body only the HTML part goes.
    EXPECT_TRUE(notifications::email::send_email("b@x.com", "S", "<i>h</i>"));
    // Compared as parsed JSON, so spacing and key order do not matter here.
    EXPECT_EQ(Json::parse(fake.requests().back().body)["content"],
              Json::parse(R"([{"type":"text/html","value":"<i>h</i>"}])"));

    fake.fail_with(400, "{\"errors\":[{\"message\":\"bad from\"}]}");
    EXPECT_FALSE(notifications::email::send_email("a@x.com", "S", "<b>h</b>", "t"));
    EXPECT_TRUE(db.logged("Erro Email: 400 - {\"errors\":[{\"message\":\"bad from\"}]}"));
    // Checked after both an accepted and a refused send, so the log lines of both outcomes are
    // covered.
    EXPECT_FALSE(any_line_holds(db, kMailKey));
}

TEST(Email, OffOrUnreachableAnswersFalseWithOneLine) {
    tenant_test::Database db(tenant_test::Backend::Sqlite);
    // The expected key plays no part, since no request should arrive.
    KeyCheckingFake fake("authorization", "Bearer x", 202);
    db.env.set("EMAIL_API_KEY", std::nullopt);
    db.env.set("EMAIL_API_URL", fake.base());
    notifications::reload_settings();
    EXPECT_FALSE(notifications::email::is_configured());
    EXPECT_FALSE(notifications::email::send_email("a@x.com", "S", "h"));
    EXPECT_TRUE(db.logged("Email não configurado. Mensagem não enviada."));
    // Shows that the missing key stops the send before any connection, not merely that the send
    // failed.
    EXPECT_TRUE(fake.requests().empty());

    // A peer that refuses connections: the transport's error, false.
    db.env.set("EMAIL_API_KEY", kMailKey);
    const test_support::ClosedPort nobody;
    db.env.set("EMAIL_API_URL", nobody.url() + "/v3/mail/send");
    notifications::reload_settings();
    EXPECT_FALSE(notifications::email::send_email("a@x.com", "S", "h"));
    // Just the prefix is checked, as the rest is the transport's own text.
    EXPECT_TRUE(db.logged("Erro ao enviar email: "));
    EXPECT_FALSE(any_line_holds(db, kMailKey));
}

// The results follow from keeping the digits and putting 55 in front unless they already start
// with it. "11 91234-5678" becomes 11912345678 and then 5511912345678, while "(55) 91234-5678"
// becomes 55912345678 and stays so.
TEST(WhatsApp, NumbersAsTheGatewayTakesThem) {
    struct Case {
        const char* name;
        const char* typed;
        const char* sent;
    } cases[] = {
        {"area code in parentheses, blank and hyphen", "(55) 91234-5678", "55912345678"},
        {"plus sign and country code", "+55 11 91234-5678", "5511912345678"},
        {"no country code", "11 91234-5678", "5511912345678"},
        {"area code 55 counts as the country code", "55 91234-5678", "55912345678"},
        {"plus sign without country code", "+11912345678", "5511912345678"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(notifications::whatsapp::normalize_number(c.typed), c.sent);
    }
}

TEST(WhatsApp, SendsToTheInstanceWithTheGatewayKey) {
    tenant_test::Database db(tenant_test::Backend::Sqlite);
    // The gateway key is compared bare, without the "Bearer " prefix of the mail API.
    KeyCheckingFake fake("apikey", kGatewayKey, 201);
    db.env.set("WHATSAPP_API_URL", fake.base());
    db.env.set("WHATSAPP_API_KEY", kGatewayKey);
    db.env.set("WHATSAPP_INSTANCE", std::nullopt);
    notifications::reload_settings();

    ASSERT_TRUE(notifications::whatsapp::is_configured());  // an empty instance still counts
    EXPECT_TRUE(notifications::whatsapp::send_message("+55 11 91234-5678", "Lote fechado"));
    ASSERT_EQ(fake.requests().size(), 1u);
    // With no instance set, the path ends at the slash where its name would go.
    EXPECT_EQ(fake.requests()[0].target, "/message/sendText/");
    EXPECT_EQ(fake.requests()[0].header("content-type"), "application/json");
    EXPECT_EQ(fake.requests()[0].body, "{\"number\":\"5511912345678\",\"text\":\"Lote fechado\"}");
    EXPECT_TRUE(db.logged("WhatsApp enviado para 5511912345678"));

    db.env.set("WHATSAPP_INSTANCE", "frigorifico1");
    notifications::reload_settings();
    EXPECT_TRUE(notifications::whatsapp::send_message("11 91234-5678", "x"));
    EXPECT_EQ(fake.requests().back().target, "/message/sendText/frigorifico1");

    fake.fail_with(500, std::string(300, 'e'));
    EXPECT_FALSE(notifications::whatsapp::send_message("11 91234-5678", "x"));
    // The fake answers 300 letters. Finding 200 of them here and not finding 201 below fixes the
    // cut exactly.
    EXPECT_TRUE(db.logged("Erro WhatsApp: 500 - " + std::string(200, 'e')));
    EXPECT_FALSE(db.logged(std::string(201, 'e')));  // the body is cut at 200 characters

    db.env.set("WHATSAPP_API_KEY", std::nullopt);
    notifications::reload_settings();
    // The fake already holds the three earlier requests, so the check is that the count does not
    // grow.
    const size_t before = fake.requests().size();
    EXPECT_FALSE(notifications::whatsapp::is_configured());
    EXPECT_FALSE(notifications::whatsapp::send_message("11 91234-5678", "x"));
    EXPECT_TRUE(db.logged("WhatsApp não configurado. Mensagem não enviada."));
    EXPECT_EQ(fake.requests().size(), before);
    EXPECT_FALSE(any_line_holds(db, kGatewayKey));
}

}  // namespace
