// The "Conexão Tunnel" dialog over the real main window: the desktop's tunnel
// manager with the fake tunnel clients first on PATH, the desktop's own web
// server as the local app, a loopback echo of the public IP, and the dialog's
// waits shortened. No request leaves the machine: the fakes' domain resolves
// to 127.0.0.1, and plain calls to any other https address go to a loopback
// proxy that refuses them.

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/config/secure_store.hpp"
#include "core/net/http_client.hpp"
#include "core/text/text_utils.hpp"
#include "server/live_server.hpp"
#include "support/loopback_http.hpp"
#include "support/process.hpp"
#include "sync/desktop_tunnel_manager.hpp"
#include "sync/tunnel_fixture.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/desktop_base_registration.hpp"
#include "ui/cloud_link/remote_access_dialog.hpp"

#include "gui/hosted_server_process.hpp"
#include "gui/window_fixture.hpp"  // last: its waits replace QTest's

namespace {

namespace fs = std::filesystem;
using test_support::RawReply;
using test_support::RawRequest;

// Requests made on the UI thread since the last reset (the observer is added
// once per process and stays).
std::atomic<int> g_ui_thread_calls{0};
// Guards the text alone; the count is atomic. The observer writes the text on the thread that made
// the request.
std::mutex g_ui_calls_mutex;
std::string g_ui_thread_last;

// Adding the observer a second time would count one request twice, so that happens once per
// process, while the count goes back to zero on each call. The last address is not cleared: it
// means something only while the count is above zero.
void watch_ui_thread_requests() {
    static std::once_flag once;
    std::call_once(once, [] {
        http_client::add_response_observer([](const http_client::Reply& r, const http_client::Headers&) {
            // The first test protects the second: a reply can arrive while no QApplication exists,
            // and instance() is null then.
            if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
                ++g_ui_thread_calls;
                std::lock_guard lock(g_ui_calls_mutex);
                g_ui_thread_last = r.final_url;
            }
        });
    });
    g_ui_thread_calls = 0;
}

