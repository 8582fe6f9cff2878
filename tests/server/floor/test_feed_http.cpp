// The record feed as the floor's phones reach it: over HTTP on loopback, who
// may read which company's rows on the hosted server and from outside a
// desktop, the answer's headers and gzip form, and the real-time relay to a
// paired desktop running in a process of its own.

#include <signal.h>
#include <zlib.h>

#include <barrier>
#include <thread>

#include "core/config/secure_store.hpp"
#include "core/net/http_client.hpp"
#include "core/net/relay_signature.hpp"
#include "feed_fixture.hpp"
#include "server/live_server.hpp"
#include "server/middleware/auth_gate.hpp"
#include "server/net_namespace.hpp"
#include "server/services/floor/feed_cache.hpp"
#include "server/tenant/session_store.hpp"
#include "support/fake_peer.hpp"
#include "support/process.hpp"

namespace {

using namespace feed_test;
namespace ca = server::company_access;
namespace dr = server::desktop_relay;
using test_support::http_request;

// Seconds since 1970 with their fraction, used for the start and end of a session and for the
// moment a desktop is registered.
double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string gunzip(const std::string& in) {
    z_stream zs{};
    // 15 is the largest window and the added 16 makes zlib accept a gzip wrapper only, so a bare
    // deflate or zlib body counts as invalid.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
    std::string out;
    char buf[1 << 16];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        // The same 64 KiB buffer is offered on each turn, and what inflate left unused is taken
        // off its size to know how much to append. Cut-off input ends the loop too: without
        // progress inflate returns an error code and not Z_OK.
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    // Whole means that the end of the stream was reached and no input is left over. Bytes after
    // the end, even a second gzip member, give the marker text, so a comparison with the expected
    // text fails instead of passing on a part.
    const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return whole ? out : "<gzip inválido>";
}

TEST(GzipOnce, SmallAndParallelFormsGunzipToTheText) {
    std::string big;
    // Runs until the text passes 6 MiB. The numbers jump about (0, 7919, and 2944 at i = 13, since
    // 102947 - 100003 = 2944), so the text is not one short piece repeated.
    for (int i = 0; big.size() < (6u << 20); ++i)
        big += "{\"FERRO\":\"F" + std::to_string(static_cast<long long>(i) * 7919 % 100003) + "\"},";
    for (const std::string* text : {&big}) {
        const auto packed = server::floor::feed_cache::gzip_once(*text);
        ASSERT_TRUE(packed);
        // A stream that merely stored the text would also gunzip correctly; the size limit of a
        // third shows that it was compressed.
        EXPECT_LT(packed->size(), text->size() / 3);
        EXPECT_EQ(gunzip(*packed), *text);
    }
    // Compressed as it is written: pieces handed over while the text grows.
    server::floor::feed_cache::GzipStream stream;
    std::string growing;
    // Nine pieces: eight of 777777 bytes make 6222216, and the ninth is the rest, as append stops
    // at the end of big.
    for (std::size_t at = 0; at < big.size(); at += 777777) {
        growing.append(big, at, 777777);
        // grow takes the whole text so far, not just the new piece, and finish is likewise given
        // the complete text.
        stream.grow(growing);
    }
    // Something must have been handed over before finish, otherwise the stream would have done all
    // its work at the end.
    EXPECT_GT(stream.handed(), 0u);
    EXPECT_EQ(gunzip(*stream.finish(growing)), big);

    const std::string small = "[{\"FERRO\":\"1\"}]";
    EXPECT_EQ(gunzip(*server::floor::feed_cache::gzip_once(small)), small);
    // An empty text must still give a complete gzip stream; a cut-off one would come back as the
    // marker text.
    EXPECT_EQ(gunzip(*server::floor::feed_cache::gzip_once("")), "");
}

// ---- the hosted server: only a proven company reads ----

class HostedFeed : public FeedTest {
protected:
    void SetUp() override {
        // The base set-up comes first, since the records, the token and the files below are
        // written into the environment it prepares.
        FeedTest::SetUp();
        hosted();
        ca::save_company_record({{"company_id", "A"}, {"name", "Empresa A"}});
        token = ca::generate_company_api_token("A");
        // The session is valid for an hour from now, so age is not what turns it away in the test
        // below.
        ASSERT_TRUE(server::session_store::save_file_session("sessao-vazia", {"", now_s(), now_s() + 3600, false}));
        // The farm name is written with the single byte C3 for Ã, which is Latin-1 and not valid
        // UTF-8 before an O, while the header is UTF-8. The answer is expected as proper UTF-8, so
        // the feed has to convert the value.
        test_support::write_file(
            record_file("A"), "DATA,FERRO,ESPÉCIE,NOME DA FAZENDA\r\n15/12/2026,F1,Bovino,FAZENDA S\xC3O JO\xC3O\r\n");
        // Adds G0 to G59 by reading the file and writing it back longer, which makes 61 rows
        // together with F1.
        for (int i = 0; i < 60; ++i)
            test_support::write_file(record_file("A"), test_support::read_file(record_file("A")) + "15/12/2026,G" +
                                                           std::to_string(i) + ",Bovino,Boa Vista\r\n");
        // The scales have a file of their own, which the /api/data/balanca route needs for its
        // answer.
        write_csv(*config::get_company_balanca_entrada_path("A"), {"DATA", "FERRO", "ESPÉCIE"},
                  {{"15/12/2026", "1", "Bovino"}});
    }
    std::string token;
};

TEST_F(HostedFeed, OnlyAProvenCompanyReadsAndTheAnswersAreNeverStored) {
    test_server::LiveServer srv(server::build_app(test_server::options(true)));
    ASSERT_TRUE(srv.ready());
    struct Unproven {
        const char* name;
        std::string query;
        std::vector<std::string> headers;
    } unproven[] = {
        {"no credential", "", {}},
        {"a company named alone", "company_id=A", {}},
        {"a company named in the header alone", "", {"X-Company-Id: A"}},
        {"a session naming no company", "", {"Cookie: session_token=sessao-vazia"}},
        {"a wrong token", "company_id=A&token=errado", {}},
    };
    // Both groups refuse the same callers in different ways: the gated paths send them to /login,
    // the open ones answer 401 with a JSON error, which a program can read. Each path already has
    // a query, hence the x=1, so more parameters can simply follow an "&".
    const char* gated[] = {"/api/data?species=Bovino", "/api/conferencia_itens?x=1"};
    const char* open[] = {"/api/data/meta?species=Bovino", "/api/data/balanca?species=Bovino"};
    for (const auto& u : unproven) {
        SCOPED_TRACE(u.name);
        for (const char* path : gated) {
            const auto r = http_request("GET", srv.url(std::string(path) + "&" + u.query), "", u.headers);
            EXPECT_EQ(r.status, 302) << path;
            EXPECT_EQ(r.header("location"), "/login") << path;
        }
        for (const char* path : open) {
            const auto r = http_request("GET", srv.url(std::string(path) + "&" + u.query), "", u.headers);
            EXPECT_EQ(r.status, 401) << path;
            EXPECT_EQ(r.body, R"({"error":"Empresa não identificada"})") << path;
        }
    }
    for (const char* path : {"/api/data?species=Bovino", "/api/conferencia_itens?x=1", "/api/data/meta?species=Bovino",
                             "/api/data/balanca?species=Bovino"}) {
        SCOPED_TRACE(path);
        const auto r = http_request("GET", srv.url(std::string(path) + "&company_id=A&token=" + token));
        EXPECT_EQ(r.status, 200) << r.body;
        // The three headers together keep browsers and proxies, older ones included, from storing
        // one company's rows and showing them to another caller.
        EXPECT_EQ(r.header("cache-control"), "no-store");
        EXPECT_EQ(r.header("pragma"), "no-cache");
        EXPECT_EQ(r.header("expires"), "0");
    }
    const std::string url = srv.url("/api/data?species=Bovino&company_id=A&token=" + token);
    const auto plain = http_request("GET", url);
    // The same address is asked with and without Accept-Encoding. Vary tells a cache that the two
    // answers differ, and after gunzip the texts must be identical.
    const auto packed = http_request("GET", url, "", {"Accept-Encoding: gzip"});
    EXPECT_EQ(plain.header("content-encoding"), "");
    EXPECT_EQ(packed.header("content-encoding"), "gzip");
    EXPECT_EQ(packed.header("vary"), "Accept-Encoding");
    EXPECT_EQ(gunzip(packed.body), plain.body);
    // The column "NOME DA FAZENDA" comes out with underscores as its key, and the Latin-1 bytes of
    // the file come out as UTF-8.
    EXPECT_EQ(Json::parse(plain.body)[0]["NOME_DA_FAZENDA"], "FAZENDA SÃO JOÃO");
    EXPECT_EQ(Json::parse(plain.body).size(), 61u);
}

// ---- the desktop: a caller from outside proves the paired company ----

TEST_F(FeedTest, FromOutsideTheDesktopTheProbeNeedsThePairedToken) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    test_server::NetNamespace ns("198.51.100.1", "198.51.100.2");
    if (!ns.available()) GTEST_SKIP() << "no network namespace here";
    desktop();
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "planta"}, {"api_token", "segredo-pareado"}}));
    // Listens on all interfaces, because a caller inside the namespace cannot reach a port bound
    // to loopback.
    test_server::LiveServer srv(server::build_app(test_server::options(false)), "0.0.0.0");
    ASSERT_TRUE(srv.ready());
    // The socket is opened inside the namespace, so the server sees a peer that is not loopback.
    // "Connection: close" lets the reply end with the connection, and extra has to bring its own
    // CRLF.
    auto get = [&](const std::string& extra) {
        const int fd = ns.connect_from(srv.port());
        return test_server::exchange_on(
            fd, "GET /api/data/meta?species=Bovino HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n");
    };
    const std::string refused = get("");
    EXPECT_EQ(test_server::raw_status(refused), 401) << refused;
    EXPECT_NE(refused.find(R"({"error":"Empresa não identificada"})"), std::string::npos);
    // The paired token is enough alone: the request names no company.
    EXPECT_EQ(test_server::raw_status(get("X-API-Token: segredo-pareado\r\n")), 200);
    // Sent over loopback without any credential, to show that the rule applies to callers from
    // outside only.
    const auto local = http_request("GET", srv.url("/api/data/meta?species=Bovino"));
    EXPECT_EQ(local.status, 200) << "a caller of the plant's own machine as now";
}

