// Start-up: the splash card, the fitting of the window behind it, its reveal,
// and the deferred data load.

#include "ui/window/ui_ops_splash.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>

#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "store/records/db_curral.hpp"
#include "sync/cloud_link.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/form/fm_campos.hpp"
#include "ui/form/gta_prefill.hpp"
#include "ui/form/ui_ops_formulario.hpp"
#include "ui/kit/splash_screen.hpp"
#include "ui/main_window.hpp"
#include "ui/window/ui_ops_interface.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// Runs the start-up as two timer chains that meet in SplashState. One chain fits the transparent
// window step by step, each step arming the next; the other polls a ready flag from the card, and
// once it is set closes the card and reveals the window. A step that cannot go on sets the flag as
// well, so a broken chain still leads to the reveal. The resize filter installed on the way keeps
// refitting the form afterwards, while the data load runs apart from both chains.
constexpr int kAdaptacaoMs = 50;      // splash -> hidden adaptation
constexpr int kSondaFechamentoMs = 60;
constexpr int kPassoOcultoMs = 150;
constexpr int kPassoVisivelMs = 200;
constexpr int kMaxTentativas = 10;
constexpr int kVisibilidadeMs = 1000;

auto log() { return logging_config::get_logger("splash"); }

SplashState& estado(MainWindow& w) { return w.feature_state<SplashState>(); }

QRect tela(MainWindow& w) {
    // The window's own screen comes first, then the primary one; with neither usable, a fixed size
    // keeps the callers' arithmetic meaningful.
    QScreen* screen = w.janela_principal ? w.janela_principal->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen && screen->geometry().width() > 0 && screen->geometry().height() > 0) return screen->geometry();
    return {0, 0, 1366, 768};
}

// The pending layout work, so that the next step measures the settled layout.
void processar_pendencias() {
    try {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    } catch (...) {
    }
}

// Arms the next step; when it cannot be armed the splash closes at once.
void armar(MainWindow& w, int ms, void (*passo)(MainWindow&)) {
    TimerId id = 0;
    try {
        id = w.timers.after(ms, [&w, passo] { passo(w); });
    } catch (...) {
        id = 0;
    }
    // An id of 0 means nothing was armed. No later step would then set the flag, and the poll
    // would keep the card up for good.
    if (id == 0) _mark_splash_ready(w);
}

// Every resize of the window, and of the left panel's content, refits the form
// at the next idle moment, for the life of the window.
class Reajuste : public QObject {
public:
    Reajuste(MainWindow& w, QObject* parent) : QObject(parent), w_(w) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Every path returns false, so the event still reaches the widget it was meant for.
        if (event->type() != QEvent::Resize) return false;
        auto& st = estado(w_);
        // A burst of resizes shares the one refit already queued.
        if (w_.timers.pending(st.fit_after_id)) return false;
        // The callback captures the main window and not this filter, which is a child of the root
        // widget and may be destroyed before the idle moment comes.
        MainWindow& w = w_;
        st.fit_after_id = w.timers.after_idle([&w] {
            // Cleared before the fit runs, so the state does not name a timer that has already
            // fired.
            estado(w).fit_after_id = 0;
            _auto_scale_ui_fit(w);
        });
        return false;
    }

private:
    MainWindow& w_;
};

void sondar_fechamento(MainWindow& w) {
    auto& st = estado(w);
    SplashScreen* splash = st.splash.data();
    if (!splash) return;
    if (!st._splash_ready_to_close) {
        // The card is the timer's context object, so Qt drops the call if the card is destroyed.
        // The poll does not go through the window's timers and keeps running when those fail to
        // arm a step.
        QTimer::singleShot(kSondaFechamentoMs, splash, [&w] { sondar_fechamento(w); });
        return;
    }
    try {
        splash->manter_no_topo(false);
        splash->hide();
        // Deletion waits for the event loop, because this function is itself running in a call
        // made in the card's context.
        splash->deleteLater();
    } catch (...) {
    }
    st.splash = nullptr;
    // Outside the try block, so the window appears even when hiding the card threw.
    _reveal_main_window(w);
}