// The public IP echo: answers what the test sets, counting the calls.
class Echo {
public:
    // The handler captures this and runs on behalf of server_, which is declared after the other
    // members: they exist before a request can come in, and the server is destroyed before them.
    Echo()
        : server_([this](const RawRequest&) {
              ++calls;
              std::lock_guard lock(mutex_);
              return RawReply{status_, body_, "text/plain"};
          }) {}
    // Status and body change under one lock, so a request arriving meanwhile gets both old or both
    // new values, not a mixture.
    void answers(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    std::string base() const { return server_.base(); }
    // Goes up before the answer is built, so replies with an error status count too. Tests compare
    // it to prove that no request was made.
    std::atomic<int> calls{0};

private:
    std::mutex mutex_;
    int status_ = 200;
    std::string body_ = "203.0.113.7";
    test_support::LoopbackHttpServer server_;
};

// The common starting point for the waits. Tests that need a connection to give up sooner copy it,
// change wait_long and set the result again before opening the dialog.
ui::RemoteAccessTimings short_waits() {
    ui::RemoteAccessTimings t;
    t.health_timeout = 1.0;
    t.server_pause = 0.05;
    t.status_period = 0.05;
    t.wait_long = 20;
    t.wait_short = 20;
    t.placeholder_ms = 50;
    return t;
}

class RemoteAccessDialog : public gui_test::JanelaFixture {
protected:
    // Supplies an address at which a connection is refused, for SERVER_URL in SetUp. It has to
    // live as long as the fixture, since the window may try that address at any time during the
    // test.
    const test_support::ClosedPort no_server;
    // The order matters: the variables go in before config::reload(), and the local app is built
    // after it. A test that changes a variable read through config later has to call reload()
    // again itself.
    void SetUp() override {
        JanelaFixture::SetUp();
        watch_ui_thread_requests();
        // The fakes come before real clients of the same name, and the rest of the old PATH stays
        // for the shell and its tools. The fallback is needed because adding a null getenv result
        // to a string is undefined.
        env.set("PATH", tunnel_test::fakes_dir() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
        env.set("OUTGOING_ALLOW_LOOPBACK", "1");
        env.set("CLOUDFLARE_QUICK_TUNNEL_DOMAIN", "tunnel.test");
        env.set("TUNNEL_LAUNCH_WAIT_SCALE", "0.1");
        // A path inside the test's own folder, so an earlier test's starts cannot show up in it.
        // The file's absence serves as proof that no client ran.
        env.set("FAKE_TUNNEL_LOG", (env.root() / "starts.log").string());
        env.set("FAKE_CLOUDFLARED_MODE", "url");
        env.set("FAKE_LT_MODE", "url");
        // Plain calls (the window's heartbeat) go through a loopback proxy: to
        // the fakes' domain it forwards to the port on loopback, anything else
        // ("https://exemplo.com") it refuses. Loopback itself is reached directly.
        proxy = std::make_unique<test_support::LoopbackHttpServer>([this](const RawRequest& r) {
            {
                // Recorded before the decision below, so refused targets are in the list as well.
                // The lock ends with this block and is not held during the forwarded request.
                std::lock_guard lock(proxied_mutex);
                proxied.push_back(r.target);
            }
            // A plain request through a proxy carries the full URL as its target, which is what
            // gets parsed here. CONNECT carries just host and port, such as "exemplo.com:443", and
            // is refused whatever the host.
            const auto to = http_client::parse_url(r.target);
            const std::string d = ".tunnel.test";
            if (r.method == "CONNECT" || !to || to->host.size() <= d.size() ||
                to->host.compare(to->host.size() - d.size(), d.size(), d) != 0)
                return RawReply{502, ""};
            const auto answer = http_client::perform({.method = r.method,
                                                      .url = "http://127.0.0.1:" + std::to_string(to->port) + to->path +
                                                             (to->query.empty() ? "" : "?" + to->query),
                                                      .body = r.body,
                                                      .timeout_seconds = 10});
            // A status of 0 means that no reply came back, which the caller sees as 502, the same
            // as a refusal.
            return RawReply{answer.status ? static_cast<int>(answer.status) : 502, answer.body,
                            answer.header("content-type").value_or("application/json")};
        });
        // Both spellings, because HTTP clients differ in which one they read, and a variable
        // inherited from the machine must not win.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
            env.set(name, proxy->base());
        for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, "127.0.0.1,localhost");
        // Any host outside the fakes' domain gets an empty list, meaning no address at all. The
        // length is compared first because the subtraction would wrap for a name shorter than the
        // suffix: "t1.tunnel.test" has 14 characters against 12, so the comparison starts at
        // position 2.
        http_client::set_resolver_hook([](const std::string& host) -> std::optional<std::vector<std::string>> {
            const std::string d = ".tunnel.test";
            if (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0)
                return std::vector<std::string>{"127.0.0.1"};
            return std::vector<std::string>{};
        });
        env.set("PUBLIC_IP_ECHO_URL", echo.base());
        // The hosted server: nothing listens there unless a test starts one.
        env.set("SERVER_URL", no_server.url());
        // Cooldowns an earlier test's unreachable server left behind.
        db_server_sync::_reset_server_state();
        ui::_set_remote_access_timings(short_waits());
        // One manager serves the whole process, so what is shortened here has to be put back in
        // TearDown.
        auto& m = desktop_tunnel_manager::desktop_tunnel_manager();
        m._set_probe_timeouts(1.0, 1.0, 0.05);
        m._set_scan_attempts(3);
        config::reload();
        app = std::make_unique<test_server::LiveServer>(server::build_app(test_server::options(false)));
        // A fatal failure here skips the test body, but TearDown still runs, so it must cope with
        // a fixture set up only in part.
        ASSERT_TRUE(app->ready());
    }
    // Takes things down from the user to the used: first the tunnel and any launch still in
    // flight, then the window, then the local app whose port the window holds, and last the hooks
    // that keep requests on this machine.
    void TearDown() override {
        auto& m = desktop_tunnel_manager::desktop_tunnel_manager();
        m.stop();
        // A start may still be running on another thread after stop(). Waiting for it keeps it
        // from using the restored time-outs or reaching into the next test.
        m._wait_for_starts(20);
        m._set_probe_timeouts(4.0, 6.0, 0.6);  // the manager's own, for the tests after these
        m._set_scan_attempts(100);
        // Covers the whole test, since the count was reset in SetUp: a single request on the UI
        // thread, which would freeze the window while it waits, fails whichever test caused it.
        EXPECT_EQ(g_ui_thread_calls.load(), 0) << "a request on the UI thread: " << g_ui_thread_last;
        JanelaFixture::TearDown();
        app.reset();
        ui::_set_remote_access_timings(std::nullopt);
        http_client::set_resolver_hook({});
        db_server_sync::_reset_server_state();
    }

