// The web server's structured logs: the JSON line and its key order, the text
// form, the access record of each request with its correlation id, masked
// secrets, and standard output of the real server process.

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "live_server.hpp"
#include "server/web/structured_logging.hpp"
#include "support/log_lines.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace sl = server::structured_logging;
using server::Request;
using server::Response;
using test_server::LiveServer;
using test_support::http_get;
using test_support::json_lines;
using test_support::keys_of;
using test_support::kLogHead;
using test_support::of_logger;

TEST(StructuredLogs, JsonLinesKeepTheKeyOrderAndTheRecordsOwnFields) {
    test_support::TestEnv env;
    const auto file = env.root() / "logs" / "servidor.jsonl";
    sl::configure_structured_logging("debug", true, file.string());
    sl::StructuredLogger log("teste");
    {
        sl::CorrelationScope scope("pedido-1");
        log.info("primeira", {{"lote", 3}, {"message", "substituída"}});
    }
    log.exception("falhou", std::runtime_error("disco cheio"), {{"arquivo", "a.csv"}});
    sl::log_business_event("company_deleted", std::string("BROSK0001"), {{"motivo", "pedido LGPD"}});

    auto lines = json_lines(test_support::read_file(file));
    auto mine = of_logger(lines, "teste");
    ASSERT_EQ(mine.size(), 2u);
    auto keys = keys_of(mine[0]);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7), kLogHead);
    EXPECT_EQ(keys.back(), "lote");
    EXPECT_EQ(mine[0]["message"], "substituída");
    EXPECT_EQ(mine[0]["correlation_id"], "pedido-1");
    EXPECT_EQ(mine[0]["service"], "tavernil");
    EXPECT_EQ(mine[0]["version"], "1.0.0");
    EXPECT_TRUE(std::regex_match(mine[0]["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)")));
    EXPECT_EQ(mine[1]["level"], "ERROR");
    EXPECT_EQ(mine[1]["correlation_id"], "");
    EXPECT_EQ(keys_of(mine[1]).back(), "exception");
    EXPECT_NE(mine[1]["exception"].get<std::string>().find("disco cheio"), std::string::npos);

    auto business = of_logger(lines, "business");
    ASSERT_EQ(business.size(), 1u);
    EXPECT_EQ(business[0]["message"], "Business event: company_deleted");
    EXPECT_EQ(business[0]["company_id"], "BROSK0001");
    EXPECT_EQ(business[0]["motivo"], "pedido LGPD");

    auto startup = of_logger(lines, "startup");
    ASSERT_FALSE(startup.empty());
    EXPECT_EQ(startup[0]["message"], "Structured logging configured");
    EXPECT_EQ(startup[0]["log_level"], "DEBUG");
    EXPECT_EQ(startup[0]["log_file"], file.string());
}

TEST(StructuredLogs, TextFormOnTheConsoleWhileTheFileStaysJson) {
    test_support::TestEnv env;
    const auto file = env.root() / "servidor.jsonl";
    testing::internal::CaptureStdout();
    sl::configure_structured_logging("INFO", false, file.string());
    sl::StructuredLogger("teste.texto").warning("atenção", {{"campo", 1}});
    sl::StructuredLogger("teste.texto").debug("abaixo do nível");
    std::string console = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(std::regex_search(console, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| WARNING  \| teste\.texto \| atenção\n)")))
        << console;
    EXPECT_EQ(console.find("campo"), std::string::npos);
    EXPECT_EQ(console.find("abaixo"), std::string::npos);
    auto mine = of_logger(json_lines(test_support::read_file(file)), "teste.texto");
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["campo"], 1);
}

TEST(StructuredLogs, SecretQueryValuesAreMasked) {
    struct Case {
        std::string query, logged;
    };
    const Case cases[] = {
        {"", ""},
        {"company_id=BROSK&species=Bovino", "company_id=BROSK&species=Bovino"},
        {"token=abc123&company_id=BROSK", "token=***&company_id=BROSK"},
        {"api_token=1&password=2&senha=3&x=4", "api_token=***&password=***&senha=***&x=4"},
        {"Token=1&session_token=2&admin_csrf=3", "Token=***&session_token=***&admin_csrf=***"},
        {"api%5Ftoken=segredo", "api%5Ftoken=***"},
        {"a=1&&token", "a=1&&token"},
    };
    for (const auto& c : cases) EXPECT_EQ(sl::mask_query(c.query), c.logged) << c.query;
}

