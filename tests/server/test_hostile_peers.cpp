// The web server under peers that try to stop it or make it pay: descriptor
// floods, bodies it should not read, malformed heads, made-up paths and many
// scrapers at once. Everything over real HTTP on loopback.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <thread>

#include "core/text/text_utils.hpp"
#include "live_server.hpp"
#include "server/web/metrics.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

using server::Request;
using server::Response;
using test_server::LiveServer;
using test_support::http_get;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// A session cookie the gate accepts.
server::middleware::SessionLookup company_for_cookie() {
    return [](const Request& r) -> std::optional<auth_middleware::CompanySession> {
        if (r.cookie("session_token") != "sessao-empresa1") return std::nullopt;
        return auth_middleware::CompanySession{"EMPRESA1", 0, 4e9, false};
    };
}

// An application with an upload route (8 MB, behind the gate) and an echo
// route of the default limit.
std::shared_ptr<server::App> upload_app() {
    auto o = test_server::options(false);
    o.session_lookup = company_for_cookie();
    auto app = server::build_app(o);
    app->post("/api/ocorrencia/envio",
              [](Request& r) {
                  return Response::json(200, {{"bytes", r.body.size()}});
              },
              {.max_body = 8 * 1024 * 1024});
    app->get("/api/sync/numero/{n}", [](Request& r) {
        return Response::json(200, {{"numero", r.path_param("n").value_or("")}});
    });
    app->post("/api/sync/eco", [](Request& r) {
        return Response::json(200, {{"bytes", r.body.size()}, {"inicio", r.body.substr(0, 16)}});
    });
    return app;
}

// Sends `request` and reads until the server closes or `timeout` passes.
std::string exchange(int port, const std::string& request, int timeout = 5) {
    return test_server::exchange_on(test_server::connect_loopback(port, timeout), request);
}

bool closes(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return text::contains(text::lower(answer.substr(0, end)), "connection: close");
}

// Seconds until GET /health answers 200 on a fresh connection (each try waits
// at most a second), or -1 after `limit` seconds.
double seconds_until_health(int port, double limit) {
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < limit) {
        const std::string answer = exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1);
        if (test_server::raw_status(answer) == 200) return std::chrono::duration<double>(Clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Opens `count` idle connections to the port, holds them for `hold`, closes
// them; how many connected.
std::size_t flood(int port, int count, std::chrono::milliseconds hold) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = test_server::connect_loopback(port, 2);
        if (fd >= 0) fds.push_back(fd);
    }
    std::this_thread::sleep_for(hold);
    for (int fd : fds) ::close(fd);
    return fds.size();
}

// The port a child server wrote to its output ("PORTA <n>"), 0 when none came.
int port_of_child(const test_support::Child& child) {
    for (int i = 0; i < 200; ++i) {
        const std::string out = test_support::read_file(child.out_path);
        if (auto at = out.find("PORTA "); at != std::string::npos && out.find('\n', at) != std::string::npos)
            return std::stoi(out.substr(at + 6));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

class HostilePeers : public ::testing::Test {
protected:
    test_support::TestEnv env;
};

}  // namespace

// The descriptor limit of the flood test's server: 1,024 (Debian's default)
// where this process may open enough sockets to flood it, less where it may
// not, so the flood always outnumbers the server's descriptors.
rlim_t flood_server_limit() {
    rlimit own{};
    if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return 0;
    if (own.rlim_cur < own.rlim_max) {
        own.rlim_cur = own.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &own);
        ::getrlimit(RLIMIT_NOFILE, &own);
    }
    // The flood is an eighth above the server's limit; 64 are left for the
    // test's own files, logs and probes.
    const rlim_t room = own.rlim_cur > 64 ? (own.rlim_cur - 64) * 8 / 9 : 0;
    return std::min<rlim_t>(1024, room);
}

// The server of the flood test, in a process of its own: a descriptor limit
// cannot be raised again once lowered, and the flood needs descriptors of its
// own. Its limit comes in TAVERNIL_FLOOD_LIMIT.
TEST(HostilePeersChild, DISABLED_ServerWithLowDescriptorLimit) {
    const char* given = std::getenv("TAVERNIL_FLOOD_LIMIT");
    const rlim_t limit = given ? std::strtoull(given, nullptr, 10) : 1024;
    rlimit low{limit, limit};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    test_support::TestEnv env;
    LiveServer srv(server::build_app(test_server::options(false)));
    ASSERT_TRUE(srv.ready());
    std::printf("PORTA %d\n", srv.port());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));  // killed by the test long before
}