    // The window over the local app, its only channel the app's.
    void build(bool reveal = false) {
        if (reveal) abrir();
        else criar();
        // Written after the window exists, replacing the ports it was created with. Both places
        // must name the same port.
        w->server_port = app->port();
        w->channel_server_ports = {{"app", app->port()}};
    }
    // Takes raw text and not a Json value, so a test can also store a file that does not parse.
    void write_choice(const std::string& json) { test_support::write_file(config_file(), json); }
    fs::path config_file() const { return env.app_dir() / "remote_config.json"; }
    // Reads the file again on each call, so it shows what is on disk now and not what the dialog
    // holds. A missing or broken file ends the test with an error.
    Json saved() const { return Json::parse(test_support::read_file(config_file())); }

    // The widget pointers in this state become null once the dialog is gone, while plain values
    // such as tunnel_password outlive it.
    ui::RemoteAccessState& st() { return w->feature_state<ui::RemoteAccessState>(); }
    QDialog* open() {
        ui::exibir_conexao_remota(*w);
        return st().dialog;
    }
    // This and the next two give "" without a dialog, so a wait can poll them at any time.
    // combo(), ticked() and entry() have no such check and need an open dialog.
    std::string status() { return st().status ? st().status->text().toStdString() : ""; }
    std::string address() { return st().address ? st().address->text().toStdString() : ""; }
    std::string button() { return st().btn_reconnect ? st().btn_reconnect->text().toStdString() : ""; }
    std::string combo() { return st().combo->currentText().toStdString(); }
    bool ticked() { return st().dialog->findChild<QCheckBox*>("remoto_manter")->isChecked(); }
    std::string entry() { return st().entry->text().toStdString(); }
    // A hidden panel reads as "", whatever text its label holds, so a comparison with a text also
    // proves that the panel is showing.
    std::string password() {
        return st().password_panel && st().password_panel->isVisible() ? st().password_value->text().toStdString() : "";
    }
    // processEvents() alone does not carry out deferred deletions, so they are sent explicitly.
    // Without that the old widgets would live on and the tests for null pointers, or a second
    // opening, would meet them.
    void close_dialog() {
        if (st().dialog) st().dialog->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
    // A cloudflared first on PATH that fails with this message.
    void failing_cloudflared(const std::string& message) {
        const fs::path bin = env.root() / "bin";
        fs::create_directories(bin);
        // The message stands unescaped inside shell quotes and a JSON string, so it may hold no
        // quote or backslash. The script then stays alive: the failure has to be recognised from
        // the line on stderr, not from an exit. With exec, the sleep takes over the shell's
        // process id, so ending that process leaves no child behind.
        test_support::write_file(bin / "cloudflared", "#!/bin/sh\necho '{\"level\": \"error\", \"message\": \"" +
                                                          message + "\"}' >&2\nexec sleep 60\n");
        fs::permissions(bin / "cloudflared", fs::perms::owner_all);
        // Goes before the fakes that SetUp put there, and hides just this one client; the other
        // fakes are still found.
        env.set("PATH", bin.string() + ":" + getenv("PATH"));
    }

    Echo echo;
    std::unique_ptr<test_server::LiveServer> app;
    std::mutex proxied_mutex;
    std::vector<std::string> proxied;  // what reached the refusing proxy
    // Declared after the mutex and the list its handler uses, so it is destroyed before them.
    std::unique_ptr<test_support::LoopbackHttpServer> proxy;
};

// Where a window's picture goes: TAVERNIL_SCREENSHOT_DIR when set (to look at), else the test's folder.
fs::path shot_path(const test_support::TestEnv& env, const char* name) {
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR")) return fs::path(dir) / name;
    return env.root() / name;
}

}  // namespace

TEST_F(RemoteAccessDialog, WithoutASavedChoiceOpeningConnectsCloudflareAndShowsTheAddressAndTheIp) {
    build(true);
    ASSERT_FALSE(fs::exists(config_file()));
    QDialog* dlg = open();
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->windowTitle().toStdString(), "Conexão Tunnel");
    EXPECT_EQ(dlg->parentWidget(), w->janela_principal.data()) << "transient for the main window";
    EXPECT_EQ(dlg->size(), QSize(640, 440));
    EXPECT_EQ(combo(), "Cloudflare");
    EXPECT_TRUE(ticked());
    // Read straight after opening, before the test runs the event loop, so these are the texts the
    // dialog sets while opening and not a later state.
    EXPECT_EQ(status(), "Iniciando Cloudflare...");
    EXPECT_EQ(button(), "Conectando...");
    EXPECT_FALSE(st().btn_reconnect->isEnabled());
    EXPECT_EQ(st().entry->placeholderText().toStdString(), "Config (Opcional)");

