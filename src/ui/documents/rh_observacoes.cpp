// The "Observações" dialog: the day's descida observation (shared with the form
// and the polls through "current_observation.txt") and the corral-sheet tab.

#include "ui/documents/rh_observacoes.hpp"

#include <QColorDialog>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>
#include <thread>

#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "store/database.hpp"
#include "sync/cloud_link.hpp"
#include "ui/documents/observation_file.hpp"
#include "ui/documents/rh_fichas_curral.hpp"
#include "ui/documents/rh_fotos_fichas.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace {

constexpr int DIALOG_POLL_MS = 1000;
constexpr int PUSH_RETRY_MS = 30000;
constexpr double PUSH_TIMEOUT_S = 10.0;
// Stands in for a colour that was never chosen, when pushing and as the start of the colour
// dialog. The text box itself keeps its normal colour in that case.
constexpr const char* COR_PADRAO = "#FF0000";

auto log() { return logging_config::get_logger("observacoes"); }
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& v) { return v.toStdString(); }

struct PushState {
    std::uint64_t seq = 0;  // newest push started
    // The waiting retry timer; 0 when none is set.
    TimerId retry_after_id = 0;
};

// Declared ahead because a failed push schedules a retry and the retry starts a push.
void schedule_retry(MainWindow& w);

// Any thread: one POST of the text and colour; true on a 2xx answer.
bool push_observation(const std::string& texto, const std::string& cor) {
    // Trailing slashes are cut below, so that joining the path does not give a double one.
    std::string base = text::trim(database::values().SERVER_URL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Every failure leaves by exception, this one included. The worker catches it, so a missing
    // server address counts as a failed push and is tried again later.
    if (base.empty()) throw std::runtime_error("servidor não configurado");
    std::string url = base + "/api/descida/order";
    // The id goes into the address quoted, and the parameter is left out altogether when there is
    // none.
    if (const std::string id = text::upper(text::trim(db_server_sync::_get_local_company_id())); !id.empty())
        url += "?company_id=" + text::url_quote(id);
    http_client::Headers headers;
    if (const std::string token = text::trim(db_server_sync::_get_local_api_token()); !token.empty())
        headers.emplace_back("X-API-Token", token);
    const Json body = {{"order", nullptr}, {"species", "Bovino"}, {"observacoes", texto}, {"obs_color", cor}};
    auto r = http_client::post_json(url, body, headers, PUSH_TIMEOUT_S);
    if (!r.error.empty()) throw std::runtime_error(r.error);
    if (r.status < 200 || r.status >= 300) throw std::runtime_error("HTTP " + std::to_string(r.status));
    return true;
}

// Starts a push on a worker; its outcome sets or clears the pending mark, unless
// a newer push started since.
void start_push(MainWindow& w, const std::string& texto, const std::string& cor) {
    auto& st = w.feature_state<PushState>();
    // Numbers this push, so that an older one finishing late cannot overwrite its outcome.
    const std::uint64_t seq = ++st.seq;
    // The poster is fetched on the UI thread; the worker uses it to hand back the result and does
    // not touch the window itself.
    auto post = w.timers.poster();
    auto wp = &w;
    auto work = [post, wp, seq, texto, cor] {
        bool ok = false;
        try {
            // An exception leaving a thread's function ends the program, so failures are turned
            // into ok = false here.
            ok = push_observation(texto, cor);
            log()->info("Observações sincronizadas com o servidor. Cor: {}", cor);
        } catch (const std::exception& e) {
            log()->warn("Erro ao sincronizar observações com o servidor: {}", e.what());
        }
        post([wp, seq, ok] {
            auto& st = wp->feature_state<PushState>();
            // If push 1 fails after push 2 has started, its result is ignored and push 2 alone
            // decides whether something is pending.
            if (st.seq != seq) return;
            wp->_obs_push_pending = !ok;
            if (!ok) schedule_retry(*wp);
        });
    };
    try {
        std::thread(work).detach();
    } catch (...) {
        // When no thread can be started, the push is treated like one that failed.
        w._obs_push_pending = true;
        schedule_retry(w);
    }
}

void schedule_retry(MainWindow& w) {
    auto& st = w.feature_state<PushState>();
    // One retry waits at a time; several failures do not pile up timers.
    if (w.timers.pending(st.retry_after_id)) return;
    st.retry_after_id = w.timers.after(PUSH_RETRY_MS, [&w] {
        w.feature_state<PushState>().retry_after_id = 0;
        // A push that went through while the timer was waiting has cleared the mark, so there is
        // nothing left to send.
        if (!w._obs_push_pending) return;
        // Sends the text and colour held now, which may be newer than those that failed.
        start_push(w, w.observacoes_descida, w.observacoes_descida_cor.value_or(COR_PADRAO));
    });
}

void set_text_colour(QPlainTextEdit* box, const std::optional<std::string>& cor) {
    if (!box || !cor || cor->empty()) return;
    QPalette p = box->palette();
    p.setColor(QPalette::Text, QColor(q(*cor)));
    box->setPalette(p);
}

// Shared by the poll, the key filter and the button handlers. The pointers turn null when the
// dialog is deleted, which is how the poll learns that it must end.
struct ObsDialog {
    QPointer<QDialog> d;
    QPointer<QPlainTextEdit> caixa;
};

void dialog_poll(MainWindow& w, std::shared_ptr<ObsDialog> st) {
    // Returns without setting the next timer, so the polling ends with the dialog.
    if (!st->d || !st->caixa) return;
    try {
        // While the hold from recent typing is active the file is not read, so a poll cannot
        // replace text that is being typed.
        if (!obs_file::typing_hold_active(w) && obs_file::exists()) {
            auto f = obs_file::read_observation();
            if (!f) {
                log()->warn("Erro sync dialog: não foi possível ler o arquivo de observação");
            } else if (*f != w.dialog_last_seen) {
                w.dialog_last_seen = *f;
                // Compared in trimmed upper case: a box with "Chuva " is left alone when the file
                // says "CHUVA". Setting the text again would change its case and move the cursor.
                if (*f != text::upper(text::trim(s(st->caixa->toPlainText())))) st->caixa->setPlainText(q(*f));
            }
        }
    } catch (const std::exception& e) {
        log()->warn("Erro sync dialog: {}", e.what());
    }
    // Set again after errors too, so one unreadable file does not end the polling. The dialog is
    // the timer's context, so a deleted dialog cancels the call.
    QTimer::singleShot(DIALOG_POLL_MS, st->d, [&w, st] { dialog_poll(w, st); });
}

void on_key_release(MainWindow& w, QPlainTextEdit* caixa) {
    // The hold starts before the file is written, so that the poll stays away while the text
    // changes.
    obs_file::start_typing_hold(w);
    const std::string t = text::upper(text::trim(s(caixa->toPlainText())));
    // Remembers the box's own text, so the next poll does not take it for a change made elsewhere.
    w.dialog_last_seen = t;
    if (OpResult r = obs_file::write_observation(t); !r)
        log()->warn("Erro ao gravar observação temporária: {}", r.message);
}

void append_history(const std::string& texto) {
    const auto now = std::chrono::system_clock::now();
    // The remainder is the part of the current second: 4200 microseconds give ".004200". That is
    // seven characters and the closing zero, which fills frac exactly.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    Json rec = {{"ESPÉCIE", "Observações"},
                {"OBSERVAÇÕES", texto},
                {"DATA", time_utils::format_local("%d/%m/%Y", now)},
                {"TOTAL", "0"},
                {"TIMESTAMP_MODIFICACAO", time_utils::format_local("%Y-%m-%d %H:%M:%S", now) + frac}};
    // A failure is logged and not thrown, so it does not stop the save.
    const OpResult r = database::salvar_registro(rec);
    if (r) log()->info("Observação salva no histórico CSV.");
    else log()->warn("Erro ao salvar histórico de observações: {}", r.message);
}

