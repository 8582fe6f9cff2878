// The tunnel manager's watchdog cycles run by hand over an injected clock,
// with the fake tunnel clients and local apps on loopback.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "sync/cloud_link.hpp"
#include "sync/desktop_tunnel_manager.hpp"
#include "sync/tunnel_launchers.hpp"
#include "sync/tunnel_manager.hpp"
#include "tunnel_fixture.hpp"

namespace dtm = desktop_tunnel_manager;

namespace {

// A loopback port above `below` nobody listens on: the port scan, which only
// looks upwards, cannot find the app at `below` from there.
int refused_port_above(int below) {
    // Ports are tried upwards, at most 999 of them. The result is 0 when none can be opened, so
    // callers must check for it.
    for (int p = below + 1; p < below + 1000 && p < 65535; ++p) {
        test_support::LoopbackHttpServer s([](const test_support::RawRequest&) { return test_support::RawReply{}; },
                                           false, p);
        // Being able to listen proves that the port was free. The server is destroyed on return,
        // which leaves the port refusing connections.
        if (s.listening()) return p;
    }
    return 0;
}

int count_calls(const std::string& prefix) {
    const auto calls = cloud_link_calls::recorded();
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// No watchdog thread runs in these tests. Each cycle is a direct call after the clock has been
// moved, so minutes pass without waiting. Starts still run on threads of their own, and a test
// must wait for them before it checks their result.
class TunnelManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The record of calls is shared by the whole test program, so those of an earlier test
        // have to go.
        cloud_link_calls::clear();
        manager.emplace();
        manager->_set_clock([this] { return clock.load(); });
        // The limits are short so that an unanswered probe costs little. An app that stalls for
        // 1.0 s outlasts them.
        manager->_set_probe_timeouts(0.4, 0.4, 0.05);
        manager->_set_scan_attempts(3);  // other programs' servers may sit 100 ports above
    }
    void TearDown() override { manager.reset(); }

    // This writes the settings file behind the manager's back, so a choice takes effect at the
    // next cycle. configure_and_restart is the way that goes through the manager.
    void choose(bool persist, const std::string& provider, const std::string& value) {
        test_support::write_file(t.env.app_dir() / "remote_config.json",
                                 Json{{"persist_provider", persist}, {"provider", provider}, {"value", value}}.dump());
    }
    // One watchdog cycle, 5 s after the previous one.
    void cycle(double advance = 5) {
        // The time moves before the cycle runs, so the cycle already sees it. Load and store are
        // two steps, which works because only the test's own thread writes the clock.
        clock = clock.load() + advance;
        manager->_sync_desired_state();
    }
    void cycle_and_wait() {
        cycle();
        ASSERT_TRUE(manager->_wait_for_starts(20));
    }
    // The result follows the order of CHANNELS, which has four entries. Tests compare it with a
    // vector of four equal words.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& c : dtm::CHANNELS) out.push_back(manager->get_status(c).status);
        return out;
    }
    // A Cloudflare tunnel connected to `app`.
    void connect(const tunnel_test::FakeApp& app) {
        // The port has to be known before the cycle, because the cycle starts the client that
        // forwards to it.
        manager->_set_ports(app.port(), {});
        choose(true, "Cloudflare", "");
        cycle_and_wait();
        ASSERT_EQ(manager->get_status().status, "connected") << manager->get_status().last_error;
    }

    // The manager is declared last so that it is destroyed before the environment and before the
    // clock that its callback reads.
    tunnel_test::TunnelEnv t;
    std::atomic<double> clock{1'000'000};
    std::optional<dtm::DesktopTunnelManager> manager;
};

}  // namespace

TEST(TunnelChannels, NamesAreNormalised) {
    // Names are trimmed and lower-cased, then aliases are mapped. An empty or unknown name such as
    // "outro" falls back to "app".
    struct Case {
        const char* given;
        const char* channel;
    } cases[] = {
        {"", "app"},           {" Principal ", "app"}, {"dados", "app"}, {"default", "app"},      {"DOCS", "docs"},
        {"files", "arquivos"}, {"pastas", "arquivos"}, {"outro", "app"}, {"consulta", "consulta"}};
    for (const auto& c : cases) EXPECT_EQ(dtm::normalise_channel(c.given), c.channel) << c.given;
}

