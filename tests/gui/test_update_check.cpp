// The update check and the update download from the main window, against a
// loopback hosted server and release server: what each answer opens, the
// automatic schedule, the progress line, the digest refusal and the hand-over
// through the program's close path.

#include <gtest/gtest.h>
#include <zip.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/net/relay_signature.hpp"
#include "core/platform/process.hpp"
#include "server/live_server.hpp"
#include "support/http_client.hpp"
#include "support/loopback_http.hpp"
#include "support/process.hpp"
#include "sync/local_servers.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/local_servers.hpp"
#include "ui/cloud_link/self_update_window.hpp"
#include "ui/cloud_link/update_check.hpp"
#include "ui/window/ui_ops_interface.hpp"

#include "gui/window_fixture.hpp"  // last: its waits replace QTest's

using namespace std::chrono_literals;
using namespace gui_test;
namespace fs = std::filesystem;

namespace {

// Where a window's picture goes: TAVERNIL_SCREENSHOT_DIR when set (to look at), else the test's folder.
std::filesystem::path shot_path(const test_support::TestEnv& env, const char* name) {
    // The folder named by the variable has to exist already: nothing here creates it, and the
    // tests assert that the picture was saved.
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR")) return std::filesystem::path(dir) / name;
    return env.root() / name;
}

// Finds an open dialog by object name. Hidden windows are passed over, so the same call serves to
// wait for a dialog to open and, negated, for it to close. Null when none is visible or the widget
// is not a QDialog.
QDialog* shown(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible()) return qobject_cast<QDialog*>(w);
    return nullptr;
}

QStringList labels(QWidget* w) {
    QStringList out;
    for (auto* l : w->findChildren<QLabel*>()) out << l->text();
    return out;
}

// The text must match exactly, accents included. Null when there is no such button; the tests
// click the result directly, so a renamed button ends them with a crash, not a failed check.
QPushButton* button(QWidget* w, const char* text) {
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == QString::fromUtf8(text)) return b;
    return nullptr;
}

// A file that is missing or cannot be opened gives an empty string, which lets the tests poll for
// a file another process has yet to write. Binary mode keeps zip bytes unchanged.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A hosted server whose update manifest the test sets; it keeps each query.
struct Manifest {
    // Guards body and queries, which the request handler and the test both use. A test that reads
    // queries directly has to take it as well.
    std::mutex m;
    // The default names no version, so checks made before a test calls set() find no update.
    std::string body = "{}";
    std::vector<std::string> queries;
    // Declared last on purpose of lifetime: the handler uses the mutex, the body and the queries,
    // so they must exist before the server starts and outlive it. Other paths get 404 and are not
    // recorded, which keeps asked() a count of update checks alone.
    test_support::LoopbackHttpServer server{[this](const test_support::RawRequest& q) {
        std::lock_guard lock(m);
        test_support::RawReply r;
        if (q.path() == "/api/desktop/update") {
            queries.push_back(q.query());
            r.body = body;
        } else {
            r.status = 404;
        }
        return r;
    }};
    void set(std::string b) {
        std::lock_guard lock(m);
        body = std::move(b);
    }
    std::size_t asked() {
        std::lock_guard lock(m);
        return queries.size();
    }
};

class UpdateCheck : public JanelaFixture {
protected:
    void SetUp() override {
        // The settings go in before the base SetUp so that start-up already sees them; changing
        // SERVER_URL later takes a config::reload(), as the offline test does. The manifest server
        // is a member, so its address is known by now.
        env.set("APP_VERSION", "1.0.0");
        env.set("SERVER_URL", manifest.server.base());
        env.set("OUTGOING_ALLOW_LOOPBACK", "1");
        JanelaFixture::SetUp();
        // Replaces the browser for the whole process and records the addresses instead. The
        // callback holds this fixture, so TearDown has to put another in its place.
        ui::_open_in_browser() = [this](const std::string& url) { opened.push_back(url); };
    }
    // The base goes first, while the hooks of the test are still in place. The three hooks are
    // process-wide, and one left behind would reach the next test.
    void TearDown() override {
        JanelaFixture::TearDown();
        ui::_open_in_browser() = [](const std::string&) {};
        ui::_is_packaged() = [] { return false; };
        ui::_self_update_seams() = {};
    }
    // The timer of the next automatic check, or 0 when none is armed. Comparing ids before and
    // after a check tells whether the schedule was touched, since arming again gives a new id.
    ui::TimerId pending() { return w->feature_state<ui::UpdateCheckState>()._update_check_after_id; }