void carregar_observacao_inicial(MainWindow& w) {
    try {
        std::string texto;
        const fs::path arquivo = config::get_company_obs_temp_path();
        std::error_code ec;
        if (fs::exists(arquivo, ec)) {
            const auto lido = json_utils::read_text(arquivo);
            // A file that cannot be read, or holds only blanks, ends as empty text and falls
            // through to the database. Only the file's text is upper-cased here.
            texto = lido ? text::upper(text::trim(*lido)) : std::string();
        }
        if (texto.empty()) texto = db_curral::get_latest_general_observation();
        // With no text from either source the fields and the text box keep what they have.
        if (texto.empty()) return;
        w.observacoes_descida = texto;
        w.last_loaded_obs = texto;
        if (auto* caixa = w.campos_entrada_lote.get_as<QPlainTextEdit>("observacoes"))
            caixa->setPlainText(QString::fromStdString(texto));
    } catch (const std::exception& e) {
        log()->warn("Erro ao carregar observação inicial: {}", e.what());
    }
}

// A JSON object file becomes the map; another JSON value leaves it; a file that
// cannot be read or parsed empties it; a missing file leaves it.
void carregar_mapa(const fs::path& arquivo, Json& mapa) {
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // missing and leaves the map.
    if (arquivo.empty() || !fs::exists(arquivo, ec)) return;
    const auto texto = json_utils::read_text(arquivo);
    const auto lido = texto ? json_utils::parse(*texto) : std::nullopt;
    if (!lido) {
        mapa = Json::object();
        return;
    }
    if (lido->is_object()) mapa = *lido;
}

}  // namespace

bool escala_mudou(std::optional<double> atual, std::optional<double> anterior) {
    // From 1.0 to 0.8 is a move, from 0.8 to 0.802 is not. A missing reading gives false, which
    // the callers take as settled.
    return atual && anterior && std::abs(*atual - *anterior) > 0.005;
}

void exibir_splash_screen(MainWindow& w) {
    auto& st = estado(w);
    auto* splash = new SplashScreen(w.janela_principal);
    st.splash = splash;

    // Each of the two checks has its own try block: if one fails to start, that is logged and the
    // start-up goes on.
    try {
        _schedule_pairing_watchdog(w);
    } catch (const std::exception& e) {
        log()->warn("Falha ao iniciar watchdog de pareamento: {}", e.what());
    }
    try {
        _schedule_periodic_token_check(w);
    } catch (const std::exception& e) {
        log()->warn("Falha ao iniciar verificação periódica do token: {}", e.what());
    }

    try {
        const QRect t = tela(w);
        // The screen's own origin is added so that the card is centred on a secondary screen too.
        splash->move(t.x() + (t.width() - SplashScreen::LARGURA) / 2, t.y() + (t.height() - SplashScreen::ALTURA) / 2);
        splash->show();
        processar_pendencias();
        splash->raise();
        splash->manter_no_topo(true);
    } catch (...) {
    }
    // Must come before the first step is armed: a failed arming sets this flag at once, and
    // resetting it afterwards would leave the card waiting.
    st._splash_ready_to_close = false;

    armar(w, kAdaptacaoMs, _start_hidden_adaptation);
    QTimer::singleShot(kSondaFechamentoMs, splash, [&w] { sondar_fechamento(w); });
}

void _ensure_main_invisible(MainWindow& w) {
    try {
        if (w.janela_principal) w.janela_principal->setWindowOpacity(0.0);
    } catch (...) {
    }
    processar_pendencias();
}

void _start_hidden_adaptation(MainWindow& w) {
    auto* root = w.janela_principal.data();
    if (!root) {
        // Without a window there is nothing to fit; the poll still closes the card, and the reveal
        // then returns early.
        _mark_splash_ready(w);
        return;
    }
    try {
        root->setGeometry(tela(w));
        root->show();
        _ensure_main_invisible(w);
        auto& st = estado(w);
        // Binding twice would put two filters on the same widgets. The filter's parent is the root
        // widget, which deletes it.
        if (!st.refit_bound) {
            auto* reajuste = new Reajuste(w, root);
            root->installEventFilter(reajuste);
            if (w.left_content) w.left_content->installEventFilter(reajuste);
            st.refit_bound = true;
        }
    } catch (...) {
    }
    armar(w, kPassoOcultoMs, _adapt_and_reveal);
}