    // The wait keeps the event loop running, which the result needs in order to reach the labels
    // from the background.
    QTRY_VERIFY_WITH_TIMEOUT(status() == "Conectado: Cloudflare", 20000);
    const std::string url = desktop_tunnel_manager::desktop_tunnel_manager().get_public_url();
    // rfind with position 0 matches only at the start, which makes this a prefix test. The port
    // after the colon differs from run to run.
    ASSERT_EQ(url.rfind("http://t1.tunnel.test:", 0), 0u) << url;
    EXPECT_EQ(address(), "URL pública: " + url);
    EXPECT_EQ(st().provider_line->text().toStdString(), "Provedor: Cloudflare");
    EXPECT_EQ(button(), "Recarregar Conexão");
    EXPECT_TRUE(st().btn_reconnect->isEnabled());
    // The echo's default body, shown as the tunnel's password.
    EXPECT_EQ(password(), "Senha do Túnel: 203.0.113.7");
    EXPECT_EQ(w->public_url_cache, url);
    ASSERT_TRUE(w->lt_process.has_value());
    EXPECT_TRUE(w->lt_process->alive());
    // The heartbeat must use the new tunnel's address as well; otherwise the window would go on
    // announcing an old base.
    EXPECT_EQ(ui::_desktop_base_hb_url(*w), url);
    // Nobody pressed the save button: opening without a file stores the default choice by itself.
    EXPECT_TRUE(saved()["persist_provider"].get<bool>());
    EXPECT_EQ(saved()["provider"], "Cloudflare");

    // Lets pending layout and paint events finish, so the picture shows the final state.
    QApplication::processEvents();
    EXPECT_TRUE(dlg->grab().save(QString::fromStdString(shot_path(env, "conexao_tunnel.png").string())));
}

// A cached address makes the dialog show itself as connected without starting anything. One window
// serves all the cases, so each begins with a fresh file and ends by closing the dialog.
TEST_F(RemoteAccessDialog, AKnownAddressIsShownAtOnceAndTheRowFollowsTheSavedChoice) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        const char* provider;
        const char* value;
        bool ticked;
        const char* stored_provider;  // the file's provider afterwards ("" : unchanged)
    } cases[] = {
        {"no file", std::nullopt, "Cloudflare", "", true, ""},
        {"a persisted server", R"({"persist_provider": true, "provider": "servidor", "value": "exemplo.com"})",
         "Servidor", "exemplo.com", true, ""},
        {"not persisted", R"({"persist_provider": false, "provider": "", "value": ""})", "Cloudflare", "", false, ""},
        {"unreadable", "{não é json", "Cloudflare", "", false, ""},
        {"Localtunnel migrated while cloudflared is found",
         R"({"persist_provider": true, "provider": "Localtunnel", "value": "meusub"})", "Cloudflare", "meusub", true,
         "Cloudflare"},
    };
    build();
    w->public_url_cache = "https://conhecido.tunnel.test";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The form with an error code does not throw, whatever state the previous case left the
        // file in.
        fs::remove(config_file(), ec);
        if (c.file) write_choice(*c.file);
        ASSERT_TRUE(open());
        EXPECT_EQ(combo(), c.provider);
        EXPECT_EQ(entry(), c.value);
        EXPECT_EQ(ticked(), c.ticked);
        EXPECT_EQ(status().rfind("Conectado: ", 0), 0u) << status();
        EXPECT_EQ(address(), "URL pública: https://conhecido.tunnel.test");
        EXPECT_EQ(button(), "Recarregar Conexão");
        // Proving that nothing happens takes some time: this leaves background work a chance to
        // write the file or clear the address before the checks.
        QTest::qWait(150);
        EXPECT_EQ(fs::exists(config_file()), c.file.has_value()) << "nothing reconfigured";
        // An empty stored_provider starts with the terminating zero and so counts as false. In the
        // last case the file goes from "Localtunnel" to "Cloudflare"; the others must keep their
        // text byte for byte, even the one that does not parse.
        if (c.file && *c.stored_provider) {
            EXPECT_EQ(saved()["provider"], c.stored_provider);
        } else if (c.file) {
            EXPECT_EQ(test_support::read_file(config_file()), *c.file);
        }
        EXPECT_EQ(w->public_url_cache, "https://conhecido.tunnel.test");
        close_dialog();
    }
    EXPECT_EQ(echo.calls.load(), 0) << "no connection was attempted";
}