TEST(StructuredLogs, EachRequestEndsWithOneAccessRecordAtTheLevelOfItsStatus) {
    test_support::TestEnv env;
    const auto file = env.root() / "acesso.jsonl";
    auto options = test_server::options(false);
    options.settings.log_file = file.string();
    auto app = server::build_app(options);
    app->get("/api/sync/indisponivel", [](Request&) {
        sl::StructuredLogger("rota").info("dentro da rota");
        return Response::json(503, {{"detail", "desktop indisponível"}});
    });
    app->get("/api/sync/quebra", [](Request&) -> Response { throw std::logic_error("estado inválido"); });
    {
        LiveServer srv(app);
        ASSERT_TRUE(srv.ready());
        http_get(srv.url("/health?token=segredo-do-desktop&company_id=BROSK"), {"X-Correlation-ID: req-200"});
        http_get(srv.url("/static/nada.css"), {"X-Correlation-ID: req-404"});
        http_get(srv.url("/api/sync/indisponivel"), {"X-Correlation-ID: req-503", "User-Agent: balanca/1.0"});
        http_get(srv.url("/api/meta"), {"X-Correlation-ID: req-302"});
        http_get(srv.url("/api/sync/quebra"), {"X-Correlation-ID: req-500"});
    }
    const std::string text = test_support::read_file(file);
    EXPECT_EQ(text.find("segredo-do-desktop"), std::string::npos);
    auto lines = json_lines(text);

    std::map<std::string, Json> access;
    for (const auto& l : of_logger(lines, "http.access")) access[l["correlation_id"]] = l;
    struct Case {
        std::string id, level, message;
        int status;
    };
    const Case cases[] = {{"req-200", "INFO", "GET /health", 200},
                          {"req-404", "WARNING", "GET /static/nada.css", 404},
                          {"req-503", "ERROR", "GET /api/sync/indisponivel", 503},
                          {"req-302", "INFO", "GET /api/meta", 302}};
    for (const auto& c : cases) {
        ASSERT_TRUE(access.count(c.id)) << c.id;
        const Json& a = access[c.id];
        EXPECT_EQ(a["level"], c.level) << c.id;
        EXPECT_EQ(a["message"], c.message) << c.id;
        EXPECT_EQ(a["response"]["status_code"], c.status) << c.id;
        EXPECT_TRUE(a["response"]["duration_ms"].is_number()) << c.id;
        EXPECT_EQ(keys_of(a["request"]),
                  (std::vector<std::string>{"method", "path", "query", "client_ip", "user_agent", "company_id"}));
        EXPECT_EQ(a["request"]["client_ip"], "127.0.0.1");
        EXPECT_EQ(a["request"]["company_id"], nullptr);
    }
    EXPECT_EQ(access["req-200"]["request"]["query"], "token=***&company_id=BROSK");
    EXPECT_EQ(access["req-503"]["request"]["user_agent"], "balanca/1.0");
    EXPECT_FALSE(access.count("req-500")) << "a failing route is logged once, by the correlation layer";

    auto route = of_logger(lines, "rota");
    ASSERT_EQ(route.size(), 1u);
    EXPECT_EQ(route[0]["correlation_id"], "req-503");

    auto failures = of_logger(lines, "middleware.correlation");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["level"], "ERROR");
    EXPECT_EQ(failures[0]["correlation_id"], "req-500");
    EXPECT_EQ(failures[0]["message"], "Unhandled exception: std::logic_error");
    EXPECT_EQ(failures[0]["error_type"], "std::logic_error");
    EXPECT_EQ(failures[0]["error_message"], "estado inválido");
    EXPECT_EQ(failures[0]["response"]["status_code"], 500);
}