TEST_F(TunnelManagerTest, NothingChosenStopsEveryTunnel) {
    tunnel_test::FakeApp app;
    connect(app);
    // The provider is still named in the file, but persist_provider at false makes it count as no
    // choice. The cycle itself ends the client, so there is no start to wait for.
    choose(false, "Cloudflare", "");
    cycle();
    EXPECT_EQ(statuses(), std::vector<std::string>(4, "idle"));
    EXPECT_EQ(manager->get_public_url(), "");
    EXPECT_EQ(t.alive_clients(), 0);
}

TEST_F(TunnelManagerTest, ManualServerIsEveryChannelsBase) {
    // A server without an address is an error on every channel, and none of them may be
    // registered.
    choose(true, "Servidor", "");
    cycle();
    for (const auto& c : dtm::CHANNELS) {
        SCOPED_TRACE(c);
        EXPECT_EQ(manager->get_status(c).status, "error");
        EXPECT_EQ(manager->get_status(c).last_error, "URL do servidor não informada.");
    }
    EXPECT_EQ(count_calls("_ensure_registration_loop"), 0);

    choose(true, "server", "exemplo.com/");
    cycle();
    cycle();
    for (const auto& c : dtm::CHANNELS) {
        SCOPED_TRACE(c);
        EXPECT_EQ(manager->get_status(c).status, "connected");
        EXPECT_EQ(manager->get_public_url(c), "https://exemplo.com");
    }
    EXPECT_EQ(count_calls("_ensure_registration_loop(https://exemplo.com, "), 4) << "one loop per channel";
    EXPECT_TRUE(t.starts().empty());
}

TEST_F(TunnelManagerTest, AForeignServerOnThePortMovesTheAppOrStops) {
    // Another program on P, this one two ports higher.
    std::optional<tunnel_test::FakeApp> foreign, app;
    // The first port depends on the process id, so test programs running side by side tend to
    // begin apart: id 1234 gives 30000 + 234 * 20 = 34680. The loop ends once both ports of a pair
    // are open.
    for (int p = 30000 + (::getpid() % 500) * 20; p < 60000 && !app; p += 7) {
        foreign.emplace("2.0.0", p);
        if (!foreign->listening()) continue;
        app.emplace("teste-1", p + 2);
        // An app that could not listen is dropped, because the loop takes its presence as success.
        if (!app->listening()) app.reset();
    }
    ASSERT_TRUE(app);
    const int p = foreign->port();
    manager->_set_ports(p, {});
    choose(true, "Cloudflare", "");
    // The first cycle moves the channel to the port that was found and says so in last_error. The
    // tunnel is connected after the next one.
    cycle();
    EXPECT_EQ(manager->get_status().status, "starting");
    EXPECT_EQ(manager->get_status().last_error, "Porta " + std::to_string(p) +
                                                    " ocupada por outro serviço — app desktop encontrado na porta " +
                                                    std::to_string(p + 2) + ".");
    EXPECT_EQ(manager->get_status().server_port, p + 2);
    cycle_and_wait();
    EXPECT_EQ(manager->get_status().status, "connected");
    ASSERT_FALSE(t.starts().empty());
    EXPECT_NE(t.starts().back().args.find("127.0.0.1:" + std::to_string(p + 2)), std::string::npos);

    // No app anywhere near: an error, no tunnel, one unregistration a minute.
    app.reset();
    // The manager had moved to p + 2, so it is put back on the port that the other program still
    // holds.
    manager->_set_ports(p, {});
    cycle(61);  // past the scan's cache and the last unregistration
    // Clearing after the cycle leaves its unregistration out of the count. The 30 cycles cover 5
    // to 150 s after it, so further ones fall due at 60 and 120 s.
    cloud_link_calls::clear();
    for (int i = 0; i < 30; ++i) cycle();
    EXPECT_EQ(manager->get_status().status, "error");
    EXPECT_EQ(manager->get_status().last_error, "Servidor local na porta " + std::to_string(p) +
                                                    " não é o app desktop (porta ocupada por outro serviço).");
    EXPECT_FALSE(manager->is_process_alive());
    EXPECT_EQ(t.alive_clients(), 0);
    EXPECT_EQ(count_calls("_unregister_stale_base(app)"), 2) << "one a minute over 150 s, after the one at 61 s";
}

TEST_F(TunnelManagerTest, ABusyLocalServerKeepsItsTunnel) {
    tunnel_test::FakeApp app;
    connect(app);
    // The handle is kept to compare process ids later: the same id and a single start mean the
    // client was neither ended nor replaced.
    const auto process = manager->get_process();
    app.stall_seconds = 1.0;  // longer than the probe waits
    // Ten cycles are well past the three that end a tunnel whose port refuses and whose address is
    // silent. A server that accepts but answers late must not count as gone.
    for (int i = 0; i < 10; ++i) cycle();
    app.stall_seconds = 0;
    EXPECT_EQ(manager->get_status().status, "connected");
    EXPECT_EQ(manager->get_process().pid(), process.pid());
    EXPECT_EQ(t.starts().size(), 1u);
}

