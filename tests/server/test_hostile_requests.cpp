// Requests a client on the network can send on purpose or by mistake, over
// real HTTP on loopback: bodies nested without end, header blocks and
// addresses far beyond any real client's, and paths that are not UTF-8. The
// server must answer them (or drop the connection) and go on serving.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "core/text/text_utils.hpp"
#include "live_server.hpp"
#include "support/test_env.hpp"

using server::FieldType;
using server::Request;
using server::Response;
using test_server::LiveServer;
using test_support::http_get;
using test_support::http_request;

namespace {

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Sends the whole request in pieces while the server keeps reading; answers
// what the server wrote back ("" when it closed the connection first).
std::string push_request(int port, const std::string& head, const std::string& filler, const std::string& tail) {
    int fd = test_server::connect_loopback(port, 10);
    if (fd < 0) return "";
    auto send_all = [&](const std::string& s) {
        size_t sent = 0;
        while (sent < s.size()) {
            ssize_t n = ::send(fd, s.data() + sent, std::min<size_t>(s.size() - sent, 65536), MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    };
    std::string out;
    if (send_all(head) && send_all(filler) && send_all(tail)) out = test_server::read_until_closed(fd);
    ::close(fd);
    return out;
}

class HostileRequests : public ::testing::Test {
protected:
    test_support::TestEnv env;
};

}  // namespace

TEST_F(HostileRequests, DeeplyNestedJsonBodiesAreRefusedAndTheServerGoesOn) {
    auto app = server::build_app(test_server::options(false));
    app->post("/api/sync/lote", [](Request& r) { return Response::json(200, r.json_body); },
              {.summary = "Fecha um lote", .body = server::BodySchema{"FechaLote", {{"ferro", FieldType::String}}}});
    app->post("/api/sync/eco", [](Request& r) {
        auto body = r.json();
        if (!body) return Response::json(400, {{"detail", "JSON inválido"}});
        Json copy = *body;
        return Response::json(200, {{"chaves", copy.size()}});
    });
    LiveServer srv(app);
    ASSERT_TRUE(srv.ready());

    const std::string deep = "{\"ferro\": \"AB\", \"extra\": " + nested_arrays(200000) + "}";
    auto checked = http_request("POST", srv.url("/api/sync/lote"), deep, {"Content-Type: application/json"});
    EXPECT_EQ(checked.status, 422);
    ASSERT_TRUE(json_utils::parse(checked.body));
    EXPECT_EQ(Json::parse(checked.body)["detail"][0]["type"], "json_invalid");
    EXPECT_EQ(http_request("POST", srv.url("/api/sync/eco"), deep, {"Content-Type: application/json"}).status, 400);
    EXPECT_EQ(http_get(srv.url("/health")).status, 200);

    // What real clients send, nested a little, still reads.
    const std::string usual = "{\"ferro\": \"AB\", \"extra\": " + nested_arrays(40) + "}";
    auto ok = http_request("POST", srv.url("/api/sync/lote"), usual, {"Content-Type: application/json"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(Json::parse(ok.body)["ferro"], "AB");

    Request direct;
    direct.body = nested_arrays(100000);
    EXPECT_FALSE(direct.json());
    direct.body = "[\"[[[[[[\", {\"a\": \"]]]]\"}]";  // brackets inside texts do not count
    EXPECT_TRUE(direct.json());
}

TEST_F(HostileRequests, OversizedHeadersAndAddressesAreNotReadWithoutEnd) {
    LiveServer srv(server::build_app(test_server::options(false)));
    ASSERT_TRUE(srv.ready());
    const std::string big(32u * 1024 * 1024, 'a');

    struct Case {
        std::string name, head, tail;
    };
    const Case cases[] = {
        {"header value", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Grande: ", "\r\nConnection: close\r\n\r\n"},
        {"header name", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-", ": 1\r\nConnection: close\r\n\r\n"},
        {"address", "GET /health?x=", " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        std::string answer = push_request(srv.port(), c.head, big, c.tail);
        EXPECT_NE(test_server::raw_status(answer), 200) << c.name;
    }
    std::string many = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 5000; ++i) many += "X-Campo-" + std::to_string(i) + ": 1\r\n";
    EXPECT_NE(test_server::raw_status(push_request(srv.port(), many, "", "Connection: close\r\n\r\n")), 200);

    // A big cookie and a long query of a real client still pass.
    const std::string cookie(12000, 'c');
    auto r = http_get(srv.url("/health?arquivos=" + std::string(20000, 'x')), {"Cookie: session=" + cookie});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(http_get(srv.url("/health")).status, 200);
}

TEST_F(HostileRequests, PathsThatAreNotUtf8KeepTheMetricsExpositionReadable) {
    LiveServer srv(server::build_app(test_server::options(false)));
    ASSERT_TRUE(srv.ready());
    for (const char* target : {"/api/%FF%FEx", "/p%E7o/%C3", "/static/%80.js"}) {
        std::string answer = test_server::raw_exchange(
            srv.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_NE(test_server::raw_status(answer), 0) << target;
    }
    auto m = http_get(srv.url("/metrics"));
    ASSERT_EQ(m.status, 200);
    EXPECT_TRUE(text::is_valid_utf8(m.body));
    // Unrouted and refused paths share one label; a routed one keeps its own.
    EXPECT_EQ(m.body.find("path=\"/api/\xC3\xBF\xC3\xBEx\""), std::string::npos);
    EXPECT_NE(m.body.find("path=\"/static/\xC2\x80.js\""), std::string::npos);
}