// ---- the gate takes a relayed call by its signature, once ----

TEST(RelayAdmission, CheckedOnTheWholeRequestOnceNeverOnTheHead) {
    int checks = 0;
    // The last callback stands for the check of the relay signature. It counts its calls, since a
    // real signature is good for one use and a second check of the same request would refuse it.
    server::middleware::AuthGate gate([](const server::Request&) { return std::nullopt; }, {}, nullptr,
                                      [&](const server::Request& r) -> std::optional<std::string> {
                                          ++checks;
                                          if (r.header("X-Relay-Signature") == std::optional<std::string>("boa"))
                                              return std::string("planta");
                                          return std::nullopt;
                                      });
    server::App app;
    app.use("auth", gate);
    app.use("refusal", server::middleware::answer_refusal);
    // This route allows 64 MiB, far above the default, so a head admitted on its signature alone
    // would show in the limit that admit_body returns.
    app.post("/api/upload-grande", [](server::Request&) { return server::Response::json(200, {}); },
             {.max_body = 64u << 20});
    app.get("/api/data", [](server::Request& r) {
        return server::Response::json(200, {{"company", r.company_id.value_or("")}, {"relay", r.relay_proven}});
    });
    auto make = [](std::string sig, bool head_only) {
        server::Request r;
        r.method = "GET";
        r.path = head_only ? "/api/upload-grande" : "/api/data";
        // The caller is on loopback throughout, yet the forged call below is refused: being local
        // is no substitute for the signature on these requests.
        r.peer_loopback = true;
        r.head_only = head_only;
        r.headers = {{"X-Relay-Signature", std::move(sig)}};
        return r;
    };
    auto head = make("boa", true);
    // The upload route is registered for POST, so the head has to carry that method to match it.
    head.method = "POST";
    EXPECT_EQ(app.admit_body(head), server::kDefaultBodyLimit) << "a signed head gets no larger body limit";
    EXPECT_EQ(checks, 0) << "the head pass never spends the signature";

    auto whole = make("boa", false);
    const auto ok = app.handle(whole);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(ok.status, 200);
    // The check returned "planta" and the route sees "PLANTA", so the gate brings the id to upper
    // case before handing it on.
    EXPECT_EQ(Json::parse(ok.body), (Json{{"company", "PLANTA"}, {"relay", true}}));

    auto forged = make("falsa", false);
    const auto refused = app.handle(forged);
    // A bad signature leaves the call without proof, and it gets the same redirect to the login as
    // any other unproven call. The count goes from 1 to 2, one check per whole request.
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(checks, 2);
}