TEST_F(TunnelManagerTest, ALocalServerThatStopsAnsweringLosesItsTunnel) {
    tunnel_test::FakeApp app;
    connect(app);
    const std::string url = manager->get_public_url();

    // The local port refuses while the public address still answers as this program: kept.
    const int refused = refused_port_above(app.port());
    ASSERT_GT(refused, 0);
    // Only the manager's idea of the local port changes. The client was started for the app's real
    // port and keeps forwarding there, so the public address still works. Five cycles exceed the
    // limit of three, so it is that answer which saves the tunnel.
    manager->_set_ports(refused, {});
    for (int i = 0; i < 5; ++i) cycle();
    EXPECT_EQ(manager->get_status().status, "connected");
    EXPECT_EQ(manager->get_public_url(), url);

    // The public address goes silent too (the client hangs): silence proves
    // nothing, so the third such cycle ends the tunnel.
    const long pid = manager->get_process().pid();
    // kill takes 0 and negative numbers as groups of processes, so a missing id would stop the
    // test program itself.
    ASSERT_GT(pid, 0);
    // SIGSTOP cannot be caught. The client stays alive with its sockets open, so requests hang
    // where a dead client would refuse them.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    // The port is read while the tunnel is still up, for the message checked after its end.
    const int port = manager->get_status().server_port;
    // This is the first silent cycle and the next is the second, after which the tunnel still
    // counts as connected. The third ends it.
    cycle(10);  // past the public probe's cache
    cycle();
    EXPECT_EQ(manager->get_status().status, "connected");
    cycle();
    EXPECT_EQ(manager->get_status().status, "error");
    EXPECT_EQ(manager->get_status().last_error, "Servidor local na porta " + std::to_string(port) +
                                                    " não respondeu o /health do app desktop após 3 tentativas.");
    EXPECT_EQ(manager->get_public_url(), "");
    // A stopped process acts on SIGTERM only once it is continued, so ending this client takes
    // more than that signal.
    EXPECT_EQ(t.alive_clients(), 0);
    // The next cycle starts again: the last start is long past the 3 s gap.
    manager->_set_ports(app.port(), {});
    cycle_and_wait();
    EXPECT_EQ(t.starts().size(), 2u);
    EXPECT_EQ(manager->get_status().status, "connected");
}

TEST_F(TunnelManagerTest, StartsKeepTheirGapUnlessForced) {
    tunnel_test::FakeApp app;
    connect(app);
    // Two cycles while a start runs: one start.
    manager->request_restart();
    // The 5 s clear the gap since the first start. The clock moves only once, so both cycles below
    // run at the same instant and the second must not add a start.
    clock = clock.load() + 5;
    manager->_sync_desired_state();
    manager->_sync_desired_state();
    ASSERT_TRUE(manager->_wait_for_starts(20));
    EXPECT_EQ(t.starts().size(), 2u);
    EXPECT_EQ(t.alive_clients(), 1) << "the replaced client was ended";

    // Inside 3 s of that start a restart waits, a forced one does not.
    manager->request_restart();
    // Only 1 s has passed since the last start. The forced restart below comes at 2 s, still
    // inside the gap, so nothing but the force explains the third start.
    cycle(1);
    ASSERT_TRUE(manager->_wait_for_starts(20));
    EXPECT_EQ(t.starts().size(), 2u);
    manager->request_restart(true, "app");
    cycle(1);
    ASSERT_TRUE(manager->_wait_for_starts(20));
    EXPECT_EQ(t.starts().size(), 3u);
    EXPECT_EQ(manager->get_status().status, "connected");
}