    Manifest manifest;
    std::vector<std::string> opened;
};

}  // namespace

TEST(UpdateVersions, NumbersNotTexts) {
    using T = std::array<long, 3>;
    // Compared as text, "1.10.0" would come before "1.9.9", because '1' sorts before '9'.
    EXPECT_LT(ui::_parse_version_tuple("1.9.9"), ui::_parse_version_tuple("1.10.0"));
    EXPECT_EQ(ui::_parse_version_tuple("2.0"), ui::_parse_version_tuple("2.0.0"));
    EXPECT_EQ(ui::_parse_version_tuple(" v2.1.0-beta "), (T{2, 1, 0}));
    EXPECT_EQ(ui::_parse_version_tuple("1.2.3.4"), (T{1, 2, 3}));
    EXPECT_EQ(ui::_parse_version_tuple("abc"), (T{0, 0, 0}));
    // A number too large for a long turns the whole version into 0.0.0; the ".1" after it is not
    // kept either. Such a version therefore never counts as newer.
    EXPECT_EQ(ui::_parse_version_tuple("99999999999999999999999.1"), (T{0, 0, 0}));
    // The version is percent-encoded, so its "&x=1" stays part of v instead of becoming a
    // parameter of its own.
    EXPECT_EQ(ui::_update_check_url("https://h", 17, "1.0 beta&x=1"),
              "https://h/api/desktop/update?t=17&v=1.0%20beta%26x%3D1");
}