void salvar(MainWindow& w, const std::shared_ptr<ObsDialog>& st) {
    try {
        const std::string t = text::trim(s(st->caixa->toPlainText()));
        // The window's copy is set before the push, because a retry reads the text from there.
        w.observacoes_descida = t;
        // Logged only, whereas a failure of the two sheet files below throws and keeps the dialog
        // open.
        if (OpResult r = obs_file::write_observation(t); !r)
            log()->warn("Erro ao salvar obs temp no salvar(): {}", r.message);
        w.dialog_last_seen = text::upper(t);
        // Returns at once; closing the dialog does not wait for the server.
        start_push(w, t, w.observacoes_descida_cor.value_or(COR_PADRAO));
        // An emptied observation is still written and pushed, but adds no history record.
        if (!t.empty()) append_history(t);
        if (w.lbl_observacoes_view) {
            w.lbl_observacoes_view->setPlainText(q(t));
            set_text_colour(w.lbl_observacoes_view, w.observacoes_descida_cor);
        }
        // A value that is not an object is saved as an empty one, so the file holds an object in
        // either case.
        const Json mapa = w.observacoes_fichas_curral.is_object() ? w.observacoes_fichas_curral : Json::object();
        if (OpResult r = files::write_atomic(w._obs_fichas_curral_file, json_utils::dumps_indented(mapa, 2)); !r)
            throw std::runtime_error(r.message);
        if (OpResult r = _save_imagens_fichas_curral_file(w); !r) throw std::runtime_error(r.message);
        // Comes last, so it is reached after both sheet files have been written.
        st->d->close();
    } catch (const std::exception& e) {
        // The dialog stays open, so nothing typed is lost and the save can be tried again.
        QMessageBox::critical(st->d, "Erro", q(std::string("Erro ao salvar observação: ") + e.what()));
    }
}