// A flood of idle connections an eighth above the server's descriptor limit
// (1,100 against 1,024 where this process has the descriptors): with the
// built-in connection cap the rest wait in the listen queue; with a cap above
// the limit accepts fail for want of descriptors. Either way /health answers
// within a second once the flood has gone, and the failures are logged once.
TEST_F(HostilePeers, AfterADescriptorFloodTheServerAcceptsAgain) {
    const rlim_t limit = flood_server_limit();
    if (limit < 256) GTEST_SKIP() << "too few descriptors for a flood";
    const int flood_size = static_cast<int>(limit + limit * 3 / 40);
    const fs::path logs_dir = test_support::make_temp_dir();
    for (const char* cap : {"", "5000"}) {
        SCOPED_TRACE(std::string("MAX_CONNECTIONS=") + cap);
        std::map<std::string, std::string> child_env{{"TAVERNIL_FLOOD_LIMIT", std::to_string(limit)}};
        if (*cap) child_env["MAX_CONNECTIONS"] = cap;
        const auto child =
            test_support::start_process("/proc/self/exe",
                                        {"--gtest_also_run_disabled_tests",
                                         "--gtest_filter=HostilePeersChild.DISABLED_ServerWithLowDescriptorLimit"},
                                        child_env, logs_dir.string());
        const int port = port_of_child(child);
        ASSERT_NE(port, 0) << test_support::read_file(child.err_path);
        const std::size_t connected = flood(port, flood_size, std::chrono::milliseconds(700));
        const double recovered = seconds_until_health(port, 5);
        ::kill(child.pid, SIGKILL);
        const std::string logs = test_support::wait_process(child, 10).out;

        EXPECT_EQ(connected, static_cast<std::size_t>(flood_size)) << "every flood connection was taken";
        EXPECT_GE(recovered, 0) << "the server never accepted again";
        EXPECT_LT(recovered, 1.0);
        std::size_t failures = 0;
        for (auto at = logs.find("Falha ao aceitar"); at != std::string::npos;
             at = logs.find("Falha ao aceitar", at + 1))
            ++failures;
        if (*cap) {
            // A descriptor freed amid the flood lets one accept through and
            // starts a second burst; never a line per failed accept.
            EXPECT_GE(failures, 1u);
            EXPECT_LE(failures, 3u) << "one line per burst of failed accepts";
            EXPECT_NE(logs.find("voltaram a ser aceitas"), std::string::npos);
        } else {
            EXPECT_EQ(failures, 0u) << "the built-in cap stays below the descriptor limit";
            EXPECT_NE(logs.find("limite de arquivos abertos " + std::to_string(limit) + ")"), std::string::npos)
                << logs.substr(0, 2000);
        }
    }
    fs::remove_all(logs_dir);
}

