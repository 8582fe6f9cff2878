// The main window's local servers: a started, healthy app is never started
// twice, and the close path ends the tunnel client and every channel server,
// also when the tunnel manager fails to stop.

#include <QMainWindow>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/loopback_http.hpp"
#include "sync/cloud_link.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/local_servers.hpp"
#include "ui/window/ui_ops_interface.hpp"

#include "gui/window_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// Sixty seconds is far longer than the tests' time limits, so a child found dead was ended by the
// close and did not just run out. EXPECT is used because ASSERT cannot stand in a function that
// returns a value.
platform::ChildProcess sleeper(const char* script = "sleep 60") {
    auto r = platform::spawn_process({.argv = {"/bin/sh", "-c", script}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.process;
}

bool recorded(const std::string& call) {
    // The list is held in one local so that both iterators come from the same container.
    const auto calls = cloud_link_calls::recorded();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class LocalServersWindow : public gui_test::JanelaFixture {
protected:
    void TearDown() override {
        // The runtime is set outside the window and stays in force after a test body ends, while
        // its callbacks refer to locals of that body. It is emptied before the base class takes
        // the window down.
        ui::set_local_server_runtime({});
        JanelaFixture::TearDown();
    }
    // The window's own start (200 ms after it is built) has run without a server.
    void build() {
        criar();
        // Without this wait the window's own timer could fire after a test has installed its
        // runtime, and would be counted as a start of the test's.
        QTRY_VERIFY(recorded("start_mobile_server"));
    }
};

}  // namespace

TEST_F(LocalServersWindow, ASecondStartWithAHealthyAppOnlyEnsuresTheChannelServers) {
    build();
    test_support::LoopbackHttpServer app([](const test_support::RawRequest&) {
        return test_support::RawReply{200, R"({"status": "ok", "version": "teste"})"};
    });
    int starts = 0;
    std::vector<std::pair<int, std::vector<int>>> watchdog;
    ui::LocalServerRuntime rt;
    rt.start_server = [&starts](const std::string&, int) { ++starts; };
    rt.start_watchdog = [&watchdog](int p, const std::vector<int>& ports) { watchdog.emplace_back(p, ports); };
    rt.channel_launch.executable = "/bin/false";  // channel servers that end at once
    ui::set_local_server_runtime(rt);
    w->server_port = app.port();
    // Together with the port of the answering app, this flag makes the window look as if its
    // server had been started earlier and is healthy, so start_server must not be called.
    w->_server_started_once = true;

    ui::start_mobile_server(*w);
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(w->_server_starting);
    const auto& ports = w->channel_server_ports;
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports.at("app"), 8000) << "the app entry changes only with a start of its own";
    std::vector<int> channels{ports.at("consulta"), ports.at("docs"), ports.at("arquivos")};
    for (int p : channels) EXPECT_GT(p, app.port());
    // std::unique only drops equal neighbours, so the ports are sorted first; an unchanged end
    // then proves that the three differ.
    std::sort(channels.begin(), channels.end());
    EXPECT_EQ(std::unique(channels.begin(), channels.end()), channels.end());
    ASSERT_EQ(watchdog.size(), 1u);
    EXPECT_EQ(watchdog[0].first, app.port());
    EXPECT_EQ(watchdog[0].second, (std::vector<int>{ports.at("consulta"), ports.at("docs"), ports.at("arquivos")}));
    // The three children were started and ended by themselves.
    EXPECT_EQ(w->channel_server_processes.pids().size(), 3u);
    // The processes have ended but their entries remain, which is why three pids are still counted
    // above.
    for (const auto& ch : local_servers::kChannelServers) EXPECT_FALSE(w->channel_server_processes.get(ch)->alive());
}

TEST_F(LocalServersWindow, ClosingEndsTheTunnelClientAndEveryChannelServerWithZero) {
    struct Case {
        const char* name;
        bool manager_fails;
    } cases[] = {{"the manager stops", false}, {"the manager's stop throws", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        int stops = 0;
        ui::LocalServerRuntime rt;
        // The flag is copied into the callback, while stops is shared by reference so that the
        // count is visible after the loop has ended.
        rt.stop_tunnels = [&stops, fails = c.manager_fails] {
            ++stops;
            if (fails) throw std::runtime_error("gerenciador de túnel travado");
        };
        ui::set_local_server_runtime(rt);
        // A tunnel client with a child of its own, and three channel servers.
        w->lt_process = sleeper("sleep 60 & wait");
        std::vector<platform::ChildProcess> children;
        for (const auto& ch : local_servers::kChannelServers) {
            children.push_back(sleeper());
            // The test keeps its own handles, because the close empties the window's set and the
            // children must still be checked afterwards.
            w->channel_server_processes.put(ch, children.back());
        }
        w->_remote_provider_watchdog_after_id = w->timers.after(15000, [] {});
        w->_remote_provider_starting = true;
        // The id is saved because the close resets the field to 0; the saved one shows that the
        // timer itself was cancelled.
        const ui::TimerId timer = w->_remote_provider_watchdog_after_id;

        QPointer<QMainWindow> root = w->janela_principal;
        // The zero timer fires once run() has its event loop going, so the close takes place
        // inside that loop.
        QTimer::singleShot(0, root, [root] { root->close(); });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ui::run(*w), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(stops, 1);
        EXPECT_FALSE(w->lt_process->alive());
        for (const auto& child : children) EXPECT_FALSE(child.alive());
        EXPECT_TRUE(w->channel_server_processes.empty());
        EXPECT_FALSE(w->timers.pending(timer));
        EXPECT_EQ(w->_remote_provider_watchdog_after_id, 0u);
        EXPECT_FALSE(w->_remote_provider_starting);
        TearDown();
        // Each case needs a fresh window, so the fixture is taken down and set up by hand. Ending
        // on SetUp leaves something for the framework's final TearDown.
        SetUp();
    }
}

TEST_F(LocalServersWindow, AStartStillWaitingForItsChannelServersLeavesNoneBehindTheClose) {
    build();
    test_support::LoopbackHttpServer app([](const test_support::RawRequest&) {
        return test_support::RawReply{200, R"({"status": "ok", "version": "teste"})"};
    });
    // Channel servers that run and never answer.
    const auto script = env.root() / "servidor_mudo.sh";
    // exec replaces the shell with sleep, so the registered pid is the sleeping process itself and
    // ending it leaves no grandchild.
    test_support::write_file(script, "#!/bin/sh\nexec sleep 60\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ui::LocalServerRuntime rt;
    rt.start_server = [](const std::string&, int) {};
    rt.channel_launch.executable = script;
    ui::set_local_server_runtime(rt);
    w->server_port = app.port();
    w->_server_started_once = true;

    // The start blocks while it waits for servers that stay silent, so it runs on a thread of its
    // own and this one is free to run the window's loop and close it.
    std::thread start([this] { ui::start_mobile_server(*w); });
    // All three must be registered before the handles are copied below, since get() is
    // dereferenced there.
    QTRY_COMPARE(w->channel_server_processes.pids().size(), 3u);
    std::vector<platform::ChildProcess> children;
    for (const auto& ch : local_servers::kChannelServers) children.push_back(*w->channel_server_processes.get(ch));

    QPointer<QMainWindow> root = w->janela_principal;
    QTimer::singleShot(0, root, [root] { root->close(); });
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(ui::run(*w), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
    start.join();  // the start gave up with the close
    // Measured from the same moment as the check above, so the close and the waiting start
    // together have to fit into five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
    for (const auto& child : children) EXPECT_FALSE(child.alive());
    EXPECT_TRUE(w->channel_server_processes.empty());
    EXPECT_TRUE(w->channel_server_processes.closed());
    // A start after the close starts nothing.
    ui::start_mobile_server(*w);
    // Once closed, the set must refuse new children, or a late start would leave servers that no
    // close would end.
    EXPECT_TRUE(w->channel_server_processes.empty());
}