TEST_F(TunnelManagerTest, RateLimitedCloudflareFallsBackAndIsTriedAgain) {
    tunnel_test::FakeApp app;
    // connect still ends in "connected" although Cloudflare refuses: the same start goes on to
    // Localtunnel, which accounts for two clients started.
    t.env.set("FAKE_CLOUDFLARED_MODE", std::string("429"));
    connect(app);
    auto starts = t.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].client, "cloudflared");
    EXPECT_EQ(starts[1].client, "lt");
    EXPECT_NE(starts[1].args.find("--subdomain quelmaro"), std::string::npos) << "the default seed";
    EXPECT_EQ(manager->get_public_url().rfind("http://quelmaro", 0), 0u) << manager->get_public_url();

    // 179 cycles of 5 s stop just short of the 900 s after which Cloudflare is tried again.
    for (int i = 0; i < 179; ++i) cycle();  // 895 s
    ASSERT_TRUE(manager->_wait_for_starts(20));
    EXPECT_EQ(t.starts().size(), 2u) << "kept on Localtunnel";
    EXPECT_EQ(manager->get_status().status, "connected");
    // The 180th cycle reaches 900 s. Cloudflare still refuses, so the new attempt adds one start
    // of each client, 4 in all.
    cycle_and_wait();  // 900 s
    starts = t.starts();
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(starts[2].client, "cloudflared");
    EXPECT_EQ(starts[3].client, "lt");
    EXPECT_EQ(manager->get_status().status, "connected");
}

TEST_F(TunnelManagerTest, AuxiliaryChannelsFollowTheApp) {
    tunnel_test::FakeApp app;
    // A silent client keeps the main start running long enough to see the other channels wait for
    // it.
    t.env.set("FAKE_CLOUDFLARED_MODE", std::string("silence"));
    // Nothing in this test listens on 9001 to 9003. The channels report these ports as their own,
    // but the address they get is the app's.
    manager->_set_ports(app.port(), {{"consulta", 9001}, {"docs", 9002}, {"arquivos", 9003}});
    choose(true, "Cloudflare", "");
    cycle();
    for (const char* c : {"consulta", "docs", "arquivos"}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(manager->get_status(c).status, "waiting");
        EXPECT_EQ(manager->get_status(c).last_error, "Aguardando tunel principal...");
    }
    EXPECT_EQ(manager->get_status("docs").server_port, 9002);
    ASSERT_TRUE(manager->_wait_for_starts(20));
    EXPECT_EQ(manager->get_status().status, "error");
    EXPECT_EQ(manager->get_status().last_error.rfind("Cloudflare nao retornou URL em 25s.", 0), 0u);

    // The mode matters to the next client started. One cycle brings up the app's tunnel, and the
    // further one lets the other channels take over its address.
    t.env.set("FAKE_CLOUDFLARED_MODE", std::string("url"));
    cycle_and_wait();
    cycle();
    const std::string url = manager->get_public_url();
    ASSERT_FALSE(url.empty());
    for (const char* c : {"consulta", "docs", "arquivos"}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(manager->get_status(c).status, "connected");
        EXPECT_EQ(manager->get_public_url(c), url);
        // The prefix includes the closing bracket, so it names one channel's whole call, which
        // must have been made exactly once.
        EXPECT_EQ(count_calls("_ensure_registration_loop(" + url + ", " + c + ")"), 1);
    }
}

TEST_F(TunnelManagerTest, ConfiguringSavesAndStopEndsEverything) {
    tunnel_test::FakeApp app;
    connect(app);
    // The name is trimmed and brought to its stored spelling, "Servidor". The channels turn to
    // "starting" at once, before any cycle has run.
    const auto saved = manager->configure_and_restart(" servidor ", "srv.example", true);
    EXPECT_EQ(saved.provider, "Servidor");
    EXPECT_EQ(statuses(), std::vector<std::string>(4, "starting"));
    cycle();
    EXPECT_EQ(manager->get_public_url("docs"), "https://srv.example");
    EXPECT_EQ(t.alive_clients(), 0) << "a server needs no client";

    manager->configure_and_restart("Cloudflare", "", true);
    cycle();
    // A stop while the start still runs leaves no client behind.
    manager->stop();
    // Stopping does not wait for the start under way. Without this wait the count of clients could
    // be read before that start had finished.
    ASSERT_TRUE(manager->_wait_for_starts(20));
    EXPECT_EQ(statuses(), std::vector<std::string>(4, "stopped"));
    EXPECT_EQ(manager->get_public_url(), "");
    EXPECT_EQ(t.alive_clients(), 0);

    // Without persistence the choice is not kept: the provider is saved as empty even though one
    // was given.
    manager->configure_and_restart("Cloudflare", "", false);
    EXPECT_EQ(statuses(), std::vector<std::string>(4, "idle"));
    EXPECT_EQ(Json::parse(test_support::read_file(t.env.app_dir() / "remote_config.json"))["provider"], "");
}