// A body is read only up to its route's limit: 1 MB unless an upload route
// passed the gate; beyond it 413 comes before the body, and the connection closes.
TEST_F(HostilePeers, BodiesBeyondTheRouteLimitAreRefusedBeforeTheyAreRead) {
    LiveServer srv(upload_app());
    ASSERT_TRUE(srv.ready());
    const std::string cookie = "Cookie: session_token=sessao-empresa1\r\n";
    struct Case {
        std::string name, path, extra;
        std::uint64_t length;
        int status;
    };
    const Case cases[] = {
        {"500 MB to a path without a route", "/api/nada", "", 500'000'000, 413},
        {"2 MB to a route of the default limit", "/api/sync/eco", "", 2'000'000, 413},
        {"2 MB to the upload route without a session", "/api/ocorrencia/envio", "", 2'000'000, 413},
        {"9 MB to the upload route with a session", "/api/ocorrencia/envio", cookie, 9'000'000, 413},
    };
    for (const auto& c : cases) {
        // Only the head is sent: an answer proves the body was never waited for.
        const std::string answer = exchange(srv.port(), "POST " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.extra +
                                                            "Content-Length: " + std::to_string(c.length) + "\r\n\r\n");
        EXPECT_EQ(test_server::raw_status(answer), c.status) << c.name;
        EXPECT_TRUE(closes(answer)) << c.name << "\n" << answer;
    }
    // Under the limits the body is read whole, also in chunks.
    const std::string body(3'000'000, 'b');
    const std::string sent = exchange(srv.port(), "POST /api/ocorrencia/envio HTTP/1.1\r\nHost: x\r\n" + cookie +
                                                      "Connection: close\r\nContent-Length: 3000000\r\n\r\n" + body);
    EXPECT_EQ(test_server::raw_status(sent), 200);
    EXPECT_NE(sent.find("\"bytes\":3000000"), std::string::npos) << sent.substr(0, 300);
    const std::string chunked =
        exchange(srv.port(),
                 "POST /api/sync/eco HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "5;ext=1\r\nabcde\r\nA\r\n0123456789\r\n0\r\nX-Fim: 1\r\n\r\n");
    EXPECT_EQ(test_server::raw_status(chunked), 200) << chunked;
    EXPECT_NE(chunked.find("\"bytes\":15"), std::string::npos) << chunked;
    EXPECT_NE(chunked.find("abcde0123456789"), std::string::npos) << chunked;
    // Chunks that add up past the limit are refused once they do.
    std::string many = "POST /api/sync/eco HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(512 * 1024, 'c');
    for (int i = 0; i < 3; ++i) many += "80000\r\n" + piece + "\r\n";
    EXPECT_EQ(test_server::raw_status(exchange(srv.port(), many)), 413);
    EXPECT_EQ(http_get(srv.url("/health")).status, 200);
}

TEST_F(HostilePeers, ExpectContinueIsAnsweredOnlyWhenTheBodyWillBeRead) {
    LiveServer srv(upload_app());
    ASSERT_TRUE(srv.ready());
    // Admitted: "100 Continue" first, then the body goes and the final answer comes.
    int fd = test_server::connect_loopback(srv.port(), 5);
    ASSERT_GE(fd, 0);
    const std::string head =
        "POST /api/sync/eco HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\nConnection: "
        "close\r\n\r\n";
    ::send(fd, head.data(), head.size(), 0);
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    const std::string answer = test_server::exchange_on(fd, "abcde");
    EXPECT_EQ(test_server::raw_status(answer), 200);
    EXPECT_NE(answer.find("\"bytes\":5"), std::string::npos);
    // Refused: the final status, no "100 Continue".
    const std::string refused =
        exchange(srv.port(),
                 "POST /api/sync/eco HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000000\r\n\r\n");
    EXPECT_EQ(test_server::raw_status(refused), 413);
    EXPECT_EQ(refused.find("100 Continue"), std::string::npos);
}

// Malformed heads get an answer with "Connection: close" (RFC 9112), never a
// silent close, and never reach a route.
TEST_F(HostilePeers, MalformedHeadsAreAnsweredAndTheConnectionClosed) {
    LiveServer srv(upload_app());
    ASSERT_TRUE(srv.ready());
    struct Case {
        std::string name, request;
        int status;
    };
    const std::string eco = "POST /api/sync/eco HTTP/1.1\r\nHost: x\r\n";
    const Case cases[] = {
        {"blank before the colon", eco + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
        {"blank before the colon of a plain header", "GET /health HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"no Host", "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        {"two Hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"not a request line", "OLA MUNDO\r\n\r\n", 400},
        {"length and chunked", eco + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"two different lengths", eco + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"length not a number", eco + "Content-Length: 3x\r\n\r\nabc", 400},
        {"folded header", "GET /health HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  2\r\n\r\n", 400},
        {"control byte in a value", std::string("GET /health HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n"), 400},
        {"bad chunk size", eco + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
        {"unknown coding", eco + "Transfer-Encoding: gzip\r\n\r\n", 501},
        {"unknown version", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"long target", "GET /health?x=" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"too many header lines",
         [] {
             std::string r = "GET /health HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; i < 150; ++i) r += "X-" + std::to_string(i) + ": 1\r\n";
             return r + "\r\n";
         }(),
         431},
        {"too large a head", "GET /health HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        const std::string answer = exchange(srv.port(), c.request);
        EXPECT_EQ(test_server::raw_status(answer), c.status) << c.name << "\n" << answer.substr(0, 200);
        EXPECT_TRUE(closes(answer)) << c.name;
        EXPECT_NE(answer.find("{\"detail\":"), std::string::npos) << c.name;
    }
    // Pipelined: the good request before the bad one is answered first, in order.
    const std::string both =
        exchange(srv.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
    ASSERT_EQ(test_server::raw_status(both), 200) << both;
    EXPECT_NE(both.find("HTTP/1.1 400 Bad Request"), std::string::npos) << both;
    // HTTP/1.0 needs no Host, and empty lines before a request are skipped.
    EXPECT_EQ(test_server::raw_status(exchange(srv.port(), "\r\nGET /health HTTP/1.0\r\n\r\n")), 200);
    // A peer cannot forge the server's own decisions.
    const std::string forged =
        exchange(srv.port(), "GET /health HTTP/1.1\r\nHost: x\r\nX-Tavernil-Refused: 413\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(test_server::raw_status(forged), 200);
}

// Made-up paths are counted under one shape, so the exposition stays small,
// and scrapes build it one at a time away from the I/O threads.
TEST_F(HostilePeers, MadeUpPathsShareOneShapeAndScrapesDoNotHoldTheServer) {
    LiveServer srv(upload_app());
    ASSERT_TRUE(srv.ready());
    const std::string before = http_get(srv.url("/metrics")).body;
    for (int i = 0; i < 300; ++i) http_get(srv.url("/inventado/x" + std::to_string(i) + "/y"));
    const std::string after = http_get(srv.url("/metrics")).body;
    EXPECT_EQ(after.find("/inventado/"), std::string::npos);
    EXPECT_NE(after.find("path=\"/:other\""), std::string::npos);
    EXPECT_LT(after.size(), before.size() + 20000) << "300 made-up paths grew the exposition";

    // 32 scrapers at once: each gets a whole exposition while /health keeps answering.
    std::vector<std::future<long>> scrapes;
    for (int i = 0; i < 32; ++i)
        scrapes.push_back(std::async(std::launch::async, [&] { return http_get(srv.url("/metrics")).status; }));
    const double health = seconds_until_health(srv.port(), 5);
    for (auto& s : scrapes) EXPECT_EQ(s.get(), 200);
    EXPECT_GE(health, 0);
    EXPECT_LT(health, 1.0);
}

// A client may pipeline as many requests as it likes: every one is answered,
// in the order sent, while the server reads on only as its answers drain.
TEST_F(HostilePeers, OneHundredPipelinedRequestsGetOneHundredAnswersInOrder) {
    LiveServer srv(upload_app());
    ASSERT_TRUE(srv.ready());
    std::string requests;
    for (int i = 0; i < 100; ++i)
        requests += "GET /api/sync/numero/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" +
                    (i == 99 ? "Connection: close\r\n" : "") + "\r\n";
    const std::string answers = exchange(srv.port(), requests, 10);
    std::vector<std::string> seen;
    for (auto at = answers.find("\"numero\":\""); at != std::string::npos; at = answers.find("\"numero\":\"", at + 1))
        seen.push_back(answers.substr(at + 10, answers.find('"', at + 10) - at - 10));
    ASSERT_EQ(seen.size(), 100u) << answers.substr(0, 600);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], std::to_string(i));
}

namespace {

// A loopback connection from the given source address (127.0.0.0/8 is all
// loopback, so each address is a client of its own); -1 on failure.
int connect_from(const char* source, int port, int timeout_seconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// One address holds at most its cap of connections, whatever it sends on
// them; another address is served meanwhile. A head that does not come whole
// within the head time limit loses its connection, which frees its slot.
TEST_F(HostilePeers, OneClientHoldsAtMostItsCapAndASlowHeadIsCut) {
    env.set("MAX_CONNECTIONS_PER_CLIENT", "8");
    env.set("HEADER_TIMEOUT", "1");
    auto app = upload_app();
    app->set_proxy_trust(server::trusted_proxies::ProxyTrust::only({}));  // loopback is a client like any
    LiveServer srv(app);
    ASSERT_TRUE(srv.ready());
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

    // Held from an address the readiness check did not use: that check's
    // connection may still count for its address a moment after it ended.
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) held.push_back(connect_from("127.0.0.4", srv.port(), 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string ninth = test_server::exchange_on(connect_from("127.0.0.4", srv.port(), 5), health);
    EXPECT_EQ(ninth, "") << "the ninth connection of one address is closed unanswered";
    EXPECT_EQ(test_server::raw_status(test_server::exchange_on(connect_from("127.0.0.2", srv.port(), 5), health)), 200)
        << "another address is served";

    // A head sent a byte at a time is cut at the limit, not answered.
    const auto start = Clock::now();
    int slow = connect_from("127.0.0.3", srv.port(), 5);
    bool cut = false;
    for (char c : health) {
        if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (std::chrono::duration<double>(Clock::now() - start).count() > 4) break;
    }
    char buf[64];
    const ssize_t got = ::recv(slow, buf, sizeof buf, 0);
    ::close(slow);
    EXPECT_TRUE(cut || got <= 0) << "a slow head was answered";
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 4.0);

    // The idle connections had no head within the limit either: they are gone,
    // and the address may connect again.
    for (int fd : held) {
        EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);
        ::close(fd);
    }
    EXPECT_EQ(test_server::raw_status(test_server::exchange_on(connect_from("127.0.0.4", srv.port(), 5), health)), 200);
}

// Requests that wait for the database hold every request thread: the health
// check and the GTA module's status, which floor apps and monitors poll,
// still answer at once from the I/O threads.
TEST_F(HostilePeers, StatusChecksAnswerWhileEveryRequestThreadIsHeld) {
    auto app = upload_app();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    app->get("/api/sync/espera", [released, &holding](Request&) {
        ++holding;
        released.wait();
        return Response::json(200, {{"ok", true}});
    });
    LiveServer srv(app);
    ASSERT_TRUE(srv.ready());
    // More than the request threads (at least 16, two per core): the rest wait.
    const int threads = static_cast<int>(std::max(16u, 2 * std::thread::hardware_concurrency()));
    std::vector<int> held;
    for (int i = 0; i < threads + 8; ++i) {
        const int fd = test_server::connect_loopback(srv.port(), 10);
        ASSERT_GE(fd, 0);
        const std::string hold = "GET /api/sync/espera HTTP/1.1\r\nHost: x\r\n\r\n";
        (void)::send(fd, hold.data(), hold.size(), MSG_NOSIGNAL);
        held.push_back(fd);
    }
    for (int i = 0; i < 500 && holding < threads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(holding, threads) << "every request thread is held";

    for (const char* path : {"/health", "/api/gta/status"}) {
        SCOPED_TRACE(path);
        const auto start = Clock::now();
        const std::string answer =
            exchange(srv.port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2);
        EXPECT_EQ(test_server::raw_status(answer), 200);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
    }
    const std::string status =
        exchange(srv.port(), "GET /api/gta/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2);
    EXPECT_NE(status.find(R"({"status":"ok","modulo":"GTA","versao":"1.0.0"})"), std::string::npos);

    release.set_value();
    for (int fd : held) {
        char buf[256];
        EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0) << "the held requests are answered once released";
        ::close(fd);
    }
}

// An idle keep-alive connection is closed after the keep-alive time; one whose
// request takes longer than that to answer keeps its connection and its answer.
TEST_F(HostilePeers, IdleConnectionsCloseButASlowAnswerIsWaitedFor) {
    env.set("KEEP_ALIVE_TIMEOUT", "1");
    auto app = upload_app();
    app->get("/api/sync/demorado", [](Request&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return Response::json(200, {{"ok", true}});
    });
    LiveServer srv(app);
    ASSERT_TRUE(srv.ready());
    const auto answer_of = [](int fd, const std::string& path) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    char buf[64];

    const int idle = test_server::connect_loopback(srv.port(), 5);
    EXPECT_EQ(test_server::raw_status(answer_of(idle, "/health")), 200);
    auto start = Clock::now();
    EXPECT_LE(::recv(idle, buf, sizeof buf, 0), 0) << "closed";
    const double closed_after = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GT(closed_after, 0.8);
    EXPECT_LT(closed_after, 3.0);
    ::close(idle);

    const int slow = test_server::connect_loopback(srv.port(), 6);
    start = Clock::now();
    EXPECT_EQ(test_server::raw_status(answer_of(slow, "/api/sync/demorado")), 200);
    EXPECT_GT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
    EXPECT_EQ(test_server::raw_status(answer_of(slow, "/health")), 200) << "still open after its slow answer";
    ::close(slow);
}