// ---- the real-time relay ----

class RtRelay : public FeedTest {
protected:
    void SetUp() override {
        FeedTest::SetUp();
        // The desktops of these tests listen on loopback, which outgoing calls have to be allowed
        // to reach.
        env.set("OUTGOING_ALLOW_LOOPBACK", "1");
        hosted();
        ca::save_company_record({{"company_id", "A"}, {"name", "Empresa A"}});
        token = ca::generate_company_api_token("A");
        // Gives the invented host name the loopback address; any other name stays unresolved, so
        // no test here can reach a real host by name.
        http_client::set_resolver_hook([](const std::string& host) -> std::optional<std::vector<std::string>> {
            if (host == "desktop-a.test") return std::vector<std::string>{"127.0.0.1"};
            return std::nullopt;
        });
        // Three local rows, L0 to L2, so an answer from the hosted server's own file can be told
        // from one relayed by a desktop.
        write_csv(record_file("A"), kRecordColumns, rows_of(3, "15/12/2026", "L"));
    }
    void TearDown() override {
        // The hook is shared by the whole process and would otherwise go on resolving names for
        // the tests that follow.
        http_client::set_resolver_hook({});
        FeedTest::TearDown();
    }
    void register_desktop(int port) {
        dr::_set_company_desktop_base("A", "http://desktop-a.test:" + std::to_string(port) + "/", std::nullopt,
                                      now_s());
    }
    std::string token;
};