class CaixaFiltro : public QObject {
public:
    CaixaFiltro(MainWindow& w, std::shared_ptr<ObsDialog> st, QObject* parent)
        : QObject(parent), w_(w), st_(std::move(st)) {}

protected:
    bool eventFilter(QObject* obj, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && (k->modifiers() & Qt::ControlModifier)) {
                salvar(w_, st_);
                // Swallows the key, so Ctrl+Enter adds no line break. Closing defers the deletion
                // of the dialog, so the box still exists when this returns. Enter without Ctrl
                // passes on and starts a new line.
                return true;
            }
        } else if (e->type() == QEvent::KeyRelease) {
            // The file is written on release, when the box already holds the typed character.
            if (auto* caixa = qobject_cast<QPlainTextEdit*>(obj)) on_key_release(w_, caixa);
        }
        return false;
    }

private:
    MainWindow& w_;
    std::shared_ptr<ObsDialog> st_;
};

}  // namespace

// Builds the modal dialog and returns while it is open; the shared ObsDialog lives on in the
// handlers. Text and colour are filled in before the key filter and the poll start, so the filling
// is not taken for typing.
void abrir_observacoes_descida(MainWindow& w) {
    auto st = std::make_shared<ObsDialog>();
    auto* d = new QDialog(w.janela_principal);
    st->d = d;
    d->setObjectName("dialogo_observacoes");
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowTitle("Observações");
    try {
        fit_popup(d, 640, 560);
    } catch (...) {
        d->resize(640, 560);
    }
    d->setMinimumSize(580, 480);
    d->setModal(true);

    auto* v = new QVBoxLayout(d);
    auto* tabs = new QTabWidget(d);
    v->addWidget(tabs, 1);
    auto* aba_obs = new QWidget(tabs);
    auto* vo = new QVBoxLayout(aba_obs);
    auto* cab = new QLabel("Observações para o Relatório:", aba_obs);
    cab->setStyleSheet("font-weight: bold; font-size: 13pt;");
    vo->addWidget(cab);
    vo->addWidget(new QLabel("(Enter = Nova Linha | Ctrl+Enter = Salvar)", aba_obs));
    auto* caixa = new QPlainTextEdit(aba_obs);
    caixa->setObjectName("texto_observacoes");
    caixa->setMinimumSize(540, 180);
    QFont f = caixa->font();
    f.setPointSize(16);
    caixa->setFont(f);
    vo->addWidget(caixa, 1);
    st->caixa = caixa;
    tabs->addTab(aba_obs, "OBSERVAÇÕES");
    auto* aba_fichas = new QWidget(tabs);
    construir_aba_fichas_curral(w, aba_fichas);
    tabs->addTab(aba_fichas, "FICHAS DE CURRAL");

    auto* barra = new QHBoxLayout;
    auto* cor = new QPushButton("COR DO TEXTO", d);
    auto* salvar_btn = new QPushButton("SALVAR E FECHAR", d);
    salvar_btn->setStyleSheet("background: #28a745; color: white; font-weight: bold; padding: 6px 14px;");
    barra->addWidget(cor);
    barra->addStretch();
    barra->addWidget(salvar_btn);
    v->addLayout(barra);

    std::string inicial = w.observacoes_descida;
    try {
        if (w.lbl_observacoes_view) {
            const std::string box = text::trim(s(w.lbl_observacoes_view->toPlainText()));
            // The text in the main window's box wins over the stored one; an empty box leaves the
            // stored text.
            if (!box.empty()) inicial = box;
        }
    } catch (const std::exception& e) {
        log()->warn("Erro ao carregar observações: {}", e.what());
    }
    caixa->setPlainText(q(inicial));
    set_text_colour(caixa, w.observacoes_descida_cor);

    caixa->installEventFilter(new CaixaFiltro(w, st, caixa));
    QObject::connect(salvar_btn, &QPushButton::clicked, d, [&w, st] { salvar(w, st); });
    QObject::connect(cor, &QPushButton::clicked, d, [&w, st] {
        const QColor atual(q(w.observacoes_descida_cor.value_or(COR_PADRAO)));
        const QColor escolhida = QColorDialog::getColor(atual, st->d, "Escolher Cor do Texto");
        // Cancelling the colour dialog gives an invalid colour, and the present one stays.
        if (!escolhida.isValid()) return;
        // Kept in the main window at once, before any save; the server gets it with the next push.
        w.observacoes_descida_cor = s(escolhida.name());
        set_text_colour(st->caixa, w.observacoes_descida_cor);
    });

    d->show();
    d->raise();
    d->activateWindow();
    caixa->setFocus();
    // The box is the timer's context, so the call is dropped if the dialog is gone by then.
    QTimer::singleShot(100, caixa, [caixa] { caixa->setFocus(); });
    // Must come before the poll, whose first round runs immediately: a file holding the same text
    // is then no change, while a different one replaces the box.
    w.dialog_last_seen = text::upper(text::trim(s(caixa->toPlainText())));
    dialog_poll(w, st);
}

}  // namespace ui