// The hint has to change with the selection itself, without saving. The empty provider comes last
// and expects the same hint as Cloudflare.
TEST_F(RemoteAccessDialog, ThePlaceholderFollowsTheProvider) {
    build();
    w->public_url_cache = "https://conhecido.tunnel.test";
    ASSERT_TRUE(open());
    const std::pair<const char*, const char*> cases[] = {{"Localtunnel", "Subdomínio"},
                                                         {"Servidor", "URL do Servidor (https://...)"},
                                                         {"Cloudflare", "Config (Opcional)"},
                                                         {"", "Config (Opcional)"}};
    for (const auto& [provider, placeholder] : cases) {
        SCOPED_TRACE(provider);
        st().combo->setCurrentText(QString::fromUtf8(provider));
        EXPECT_EQ(st().entry->placeholderText().toStdString(), placeholder);
    }
    // Set once more shortly after opening, over whatever stood there.
    st().combo->setCurrentText("Localtunnel");
    st().entry->setPlaceholderText("outro");
    close_dialog();
    ASSERT_TRUE(open());
    // Written after opening, so only the delayed setting, 50 ms with these timings, can replace
    // it. The provider is Cloudflare again because the selection made before closing was never
    // saved.
    st().entry->setPlaceholderText("outro");
    QTRY_VERIFY_WITH_TIMEOUT(st().entry->placeholderText() == "Config (Opcional)", 2000);
}

TEST_F(RemoteAccessDialog, LocaltunnelSavedWhileCloudflaredIsFoundBecomesCloudflare) {
    build();
    w->public_url_cache = "https://conhecido.tunnel.test";
    ASSERT_TRUE(open());
    st().combo->setCurrentText("Localtunnel");
    // The blanks at both ends must be gone from the field and from the file: "  meusub  " becomes
    // "meusub".
    st().entry->setText("  meusub  ");
    st().dialog->findChild<QPushButton*>("remoto_salvar")->click();
    EXPECT_EQ(combo(), "Cloudflare");
    EXPECT_EQ(entry(), "meusub");
    EXPECT_EQ(saved()["provider"], "Cloudflare");
    EXPECT_EQ(saved()["value"], "meusub");
    EXPECT_EQ(status(), "Iniciando Cloudflare...");
    // Cleared at the click, before the new address is known, so that nobody is sent to a tunnel
    // being replaced.
    EXPECT_EQ(w->public_url_cache, "") << "a new connection forgets the old address";
    QTRY_VERIFY_WITH_TIMEOUT(status() == "Conectado: Cloudflare", 20000);
}