TEST_F(RtRelay, AFailingDesktopLeavesTheLocalRowsAndPausesTheRelay) {
    test_support::FakePeer desktop([](const test_support::PeerRequest&) {
        return test_support::PeerAnswer{503, "{}", {{"Content-Type", "application/json"}}};
    });
    register_desktop(desktop.port());
    const feed::DataQuery q{.species = "Bovino", .rt = true};
    const auto first = feed::get_all_data(q, "A");
    EXPECT_FALSE(first.relayed);
    EXPECT_EQ(Json::parse(first.text()).size(), 3u);
    // The count is taken after the first call and may be above 1, as the test does not fix how
    // often one call tries. What matters is that the second call adds nothing to it.
    const int hits = desktop.hits();
    EXPECT_GE(hits, 1);
    const auto again = feed::get_all_data(q, "A");
    EXPECT_EQ(Json::parse(again.text()).size(), 3u);
    EXPECT_EQ(desktop.hits(), hits) << "no relay to that desktop within a second";
}

TEST_F(RtRelay, TheDesktopsAnswerPassesByteForByteAndIdenticalCallsShareOne) {
    // The odd blanks are deliberate content: parsing the answer and writing it out again would
    // lose them, so equality shows that the bytes were passed on untouched.
    const std::string bytes = R"([ {"FERRO": "D1", "_RECORD_ID": "x|0"} ])";
    test_support::FakePeer desktop([&](const test_support::PeerRequest&) {
        // Keeps the first relay open for 400 ms, long enough for the other nine callers to find it
        // under way and wait for its answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return test_support::PeerAnswer{200, bytes, {{"Content-Type", "application/json"}}};
    });
    register_desktop(desktop.port());
    constexpr int kCallers = 10;
    std::barrier start(kCallers);
    std::vector<feed::FeedAnswer> answers(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own element of a vector that already has its full size, so no
            // lock is needed.
            answers[i] = feed::get_all_data({.species = "Suíno", .today = true, .rt = true, .limit = 5}, "A");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(desktop.hits(), 1);
    // Ten callers and one relay. The counter is compared with exactly 1, so it has to stand at
    // zero when the test begins.
    EXPECT_EQ(feed::relay_calls_for_tests(), 1u);
    for (const auto& a : answers) {
        EXPECT_TRUE(a.relayed);
        EXPECT_EQ(a.text(), bytes);
    }
    const auto req = desktop.requests().at(0);
    // The target is checked as text because it is part of what gets signed: the order of the
    // parameters and the encoded í count. desktop=true is added by the relay, and rt is not passed
    // on.
    EXPECT_EQ(req.target, "/api/data?species=Su%C3%ADno&desktop=true&today=true&limit=5");
    EXPECT_EQ(req.header("x-company-id"), "A");
    EXPECT_NE(req.header("x-relay-signature"), "");
    EXPECT_EQ(req.header("x-api-token"), "") << "the token never travels";
}

// The paired desktop of the two-process test: its own server in desktop mode.
TEST(FeedDesktopChild, DISABLED_PairedDesktopServer) {
    // The parent test hands over the token in the environment. Without it, a run that includes the
    // disabled tests skips this one instead of waiting two minutes.
    const char* token = std::getenv("FEED_PAIRED_TOKEN");
    if (!token) GTEST_SKIP();
    test_support::TestEnv env;
    config::reload();
    // Paired with the token the parent generated, so signatures made by the hosted side can be
    // verified here.
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "A"}, {"api_token", token}}));
    write_csv(*config::get_csv_path("Bovino"), kRecordColumns, rows_of(2, "15/12/2026", "D"));
    test_server::LiveServer srv(server::build_app(test_server::options(false)));
    ASSERT_TRUE(srv.ready());
    std::printf("PORTA %d\n", srv.port());
    // Standard output goes to a file here and is buffered, so without the flush the parent would
    // not see the port while this process sleeps.
    std::fflush(stdout);
    // Keeps the server up while the parent works. The parent normally kills the process much
    // earlier; this is the upper limit if it cannot.
    std::this_thread::sleep_for(std::chrono::seconds(120));
}