void _adapt_and_reveal(MainWindow& w) {
    auto& st = estado(w);
    st._adapt_tries = 0;
    // Taken before the fit, so the first check compares against the old scale. If no scale has
    // been stored yet, that check sees no move and goes straight to maximising; the on-screen step
    // does the settling.
    st._adapt_prev_scale = w._ui_scale_value;
    _ensure_main_invisible(w);
    try {
        _auto_scale_ui_fit(w);
    } catch (...) {
    }
    armar(w, kPassoOcultoMs, _check_scale_settled);
}

void _check_scale_settled(MainWindow& w) {
    auto& st = estado(w);
    ++st._adapt_tries;
    // This step only watches: the fit re-arms itself every 90 ms while the scale moves, so a 150
    // ms gap leaves room for another step. The tenth check goes on whatever the scale does.
    if (escala_mudou(w._ui_scale_value, st._adapt_prev_scale) && st._adapt_tries < kMaxTentativas) {
        st._adapt_prev_scale = w._ui_scale_value;
        armar(w, kPassoOcultoMs, _check_scale_settled);
        return;
    }
    processar_pendencias();
    maximizar_tela(w);
    _ensure_main_invisible(w);
    armar(w, kPassoVisivelMs, _settle_onscreen);
}

void _settle_onscreen(MainWindow& w) {
    auto& st = estado(w);
    ++st._settle_tries;
    _ensure_main_invisible(w);
    // Unlike the hidden check, this step runs the fit itself and compares the scale just before
    // and just after it.
    const auto antes = w._ui_scale_value;
    try {
        _auto_scale_ui_fit(w);
    } catch (...) {
    }
    if (escala_mudou(w._ui_scale_value, antes) && st._settle_tries < kMaxTentativas) {
        armar(w, kPassoVisivelMs, _settle_onscreen);
        return;
    }
    processar_pendencias();
    _mark_splash_ready(w);
}

void _mark_splash_ready(MainWindow& w) { estado(w)._splash_ready_to_close = true; }

void _reveal_main_window(MainWindow& w) {
    auto* root = w.janela_principal.data();
    if (!root) return;
    // The calls are guarded one by one, so a failure in one does not keep the window from being
    // shown or raised.
    try {
        root->setWindowOpacity(1.0);
    } catch (...) {
    }
    try {
        root->showMaximized();
    } catch (...) {
        try {
            root->setGeometry(tela(w));
        } catch (...) {
        }
    }
    try {
        root->show();
    } catch (...) {
    }
    try {
        root->raise();
        root->activateWindow();
    } catch (...) {
    }
}

void initialize_data(MainWindow& w) {
    // One try block covers the sequence: the first exception is logged and the steps after it do
    // not run.
    try {
        fs::create_directories(config::globals().DADOS_CURRAL_DIR);
        db_curral::inicializar_csv();
        carregar_listas(w);
        carregar_observacao_inicial(w);
        carregar_mapa(w._obs_fichas_curral_file, w.observacoes_fichas_curral);
        carregar_mapa(w._imagens_fichas_curral_file, w.imagens_fichas_curral);
        check_updates(w);
        watch_csv_updates(w);
        pull_render_curral(w);
        db_server_sync::iniciar_monitoramento_conexao();
        // A timer id of 0 means the visibility step was not armed; the throw sends that to the
        // warning below.
        if (!w.timers.after(kVisibilidadeMs, [&w] { apply_visibility_config(w); }))
            throw std::runtime_error("a janela principal não existe mais");
    } catch (const std::exception& e) {
        log()->warn("Erro na inicialização de dados: {}", e.what());
    }
}

}  // namespace ui