TEST_F(RemoteAccessDialog, SavingWithoutKeepingTheProviderSwitchesRemoteAccessOff) {
    auto t = short_waits();
    // With remote access off no address will ever come, so the wait runs to its end. A short one
    // brings the final error quickly.
    t.wait_long = 1.5;
    ui::_set_remote_access_timings(t);
    write_choice(R"({"persist_provider": true, "provider": "Cloudflare", "value": "x"})");
    build();
    w->public_url_cache = "https://conhecido.tunnel.test";
    ASSERT_TRUE(open());
    st().dialog->findChild<QCheckBox*>("remoto_manter")->setChecked(false);
    st().dialog->findChild<QPushButton*>("remoto_salvar")->click();
    EXPECT_FALSE(saved()["persist_provider"].get<bool>());
    EXPECT_EQ(saved()["provider"], "");
    EXPECT_EQ(saved()["value"], "");
    // A passing text, later replaced by the error, so it has to be waited for first. Waiting for
    // the button before it would miss it.
    QTRY_VERIFY_WITH_TIMEOUT(status() == "Provedor remoto desativado.", 5000);
    QTRY_VERIFY_WITH_TIMEOUT(button() == "Tentar Novamente", 5000);
    // The message "Falha ao obter URL com Cloudflare." has 34 characters, below the limit of 40,
    // so it stays whole with its own full stop, and three dots follow. Hence four in a row.
    EXPECT_EQ(status(), "Erro: Falha ao obter URL com Cloudflare....");
    EXPECT_EQ(address(), "");
    EXPECT_EQ(st().provider_line->text().toStdString(), "Provedor: Cloudflare");
    // The fakes log their starts there, so a missing file shows that the wait ended without a
    // launch.
    EXPECT_TRUE(fs::exists(env.root() / "starts.log") == false) << "no client was started";
}

TEST_F(RemoteAccessDialog, AServerAddressConnectsWithinOneWatchdogCycle) {
    auto t = short_waits();
    // Longer than the six seconds allowed below, so success has to come from the address being
    // noticed and not from the wait running out.
    t.wait_long = 8;
    ui::_set_remote_access_timings(t);
    // Not an address, so the panel has to show its fallback text; the connection itself still
    // succeeds.
    echo.answers(200, "<b>");
    build();
    w->public_url_cache = "https://conhecido.tunnel.test";
    ASSERT_TRUE(open());
    st().combo->setCurrentText("Servidor");
    st().entry->setText("exemplo.com");
    const auto clicked = std::chrono::steady_clock::now();
    st().dialog->findChild<QPushButton*>("remoto_salvar")->click();
    QTRY_VERIFY_WITH_TIMEOUT(status() == "Conectado: Servidor", 8000);
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(6));
    EXPECT_EQ(address(), "URL pública: https://exemplo.com");
    EXPECT_EQ(button(), "Recarregar Conexão");
    EXPECT_EQ(password(), "Senha do Túnel: Não foi possível obter IP");
    EXPECT_EQ(w->public_url_cache, "https://exemplo.com");
    // The window's heartbeat asked the address for its health, and met only the refusing proxy.
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            // The proxy's handler may be adding to the list at this moment, so each poll takes the
            // lock.
            std::lock_guard lock(proxied_mutex);
            return std::find(proxied.begin(), proxied.end(), "exemplo.com:443") != proxied.end();
        }(),
        5000);
}

TEST_F(RemoteAccessDialog, ALauncherErrorIsCutAtFortyCharactersInRed) {
    const std::string error = "Falha na verificação do túnel: conexão não aceita!";
    // Checks the example itself: 50 characters, counted as characters and not bytes, so ten must
    // fall away at the cut.
    ASSERT_EQ(text::utf8_length(error), 50u);
    failing_cloudflared(error);
    build();
    ASSERT_TRUE(open());
    QTRY_VERIFY_WITH_TIMEOUT(button() == "Tentar Novamente", 20000);
    // Forty characters end inside "não": a cut by bytes would split its "ã".
    EXPECT_EQ(status(), "Erro: Falha na verificação do túnel: conexão n...");
    // indexOf gives -1 when the text is absent, so this passes if the colour stands anywhere in
    // the style.
    EXPECT_NE(st().status->styleSheet().indexOf("color: red"), -1) << st().status->styleSheet().toStdString();
    EXPECT_TRUE(st().btn_reconnect->isEnabled());
    EXPECT_EQ(address(), "");
    EXPECT_EQ(st().provider_line->text().toStdString(), "Provedor: Cloudflare");

    // "Tentar Novamente" starts another attempt.
    st().btn_reconnect->click();
    // Has to be checked before the next wait: the old "Tentar Novamente" would satisfy that wait
    // at once, without a second attempt.
    EXPECT_EQ(button(), "Conectando...");
    QTRY_VERIFY_WITH_TIMEOUT(button() == "Tentar Novamente", 20000);
}