TEST_F(UpdateCheck, ManifestWithoutLatestVersion) {
    abrir();
    // false marks the automatic check. The manifest is still "{}" here, so there is no version to
    // compare.
    ui::_check_desktop_update_async(*w, false);
    QTRY_VERIFY(pending() != 0);  // automatic: nothing shown, the next one armed
    EXPECT_FALSE(shown("janela_ja_atualizado"));
    EXPECT_NEAR(w->timers.remaining_ms(pending()), ui::_DESKTOP_UPDATE_CHECK_MS, 60000);
    const ui::TimerId automatic = pending();

    // "abc" parses to 0.0.0, which is not newer than 1.0.0, so the address beside it is not
    // offered.
    manifest.set(R"({"latest_version": "abc", "download_url": "https://x/a.zip"})");
    ui::abrir_atualizacoes(*w);
    QTRY_VERIFY(shown("janela_ja_atualizado"));
    QDialog* d = shown("janela_ja_atualizado");
    EXPECT_EQ(d->windowTitle(), QString::fromUtf8("Atualizações"));
    EXPECT_TRUE(labels(d).contains(QString::fromUtf8("Seu programa está atualizado")));
    EXPECT_TRUE(labels(d).contains(QString::fromUtf8("Versão instalada: 1.0.0")));
    EXPECT_TRUE(d->grab().save(QString::fromStdString(shot_path(env, "ja_atualizado.png").string())));
    EXPECT_EQ(pending(), automatic);  // an on-demand check leaves the cycle as it was
    // Taken before the click, so the wait that follows asks for exactly one further request from
    // the button.
    const std::size_t before = manifest.asked();
    button(d, "Verificar novamente")->click();
    QTRY_VERIFY(manifest.asked() == before + 1);
    {
        std::lock_guard lock(manifest.m);
        EXPECT_NE(manifest.queries.back().find("&v=1.0.0"), std::string::npos);
        EXPECT_EQ(manifest.queries.back().rfind("t=", 0), 0u);
    }
}

TEST_F(UpdateCheck, NewerWithoutAddressIsAnInformationBox) {
    abrir();
    manifest.set(R"({"latest_version": "1.10.0", "notes": "<b>Correções</b>"})");
    // Set up before the check, because it has to be there to answer the message box with Ok and
    // keep its title and text.
    Respostas respostas(QMessageBox::Ok);
    ui::abrir_atualizacoes(*w);
    QTRY_VERIFY(respostas.caixas.size() == 1);
    EXPECT_EQ(respostas.caixas[0].titulo, "Atualização");
    // The notes arrive in the box text as they were sent, tags included.
    EXPECT_EQ(respostas.caixas[0].texto, "Atualização disponível: 1.0.0 → 1.10.0\n\n<b>Correções</b>");
}

TEST_F(UpdateCheck, OfflineOnDemandSaysSoAndKeepsTheSchedule) {
    const test_support::ClosedPort nobody;
    env.set("SERVER_URL", nobody.url());
    // SetUp has already run with the manifest server's address; the reload makes the closed port
    // take effect before the window opens.
    config::reload();
    abrir();
    const ui::TimerId before = pending();
    Respostas respostas(QMessageBox::Ok);
    ui::abrir_atualizacoes(*w);
    // Waits for either outcome, so that the wrong window ends the wait at once and the next check
    // reports it, instead of running into the timeout.
    QTRY_VERIFY(!respostas.caixas.empty() || shown("janela_ja_atualizado"));
    ASSERT_EQ(respostas.caixas.size(), 1u) << testing::PrintToString(respostas.textos());
    EXPECT_EQ(respostas.caixas[0].titulo, "Atualizações");
    EXPECT_EQ(
        respostas.caixas[0].texto,
        "Não foi possível verificar atualizações agora.\nVerifique sua conexão com a internet e tente novamente.");
    EXPECT_EQ(pending(), before);
}

TEST_F(UpdateCheck, NewerOnDemandOffersTheWindowAndMovesTheSchedule) {
    abrir();
    manifest.set(R"({"latest_version": "2.0.0", "download_url": "https://releases.example/Tavernil.zip",
                     "notes": "Novidades da versão"})");
    ui::abrir_atualizacoes(*w);
    QTRY_VERIFY(shown("janela_atualizacao"));
    QDialog* d = shown("janela_atualizacao");
    EXPECT_EQ(d->windowTitle(), QString::fromUtf8("Atualização disponível"));
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    EXPECT_EQ(d->minimumSize(), d->maximumSize());
    EXPECT_TRUE(labels(d).contains(QString::fromUtf8("Versão atual: 1.0.0  →  Nova: 2.0.0")));
    EXPECT_EQ(d->findChild<QPlainTextEdit*>("notas")->toPlainText(), QString::fromUtf8("Novidades da versão"));
    EXPECT_TRUE(button(d, "Agora não"));
    EXPECT_TRUE(d->grab().save(QString::fromStdString(shot_path(env, "atualizacao.png").string())));
    // Unlike an on-demand check that finds nothing newer, one that finds an update starts the full
    // interval again. The tolerance is one minute.
    EXPECT_NEAR(w->timers.remaining_ms(pending()), ui::_DESKTOP_UPDATE_CHECK_MS, 60000);
    EXPECT_TRUE(opened.empty());         // the browser opens only on a click
    button(d, "Baixar agora")->click();  // not packaged: the browser
    QTRY_VERIFY(!shown("janela_atualizacao"));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://releases.example/Tavernil.zip"}));
}

namespace {

struct ZipEntry {
    std::string name, data;
    // A Unix file mode in octal: 0100000 marks a regular file and 0644 its permissions. An entry
    // that has to be run is given 0100755.
    unsigned mode = 0100644;
};

// Builds a zip in dir and returns its bytes. libzip reads the sources when the archive is closed
// and, with the last argument of zip_source_buffer at 0, does not own them, so entries must stay
// alive and unchanged until zip_close.
std::string make_zip(const fs::path& dir, const std::vector<ZipEntry>& entries) {
    fs::create_directories(dir);
    const fs::path p = dir / "r.zip";
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& e : entries) {
        const auto i = zip_file_add(z, e.name.c_str(), zip_source_buffer(z, e.data.data(), e.data.size(), 0), 0);
        // For Unix entries the mode sits in the upper 16 bits of the external attributes, hence
        // the shift: 0100755 is 0x81ED and is stored as 0x81ED0000. Without it the unpacked
        // program would lack its execute permission.
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, e.mode << 16);
    }
    zip_close(z);
    return read_all(p);
}

