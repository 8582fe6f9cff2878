// The pairing window against a loopback stand-in of the hosted server's
// pairing endpoint, the forced re-pairing over the main window that the
// watchdog opens when the token is gone, and the weekly token check.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>

#include <signal.h>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/logging_config.hpp"
#include "gui/hosted_server_process.hpp"
#include "gui/window_fixture.hpp"
#include "support/http_client.hpp"
#include "support/loopback_http.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "sync/pairing.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/pairing_window.hpp"
#include "ui/main_window.hpp"
#include "ui/window/ui_ops_interface.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's

namespace {

using test_support::LoopbackHttpServer;
using test_support::RawReply;
using test_support::RawRequest;

// The company_id and the cnpj differ on purpose, so that a test can tell which of the two ends up
// in the stored file.
const char* kAnswer = R"({"company_id": "c-uuid-1", "cnpj": "12345678000190", "razao_social": "Frigo X"})";

// The hosted server's pairing and token-check endpoints, answering what the test sets.
class HostedFake {
public:
    // The handler locks the same mutex as the setters and getters, because a request may be
    // answered on a thread other than the test's. It records the request before choosing the
    // reply, so even a refused one is counted.
    HostedFake()
        : server_([this](const RawRequest& q) {
              std::lock_guard lock(mutex_);
              requests_.push_back(q);
              if (q.path() == "/api/desktop/pair") return pair_;
              return base_;
          }) {}
    // The reply stays in force for every later pairing request until the next call replaces it.
    void pair_answers(int status, std::string body) {
        std::lock_guard lock(mutex_);
        pair_ = RawReply{status, std::move(body)};
    }
    void base_answers(int status, std::string body = "{}") {
        std::lock_guard lock(mutex_);
        base_ = RawReply{status, std::move(body)};
    }
    // Hands out a copy taken under the lock, so the caller can walk it while further requests
    // arrive.
    std::vector<RawRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string base() const { return server_.base(); }

private:
    std::mutex mutex_;
    RawReply pair_{200, kAnswer};
    RawReply base_{200, "{}"};
    std::vector<RawRequest> requests_;
    // Declared last so that it is built after the mutex, the replies and the list its handler
    // uses, and destroyed before them.
    LoopbackHttpServer server_;
};

// Every line logged through the program's loggers while it lives.
class LogCapture {
public:
    LogCapture() {
        logging_config::get_logger();
        auto root = logging_config::logger("Tavernil");
        // Relies on the first sink of this logger being a dist_sink, to which further sinks can be
        // added at run time; with another kind the cast gives null.
        dist_ = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(root->sinks().front());
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Only the message text is written, without time or level, so contains() compares with
        // just what was logged.
        sink_->set_pattern("%v");
        dist_->add_sink(sink_);
    }
    // The sink writes into out_ by reference. It has to leave the shared dist_sink before out_ is
    // destroyed, or the next logged line would go to a dead stream.
    ~LogCapture() { dist_->remove_sink(sink_); }
    bool contains(const std::string& part) {
        sink_->flush();
        return out_.str().find(part) != std::string::npos;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Gives null both for a null widget and for a name that is not found, so a test can also check
// that a widget is absent.
template <class T>
T* child(QWidget* w, const char* name) {
    return w ? w->findChild<T*>(name) : nullptr;
}
// A missing label gives a text that matches no expectation, so the comparison fails readably and
// nothing dereferences null.
std::string text_of(QLabel* l) { return l ? l->text().toStdString() : "(sem rótulo)"; }

// The tests expect an empty object from it when nothing has been stored.
Json stored() { return secure_store::load_company_config(); }

// Hands the modal window of type T to `fn` once there is one (named `name`
// when given: message boxes are dialogs too), looking every 20 ms, so that a
// box that opens after a slow answer is still answered.
template <class T>
void when_modal(std::function<void(T*)> fn, const char* name = nullptr, int timeout_ms = 20000) {
    // The call returns at once, so it must come before the action that opens the window: a modal
    // window runs its own event loop, and only this timer gets a turn inside it.
    auto* timer = new QTimer(gui_test::respostas_do_teste());
    // Shared because the lambda outlives this function and is copied into the connection.
    auto deadline = std::make_shared<QDeadlineTimer>(timeout_ms);
    timer->setInterval(20);
    // `name` is kept as a bare pointer, so it has to outlive the timer, as a string literal does.
    // Whatever `fn` captures by reference must last until it has run or the time is over.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn, deadline, name] {
        auto* m = qobject_cast<T*>(QApplication::activeModalWidget());
        if (m && (!name || m->objectName() == name)) {
            // Stopped before `fn` runs: `fn` may click a button that opens another modal window,
            // and in that nested loop a running timer could call `fn` again. deleteLater is used
            // because this code runs inside the timer's own signal.
            timer->stop();
            timer->deleteLater();
            fn(m);
        } else if (deadline->hasExpired()) {
            // Running out of time is silent; the caller has to check for a trace left by `fn`.
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

// The object name keeps the confirmation box, which is a QDialog as well, from being taken for the
// pairing window.
void on_pairing_window(std::function<void(QDialog*)> fn) { when_modal<QDialog>(std::move(fn), "janela_vinculo"); }

class PairingWindowTest : public ::testing::Test {
protected:
    PairingWindowTest() {
        // Members are built before this body, so the fake already has its address. The variable is
        // set before the reload, which is what makes the configuration take it up.
        env.set("SERVER_URL", hosted.base());
        config::reload();
        // The flag and the recorded calls belong to the process and not to a fixture, so each test
        // starts by emptying them.
        pairing::clear_pairing_required();
        cloud_link_calls::clear();
    }
    ~PairingWindowTest() override {
        gui_test::encerrar_respostas();
        gui_test::fechar_janelas_restantes(nullptr);
        pairing::clear_pairing_required();
        config::reload();
    }
    // A window of its own, shown without its loop: the test drives it.
    std::unique_ptr<ui::PairingWindow> open(bool forced = false) {
        // With std::nullopt for the server, the window's server() is the configured address, here
        // the fake's, as the first test checks.
        auto p = std::make_unique<ui::PairingWindow>(nullptr, std::nullopt, forced);
        p->window()->show();
        return p;
    }
    // setText replaces what the fields hold, so the same window can be filled several times;
    // spaces are passed on as given.
    static void type(ui::PairingWindow& p, const char* token, const char* password) {
        child<QLineEdit>(p.window(), "pairing_token")->setText(token);
        child<QLineEdit>(p.window(), "pairing_senha")->setText(password);
    }
    // click() runs the connected slots before it returns, but the server's answer comes later.
    // Tests can therefore look at the waiting state directly and then wait for the result.
    static void connect(ui::PairingWindow& p) { child<QPushButton>(p.window(), "pairing_connect")->click(); }
    static std::string status(ui::PairingWindow& p) { return text_of(child<QLabel>(p.window(), "pairing_status")); }
    // Counts by path, since the fake records the token checks in the same list.
    std::size_t pair_requests() {
        auto all = hosted.requests();
        return std::count_if(all.begin(), all.end(), [](const auto& q) { return q.path() == "/api/desktop/pair"; });
    }

    test_support::TestEnv env;
    HostedFake hosted;
};

TEST_F(PairingWindowTest, TextsLookAndBothModes) {
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced" : "optional");
        auto p = open(forced);
        QDialog* d = p->window();
        EXPECT_EQ(d->windowTitle(), "Vincular Empresa - QUELMARO");
        EXPECT_EQ(d->size(), QSize(560, 500));
        // Equal minimum and maximum sizes are what fixes the size of the window.
        EXPECT_EQ(d->minimumSize(), d->maximumSize()) << "not resizable";
        EXPECT_EQ(p->server(), hosted.base());
        EXPECT_EQ(child<QLineEdit>(d, "pairing_token")->placeholderText(), "Ex.: 7KQ2M9");
        EXPECT_EQ(child<QLineEdit>(d, "pairing_senha")->placeholderText(), "Ex.: Q8M3K7");
        EXPECT_EQ(child<QLineEdit>(d, "pairing_token")->height(), 40);
        EXPECT_EQ(child<QLabel>(d, "pairing_header")->height(), 72);
        EXPECT_NE(text_of(child<QLabel>(d, "pairing_instruction")).find("(seção \"Token do desktop\") do sistema web."),
                  std::string::npos);
        const std::string machine = text_of(child<QLabel>(d, "pairing_machine"));
        // Only the first 12 characters of the machine's id are shown, followed by an ellipsis.
        EXPECT_EQ(machine, "ID desta máquina: " + pairing::get_machine_id().substr(0, 12) + "…");
        EXPECT_EQ(status(*p), "");
        auto* connect = child<QPushButton>(d, "pairing_connect");
        EXPECT_EQ(connect->text(), "Conectar");
        EXPECT_EQ(connect->height(), 44);
        auto* cancel = child<QPushButton>(d, "pairing_cancel");
        EXPECT_EQ(cancel->text(), forced ? "Sair do Programa" : "Cancelar");
        EXPECT_EQ(cancel->height(), 36);
        // The warning label is created in the forced mode only, so null is the right result in the
        // other one.
        auto* warning = child<QLabel>(d, "pairing_forced");
        if (forced) {
            ASSERT_TRUE(warning);
            EXPECT_EQ(warning->text(),
                      "⚠ Este sistema precisa ser vinculado a uma empresa para funcionar.\n"
                      "Sem um vínculo válido o programa fica bloqueado.");
            EXPECT_NE(warning->styleSheet().indexOf("#b71c1c"), -1);
        } else {
            EXPECT_FALSE(warning);
        }
    }
}

TEST_F(PairingWindowTest, TypedCodesBecomeUpperCaseWithTheCursorKept) {
    auto p = open();
    auto* token = child<QLineEdit>(p->window(), "pairing_token");
    token->setFocus();
    QTest::keyClicks(token, "abc");
    EXPECT_EQ(token->text(), "ABC");
    EXPECT_EQ(token->cursorPosition(), 3);
    // With the cursor at 1 in "ABC", typing x must give "AXBC" and leave the cursor at 2.
    // Upper-casing by a plain setText would throw it to the end, at 4.
    token->setCursorPosition(1);
    QTest::keyClicks(token, "x");
    EXPECT_EQ(token->text(), "AXBC");
    EXPECT_EQ(token->cursorPosition(), 2);
    auto* password = child<QLineEdit>(p->window(), "pairing_senha");
    QTest::keyClicks(password, "q8m");
    EXPECT_EQ(password->text(), "Q8M");
}

TEST_F(PairingWindowTest, MissingCodesAreRefusedWithoutARequest) {
    auto p = open();
    // The second case passes the token check and stops at a password made of spaces, so blanks
    // count as missing. The token is checked first.
    struct Case {
        const char* token;
        const char* password;
        const char* message;
    } cases[] = {{"", "SENHA1", "Informe o token do desktop."}, {"  TOKEN1 ", "  ", "Informe a senha de confirmação."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        type(*p, c.token, c.password);
        gui_test::Aviso aviso;
        // Set up before the click, because the message box is modal and the click does not return
        // until it is answered. That is also why the checks below need no waiting.
        gui_test::responder_aviso(&aviso);
        connect(*p);
        EXPECT_EQ(aviso.titulo, "Erro");
        EXPECT_EQ(aviso.texto, c.message);
        EXPECT_FALSE(p->busy());
    }
    EXPECT_EQ(pair_requests(), 0u);
}

TEST_F(PairingWindowTest, TheCompanyFoundIsConfirmedBeforeAnythingIsStored) {
    // The extra key "outra" shows that a later pairing changes its own keys and keeps the others.
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "ANTIGA"}, {"outra", "fica"}}));
    auto p = open();
    type(*p, "TOK7KQ", "Q8M3K7");
    {
        // The block ends this answerer before the one that says Yes is made, so the two never
        // compete for a box.
        gui_test::Respostas no(QMessageBox::No);
        connect(*p);
        // These checks read the waiting state before the test runs the event loop again; the QTRY
        // lines below are what let the answer in.
        EXPECT_TRUE(p->busy());
        EXPECT_EQ(status(*p), "Conectando ao servidor…");
        EXPECT_FALSE(child<QPushButton>(p->window(), "pairing_connect")->isEnabled());
        QTRY_VERIFY(!no.caixas.empty());
        // The box is recorded before its answer has been dealt with, so the status line needs a
        // wait of its own.
        QTRY_COMPARE(status(*p), std::string("Vínculo cancelado."));
        EXPECT_EQ(no.caixas[0].titulo, "Confirmar vínculo");
        EXPECT_EQ(no.caixas[0].texto,
                  "Vincular este computador à empresa:\n\nFrigo X\nCNPJ: 12.345.678/0001-90\n\nConfirma?");
    }
    EXPECT_EQ(stored(), (Json{{"company_id", "ANTIGA"}, {"outra", "fica"}})) << "No leaves the file as it was";
    EXPECT_FALSE(p->completed);
    EXPECT_TRUE(p->window()->isVisible());
    // The last request is the one just made; it carries the typed codes as JSON.
    const auto sent = hosted.requests().back();
    EXPECT_EQ(Json::parse(sent.body)["token"], "TOK7KQ");
    EXPECT_EQ(Json::parse(sent.body)["password"], "Q8M3K7");

