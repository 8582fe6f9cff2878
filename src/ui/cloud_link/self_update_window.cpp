/*
 * Runs an update from the window's side: it refuses a second run, shows progress, then either ends
 * the program or reports the failure. _apply_self_update builds the progress window and starts a
 * thread that calls self_update::run_update, whose hooks and result return to the UI thread
 * through the timers' poster. Success leads to hand_over, which arms a timed exit before entering
 * the close path; failure leads to fail, which clears the flag and opens the error window. The
 * state lives on the main window, and its widget pointers become null when the progress window is
 * destroyed.
 */
#include "ui/cloud_link/self_update_window.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/logging_config.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/update_check.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace {

auto logger() { return logging_config::get_logger("self_update"); }

struct SelfUpdateState {
    std::atomic<bool> updating{false};
    QPointer<QDialog> window;
    QPointer<QLabel> line;
    QPointer<QProgressBar> bar;
};

SelfUpdateState& state(MainWindow& w) { return w.feature_state<SelfUpdateState>(); }

void build_progress_window(MainWindow& w) {
    auto& st = state(w);
    QDialog* dlg = janela_popup(w.janela_principal, "janela_atualizando", "Atualizando...", 460, 170);
    dlg->setFixedSize(dlg->size());
    auto* col = new QVBoxLayout(dlg);
    st.line = rotulo(dlg, QString::fromUtf8("Baixando atualização... 0%"), {"Arial", 13, true});
    st.line->setObjectName("linha");
    st.line->setAlignment(Qt::AlignCenter);
    st.bar = new QProgressBar(dlg);
    st.bar->setRange(0, 100);
    st.bar->setValue(0);
    // The percentage is already in the line above the bar.
    st.bar->setTextVisible(false);
    auto* hint = rotulo(dlg,
                        QString::fromUtf8("O programa será fechado e reaberto automaticamente.\n"
                                          "Não feche nem desligue o computador."),
                        {"Arial", 11}, "#64748b");
    hint->setAlignment(Qt::AlignCenter);
    col->addWidget(st.line);
    col->addWidget(st.bar);
    col->addWidget(hint);
    st.window = dlg;
    mostrar_janela(dlg);
}

void show_line(MainWindow& w, const QString& text, int percent) {
    auto& st = state(w);
    // The line and the bar are checked separately because the window may be closed, or may never
    // have been built, while the update goes on.
    if (st.line) st.line->setText(text);
    if (!st.bar) return;
    // A range of 0 to 0 makes Qt draw a busy bar. Nothing here restores 0 to 100, so percentages
    // have to come before the first negative value.
    if (percent < 0) st.bar->setRange(0, 0);  // indeterminate
    else st.bar->setValue(percent);
}

void fail(MainWindow& w, const std::string& message, const std::string& url) {
    auto& st = state(w);
    if (st.window) st.window->close();
    // Cleared before the error window opens, so a new update can be started while that window is
    // still showing.
    st.updating = false;
    _mostrar_erro_download(w, message, url);
}

// The program ends through its own close path (tunnel, channel servers and
// queued saves first, so no child keeps "_internal" open); the bound ends it
// anyway when that close hangs.
void hand_over(MainWindow& w, bool powershell) {
    auto& seams = _self_update_seams();
    show_line(w, QString::fromUtf8("Preparando atualização..."), -1);
    const auto bound = powershell ? seams.powershell_bound : seams.bound;
    // _Exit runs no destructors and no exit handlers, so a lock or thread that hangs the close
    // path cannot hold this exit up as well.
    auto exit_process = seams.exit_process ? seams.exit_process : [](int code) { std::_Exit(code); };
    // Started before the close path, which may block the UI thread. The defaults allow 2.5
    // seconds, or 180 seconds when the outcome has its powershell flag set.
    std::thread([bound, exit_process] {
        std::this_thread::sleep_for(bound);
        exit_process(0);
    }).detach();
    if (seams.close) seams.close(w);
    else on_close(w);
}

}  // namespace

SelfUpdateSeams& _self_update_seams() {
    static SelfUpdateSeams s;
    return s;
}

bool _is_self_updating(MainWindow& w) { return state(w).updating; }