int port_of(const test_support::Child& child) {
    // 300 tries of 50 ms, about 15 s for the child to start; 0 means that no port was announced.
    for (int i = 0; i < 300; ++i) {
        const std::string out = test_support::read_file(child.out_path);
        // The line end is waited for as well, or a port caught half written, "PORTA 41" of "PORTA
        // 41234", would be taken as 41. The 6 skips the word and its blank.
        if (auto at = out.find("PORTA "); at != std::string::npos && out.find('\n', at) != std::string::npos)
            return std::stoi(out.substr(at + 6));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

TEST_F(RtRelay, APairedDesktopTakesTheSignedCallOnceAndAnswersIt) {
    const fs::path logs = test_support::make_temp_dir();
    // Starts this same test program again, limited to the child test, so the two servers have
    // separate processes and separate global state.
    const auto child = test_support::start_process(
        "/proc/self/exe", {"--gtest_also_run_disabled_tests", "--gtest_filter=FeedDesktopChild.*"},
        {{"FEED_PAIRED_TOKEN", token}, {"SERVER_MODE", ""}}, logs.string());
    const int port = port_of(child);
    ASSERT_NE(port, 0) << test_support::read_file(child.err_path);
    struct Killer {
        pid_t pid;
        // Ends the child even if an exception leaves the test before the last lines; it would
        // otherwise keep its port until its sleep is over.
        ~Killer() { ::kill(pid, SIGKILL); }
    } killer{child.pid};

    // As the tunnel hands it over: from outside, a non-public path, no token.
    const std::string target = "/api/data?species=Bovino&desktop=true";
    std::vector<std::string> headers = {"X-Forwarded-For: 203.0.113.9"};
    for (const auto& [k, v] :
         relay_signature::headers_for("A", token, "GET", target, "", relay_signature::now_seconds()))
        headers.push_back(k + ": " + v);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
    const auto first = http_request("GET", url, "", headers);
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(brands(Json::parse(first.body.empty() ? "[]" : first.body)), (std::vector<std::string>{"D0", "D1"}));
    const auto replay = http_request("GET", url, "", headers);
    // The headers are the same as in the first call, so the desktop must remember a signature it
    // has taken, even though its time is still fresh.
    EXPECT_EQ(replay.status, 302) << "the same signed call sent twice: the second is refused";

    // Through the hosted server's relay: another call (a signature is good once),
    // answered with the desktop's own bytes.
    register_desktop(port);
    const auto relayed = feed::get_all_data({.species = "Bovino", .rt = true, .limit = 5}, "A");
    EXPECT_TRUE(relayed.relayed);
    // Asks the desktop directly with its token, using the same query as the relay builds, species,
    // desktop=true and limit=5, so the two bodies can be compared byte for byte.
    const auto direct = http_request("GET", "http://127.0.0.1:" + std::to_string(port) + target + "&limit=5", "",
                                     {"X-API-Token: " + token, "X-Company-Id: A"});
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(relayed.text(), direct.body);
    ::kill(child.pid, SIGKILL);
    // Waits for the killed child, so that it does not remain as a zombie.
    test_support::wait_process(child, 5);
}

}  // namespace