    gui_test::Respostas yes(QMessageBox::Yes);
    // The window is still open with its codes in place, so the same button simply asks the server
    // again.
    connect(*p);
    QTRY_VERIFY(p->completed);
    EXPECT_FALSE(p->window()->isVisible());
    const Json cfg = stored();
    // The cnpj is stored as the company's id, not the "c-uuid-1" that the answer has under
    // company_id.
    EXPECT_EQ(cfg["company_id"], "12345678000190");
    EXPECT_EQ(cfg["api_token"], "TOK7KQ");
    EXPECT_EQ(cfg["outra"], "fica");
}

TEST_F(PairingWindowTest, WhatTheStatusLineSaysForEachAnswer) {
    // The first three cases show the fallback for the name: razao_social, then nome_fantasia with
    // its spaces trimmed, then the words "a empresa".
    struct Case {
        const char* name;
        int status;
        const char* body;
        const char* shown;
    } cases[] = {
        {"legal name", 200, kAnswer, "✅ Empresa encontrada: Frigo X"},
        {"trade name", 200, R"({"company_id": "c1", "nome_fantasia": " Frigo F "})", "✅ Empresa encontrada: Frigo F"},
        {"no name", 200, R"({"company_id": "c1"})", "✅ Empresa encontrada: a empresa"},
        {"other machine", 409, "{}", "❌ Este token já está vinculado a outra máquina."},
        {"unknown token", 404, "{}", "❌ Token inválido."},
        {"not JSON", 200, "<html>", "❌ Resposta inválida do servidor."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hosted.pair_answers(c.status, c.body);
        auto p = open();
        type(*p, "TOKEN1", "SENHA1");
        const bool found = std::string(c.shown).starts_with("✅");
        // The company found is on the status line while the confirmation asks.
        std::string while_asked, question;
        // An error opens no confirmation box, so an answerer is set only for a found company;
        // otherwise it would stay pending and take the box of a later case.
        if (found) {
            when_modal<QMessageBox>([&](QMessageBox* m) {
                while_asked = status(*p);
                question = m->text().toStdString();
                // Answering No keeps the file untouched, so no case depends on the one before it.
                m->button(QMessageBox::No)->click();
            });
        }
        connect(*p);
        if (found) {
            QTRY_VERIFY(!question.empty());
            EXPECT_EQ(while_asked, c.shown);
            if (std::string(c.name) == "no name") {
                // Without a cnpj in the answer, the question shows the company_id in its place.
                EXPECT_NE(question.find("a empresa\nCNPJ: c1\n"), std::string::npos);
            }
        } else {
            // An error is shown on the status line alone, which is final once the window is no
            // longer busy.
            QTRY_VERIFY(!p->busy());
            EXPECT_EQ(status(*p), c.shown);
        }
    }
}

TEST_F(PairingWindowTest, AnAnswerThatCannotBeStoredKeepsTheWindowOpen) {
    // There is no cnpj here, so the company_id would have to serve, and one shaped like a path is
    // refused when saving. The company is still found and asked about first.
    hosted.pair_answers(200, R"({"company_id": "../fora", "razao_social": "Frigo X"})");
    auto p = open();
    type(*p, "TOKEN1", "SENHA1");
    gui_test::Respostas yes(QMessageBox::Yes);
    connect(*p);
    // Two boxes are expected: the confirmation, answered with Yes, and then the error about
    // saving.
    QTRY_VERIFY(yes.caixas.size() == 2u);
    EXPECT_EQ(yes.caixas[1].titulo, "Erro");
    EXPECT_EQ(yes.caixas[1].texto, "Falha ao salvar vínculo: Resposta inválida do servidor.");
    EXPECT_FALSE(p->completed);
    EXPECT_TRUE(p->window()->isVisible());
    EXPECT_EQ(stored(), Json::object());
}

TEST_F(PairingWindowTest, RunWaitsForTheWindowAndACancelStoresNothing) {
    for (const char* button : {"pairing_cancel", "close box"}) {
        SCOPED_TRACE(button);
        // run_pairing blocks in its own loop, so the click is queued beforehand and runs inside
        // that loop.
        QTimer::singleShot(0, [button] {
            auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_TRUE(d);
            if (std::string(button) == "close box") d->close();
            else d->findChild<QPushButton*>(button)->click();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(ui::run_pairing(nullptr, "", true));
        // The bound shows that run_pairing returns soon after the window closes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    EXPECT_EQ(stored(), Json::object());
    // The list was emptied by the fixture, so it holds exactly one entry for each round of the
    // loop.
    EXPECT_EQ(cloud_link_calls::recorded(), (std::vector<std::string>{"run_pairing(forced)", "run_pairing(forced)"}));
}

// ---- the weekly token check ----

class TokenCheckTest : public PairingWindowTest {
protected:
    // Stores a pairing whose last check lies `days_ago` days back, in seconds since the epoch: 6
    // days give now - 518400.
    void paired(double days_ago) {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        last = now - days_ago * 86400;
        // The lower-case id with a space makes the request show both the upper-casing and the URL
        // encoding: "frigo x" is sent as FRIGO%20X.
        ASSERT_TRUE(secure_store::save_company_config(
            {{"company_id", "frigo x"}, {"api_token", "tok-check"}, {"last_token_check", last}}));
    }
    std::vector<RawRequest> checks() {
        std::vector<RawRequest> out;
        for (auto& q : hosted.requests())
            if (q.path() == "/api/desktop/base") out.push_back(q);
        return out;
    }
    // The time written by paired(), kept so that a test can tell an untouched stamp from a renewed
    // one.
    double last = 0;
};

TEST_F(TokenCheckTest, OnlyAfterSevenDaysAndOnlyA401SendsToRepairing) {
    paired(6);
    ui::_run_token_check();
    EXPECT_TRUE(checks().empty()) << "6 days: nothing is asked";

    // A 403 with a bare "{}" body is treated like an unavailable server: the token stays and the
    // check is only put off. A null `logged` means that the log is not looked at.
    struct Case {
        const char* name;
        int status;
        bool new_period;
        bool token_kept;
        const char* logged;
    } cases[] = {
        {"valid", 200, true, true, nullptr},
        {"revoked", 401, false, false, nullptr},
        {"unavailable", 503, false, true, "Token check adiado (status 503)"},
        {"guard refusal without the words", 403, false, true, "Token check adiado (status 403)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 401 case raises this flag, and the case after it expects it to be down.
        pairing::clear_pairing_required();
        // 7.01 days are 605664 seconds, 864 more than seven full days, so the check is just due.
        paired(7.01);
        hosted.base_answers(c.status);
        LogCapture log;
        // The fake's list grows over the whole loop, so each case counts from where it stood.
        const std::size_t before = checks().size();
        ui::_run_token_check();
        ASSERT_EQ(checks().size(), before + 1);
        const auto q = checks().back();
        EXPECT_EQ(q.method, "GET");
        EXPECT_EQ(q.target, "/api/desktop/base?company_id=FRIGO%20X");
        EXPECT_EQ(q.header("x-api-token"), "tok-check");
        const Json cfg = stored();
        // A renewed stamp is about seven days newer than `last`, and an untouched one is equal to
        // it; the extra second separates the two clearly. A missing stamp reads as 0 and counts as
        // not renewed.
        EXPECT_EQ(cfg.value("last_token_check", 0.0) > last + 1, c.new_period);
        EXPECT_EQ(cfg.contains("api_token"), c.token_kept);
        // Losing the token and asking for a new pairing go together: the flag is up exactly when
        // the token has been removed.
        EXPECT_EQ(pairing::is_pairing_required(), !c.token_kept);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

TEST_F(TokenCheckTest, NoAnswerPutsTheCheckOff) {
    // Points away from the fake to a loopback port where no server is expected, so the request
    // ends in a network error and not in a status.
    env.set("SERVER_URL", "http://127.0.0.1:9");
    config::reload();
    paired(8);
    LogCapture log;
    ui::_run_token_check();
    EXPECT_TRUE(log.contains("Token check adiado (rede): "));
    EXPECT_EQ(stored()["api_token"], "tok-check");
    // The stamp stays eight days old, so the check is still due the next time it runs.
    EXPECT_EQ(stored()["last_token_check"].get<double>(), last);
}

// ---- the forced re-pairing over the main window ----

// From the first pairing by the command line to the forced window over the
// main window, against the hosted server itself.
class HostedRepairingTest : public gui_test::JanelaFixture {
protected:
    void SetUp() override {
        JanelaFixture::SetUp();
        pairing::clear_pairing_required();
    }
    void TearDown() override {
        // The watch is switched off before the base fixture takes the window down, so that it
        // cannot open a forced pairing during the teardown.
        ui::_set_pairing_watch_enabled(false);
        pairing::clear_pairing_required();
        JanelaFixture::TearDown();
    }
};

TEST_F(HostedRepairingTest, ARegeneratedTokenFoundByTheDueCheckForcesARepairingThatTheHostedServerAccepts) {
    gui_test::HostedServerProcess server(env.root() / "hosted");
    ASSERT_TRUE(server.ready());
    env.set("SERVER_URL", server.url());
    config::reload();
    const std::string api_token = server.register_company("FRIGOVINC");
    ASSERT_FALSE(api_token.empty());

    // Paired as the installer does it: "--pair" with the first codes.
    const auto first = server.new_desktop_codes("FRIGOVINC", api_token);
    ASSERT_FALSE(first.first.empty());
    // Runs to its end before the test goes on. The codes travel in environment variables and not
    // on the command line.
    const auto paired = test_support::run_process(
        TAVERNIL_EXE, {"--pair"}, {{"TAVERNIL_PAIR_TOKEN", first.first}, {"TAVERNIL_PAIR_PASSWORD", first.second}});
    ASSERT_EQ(paired.exit_code, 0) << paired.out << paired.err;
    // The code typed as the desktop token is itself kept as the API token.
    ASSERT_EQ(stored().value("api_token", ""), first.first);

    // The office makes new codes on the web, which revokes the desktop's
    // token; the weekly check is due when the window opens.
    const auto second = server.new_desktop_codes("FRIGOVINC", api_token);
    ASSERT_FALSE(second.first.empty());
    ASSERT_NE(second.first, first.first);
    // The stored file is changed and not rewritten from scratch, so everything that "--pair" saved
    // stays in it.
    Json cfg = stored();
    cfg["last_token_check"] =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 8 * 86400.0;
    ASSERT_TRUE(secure_store::save_company_config(cfg));

    ui::_set_pairing_watch_enabled(true);
    const auto opened = std::chrono::steady_clock::now();
    std::string title;
    bool hidden_while_open = false, screenshot = false, second_opened = false, token_gone = false;
    // Filled only after abrir() has made the window, and captured by reference for that reason. A
    // QPointer turns null when its window is destroyed, so the later checks cannot reach a dead
    // one.
    QPointer<QMainWindow> root;
    on_pairing_window([&](QDialog* d) {
        title = d->windowTitle().toStdString();
        token_gone = stored().value("api_token", "").empty();
        hidden_while_open = root && !root->isVisible();
        // When this variable is set the picture goes to that folder, otherwise into the test's own
        // directory.
        const char* keep = std::getenv("TAVERNIL_SCREENSHOT_DIR");
        screenshot = d->grab().save(
            QString::fromStdString(((keep ? std::filesystem::path(keep) : env.root()) / "revinculo.png").string()));
        // Called while the first window is still open. It has to return without opening another,
        // so the recorded calls must still show one forced pairing.
        ui::_force_pairing_block(*w);
        auto calls = cloud_link_calls::recorded();
        second_opened = std::count(calls.begin(), calls.end(), "run_pairing(forced)") != 1;
        d->findChild<QLineEdit*>("pairing_token")->setText(QString::fromStdString(second.first));
        d->findChild<QLineEdit*>("pairing_senha")->setText(QString::fromStdString(second.second));
        d->findChild<QPushButton*>("pairing_connect")->click();
    });
    // Answers the confirmation that the click above brings up, so it must exist before the window
    // can open.
    gui_test::Respostas yes(QMessageBox::Yes);
    abrir();
    // An ASSERT inside abrir() leaves only abrir(), so the test has to stop here itself before it
    // uses the window.
    ASSERT_FALSE(::testing::Test::HasFailure());
    root = w->janela_principal;

    QTRY_VERIFY_WITH_TIMEOUT(!title.empty(), 20000);
    EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(16))
        << "the check answers at once, the watchdog looks within 10 s";
    // Both must hold: the new token is saved, and the main window, hidden during the pairing, is
    // back on the screen.
    QTRY_VERIFY_WITH_TIMEOUT(stored().value("api_token", "") == second.first && root && root->isVisible(), 20000);
    EXPECT_EQ(title, "Vincular Empresa - QUELMARO");
    EXPECT_TRUE(token_gone) << "the check's 401 removed the revoked token";
    EXPECT_TRUE(hidden_while_open);
    EXPECT_TRUE(screenshot);
    EXPECT_FALSE(second_opened);
    EXPECT_FALSE(pairing::is_pairing_required());
    EXPECT_EQ(stored().value("company_id", ""), "FRIGOVINC");
    // Pairing again also renews the stamp: it was eight days old and must now lie within the last
    // minute.
    EXPECT_GT(stored().value("last_token_check", 0.0),
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 60);
    const auto calls = cloud_link_calls::recorded();
    // After a successful pairing the remote provider is started again, with force.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "_start_remote_provider_if_needed(force)"), calls.end());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "run_pairing(forced)"), 1);

    // The new token is the one the hosted server now accepts.
    const auto base = test_support::http_get(server.url() + "/api/desktop/base?company_id=FRIGOVINC",
                                             {"X-API-Token: " + second.first});
    EXPECT_EQ(base.status, 200) << base.body;
    const auto old = test_support::http_get(server.url() + "/api/desktop/base?company_id=FRIGOVINC",
                                            {"X-API-Token: " + first.first});
    // The same request with the first token is refused, which shows that the new codes replaced it
    // on the server.
    EXPECT_EQ(old.status, 401) << old.body;
}

class ForcedPairingTest : public gui_test::JanelaFixture {
protected:
    void SetUp() override {
        JanelaFixture::SetUp();
        env.set("SERVER_URL", hosted.base());
        config::reload();
        pairing::clear_pairing_required();
        // Switched on last, once the fake's address is in force and the flag is down.
        ui::_set_pairing_watch_enabled(true);
    }
    void TearDown() override {
        ui::_set_pairing_watch_enabled(false);
        pairing::clear_pairing_required();
        JanelaFixture::TearDown();
    }
    std::size_t forced_windows() {
        auto calls = cloud_link_calls::recorded();
        return std::count(calls.begin(), calls.end(), "run_pairing(forced)");
    }
    HostedFake hosted;
};

TEST_F(ForcedPairingTest, ALostTokenBlocksTheWindowUntilTheDesktopIsPairedAgain) {
    // A complete pairing is stored before the window opens, so at that point nothing calls for the
    // forced one.
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "12345678000190"}, {"api_token", "velho"}}));
    abrir();
    ASSERT_FALSE(::testing::Test::HasFailure());
    QPointer<QMainWindow> root = w->janela_principal;
    hosted.pair_answers(200, R"({"company_id": "c-uuid-1", "cnpj": "12345678000190", "razao_social": "Frigo X"})");

    bool hidden_while_open = false, second_opened = false, screenshot = false;
    std::string title;
    on_pairing_window([&](QDialog* d) {
        title = d->windowTitle().toStdString();
        hidden_while_open = root && !root->isVisible();
        screenshot = d->grab().save(QString::fromStdString((env.root() / "vinculo.png").string()));
        // A second trigger while the window is open opens none.
        ui::_force_pairing_block(*w);
        // The forced call just above must have returned without adding a second run_pairing to the
        // record.
        second_opened = forced_windows() != 1;
        d->findChild<QLineEdit*>("pairing_token")->setText("NOVO77");
        d->findChild<QLineEdit*>("pairing_senha")->setText("SENHA7");
        d->findChild<QPushButton*>("pairing_connect")->click();
    });
    gui_test::Respostas yes(QMessageBox::Yes);

    const auto removed = std::chrono::steady_clock::now();
    // Removing the token is the only trigger here; the test does not call the forced pairing
    // itself, so the watchdog has to notice the loss.
    ASSERT_TRUE(pairing::clear_api_token());
    // The watchdog looks within 10 seconds, and one more is left for the window to open.
    QTRY_VERIFY_WITH_TIMEOUT(forced_windows() == 1, 11000);
    EXPECT_LT(std::chrono::steady_clock::now() - removed, std::chrono::seconds(11));
    QTRY_VERIFY_WITH_TIMEOUT(stored().value("api_token", "") == "NOVO77" && root && root->isVisible(), 10000);
    EXPECT_EQ(title, "Vincular Empresa - QUELMARO");
    EXPECT_TRUE(hidden_while_open);
    EXPECT_TRUE(screenshot);
    EXPECT_FALSE(second_opened);
    EXPECT_FALSE(pairing::is_pairing_required());
    const auto calls = cloud_link_calls::recorded();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "_start_remote_provider_if_needed(force)"), calls.end());
    // Counted again at the end, since the watch is still on and must not ask once more after the
    // pairing.
    EXPECT_EQ(forced_windows(), 1u);
}

TEST_F(ForcedPairingTest, ACancelledForcedWindowEndsTheProgramAndTheMenuOneChangesNothing) {
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "FRIGO"}, {"api_token", "tok"}}));
    abrir();
    ASSERT_FALSE(::testing::Test::HasFailure());

    // From the menu: a cancel leaves the window and the file as they were.
    on_pairing_window([](QDialog* d) {
        // The menu opens the optional mode, which the button's text shows: "Cancelar" and not
        // "Sair do Programa".
        EXPECT_EQ(d->findChild<QPushButton*>("pairing_cancel")->text(), "Cancelar");
        d->findChild<QPushButton*>("pairing_cancel")->click();
    });
    // Returns only when the pairing window has closed, so the results can be checked straight
    // away.
    ui::_open_pairing_window(*w);
    EXPECT_TRUE(w->janela_principal->isVisible());
    EXPECT_EQ(stored()["api_token"], "tok");
    auto calls = cloud_link_calls::recorded();
    // A cancelled pairing must not restart the remote provider.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "_start_remote_provider_if_needed(force)"), 0);

    // Forced: "Sair do Programa" closes the program through on_close.
    QPointer<QMainWindow> root = w->janela_principal;
    on_pairing_window([](QDialog* d) { d->findChild<QPushButton*>("pairing_cancel")->click(); });
    // Queued so that it runs inside the loop of ui::run below. With the main window as its
    // context, it would be dropped if that window were gone.
    QTimer::singleShot(0, root, [this] { ui::_force_pairing_block(*w); });
    // Returns once the cancelled pairing has closed the program, with 0 as for an ordinary exit.
    EXPECT_EQ(ui::run(*w), 0);
    EXPECT_TRUE(root.isNull());
    calls = cloud_link_calls::recorded();
    // The exit passes through on_close exactly once, and the main window is already destroyed by
    // then.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_close"), 1);
}

}  // namespace