TEST_F(TunnelManagerTest, AStartOfTheEarlierChoiceKeepsNothingAfterANewOne) {
    tunnel_test::FakeApp app;
    t.env.set("FAKE_CLOUDFLARED_MODE", "silence");  // its start waits for an address that never comes
    manager->_set_ports(app.port(), {});
    choose(true, "Cloudflare", "");
    cycle();  // the start runs on a thread of its own
    manager->configure_and_restart("Servidor", "srv.example", true);
    // The abandoned start has to finish first, because only then could its late error overwrite
    // the state of the new choice.
    ASSERT_TRUE(manager->_wait_for_starts(20));
    // The office just chose a server: no error of the abandoned tunnel stands for it.
    EXPECT_EQ(manager->get_status().status, "starting");
    EXPECT_EQ(manager->get_status().last_error, "");
    cycle();
    EXPECT_EQ(manager->get_public_url(), "https://srv.example");
    EXPECT_EQ(t.alive_clients(), 0);
}

TEST(TunnelWatchdog, RunsOnItsOwnAndFollowsTheFile) {
    tunnel_test::TunnelEnv t;
    tunnel_test::FakeApp app;
    // The file is written before the watchdog starts, so that its first cycles already find the
    // choice.
    test_support::write_file(t.env.app_dir() / "remote_config.json",
                             R"({"persist_provider": true, "provider": "Cloudflare", "value": ""})");
    // This manager runs on the real clock and its own thread. It is declared after the environment
    // and the app, so it is destroyed before them.
    dtm::DesktopTunnelManager m;
    m.start_watchdog(app.port());
    m.start_watchdog(app.port());  // a second call starts no second thread
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The state changes on another thread, so it is polled. The loop also ends at the deadline,
    // and the assertion after it then shows the last error.
    while (m.get_status().status != "connected" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(m.get_status().status, "connected") << m.get_status().last_error;
    EXPECT_EQ(t.starts().size(), 1u);

    // Through the tunnel, as a phone outside: health answers, and the request
    // arrives marked as forwarded from outside.
    const auto reply = tunnel_test::public_get(m.get_public_url() + "/health");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(app.requests().back().header("x-forwarded-proto"), "https");
    m.stop();
    EXPECT_EQ(t.alive_clients(), 0);
}

TEST_F(TunnelManagerTest, AnUnknownProviderRunsLocaltunnel) {
    tunnel_test::FakeApp app;
    manager->_set_ports(app.port(), {});
    // The unknown name is kept in the status while Localtunnel does the work, with "Meu Sub"
    // reduced to "meusub".
    choose(true, "ngrok", "Meu Sub");
    cycle_and_wait();
    ASSERT_EQ(t.starts().size(), 1u);
    EXPECT_EQ(t.starts()[0].client, "lt");
    EXPECT_NE(t.starts()[0].args.find("--subdomain meusub"), std::string::npos);
    EXPECT_EQ(manager->get_status().status, "connected");
    EXPECT_EQ(manager->get_status().provider, "ngrok");
}

TEST_F(TunnelManagerTest, AStaleBaseIsUnregisteredForThePairedCompany) {
    // The handler can run while the test reads the list, so both take the mutex. The list and the
    // mutex are declared before the server and outlive it.
    std::mutex mutex;
    std::vector<test_support::RawRequest> posts;
    test_support::LoopbackHttpServer central([&](const test_support::RawRequest& r) {
        std::lock_guard lock(mutex);
        posts.push_back(r);
        // The refusal must not cause another try straight away: three cycles in a row still leave
        // a single request.
        return test_support::RawReply{404, R"({"detail": "Not Found"})"};
    });
    t.env.set("SERVER_MODE", std::nullopt);
    t.env.set("SERVER_URL", central.base() + "/");
    // The settings are held in memory, so a changed variable has no effect until they are
    // reloaded.
    config::reload();
    // The company id goes out in upper case, "PLANTA", while the token is sent unchanged.
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "planta"}, {"api_token", "tok-planta"}}));

    tunnel_test::FakeApp foreign("2.0.0");
    manager->_set_ports(foreign.port(), {});
    choose(true, "Cloudflare", "");
    for (int i = 0; i < 3; ++i) cycle();
    // The settings outlive this test, so they are put back before the assertions, which can leave
    // the function early.
    t.env.set("SERVER_URL", std::nullopt);
    config::reload();
    std::lock_guard lock(mutex);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].path(), "/api/desktop/unregister");
    EXPECT_EQ(Json::parse(posts[0].body), Json::parse(R"({"company_id": "PLANTA"})"));
    EXPECT_EQ(posts[0].header("x-api-token"), "tok-planta");
    EXPECT_TRUE(t.starts().empty());
}