// Gives one fixed reply to each request, whatever its path, and counts them. The reply is stored
// before the server member starts and the handler just copies it, so it needs no lock; the counter
// is atomic because the test reads it meanwhile.
struct ReleaseServer {
    std::atomic<int> requests{0};
    test_support::RawReply reply;
    test_support::LoopbackHttpServer server{[this](const test_support::RawRequest&) {
        ++requests;
        return reply;
    }};
    explicit ReleaseServer(test_support::RawReply r) : reply(std::move(r)) {}
};

// The line of the progress window each time it changes, while `until` is false.
std::set<std::string> watch_line(const std::function<bool()>& until) {
    // A set drops repeats and the order in which the lines came. The line is sampled on each turn
    // of the wait, so a text shown for less than one turn can be missed; that is why the progress
    // test slows its download. A wait that ran out is not reported, so callers check the end state
    // themselves.
    std::set<std::string> seen;
    wait_test::esperar_ate(
        [&] {
            if (QDialog* d = shown("janela_atualizando"))
                if (auto* l = d->findChild<QLabel*>("linha")) seen.insert(l->text().toStdString());
            return until();
        },
        20000);
    return seen;
}

}  // namespace

TEST_F(UpdateCheck, ProgressLineFollowsTheLengthAndASecondClickDoesNothing) {
    abrir();
    for (bool with_length : {true, false}) {
        test_support::RawReply reply;
        // Sixteen pieces with a pause after each: the line rests on every sixteenth.
        reply.body = std::string(1 << 20, 'x');
        reply.content_type = "application/octet-stream";
        reply.no_length = !with_length;
        // 1048576 bytes in pieces of 65536 make 16 pieces, and 60 ms after each spreads the
        // download over about a second. The eighth piece brings it to 524288 bytes, the 50% looked
        // for below.
        reply.slow_piece = 65536;
        reply.slow_pause_ms = 60;
        ReleaseServer srv(reply);
        const std::string url = srv.server.base() + "/Tavernil.exe";
        ui::_apply_self_update(*w, url, "", std::string(64, '0'));
        // The second call comes before the first has finished. The request count of 1 further down
        // shows that it started no download.
        ui::_apply_self_update(*w, url, "", std::string(64, '0'));
        EXPECT_TRUE(ui::_is_self_updating(*w));
        const auto seen = watch_line([&] { return shown("janela_erro_download") != nullptr; });
        EXPECT_EQ(srv.requests.load(), 1);
        EXPECT_FALSE(ui::_is_self_updating(*w));
        if (with_length) {
            EXPECT_TRUE(seen.count("Baixando atualização... 50%")) << seen.size();
        } else {
            // The line also shows texts from other phases, so just the download ones are kept.
            // Without a length there is nothing to divide by, and the line stays at 0% to the end.
            std::set<std::string> downloading;
            for (const auto& s : seen)
                if (s.rfind("Baixando", 0) == 0) downloading.insert(s);
            EXPECT_EQ(downloading, (std::set<std::string>{"Baixando atualização... 0%"}));
        }
        // A digest that does not match: refused, nothing ran.
        QDialog* e = shown("janela_erro_download");
        EXPECT_EQ(e->findChild<QPlainTextEdit*>("mensagem")->toPlainText(),
                  QString::fromUtf8("Atualização recusada: o arquivo baixado não confere com a versão publicada."));
        button(e, "Baixar manualmente")->click();
        // The dialog has to be gone before the next round, whose wait ends as soon as a window of
        // this name is visible.
        QTRY_VERIFY(!shown("janela_erro_download"));
    }
    // One manual download per round, each opened in the browser.
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(UpdateCheck, MatchingZipHandsOverToTheWatcherThroughTheClosePath) {
    abrir();
    const fs::path tmp = env.root() / "tmp_update";
    const fs::path install = env.root() / "Tavernil";
    const fs::path marker = env.root() / "watcher.txt";
    fs::create_directories(tmp);
    test_support::write_file(install / "Tavernil.exe", "velho");
    // The "new program" is a shell script that writes its arguments to the marker file, which
    // shows both that it was started and with what.
    const std::string script = "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n";
    const std::string zip = make_zip(
        tmp / "src", {{"Tavernil/Tavernil.exe", script, 0100755}, {"Tavernil/_internal/platforms/qxcb.so", "p"}});
    test_support::RawReply reply;
    reply.body = zip;
    ReleaseServer srv(reply);

    std::atomic<bool> closed{false};
    std::atomic<int> exit_code{-1};
    std::atomic<long long> exit_after_ms{0};
    const auto start = std::chrono::steady_clock::now();
    auto& seams = ui::_self_update_seams();
    // Points the update at the test's folders and fixes the values that would differ between runs:
    // 4242 comes back as the watcher's last argument, 1700000000 in the name of the unpacking
    // folder.
    seams.adjust = [&](self_update::UpdateRequest& r) {
        r.exe = install / "Tavernil.exe";
        r.context = {tmp, 4242, 1700000000};
        r.windows = false;
    };
    // Shorter than the 900 ms the close below takes, so the bound runs out while the close is
    // still busy.
    seams.bound = 300ms;
    // A close path that hangs: the bound still ends the program.
    seams.close = [&](ui::MainWindow&) {
        closed = true;
        std::this_thread::sleep_for(900ms);
    };
    // Records the exit instead of ending the test program. The time is stored before the code
    // because the test waits on the code and then reads the time.
    seams.exit_process = [&](int code) {
        exit_after_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        exit_code = code;
    };
    ui::_apply_self_update(*w, srv.server.base() + "/download", "", relay_signature::sha256_hex(zip));
    const auto seen = watch_line([&] { return closed.load(); });
    EXPECT_TRUE(seen.count("Preparando atualização..."));
    QTRY_VERIFY(exit_code.load() == 0);
    EXPECT_TRUE(closed);
    EXPECT_LT(exit_after_ms.load(), 5000);
    // After a hand-over the program still counts as updating; a refused download clears that
    // state.
    EXPECT_TRUE(ui::_is_self_updating(*w));
    // The shell creates the file before echo writes to it, so existence alone could still mean an
    // empty file.
    QTRY_VERIFY(fs::exists(marker) && !read_all(marker).empty());
    const fs::path pkg = tmp / "qzv_update_1700000000" / "Tavernil";
    EXPECT_EQ(read_all(marker),
              "--qzv-update-watcher " + install.string() + " Tavernil.exe " + pkg.string() + " 4242\n");
}

namespace {

constexpr const char* kHandOverDir = "TAVERNIL_HANDOVER_DIR";

// Starts a shell that stands in for a long-running client. A failed start is recorded as a test
// failure, but the process is returned all the same.
platform::ChildProcess sleeper(const char* script) {
    auto r = platform::spawn_process({.argv = {"/bin/sh", "-c", script}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.process;
}

}  // namespace

// Run only as the child of the test below (the hand-over ends its process):
// a matching release, the program's own close path and its own exit bound,
// nothing injected. What the close did is written to a report for the parent.
TEST_F(UpdateCheck, DISABLED_HandOverChild) {
    // The parent passes its own folder in this variable. Report and watcher output go there
    // because the parent reads them after this process and its environment have ended.
    const char* out_dir = std::getenv(kHandOverDir);
    ASSERT_TRUE(out_dir);
    const fs::path out = out_dir;
    abrir();
    const fs::path tmp = env.root() / "tmp_update";
    const fs::path install = env.root() / "Tavernil";
    fs::create_directories(tmp);
    test_support::write_file(install / "Tavernil.exe", "velho");
    const std::string script = "#!/bin/sh\necho \"$@\" > '" + (out / "watcher.txt").string() + "'\n";
    const std::string zip = make_zip(
        tmp / "src", {{"Tavernil/Tavernil.exe", script, 0100755}, {"Tavernil/_internal/platforms/qxcb.so", "p"}});
    test_support::RawReply reply;
    reply.body = zip;
    ReleaseServer srv(reply);

    int tunnel_stops = 0;
    // Counts the calls that stop the tunnels. It is installed before the update starts, so the
    // close path finds it.
    ui::LocalServerRuntime rt;
    rt.stop_tunnels = [&tunnel_stops] { ++tunnel_stops; };
    ui::set_local_server_runtime(rt);
    // A tunnel client with a child of its own, the channel servers, and a save
    // still being written when the hand-over comes.
    w->lt_process = sleeper("sleep 60 & wait");
    // Keeps a handle to each process apart from the window's own, so that they can be asked after
    // the close whether they still run.
    std::vector<platform::ChildProcess> children{*w->lt_process};
    for (const auto& ch : local_servers::kChannelServers) {
        children.push_back(sleeper("sleep 60"));
        w->channel_server_processes.put(ch, children.back());
    }
    std::atomic<bool> saved{false};
    // Occupies the save queue for 800 ms. If the close did not wait for it, saved would still be
    // false in the report, and the time would fall below the 800 ms the parent requires.
    w->_save_queue->put([&saved] {
        std::this_thread::sleep_for(800ms);
        saved = true;
    });
    ui::_self_update_seams().adjust = [&](self_update::UpdateRequest& r) {
        r.exe = install / "Tavernil.exe";
        r.context = {tmp, 4242, 1700000000};
        r.windows = false;
    };
    const auto start = std::chrono::steady_clock::now();
    ui::_apply_self_update(*w, srv.server.base() + "/download", "", relay_signature::sha256_hex(zip));
    // Runs the program's event loop; it returns once the close path, reached from the finished
    // download, ends it.
    const int code = ui::run(*w);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    int alive = 0;
    for (const auto& c : children) alive += c.alive() ? 1 : 0;
    // The parent searches for the first four lines as one block and takes the number after "ms ",
    // so their order and wording have to match what it expects.
    test_support::write_file(out / "report.txt", "loop " + std::to_string(code) + "\nsaved " + (saved ? "1" : "0") +
                                                     "\ntunnel_stops " + std::to_string(tunnel_stops) +
                                                     "\nchildren_alive " + std::to_string(alive) + "\nms " +
                                                     std::to_string(ms.count()) + "\n");
    // The callback refers to the local counter, so it is removed before the counter goes out of
    // scope.
    ui::set_local_server_runtime({});
}

// The hand-over through the program's real close path: the loop ends with 0
// after the tunnel, the channel servers and the queued save were dealt with,
// well before the exit bound, and the watcher got its four values.
TEST(UpdateHandOver, TheProgramsOwnClosePathEndsItWithZero) {
    test_support::TestEnv env;
    // Starts this same test program again, limited to the one disabled test, since a hand-over
    // ends the process it happens in.
    const auto r = test_support::run_process(
        platform::own_executable().string(),
        {"--gtest_also_run_disabled_tests", "--gtest_filter=UpdateCheck.DISABLED_HandOverChild"},
        {{kHandOverDir, env.root().string()}, {"QT_QPA_PLATFORM", "offscreen"}}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string report = read_all(env.root() / "report.txt");
    ASSERT_FALSE(report.empty()) << r.out << r.err;
    EXPECT_NE(report.find("loop 0\nsaved 1\ntunnel_stops 1\nchildren_alive 0\n"), std::string::npos) << report;
    const long ms = std::stol(report.substr(report.find("ms ") + 3));
    EXPECT_LT(ms, 2500) << "the exit bound, not the close path, ended it";
    EXPECT_GE(ms, 800) << "the queued save was awaited";
    // The watcher is a process of its own and may still be writing when the child has ended. Just
    // the flag is compared, as the paths after it belong to the child's folder.
    wait_test::esperar_ate([&] { return !read_all(env.root() / "watcher.txt").empty(); }, 10000);
    EXPECT_EQ(read_all(env.root() / "watcher.txt").rfind("--qzv-update-watcher ", 0), 0u);
}

namespace {

// The update check against the hosted server itself, its answer built from the
// DESKTOP_LATEST_* settings.
class HostedUpdateCheck : public JanelaFixture {
protected:
    void SetUp() override {
        env.set("APP_VERSION", "1.0.0");
        env.set("OUTGOING_ALLOW_LOOPBACK", "1");
        // Removes values inherited from the surrounding environment, which would otherwise end up
        // in the manifest.
        for (const char* k :
             {"DESKTOP_LATEST_VERSION", "DESKTOP_LATEST_URL", "DESKTOP_LATEST_NOTES", "DESKTOP_LATEST_SHA256"})
            env.set(k, std::nullopt);
        // Has to run before the base SetUp: SERVER_URL needs the port, which is known once the
        // server listens.
        hosted = std::make_unique<test_server::LiveServer>(server::build_app(test_server::options(true)));
        ASSERT_TRUE(hosted->ready());
        env.set("SERVER_URL", "http://127.0.0.1:" + std::to_string(hosted->port()));
        JanelaFixture::SetUp();
    }
    void TearDown() override {
        // The window is torn down while its server still answers; the server goes after it.
        JanelaFixture::TearDown();
        hosted.reset();
        ui::_is_packaged() = [] { return false; };
        ui::_self_update_seams() = {};
    }
    std::unique_ptr<test_server::LiveServer> hosted;
};

}  // namespace

TEST_F(HostedUpdateCheck, EachManifestOpensItsWindow) {
    abrir();
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        const char* window;  // the window it opens, or null for the information box
        const char* box;
    } cases[] = {
        {"no published version: up to date",
         {{"DESKTOP_LATEST_URL", "https://releases.example/T.zip"}},
         "janela_ja_atualizado",
         nullptr},
        {"newer without an address: the information box",
         {{"DESKTOP_LATEST_VERSION", "1.10.0"}, {"DESKTOP_LATEST_NOTES", "Correções"}},
         nullptr,
         "Atualização disponível: 1.0.0 → 1.10.0\n\nCorreções"},
        {"newer with an address: the update window",
         {{"DESKTOP_LATEST_VERSION", "2.0.0"},
          {"DESKTOP_LATEST_URL", "https://releases.example/T.zip"},
          {"DESKTOP_LATEST_NOTES", "Novidades"}},
         "janela_atualizacao",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set while the server is already running: it builds its answer from the settings at each
        // request.
        for (const auto& [k, v] : c.settings) env.set(k, v);
        Respostas respostas(QMessageBox::Ok);
        ui::abrir_atualizacoes(*w);
        if (c.window) {
            QTRY_VERIFY(shown(c.window));
            // Closed so that a later case cannot take this window for its own.
            shown(c.window)->close();
        } else {
            QTRY_VERIFY(respostas.caixas.size() == 1);
            EXPECT_EQ(respostas.caixas[0].texto, c.box);
        }
        // Cleared after each case. The address of the first, left in place, would give the second
        // one a download and open the update window instead of the box.
        for (const auto& [k, v] : c.settings) env.set(k, std::nullopt);
    }
}

// A packaged program takes the published digest with the address: the
// download starts from them (here a release the server lacks).
TEST_F(HostedUpdateCheck, ThePublishedDigestReachesTheDownload) {
    abrir();
    test_support::RawReply missing;
    missing.status = 404;
    ReleaseServer release(missing);
    const std::string url = release.server.base() + "/Tavernil-2.0.0.zip";
    env.set("DESKTOP_LATEST_VERSION", "2.0.0");
    env.set("DESKTOP_LATEST_URL", url);
    env.set("DESKTOP_LATEST_SHA256", std::string(64, 'a'));
    // Makes "Baixar agora" start the program's own download; otherwise the click would open the
    // browser.
    ui::_is_packaged() = [] { return true; };
    std::optional<self_update::UpdateRequest> asked;
    // Sees the request just before it is used and keeps a copy, which shows what the window passed
    // on. The paths are moved into the test's folder.
    ui::_self_update_seams().adjust = [&](self_update::UpdateRequest& r) {
        r.exe = env.root() / "Tavernil" / "Tavernil.exe";
        r.context.temp_dir = env.root();
        asked = r;
    };
    ui::abrir_atualizacoes(*w);
    QTRY_VERIFY(shown("janela_atualizacao"));
    button(shown("janela_atualizacao"), "Baixar agora")->click();
    QTRY_VERIFY(shown("janela_erro_download"));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->url, url);
    EXPECT_EQ(asked->expected_sha256, std::string(64, 'a'));
    EXPECT_EQ(release.requests.load(), 1);
    // The message names the HTTP status, not a digest mismatch: a failed answer is reported before
    // its content is compared.
    EXPECT_EQ(shown("janela_erro_download")->findChild<QPlainTextEdit*>("mensagem")->toPlainText(),
              QString::fromUtf8("Falha no download: HTTP 404"));
}
