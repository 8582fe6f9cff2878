// The main window's tunnel control against the real tunnel manager, the fake
// tunnel clients on PATH and the real hosted server on loopback (behind a
// relay that tells the window's registrations from the channels' loops):
// what the start-up does with the saved choice, what each watchdog pass
// registers and restarts, and that neither makes a request on the UI thread.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/config/secure_store.hpp"
#include "core/net/http_client.hpp"
#include "server/live_server.hpp"
#include "server/services/company_access.hpp"
#include "support/http_client.hpp"
#include "support/loopback_http.hpp"
#include "sync/cloud_link.hpp"
#include "sync/desktop_tunnel_manager.hpp"
#include "sync/tunnel_fixture.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/desktop_base_registration.hpp"
#include "ui/cloud_link/tunnel_control.hpp"

#include "gui/window_fixture.hpp"  // last: its waits replace QTest's

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

auto& manager() { return desktop_tunnel_manager::desktop_tunnel_manager(); }

// Every request the process sends while `armed` from the thread that armed it
// (the UI thread) is a fault: that thread only reads state and starts threads.
std::atomic<bool> g_armed{false};
std::thread::id g_ui_thread;
std::mutex g_ui_calls_mutex;
std::vector<std::string> g_ui_calls;

void install_ui_thread_watch() {
    static const bool installed = [] {
        http_client::add_response_observer([](const http_client::Reply& reply, const http_client::Headers&) {
            if (!g_armed || std::this_thread::get_id() != g_ui_thread) return;
            std::lock_guard lock(g_ui_calls_mutex);
            g_ui_calls.push_back(reply.final_url.empty() ? "(sem endereço)" : reply.final_url);
        });
        return true;
    }();
    (void)installed;
}

// Runs fn on this (the UI) thread with the watch armed; fails on any request.
template <class Fn>
void on_ui_thread_without_requests(Fn&& fn) {
    {
        std::lock_guard lock(g_ui_calls_mutex);
        g_ui_calls.clear();
    }
    g_ui_thread = std::this_thread::get_id();
    g_armed = true;
    fn();
    g_armed = false;
    std::lock_guard lock(g_ui_calls_mutex);
    EXPECT_TRUE(g_ui_calls.empty()) << "request on the UI thread: " << g_ui_calls.front();
}