TEST_F(RemoteAccessDialog, TheAddressIsShownAsTextNeverAsMarkup) {
    build();
    w->public_url_cache = "https://x.tunnel.test/<b>negrito</b>";
    ASSERT_TRUE(open());
    // These two are the real test: text() returns the same string in either format, while a QLabel
    // left on automatic would draw the tags as bold text.
    EXPECT_EQ(st().address->textFormat(), Qt::PlainText);
    EXPECT_EQ(st().status->textFormat(), Qt::PlainText);
    EXPECT_EQ(address(), "URL pública: https://x.tunnel.test/<b>negrito</b>");
}

TEST_F(RemoteAccessDialog, ClosingTheDialogDuringAConnectionLeavesItToRunWithoutTouchingWidgets) {
    build();
    ASSERT_TRUE(open());
    // Makes sure the connection is still running when the dialog closes; after a finished one the
    // test would prove nothing.
    EXPECT_EQ(button(), "Conectando...");
    close_dialog();
    EXPECT_FALSE(st().dialog);
    EXPECT_FALSE(st().status);
    // The connection goes on and the window learns the address.
    QTRY_VERIFY_WITH_TIMEOUT(!w->public_url_cache.empty(), 20000);
    EXPECT_EQ(w->public_url_cache, desktop_tunnel_manager::desktop_tunnel_manager().get_public_url());
    // Kept in the state and not just in a label, so it arrives even with no dialog to show it.
    EXPECT_EQ(st().tunnel_password, "203.0.113.7");
    // Opened again, it shows the address at once.
    ASSERT_TRUE(open());
    EXPECT_EQ(address(), "URL pública: " + w->public_url_cache);
}

// Needs no window, so it brings its own environment and echo. The first table varies the reply
// from an allowed address, the second varies the address.
TEST(PublicIpEcho, OnlyABareIpv4FromAnAllowedAddress) {
    test_support::TestEnv env;
    env.set("OUTGOING_ALLOW_LOOPBACK", "1");
    Echo echo;
    struct Case {
        const char* name;
        int status;
        std::string body;
        // Empty where the reply must be turned down. Blanks around an address are removed, but the
        // size limit applies to the raw body: 11 characters and 80 spaces make 91 bytes, refused
        // although trimming would leave a valid address.
        std::optional<std::string> ip;
    } cases[] = {
        {"an address", 200, "203.0.113.7", "203.0.113.7"},
        {"with a line end", 200, " 198.51.100.20\r\n", "198.51.100.20"},
        {"markup", 200, "<b>", std::nullopt},
        {"an address in markup", 200, "<b>203.0.113.7</b>", std::nullopt},
        {"a group above 255", 200, "203.0.113.256", std::nullopt},
        {"three groups", 200, "203.0.113", std::nullopt},
        {"IPv6", 200, "2001:db8::1", std::nullopt},
        {"an error status", 503, "203.0.113.7", std::nullopt},
        {"more than 64 bytes", 200, "203.0.113.7" + std::string(80, ' '), std::nullopt},
    };
    env.set("PUBLIC_IP_ECHO_URL", echo.base());
    config::reload();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        echo.answers(c.status, c.body);
        EXPECT_EQ(ui::_fetch_public_ip(2.0), c.ip);
    }

    // The first table has already used the echo, so the check after the refusals compares with
    // this count and not with zero.
    const int before = echo.calls.load();
    struct Refused {
        const char* name;
        std::string url;
        // When false, the variable is removed. The echo's own address, accepted throughout the
        // first table, must then be refused.
        bool loopback_allowed;
    } refused[] = {
        {"plain http outside loopback", "http://echo.invalid/", true},
        {"plain http to loopback without the test setting", echo.base(), false},
        {"not an address", "api.ipify.org", true},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        env.set("PUBLIC_IP_ECHO_URL", r.url);
        env.set("OUTGOING_ALLOW_LOOPBACK", r.loopback_allowed ? std::optional<std::string>("1") : std::nullopt);
        config::reload();
        EXPECT_EQ(ui::_fetch_public_ip(2.0), std::nullopt);
    }
    EXPECT_EQ(echo.calls.load(), before) << "a refused address is never asked";

    // Nothing answering: no address, within the time-out.
    env.set("OUTGOING_ALLOW_LOOPBACK", "1");
    const test_support::ClosedPort nobody;
    env.set("PUBLIC_IP_ECHO_URL", nobody.url());
    config::reload();
    EXPECT_EQ(ui::_fetch_public_ip(2.0), std::nullopt);
    // With the variable gone, the built-in default applies. Only the setting is read here; nothing
    // is requested from it.
    env.set("PUBLIC_IP_ECHO_URL", std::nullopt);
    config::reload();
    EXPECT_EQ(config::public_ip_echo_url(), "https://api.ipify.org");
}

