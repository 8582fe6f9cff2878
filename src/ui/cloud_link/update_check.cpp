/*
 * Asks the server whether a newer desktop version exists and shows the user the answer. A check
 * copies what it needs on the UI thread, waits for the reply on a detached thread and posts a
 * CheckResult back, so windows and timers are touched on the UI thread alone. There the result's
 * kind and whether the user asked decide between the offer, a message and silence. The timer id in
 * UpdateCheckState keeps automatic checks going: a run that finds nothing arms the next. Accepting
 * the offer leads to the self-update in a packaged install and to the browser elsewhere.
 */
#include "ui/cloud_link/update_check.hpp"

#include <QDesktopServices>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cctype>
#include <chrono>
#include <thread>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"
#include "sync/cloud_link.hpp"
#include "sync/install.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/self_update_window.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace {

auto logger() { return logging_config::get_logger("update_check"); }

constexpr double kCheckTimeoutSeconds = 8.0;

// Reads a reply member as trimmed text, whatever its JSON type: a number 5 gives "5", while a
// missing or null member gives "", the same as an empty string.
std::string field(const Json& j, const char* key) {
    if (!j.is_object() || !j.contains(key)) return "";
    const Json& v = j[key];
    if (v.is_string()) return text::trim(v.get<std::string>());
    if (v.is_null()) return "";
    return text::trim(v.dump());
}

// One answer of the server, as the UI thread acts on it.
struct CheckResult {
    // Starts as failed, so the early returns in ask_server report a failure without setting
    // anything.
    enum class Kind { failed, up_to_date, newer } kind = Kind::failed;
    std::string latest, url, notes, installer_name, sha256;
};

// Runs on the check's worker thread and blocks it for the request. A transport error, a status
// other than 200 or a body that is no JSON object comes back as failed, with a log line.
CheckResult ask_server(const std::string& base, const std::string& version) {
    CheckResult r;
    // The current second goes into the address, so checks made at different times ask for
    // different URLs and a cache keyed by URL holds no earlier answer for them.
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto reply = http_client::get(_update_check_url(base, now, version), {}, kCheckTimeoutSeconds);
    if (!reply.error.empty() || reply.status != 200) {
        logger()->info("Verificação de atualização sem resposta: {}",
                       reply.error.empty() ? "HTTP " + std::to_string(reply.status) : reply.error);
        return r;
    }
    const auto body = reply.json();
    if (!body || !body->is_object()) {
        logger()->info("Verificação de atualização: resposta não é um objeto JSON");
        return r;
    }
    r.latest = field(*body, "latest_version");
    r.url = field(*body, "download_url");
    r.notes = field(*body, "notes");
    r.installer_name = field(*body, "installer_name");
    r.sha256 = field(*body, "sha256");
    // The parts compare as numbers from left to right: 1.10.0 is newer than 1.9.3 because 10 > 9,
    // where a text comparison would say the opposite. A reply without latest_version counts as up
    // to date, not as failed.
    const bool newer = !r.latest.empty() && _parse_version_tuple(r.latest) > _parse_version_tuple(version);
    r.kind = newer ? CheckResult::Kind::newer : CheckResult::Kind::up_to_date;
    return r;
}

// Cancels the pending check before arming another, so a manual check that ends here replaces the
// automatic timer and does not start a second chain beside it.
void schedule_next(MainWindow& w) {
    auto& st = w.feature_state<UpdateCheckState>();
    w.timers.cancel(st._update_check_after_id);
    st._update_check_after_id =
        w.timers.after(_DESKTOP_UPDATE_CHECK_MS, [&w] { _check_desktop_update_async(w, false); });
}

QLabel* plain_label(QWidget* parent, const std::string& text, const UiFont& font, const QString& color = {}) {
    auto* l = rotulo(parent, QString::fromStdString(text), font, color);
    l->setTextFormat(Qt::PlainText);
    // Plain text shows markup characters in a version or message as they are.
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    return l;
}

// An emoji label, or the text in its place when no font here can draw it.
QLabel* icon_label(QWidget* parent, const QString& emoji, int size, const QString& fallback) {
    QFont f("Segoe UI Emoji", size);
    const QFontMetrics m(f);
    // Looks only at the emoji's first code point; the emptiness test must come first because
    // front() needs an element.
    const bool drawable = !emoji.isEmpty() && m.inFontUcs4(emoji.toUcs4().front());
    auto* l = drawable ? rotulo(parent, emoji, {"Segoe UI Emoji", size, false})
                       : rotulo(parent, fallback, {"Arial", 20, true});
    l->setAlignment(Qt::AlignCenter);
    return l;
}

QDialog* fixed_popup(QWidget* parent, const char* name, const char* title, int width, int height) {
    QDialog* dlg = janela_popup(parent, name, title, width, height);
    dlg->setFixedSize(dlg->size());
    return dlg;
}

