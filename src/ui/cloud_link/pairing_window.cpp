/*
 * Trades a token and a password for a company, asks the user to confirm it and stores the link.
 * The UI thread checks the input and hands copies to a detached worker, whose reply is posted back
 * and runs as the failure or success step, so the worker touches no widget. While a request runs,
 * busy_ blocks a second one, yet cancelling stays possible. The shared alive_ pointer goes null
 * with the dialog, and a late reply is then dropped. run() blocks in the dialog's event loop and
 * reports whether the link was stored.
 */
#include "ui/cloud_link/pairing_window.hpp"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <thread>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "sync/cloud_link.hpp"
#include "sync/pairing.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/termination.hpp"
#include "ui/kit/ui_mailbox.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/options/ui_ops_interface_menu.hpp"

namespace ui {

namespace {

constexpr int kWidth = 560;
constexpr int kHeight = 500;
// Width of the wrapped labels: the 560 of the window less the body's margin of 30 on both sides.
constexpr int kWrap = 500;

constexpr const char* kOrange = "#ff9800";
constexpr const char* kRed = "#f44336";
constexpr const char* kGreen = "#4caf50";

QString q(const std::string& s) { return QString::fromStdString(s); }

std::shared_ptr<spdlog::logger> log() { return logging_config::get_logger("pairing_window"); }

// A given but empty string stays empty and does not fall back to get_server_url(). The slashes go
// after the trim, however many there are: " srv// " becomes "srv".
std::string clean_server(std::optional<std::string> given) {
    std::string url = text::trim(given ? *given : pairing::get_server_url());
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A non-object answer gives the same empty string as a blank value, so callers choose their
// fallback with one empty() test.
std::string member(const Json& answer, const char* key) {
    return answer.is_object() ? text::trim(json_utils::get_text(answer, key)) : "";
}

QLineEdit* entry(QWidget* parent, const char* name, const char* placeholder) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setPlaceholderText(QString::fromUtf8(placeholder));
    e->setFixedHeight(40);
    e->setFont(make_font({"Arial", 14, false}));
    // textEdited fires for the user's edits and not for setText, so the rewrite in _upper_entry
    // does not trigger itself.
    QObject::connect(e, &QLineEdit::textEdited, e, [e] { _upper_entry(e); });
    return e;
}

}  // namespace

void _upper_entry(QLineEdit* entry) {
    if (!entry) return;
    const QString text = entry->text();
    const QString upper = text.toUpper();
    if (upper == text) return;
    const int cursor = entry->cursorPosition();
    // setText moves the cursor to the end, so the old position is put back: a "b" typed into "AC"
    // after the A leaves the cursor at 2, in "AbC" and in "ABC" alike. The min keeps it in range
    // should the new text be shorter.
    entry->setText(upper);
    entry->setCursorPosition(std::min<int>(cursor, static_cast<int>(upper.size())));
}

PairingWindow::PairingWindow(QWidget* parent, std::optional<std::string> server_url, bool forced)
    : server_(clean_server(std::move(server_url))), forced_(forced) {
    window_ = new QDialog(parent);
    // The worker's callbacks share this block, so they can test the pointer even after this object
    // is destroyed.
    alive_ = std::make_shared<QPointer<QDialog>>(window_);
    _build_ui(forced);
}

// A parent may have deleted the dialog first; the QPointer is then null and the delete does
// nothing. Otherwise the delete also nulls the pointer in alive_, which stops replies still
// queued.
PairingWindow::~PairingWindow() { delete window_.data(); }

void PairingWindow::_build_ui(bool forced) {
    QDialog* dlg = window_;
    dlg->setObjectName("janela_vinculo");
    dlg->setWindowTitle("Vincular Empresa - QUELMARO");
    dlg->setModal(true);
    dlg->setStyleSheet("QDialog#janela_vinculo { background: #f0f2f5; }");
    int w = kWidth, h = kHeight;
    try {
        // w and h are assigned after fit_popup returns, so a throw leaves them at 560 and 500 for
        // the limits below.
        std::tie(w, h) = fit_popup(dlg, kWidth, kHeight);
    } catch (const std::exception&) {
        dlg->resize(kWidth, kHeight);
    }
    // Not resizable: the fitted size is the only one.
    dlg->setMinimumSize(w, h);
    dlg->setMaximumSize(w, h);

    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(0, 0, 0, 16);
    col->setSpacing(6);

    auto* band = new QLabel("Vincular Empresa", dlg);
    band->setObjectName("pairing_header");
    band->setFixedHeight(72);
    band->setAlignment(Qt::AlignCenter);
    band->setFont(make_font({"Arial", 22, true}));
    band->setStyleSheet("background: #1a237e; color: white;");
    col->addWidget(band);

    auto* body = new QVBoxLayout();
    body->setContentsMargins(30, 10, 30, 0);
    body->setSpacing(6);
    col->addLayout(body);

    auto* instruction =
        rotulo(dlg,
               QString::fromUtf8("Cole abaixo o token e a senha de confirmação copiados\n"
                                 "da página Configurações (seção \"Token do desktop\") do sistema web."),
               {"Arial", 15, false});
    instruction->setObjectName("pairing_instruction");
    instruction->setAlignment(Qt::AlignCenter);
    body->addWidget(instruction);

    body->addWidget(rotulo(dlg, "Token do desktop", {"Arial", 14, false}));
    token_ = entry(dlg, "pairing_token", "Ex.: 7KQ2M9");
    body->addWidget(token_);
    body->addWidget(rotulo(dlg, QString::fromUtf8("Senha de confirmação"), {"Arial", 14, false}));
    password_ = entry(dlg, "pairing_senha", "Ex.: Q8M3K7");
    body->addWidget(password_);

    std::string machine;
    try {
        // An unreadable id just leaves the label out; pairing goes on without it.
        machine = pairing::get_machine_id();
    } catch (const std::exception&) {}
    if (!machine.empty()) {
        auto* label =
            rotulo(dlg, QString::fromUtf8("ID desta máquina: ") + q(machine).left(12) + QString::fromUtf8("…"),
                   {"Arial", 13, false}, "#888");
        label->setObjectName("pairing_machine");
        body->addWidget(label);
    }

    status_ = rotulo(dlg, "", {"Arial", 14, false});
    status_->setObjectName("pairing_status");
    status_->setWordWrap(true);
    status_->setMaximumWidth(kWrap);
    body->addWidget(status_);

    if (forced) {
        auto* warning = rotulo(dlg,
                               QString::fromUtf8("⚠ Este sistema precisa ser vinculado a uma empresa para funcionar.\n"
                                                 "Sem um vínculo válido o programa fica bloqueado."),
                               {"Arial", 14, true}, "#b71c1c");
        warning->setObjectName("pairing_forced");
        warning->setWordWrap(true);
        warning->setMaximumWidth(kWrap);
        body->addWidget(warning);
    }

    // Takes the spare height, so the buttons stay at the bottom with or without the optional
    // labels.
    body->addStretch(1);
    connect_ = botao_cor(dlg, "Conectar", "#3B8ED0", "#36719F", {"Arial", 15, true});
    connect_->setObjectName("pairing_connect");
    connect_->setFixedHeight(44);
    connect_->setDefault(true);
    body->addWidget(connect_);
    // forced changes the caption and adds the warning above; the click is a plain reject either
    // way, and what follows is up to the caller of run().
    cancel_ = botao_cor(dlg, forced ? "Sair do Programa" : "Cancelar", "#666", "#777", {"Arial", 14, false});
    cancel_->setObjectName("pairing_cancel");
    cancel_->setFixedHeight(36);
    body->addWidget(cancel_);

    QObject::connect(connect_, &QPushButton::clicked, dlg, [this] { _connect(); });
    QObject::connect(cancel_, &QPushButton::clicked, dlg, [this] { _on_close(); });
    // The window manager's close box is the cancel button: QDialog rejects.
}

// A null colour removes the label's own style sheet.
void PairingWindow::_set_status(const std::string& text, const char* colour) {
    if (!status_) return;
    status_->setText(q(text));
    status_->setStyleSheet(colour ? QString("color: %1; background: transparent;").arg(colour) : QString());
}

// cancel_ stays enabled so the user can leave during a slow request; the locked entries keep
// showing the values that were sent.
void PairingWindow::_set_busy(bool busy) {
    busy_ = busy;
    connect_->setEnabled(!busy);
    token_->setEnabled(!busy);
    password_->setEnabled(!busy);
}

void PairingWindow::_connect() {
    if (busy_) return;
    // Trimmed before the checks, so an entry of blanks counts as missing and no thread starts.
    const std::string token = text::trim(token_->text().toStdString());
    const std::string password = text::trim(password_->text().toStdString());
    if (token.empty()) {
        QMessageBox::critical(window_, "Erro", pairing::kNoToken);
        return;
    }
    if (password.empty()) {
        QMessageBox::critical(window_, "Erro", QString::fromUtf8(pairing::kNoPassword));
        return;
    }
    _set_busy(true);
    _set_status("Conectando ao servidor…", kOrange);

    // The answer comes back to the UI thread; a window closed meanwhile drops it.
    auto alive = alive_;
    PairingWindow* self = this;
    // The timer has the dialog as context, so it dies with it. It also lets the posted call return
    // before the step runs, which matters because _on_success opens a message box with its own
    // event loop. self is used after *alive is found set, since the destructor deletes the dialog.
    auto hand_over = [alive, self](std::function<void(PairingWindow&)> step) {
        post_to_ui_thread([alive, self, step] {
            QPointer<QDialog> dlg = *alive;
            if (!dlg) return;
            QTimer::singleShot(0, dlg, [alive, self, step] {
                if (*alive) step(*self);
            });
        });
    };
    try {
        // The worker holds copies and reads no member, so it may outlive the window; being
        // detached, it does not delay a close.
        std::thread([server = server_, token, password, hand_over] {
            try {
                const pairing::Outcome r = pairing::pair(server, token, password);
                if (!r.ok) {
                    hand_over([m = r.message](PairingWindow& w) { w._on_failure(m); });
                    return;
                }
                hand_over([answer = r.value, token](PairingWindow& w) { w._on_success(answer, token); });
            } catch (const std::exception& e) {
                // An exception leaving the thread would end the program, so it becomes a failure
                // shown in the window.
                log()->warn("Erro inesperado no pareamento: {}", e.what());
                hand_over([m = std::string("Erro inesperado: ") + e.what()](PairingWindow& w) { w._on_failure(m); });
            }
        }).detach();
    } catch (const std::exception& e) {
        // Creating the thread can itself throw; this is still the UI thread, so the step is called
        // directly and unlocks the entries.
        _on_failure(std::string("Erro inesperado: ") + e.what());
    }
}

void PairingWindow::_on_failure(const std::string& message) {
    _set_busy(false);
    _set_status("❌ " + message, kRed);
}

void PairingWindow::_on_success(const Json& answer, const std::string& token) {
    _set_busy(false);
    // The first non-blank name wins, with a generic phrase last, so the question below has no gap.
    std::string name = member(answer, "razao_social");
    if (name.empty()) name = member(answer, "nome_fantasia");
    if (name.empty()) name = "a empresa";
    const std::string cnpj = member(answer, "cnpj");
    const std::string identity = !cnpj.empty() ? _format_cnpj(cnpj) : member(answer, "company_id");
    _set_status("✅ Empresa encontrada: " + name, kGreen);

    const std::string question =
        "Vincular este computador à empresa:\n\n" + name + "\nCNPJ: " + identity + "\n\nConfirma?";
    const auto choice = QMessageBox::question(window_, QString::fromUtf8("Confirmar vínculo"), q(question),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    // The question ran an event loop in which a parent may have deleted the dialog, and the labels
    // with it.
    if (!window_) return;
    if (choice != QMessageBox::Yes) {
        _set_status("Vínculo cancelado.", kOrange);
        return;
    }
    // Uses the token that was sent, not the entry's present text. A failure leaves the dialog open
    // and completed false.
    const pairing::Outcome saved = pairing::apply_pairing(answer, token, server_);
    if (!saved.ok) {
        const std::string text = "Falha ao salvar vínculo: " + saved.message;
        log()->warn("{}", text);
        QMessageBox::critical(window_, "Erro", q(text));
        return;
    }
    // Set once the store has succeeded, so a cancelled or failed attempt leaves run() answering
    // false.
    completed = true;
    window_->accept();
}

void PairingWindow::_on_close() {
    if (window_) window_->reject();
}

bool PairingWindow::run() {
    QDialog* dlg = window_;
    if (!dlg) return completed;
    QPointer<QDialog> guard = dlg;
    // A child is raised and focused at once and again a moment later, when the
    // window manager has placed it over its parent.
    QTimer::singleShot(80, dlg, [guard] {
        if (guard) guard->raise();
    });
    // Comes after the raise at 80 ms. token_ is a child of the dialog, so the guard covers it too.
    QTimer::singleShot(120, dlg, [guard, this] {
        if (!guard) return;
        guard->activateWindow();
        if (token_) token_->setFocus();
    });
    // On its own (the start-up's window), the session's termination request
    // is a cancel, as its close box is.
    if (!dlg->parentWidget()) route_termination_to_close(dlg);
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
    token_->setFocus();
    log()->info("Janela de vínculo aberta{}", forced_ ? " (obrigatória)" : "");
    // This nested event loop also delivers the timers above and the worker's steps; accept() or
    // reject() ends it.
    dlg->exec();
    return completed;
}

bool run_pairing(QWidget* parent, const std::string& server_url, bool forced) {
    cloud_link_calls::record(forced ? "run_pairing(forced)" : "run_pairing");
    // An empty address becomes nullopt so that the constructor asks get_server_url(). The window
    // is local, so returning deletes the dialog.
    PairingWindow window(parent, server_url.empty() ? std::nullopt : std::optional<std::string>(server_url), forced);
    return window.run();
}

}  // namespace ui
