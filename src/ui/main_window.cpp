// Construction of the main window object: the root window and its theme, every
// shared field, the layout, the save worker and the timers that bring the
// desktop to life. The features' operations come from the hubs below.

#include "ui/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>

#include <exception>
#include <thread>

#include "core/logging_config.hpp"
#include "core/utils.hpp"
#include "documents/config_header.hpp"
#include "models/modelos_embutidos.hpp"
#include "models/python_runtime.hpp"
#include "sync/cloud_link.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/documents/reports_history.hpp"
#include "ui/form/gta_prefill.hpp"
#include "ui/kit/termination.hpp"
#include "ui/kit/theme.hpp"
#include "ui/options/especies_source.hpp"
#include "ui/registers/ferros_management.hpp"
#include "ui/window/ui_data_operations.hpp"

namespace ui {

namespace {

constexpr const char* kWindowTitle = "Tavernil - Rastreabilidade";

// Routes the window manager's close request to the window's close path.
class RootWindow : public QMainWindow {
public:
    explicit RootWindow(MainWindow& owner) : owner_(owner) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        on_close(owner_);
    }

private:
    MainWindow& owner_;
};

void apply_root_geometry(QMainWindow* root) {
    RootGeometry g = root_window_geometry(std::nullopt);
    try {
        if (auto* screen = QGuiApplication::primaryScreen()) {
            const QSize s = screen->size();
            g = root_window_geometry(std::make_pair(s.width(), s.height()));
        }
    } catch (...) {
        g = root_window_geometry(std::nullopt);
    }
    root->setMinimumSize(g.min_width, g.min_height);
    // On very large screens the minimum exceeds the first size: the minimum wins.
    root->resize(std::max(g.width, g.min_width), std::max(g.height, g.min_height));
    root->move(g.x, g.y);
}

void bind_key(QWidget* root, const QKeySequence& keys, std::function<void()> fn) {
    auto* shortcut = new QShortcut(keys, root);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, root, std::move(fn));
}

// Arms a one-shot start-up timer whose failure only costs that timer.
void arm_start_timer(MainWindow& w, int ms, std::function<void()> fn) {
    try {
        w.timers.after(ms, std::move(fn));
    } catch (...) {
    }
}

void create_fields(MainWindow& w) {
    const auto app = utils::get_app_path();
    w._save_queue = std::make_shared<SaveQueue>();
    w.channel_server_ports = {{"app", 8000}, {"consulta", 8001}, {"docs", 8002}, {"arquivos", 8003}};
    w._obs_fichas_curral_file = app / "obs_fichas_curral.json";
    w._imagens_fichas_curral_file = app / "imagens_fichas_curral.json";
    w._ocorrencias_dir = app / "OCORRENCIAS";
    for (const char* key : {"gta", "fazenda", "prop_origem", "resp_recebimento", "municipio", "prop_destino"})
        w.vars_manter_dados.try_emplace(key, false);
    w.vars_manter_dados.try_emplace("hora", true);
    w.vars_manter_dados.try_emplace("curral", false);
    w.header_config = config::load_header_config();
    w.config_visibility = Json::object();
    for (const char* key : {"gta", "fazenda", "prop_origem", "resp_recebimento", "municipio", "especie", "prop_destino"})
        w.config_visibility[key] = true;
    load_visibility_config(w);
    ensure_json_exists(w);
    w.especies = load_species_list();
}

void arm_start_up_timers(MainWindow& w) {
    arm_start_timer(w, 100, [&w] { initialize_data(w); });
    arm_start_timer(w, 2000, [&w] { iniciar_conexao_servidor(w); });
    arm_start_timer(w, 200, [&w] { std::thread([&w] { start_mobile_server(w); }).detach(); });
    arm_start_timer(w, 2500, [&w] { _schedule_remote_provider_watchdog(w); });
    arm_start_timer(w, 500, [] { db_server_sync::iniciar_monitoramento_conexao(); });
    arm_start_timer(w, 15000, [] { db_server_sync::enviar_ambas_especies_async(); });
    arm_start_timer(w, 5000, [&w] { sync_observations_from_server(w); });
    arm_start_timer(w, 6000, [&w] { sync_ocorrencias_from_server(w); });
    arm_start_timer(w, 8000, [&w] { _check_desktop_update_async(w, false); });
}

}  // namespace

MainWindow::MainWindow() {
    // Document models never run on this thread (they may wait for it).
    python_runtime::set_ui_thread();

    // 1-2. Widget scale 1.0 and the larger-font theme.
    ui_scale.set_factor(1.0);
    try {
        theme::install_font_substitutions();
        theme::install_qt_translations();
        theme::apply_larger_font_theme();
    } catch (...) {
    }

    // 3. The root window, its title, size and minimum size.
    janela_principal = new RootWindow(*this);
    janela_principal->setWindowTitle(kWindowTitle);
    timers.set_owner(janela_principal);
    apply_root_geometry(janela_principal);

    // 4. F11 maximises, F9 minimises; the close button runs on_close (RootWindow).
    bind_key(janela_principal, QKeySequence(Qt::Key_F11), [this] { maximizar_tela(*this); });
    bind_key(janela_principal, QKeySequence(Qt::Key_F9), [this] { minimizar_tela(*this); });

    // 5. Hidden behind the splash.
    janela_principal->hide();
    exibir_splash_screen(*this);

    // 6. The municipality names load in the background.
    _start_municipality_loader();

    // 7. The UI task queue and its first drain.
    _ui_task_queue = std::make_shared<UiTaskQueue>();
    _ui_task_queue_after_id = timers.after(UI_TASK_FIRST_DRAIN_MS, [this] { _drain_ui_task_queue(*this); });

    // 8. GTA prefills and the corral-data archive upload.
    _startup_time = std::chrono::system_clock::now();
    _schedule_gta_prefill_poll(*this);
    try {
        std::thread([this] { _clean_render_prefill(*this); }).detach();
    } catch (...) {
    }
    try {
        _schedule_auto_sync_dados_curral(*this);
    } catch (...) {
    }

    // 9. The remaining fields.
    create_fields(*this);

    // 10-11. The layout, then the save worker.
    construir_interface(*this);
    _acompanhar_formulario(*this);
    _ensure_save_worker(*this);

    // 12-14. Escape, the species and field shortcuts, the statistics loop.
    bind_key(janela_principal, QKeySequence(Qt::Key_Escape), [this] { handle_esc_key(*this); });
    registrar_atalhos_especies(*this);
    loop_atualizacao_automatica(*this);

    // 15. The start-up timers.
    arm_start_up_timers(*this);

    logging_config::get_logger("main_window")->info("Janela principal criada: {}", kWindowTitle);
}

MainWindow::~MainWindow() {
    if (_save_queue) _save_queue->close();
    if (_save_worker_thread.joinable()) _save_worker_thread.join();
    if (janela_principal) delete janela_principal.data();
}

int run_desktop_window() {
    // The shipped document models, so a new install prints at once.
    model_store::instalar_modelos_embutidos_em_segundo_plano();
    MainWindow window;
    // The session's termination request closes the window like its close button.
    route_termination_to_close(window.janela_principal);
    return run(window);
}

}  // namespace ui