// A window's button row: buttons of a height a finger or a mouse finds easily,
// the row kept whole at the bottom of a fixed window.
QPushButton* row_button(QPushButton* b, int width) {
    b->setFixedSize(width, 34);
    return b;
}

// A box that does not hold the UI thread in a loop of its own: a check's
// answer arrives at any moment, also while the user works in another dialog.
void show_box(MainWindow& w, QMessageBox::Icon icon, const char* title, const std::string& text) {
    auto* box = new QMessageBox(icon, QString::fromUtf8(title), QString::fromStdString(text), QMessageBox::Ok,
                                w.janela_principal);
    // show() returns at once and nobody keeps the pointer, so the box has to free itself when
    // closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setModal(false);
    box->show();
}

// Without a download address there is nothing to start, so a simple box with the versions and
// notes replaces the download window.
void offer(MainWindow& w, const CheckResult& r) {
    const std::string current = config::globals().APP_VERSION;
    if (r.url.empty()) {
        std::string text = "Atualização disponível: " + current + " → " + r.latest;
        if (!r.notes.empty()) text += "\n\n" + r.notes;
        show_box(w, QMessageBox::Information, "Atualização", text);
        return;
    }
    // Copies for the button's callback: it runs when the user clicks, long after the posted result
    // that r refers to is gone.
    const std::string url = r.url, name = r.installer_name, sha = r.sha256;
    abrir_janela_atualizacao(w.janela_principal, current, r.latest, r.notes, r.url, [&w, url, name, sha] {
        try {
            if (_is_packaged()()) _apply_self_update(w, url, name, sha);
            else _open_in_browser()(url);
        } catch (const std::exception& e) {
            _mostrar_erro_download(w, e.what(), url);
            // Passed on after the error window so that the click handler in
            // abrir_janela_atualizacao logs it too; that handler stops it there.
            throw;
        }
    });
}

}  // namespace

// Takes the first three dot-separated parts and keeps only their digits; absent or digitless parts
// are 0. "v2.10" gives {2, 10, 0}: the first part ends at index 2, the second at the text's end,
// 5, and start = 6 then stops the loop. A number too large for long makes stol throw, and the
// whole result becomes {0, 0, 0}.
std::array<long, 3> _parse_version_tuple(std::string_view text) {
    std::array<long, 3> out{0, 0, 0};
    try {
        const std::string t = text::trim(text);
        std::size_t start = 0;
        for (int i = 0; i < 3 && start <= t.size(); ++i) {
            // find gives npos for the last part; min turns that into the text's end.
            const auto end = std::min(t.find('.', start), t.size());
            std::string digits;
            for (std::size_t k = start; k < end; ++k)
                if (std::isdigit(static_cast<unsigned char>(t[k]))) digits += t[k];
            out[static_cast<std::size_t>(i)] = digits.empty() ? 0 : std::stol(digits);
            start = end + 1;
        }
    } catch (...) {
        return {0, 0, 0};
    }
    return out;
}

std::string _update_check_url(const std::string& base, long long now_seconds, const std::string& version) {
    return base + "/api/desktop/update?t=" + text::url_quote(std::to_string(now_seconds)) +
           "&v=" + text::url_quote(version);
}

// Returns a reference to the stored function, so a caller can put another in its place, and offer
// calls whichever is there at the click.
std::function<void(const std::string&)>& _open_in_browser() {
    static std::function<void(const std::string&)> fn = [](const std::string& url) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
    return fn;
}

std::function<bool()>& _is_packaged() {
    static std::function<bool()> fn = [] {
        std::error_code ec;
        // The error_code overload does not throw on a file-system error; it answers false, which
        // sends the download to the browser.
        return std::filesystem::is_directory(platform::executable_dir() / install::kRuntimeFolder, ec);
    };
    return fn;
}

// notificar_manual is true when the user asked: only then do "up to date" and "failed" show a
// window. An automatic check stays silent on both and arms its successor.
void _check_desktop_update_async(MainWindow& w, bool notificar_manual) {
    cloud_link_calls::record("_check_desktop_update_async");
    const auto post = w.timers.poster();
    // Address and version are read here, before the thread starts, so the worker uses its own
    // copies and merely carries the window pointer to the posted function.
    const std::string base = config::server_url();
    const std::string version = config::globals().APP_VERSION;
    MainWindow* wp = &w;
    std::thread([post, wp, notificar_manual, base, version] {
        const CheckResult r = ask_server(base, version);
        post([wp, notificar_manual, r] {
            MainWindow& w = *wp;
            switch (r.kind) {
                case CheckResult::Kind::newer:
                    // Armed before the offer, so the next check stands whatever happens while the
                    // window is built.
                    schedule_next(w);
                    offer(w, r);
                    break;
                case CheckResult::Kind::up_to_date:
                    // A manual check leaves the automatic timer as it was, here and on failure;
                    // re-arming would push the next automatic check back.
                    if (notificar_manual) _mostrar_ja_atualizado(w);
                    else schedule_next(w);
                    break;
                case CheckResult::Kind::failed:
                    if (notificar_manual) _mostrar_erro_verificacao(w);
                    else schedule_next(w);
                    break;
            }
        });
    }).detach();
}