std::size_t count_of(const std::string& call) {
    const auto calls = cloud_link_calls::recorded();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// The real hosted server, reached through a relay that keeps what the
// desktop posted to "/api/desktop/register" and how it was answered.
class Hosted {
public:
    Hosted()
        : server_(server::build_app(test_server::options(true))),
          relay_([this](const test_support::RawRequest& q) { return forward(q); }) {}
    bool ready() const { return server_.ready() && relay_.listening(); }
    std::string base() const { return relay_.base(); }

    struct Registration {
        Json body;
        long status = 0;
    };
    // The window's registrations (the channels' loops name their channel).
    std::vector<Registration> window_registrations() const {
        std::lock_guard lock(mutex_);
        std::vector<Registration> out;
        for (const auto& r : registrations_)
            if (!r.body.contains("channel")) out.push_back(r);
        return out;
    }
    std::size_t window_count() const { return window_registrations().size(); }

private:
    test_support::RawReply forward(const test_support::RawRequest& q) {
        std::vector<std::string> headers;
        for (const auto& [name, value] : q.headers)
            if (name == "x-api-token" || name == "content-type" || name == "x-company-id")
                headers.push_back(name + ": " + value);
        const auto answer = test_support::http_request(q.method, server_.url(q.target), q.body, headers);
        if (q.path() == "/api/desktop/register") {
            std::lock_guard lock(mutex_);
            registrations_.push_back({Json::parse(q.body, nullptr, false), answer.status});
        }
        const std::string type = answer.header("content-type");
        return {static_cast<int>(answer.status), answer.body, type.empty() ? "application/json" : type};
    }

    test_server::LiveServer server_;
    mutable std::mutex mutex_;
    std::vector<Registration> registrations_;
    test_support::LoopbackHttpServer relay_;
};

class TunnelControl : public gui_test::JanelaFixture {
protected:
    void SetUp() override {
        JanelaFixture::SetUp();
        install_ui_thread_watch();
        env.set("PATH", tunnel_test::fakes_dir() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
        env.set("OUTGOING_ALLOW_LOOPBACK", "1");
        // libcurl sends every "*.localhost" name to loopback; the hosted server
        // takes such a name as a public base.
        env.set("FAKE_TUNNEL_DOMAIN", "localhost");
        env.set("CLOUDFLARE_QUICK_TUNNEL_DOMAIN", "localhost");
        env.set("TUNNEL_LAUNCH_WAIT_SCALE", "0.1");
        env.set("FAKE_TUNNEL_LOG", (env.root() / "starts.log").string());
        env.set("FAKE_CLOUDFLARED_MODE", "url");
        http_client::set_resolver_hook([](const std::string& host) -> std::optional<std::vector<std::string>> {
            if (host.ends_with(".localhost")) return std::vector<std::string>{"127.0.0.1"};
            return std::nullopt;
        });
        db_server_sync::_reset_server_state();
        // Only the passes a test runs itself.
        ui::_set_remote_watchdog_pace(3'600'000, 0);
    }
    void TearDown() override {
        JanelaFixture::TearDown();
        ui::_set_remote_watchdog_pace(0, 0);
        http_client::set_resolver_hook({});
        db_server_sync::_reset_server_state();
        config::reload();
    }

    fs::path config_file() const { return env.app_dir() / "remote_config.json"; }
    void choose(const std::string& json) { test_support::write_file(config_file(), json); }

    // The window once its own start-up call (2 s) and first pass (2.5 s) ran.
    // Its start-up thread has ended too: one still running would read the
    // choice a test writes next and start a tunnel of its own.
    void window_after_start_up() {
        criar();
        QTRY_VERIFY_WITH_TIMEOUT(count_of("_schedule_remote_provider_watchdog") >= 1, 10000);
        ASSERT_TRUE(ui::_wait_for_remote_start_threads(10));
    }

    // A paired desktop whose local app answers on `app` and whose hosted
    // server is `hosted`.
    void paired_with(Hosted& hosted, const tunnel_test::FakeApp& app) {
        ASSERT_TRUE(hosted.ready());
        server::company_access::forget_registry_cache();
        server::company_access::save_company_record({{"company_id", "A"}, {"name", "Empresa A"}});
        const std::string token = server::company_access::generate_company_api_token("A");
        ASSERT_TRUE(secure_store::save_company_config({{"company_id", "A"}, {"api_token", token}}));
        env.set("SERVER_URL", hosted.base());
        config::reload();
        w->server_port = app.port();
        w->channel_server_ports["app"] = app.port();
    }

    // Cloudflare chosen and its (fake) client published an address.
    void live_tunnel() {
        choose(R"({"persist_provider": true, "provider": "Cloudflare", "value": ""})");
        start_up();
        QTRY_VERIFY_WITH_TIMEOUT(manager().is_process_alive("app") && !manager().get_public_url("app").empty(), 10000);
    }

    std::vector<tunnel_test::TunnelEnv::Start> starts() const {
        std::vector<tunnel_test::TunnelEnv::Start> out;
        std::ifstream in(env.root() / "starts.log");
        std::string client;
        long pid = 0;
        std::string rest;
        while (in >> client >> pid && std::getline(in, rest)) out.push_back({client, pid, rest});
        return out;
    }

    // The start-up of the window's timer at 2 s, run now, and what it brings
    // back to the window.
    void start_up() {
        on_ui_thread_without_requests([&] { ui::iniciar_conexao_servidor(*w); });
        ASSERT_TRUE(ui::_wait_for_remote_start_threads(10));
        QTest::qWait(100);
    }

    void pass() {
        on_ui_thread_without_requests([&] { ui::_schedule_remote_provider_watchdog(*w); });
    }
};

TEST_F(TunnelControl, StartUpNeverSwitchesRemoteAccessOn) {
    window_after_start_up();
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
    } cases[] = {
        {"nothing saved stays without a file", nullptr},
        {"a choice not kept", R"({"persist_provider": false, "provider": "Cloudflare", "value": "x"})"},
        {"remote access switched off", R"({"persist_provider": false, "provider": "", "value": ""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(config_file());
        if (c.file) choose(c.file);
        w->server_port = 8100;
        start_up();
        pass();
        EXPECT_FALSE(w->_remote_provider_starting);
        // The manager has the ports, and a cycle to look at the file.
        EXPECT_EQ(manager().get_status("app").server_port, 8100);
        QTest::qWait(1200);
        if (c.file) EXPECT_EQ(test_support::read_file(config_file()), c.file);
        else EXPECT_FALSE(fs::exists(config_file()));
        EXPECT_TRUE(starts().empty()) << "no tunnel client starts";
        EXPECT_FALSE(manager().is_process_alive("app"));
        EXPECT_EQ(w->public_url_cache, "");
    }
    EXPECT_EQ(count_of("_start_remote_provider_if_needed"), 0u);
    EXPECT_EQ(count_of("_start_remote_provider_if_needed(force)"), 0u);
}

TEST_F(TunnelControl, ALiveTunnelIsRegisteredOncePerPassAndNothingStarts) {
    Hosted hosted;
    tunnel_test::FakeApp app;
    window_after_start_up();
    paired_with(hosted, app);
    live_tunnel();
    const std::string url = manager().get_public_url("app");
    ASSERT_EQ(url.rfind("http://t1.localhost:", 0), 0u) << url;

    // The first pass starts the heartbeat (one registration) and one of its own.
    pass();
    EXPECT_EQ(w->public_url_cache, url);
    QTRY_COMPARE_WITH_TIMEOUT(hosted.window_count(), 2u, 10000);
    EXPECT_EQ(ui::_desktop_base_hb_url(*w), url);
    for (const auto& r : hosted.window_registrations()) {
        EXPECT_EQ(r.status, 200) << r.body.dump();
        EXPECT_EQ(r.body.value("base", ""), url);
    }

    const std::size_t before = hosted.window_count();
    pass();
    pass();
    QTRY_COMPARE_WITH_TIMEOUT(hosted.window_count(), before + 2, 10000);
    QTest::qWait(800);
    EXPECT_EQ(hosted.window_count(), before + 2) << "one registration per pass";
    EXPECT_EQ(starts().size(), 1u) << "nothing started again";
    EXPECT_EQ(count_of("_start_remote_provider_if_needed(force)"), 0u);
    EXPECT_EQ(count_of("_start_remote_provider_if_needed"), 0u);
}

TEST_F(TunnelControl, AKilledClientLeavesTheCacheAndIsRestartedUnlessStarting) {
    Hosted hosted;
    tunnel_test::FakeApp app;
    window_after_start_up();
    paired_with(hosted, app);
    live_tunnel();
    const std::string url = manager().get_public_url("app");
    ASSERT_FALSE(url.empty());
    pass();
    ASSERT_EQ(w->public_url_cache, url);

    // The next client stays silent: its start is "starting" for a while.
    env.set("FAKE_CLOUDFLARED_MODE", "silence");
    env.set("TUNNEL_LAUNCH_WAIT_SCALE", "0.2");
    const long pid = manager().get_process("app").pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    QTRY_VERIFY(!manager().is_process_alive("app"));
    const std::size_t registered = hosted.window_count();

    pass();
    EXPECT_EQ(w->public_url_cache, "");
    EXPECT_EQ(count_of("_start_remote_provider_if_needed(force)"), 1u);
    QTRY_VERIFY_WITH_TIMEOUT(!w->_remote_provider_starting, 10000);
    EXPECT_EQ(count_of("iniciar_conexao_servidor"), 3u) << "the window's own, the test's and the forced one";
    QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 2u, 10000);
    ASSERT_EQ(manager().get_status("app").status, "starting");

    pass();
    EXPECT_EQ(w->public_url_cache, "");
    EXPECT_EQ(count_of("_start_remote_provider_if_needed(force)"), 1u) << "a start on its way is left alone";
    EXPECT_EQ(hosted.window_count(), registered) << "a dead client's address is not registered";
}

TEST_F(TunnelControl, AutomaticStartsKeepTwentySecondsApartUnlessForced) {
    window_after_start_up();
    const std::size_t at_start = count_of("iniciar_conexao_servidor");
    auto started = [&](bool force) {
        on_ui_thread_without_requests([&] { ui::_start_remote_provider_if_needed(*w, force); });
        EXPECT_TRUE(ui::_wait_for_remote_start_threads(5));
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (w->_remote_provider_starting && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_FALSE(w->_remote_provider_starting) << "cleared once the start-up ended";
        return count_of("iniciar_conexao_servidor") - at_start;
    };
    EXPECT_EQ(started(false), 1u);
    w->_last_auto_remote_start_ts -= 10;  // the next pass, 10 s later
    EXPECT_EQ(started(false), 1u);
    w->_last_auto_remote_start_ts -= 11;  // 21 s after the first
    EXPECT_EQ(started(false), 2u);
    EXPECT_EQ(started(true), 3u) << "a forced start does not wait";
    EXPECT_FALSE(fs::exists(config_file())) << "a start-up on a thread switches nothing on either";
}

TEST_F(TunnelControl, EffectivePublicBase) {
    window_after_start_up();
    struct Case {
        const char* name;
        std::string cache, provider, value, expected;
    } cases[] = {
        {"a server without a scheme", "", "Servidor", "exemplo.com/", "https://exemplo.com"},
        {"a server's own scheme is kept", "", "Servidor", " http://10.0.0.5:8000// ", "http://10.0.0.5:8000"},
        {"a server without an address", "", "Servidor", "  ", ""},
        {"a tunnel has no address of its own", "", "Cloudflare", "exemplo.com", ""},
        {"the known address comes first", " https://t.example/ ", "Servidor", "exemplo.com", "https://t.example"},
        {"a tunnel's known address", "https://t.example", "Localtunnel", "", "https://t.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w->public_url_cache = c.cache;
        EXPECT_EQ(ui::_get_effective_public_base(*w, c.provider, c.value), c.expected);
    }
}

TEST_F(TunnelControl, AServerAddressIsRegisteredByTheFirstPassBeforeTheManagerPublishesIt) {
    Hosted hosted;
    tunnel_test::FakeApp app;
    window_after_start_up();
    paired_with(hosted, app);
    // The manager stands still: whatever is registered comes from the window.
    manager().stop();
    const std::string base = "http://app.localhost:" + std::to_string(app.port());
    choose(R"({"persist_provider": true, "provider": "Servidor", "value": ")" + base + R"(/"})");

    pass();
    EXPECT_EQ(manager().get_public_url("app"), "");
    QTRY_VERIFY_WITH_TIMEOUT(hosted.window_count() >= 1, 10000);
    const auto first = hosted.window_registrations().front();
    EXPECT_EQ(first.body.value("base", ""), base);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(ui::_desktop_base_hb_url(*w), base);
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(count_of("_start_remote_provider_if_needed(force)"), 0u);
    EXPECT_EQ(count_of("_start_remote_provider_if_needed"), 0u);
}

TEST_F(TunnelControl, ThePassKeepsOneTimerAndStopsWithTheClose) {
    ui::_set_remote_watchdog_pace(0, 0);
    window_after_start_up();
    const ui::TimerId armed = w->_remote_provider_watchdog_after_id;
    ASSERT_NE(armed, 0u);
    EXPECT_GT(w->timers.remaining_ms(armed), 14000);
    pass();
    EXPECT_FALSE(w->timers.pending(armed)) << "the pending pass is cancelled first";
    EXPECT_TRUE(w->timers.pending(w->_remote_provider_watchdog_after_id));
    ui::_end_remote_provider_control(*w);  // the close path's first remote-access step
    EXPECT_EQ(w->_remote_provider_watchdog_after_id, 0u);
    EXPECT_FALSE(w->timers.pending(armed));
}

}  // namespace