void _apply_self_update(MainWindow& w, const std::string& download_url, const std::string& installer_name,
                        const std::string& sha256) {
    auto& st = state(w);
    // Sets the flag and reads its old value in one atomic step; an old value of true means an
    // update is already under way.
    if (st.updating.exchange(true)) return;
    try {
        build_progress_window(w);
    } catch (const std::exception& e) {
        // The update goes on without a progress window, since show_line copes with missing
        // widgets.
        logger()->warn("Janela de progresso da atualização indisponível: {}", e.what());
    }
    self_update::UpdateRequest req;
    req.url = download_url;
    req.installer_name = installer_name;
    req.expected_sha256 = sha256;
    // Runs before the thread copies the request, so the changes reach the download, and a changed
    // url is also the one offered in the error window.
    if (_self_update_seams().adjust) _self_update_seams().adjust(req);
    const auto post = w.timers.poster();
    MainWindow* wp = &w;
    try {
        std::thread([post, wp, req] {
            self_update::UpdateHooks hooks;
            // The line changes once per whole percent: posting every piece
            // would queue thousands of repaints and keep the UI thread busy.
            hooks.progress = [post, wp, shown = -1](double, int percent) mutable {
                if (percent == shown) return;
                shown = percent;
                post([wp, percent] {
                    show_line(*wp, QString::fromUtf8("Baixando atualização... %1%").arg(percent), percent);
                });
            };
            hooks.installing = [post, wp] {
                post([wp] {
                    show_line(*wp, QString::fromUtf8("Instalando atualização... (pode levar alguns minutos)"), -1);
                });
            };
            const auto out = self_update::run_update(req, hooks);
            // Posted because both outcomes touch widgets, and the close path must start on the UI
            // thread.
            post([wp, out, url = req.url] {
                if (out.ok) hand_over(*wp, out.powershell);
                else fail(*wp, out.error, url);
            });
        }).detach();
    } catch (const std::exception&) {
        // Reached when the thread could not be created. Going through fail also clears the flag,
        // which would otherwise block later attempts.
        fail(w, "Não foi possível iniciar o download da atualização.", download_url);
    }
}

void _mostrar_erro_download(MainWindow& w, const std::string& message, const std::string& download_url) {
    const std::string text = message.empty() ? "Erro desconhecido." : message;
    try {
        QDialog* dlg = janela_popup(w.janela_principal, "janela_erro_download", "Atualização", 440, 260);
        dlg->setFixedSize(dlg->size());
        auto* col = new QVBoxLayout(dlg);
        auto* icon = rotulo(dlg, QString::fromUtf8("⚠️"), {"Segoe UI Emoji", 28, false});
        icon->setAlignment(Qt::AlignCenter);
        auto* head = rotulo(dlg, "Falha ao baixar a atualização", {"Arial", 15, true});
        head->setAlignment(Qt::AlignCenter);
        auto* box = new QPlainTextEdit(dlg);
        box->setObjectName("mensagem");
        box->setPlainText(QString::fromStdString(text));
        box->setReadOnly(true);
        box->setWordWrapMode(QTextOption::WordWrap);
        box->setFixedHeight(70);
        auto* manual = botao_cor(dlg, "Baixar manualmente", "#2563eb", "#1d4ed8");
        manual->setFixedWidth(170);
        auto* close = botao_cor(dlg, "Fechar", "#64748b", "#475569");
        close->setFixedWidth(110);
        QObject::connect(manual, &QPushButton::clicked, dlg, [dlg, download_url] {
            // Closed before the browser opens; with an empty address the button merely closes the
            // window.
            dlg->close();
            if (!download_url.empty()) _open_in_browser()(download_url);
        });
        QObject::connect(close, &QPushButton::clicked, dlg, &QDialog::close);
        auto* row = new QHBoxLayout();
        row->addWidget(manual);
        row->addWidget(close);
        col->addWidget(icon);
        col->addWidget(head);
        col->addWidget(box);
        col->addLayout(row);
        mostrar_janela(dlg);
    } catch (const std::exception&) {
        // Used when building the window above throws. exec blocks until the user answers, unlike
        // the window, which returns at once.
        QMessageBox box(QMessageBox::Question, "Atualização",
                        QString::fromStdString("Falha ao baixar a atualização:\n\n" + text + "\n\nBaixar manualmente?"),
                        QMessageBox::Yes | QMessageBox::No, w.janela_principal);
        // The message may hold characters that Qt would otherwise take for markup.
        box.setTextFormat(Qt::PlainText);
        if (box.exec() == QMessageBox::Yes && !download_url.empty()) _open_in_browser()(download_url);
    }
}

}  // namespace ui