void abrir_atualizacoes(MainWindow& w) {
    cloud_link_calls::record("abrir_atualizacoes");
    _check_desktop_update_async(w, true);
}

// The window knows nothing of how a download works: it closes itself and calls ao_baixar. An empty
// download_url gives a notice and a close button instead, and ao_baixar is then not used.
QDialog* abrir_janela_atualizacao(QWidget* parent, const std::string& versao_atual, const std::string& versao_nova,
                                  const std::string& notas, const std::string& download_url,
                                  std::function<void()> ao_baixar) {
    QDialog* dlg = fixed_popup(parent, "janela_atualizacao", "Atualização disponível", 460, 340);
    auto* col = new QVBoxLayout(dlg);
    col->addWidget(icon_label(dlg, QString::fromUtf8("🔄"), 34, QString::fromUtf8("ATUALIZAÇÃO")));
    col->addWidget(plain_label(dlg, "Nova versão disponível", {"Arial", 17, true}));
    col->addWidget(plain_label(dlg, "Versão atual: " + versao_atual + "  →  Nova: " + versao_nova, {"Arial", 14}));
    if (!notas.empty()) {
        auto* box = new QPlainTextEdit(dlg);
        box->setObjectName("notas");
        box->setPlainText(QString::fromStdString(notas));
        box->setReadOnly(true);
        box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        // With no horizontal scroll bar, a long word or address in the notes must break anywhere
        // to stay readable.
        box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Long notes scroll inside this height and so cannot push the button row out of the fixed
        // window.
        box->setFixedHeight(80);
        col->addWidget(box);
    }
    auto* row = new QHBoxLayout();
    if (download_url.empty()) {
        col->addWidget(plain_label(dlg, "O download ainda não está disponível.", {"Arial", 12}, "#b91c1c"));
        auto* close = botao_cor(dlg, "Fechar", "#64748b", "#475569");
        row_button(close, 140);
        QObject::connect(close, &QPushButton::clicked, dlg, &QDialog::close);
        row->addWidget(close);
    } else {
        auto* go = botao_cor(dlg, "Baixar agora", "#16a34a", "#15803d");
        row_button(go, 170);
        auto* later = botao_cor(dlg, "Agora não", "#64748b", "#475569");
        row_button(later, 130);
        QObject::connect(go, &QPushButton::clicked, dlg, [dlg, ao_baixar] {
            dlg->close();
            try {
                // Calling an empty std::function would throw, so a window opened without an action
                // just closes.
                if (ao_baixar) ao_baixar();
            } catch (const std::exception& e) {
                // Exceptions must not leave a slot into Qt's event loop; this one ends in the log.
                logger()->warn("Erro ao iniciar download da atualização: {}", e.what());
            }
        });
        QObject::connect(later, &QPushButton::clicked, dlg, &QDialog::close);
        row->addWidget(go);
        row->addWidget(later);
    }
    col->addLayout(row);
    mostrar_janela(dlg);
    return dlg;
}

void _mostrar_ja_atualizado(MainWindow& w) {
    try {
        QDialog* dlg = fixed_popup(w.janela_principal, "janela_ja_atualizado", "Atualizações", 400, 230);
        auto* col = new QVBoxLayout(dlg);
        col->addWidget(icon_label(dlg, QString::fromUtf8("✅"), 30, "OK"));
        col->addWidget(plain_label(dlg, "Seu programa está atualizado", {"Arial", 16, true}));
        col->addWidget(plain_label(dlg, "Versão instalada: " + config::globals().APP_VERSION, {"Arial", 13}));
        auto* row = new QHBoxLayout();
        auto* again = botao_cor(dlg, "Verificar novamente", "#2563eb", "#1d4ed8");
        row_button(again, 180);
        auto* close = botao_cor(dlg, "Fechar", "#64748b", "#475569");
        row_button(close, 120);
        MainWindow* wp = &w;
        // Closes this window first; the new check's answer opens its own.
        QObject::connect(again, &QPushButton::clicked, dlg, [dlg, wp] {
            dlg->close();
            _check_desktop_update_async(*wp, true);
        });
        QObject::connect(close, &QPushButton::clicked, dlg, &QDialog::close);
        row->addWidget(again);
        row->addWidget(close);
        col->addLayout(row);
        mostrar_janela(dlg);
    } catch (const std::exception& e) {
        logger()->warn("Erro ao exibir janela de atualização: {}", e.what());
    }
}

// Reached only from a check the user asked for; an automatic one that fails leaves just its log
// line.
void _mostrar_erro_verificacao(MainWindow& w) {
    show_box(w, QMessageBox::Warning, "Atualizações",
             "Não foi possível verificar atualizações agora.\n"
             "Verifique sua conexão com a internet e tente novamente.");
}

}  // namespace ui