TEST_F(RemoteAccessDialog, AConnectedAddressIsRegisteredWithTheHostedServer) {
    gui_test::HostedServerProcess hosted(env.root() / "hosted");
    ASSERT_TRUE(hosted.ready());
    // Replaces the unreachable address from SetUp, and needs the reload to take effect. This
    // happens before the window is built, so its first calls already go to the running server.
    env.set("SERVER_URL", hosted.url());
    config::reload();
    const std::string token = hosted.register_company("FRIGOREMOTO", "Frigorífico Remoto", "remoto@tavernil.invalid");
    ASSERT_FALSE(token.empty());
    // Saved before the window exists, so the company and its token are there when the registration
    // needs them. The token must be the one this server issued.
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "FRIGOREMOTO"}, {"api_token", token}}));

    build();
    ASSERT_TRUE(open());
    QTRY_VERIFY_WITH_TIMEOUT(status() == "Conectado: Cloudflare", 20000);
    const std::string base = w->public_url_cache;
    ASSERT_EQ(base.rfind("http://t1.tunnel.test:", 0), 0u) << base;
    EXPECT_EQ(ui::_desktop_base_hb_url(*w), base);
    EXPECT_TRUE(ui::_desktop_base_hb_running(*w));

    // The hosted server now leads the company's calls to the desktop's address.
    if (!wait_test::esperar_ate([&] { return hosted.registrations("FRIGOREMOTO") >= 1; }, 15000))
        FAIL() << "no registration reached the hosted server:\n" << hosted.log().substr(0, 6000);
    // Asks as a client of the company would, with its token, so the answer shows what the server
    // stored and not what the desktop believes it sent.
    const auto answer =
        test_support::http_get(hosted.url() + "/api/desktop/base?company_id=FRIGOREMOTO", {"X-API-Token: " + token});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find(base), std::string::npos) << answer.body;
}

TEST_F(RemoteAccessDialog, ALocalAppThatDoesNotAnswerIsStartedBeforeEachFurtherCheck) {
    auto t = short_waits();
    // Leaves room for the three checks inside the connection, yet lets it end soon if no address
    // comes.
    t.wait_long = 2;
    ui::_set_remote_access_timings(t);
    build();
    const test_support::ClosedPort nobody;
    // Replaces the port build() set, in both places, so the health check fails although the test's
    // own app is running.
    w->server_port = nobody.port();  // nothing answers there
    w->channel_server_ports = {{"app", w->server_port}};
    // Counts over the whole list again at each poll, so the totals below include the window's own
    // start: 1 before opening, then 2 and 3 more make 6.
    auto starts = [] {
        const auto calls = cloud_link_calls::recorded();
        return std::count(calls.begin(), calls.end(), "start_mobile_server");
    };
    // The window's own start, 200 ms after it was built.
    QTRY_VERIFY_WITH_TIMEOUT(starts() == 1, 5000);
    ASSERT_TRUE(open());
    // Two checks at opening and three in the connection, each failed one followed by a start.
    QTRY_VERIFY_WITH_TIMEOUT(starts() == 6, 10000);
    // Reaching 6 is not enough: a surplus start would come a little later, so the count is read
    // again after a pause.
    QTest::qWait(300);
    EXPECT_EQ(starts(), 6);
    // The connection still goes on to the manager, and ends one way or the other.
    QTRY_VERIFY_WITH_TIMEOUT(button() == "Tentar Novamente" || button() == "Recarregar Conexão", 15000);
}
