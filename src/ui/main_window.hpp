#pragma once
// The desktop's one main window object.
//
// MainWindow holds the root window, the widgets of the layout and the state
// that the desktop features share; it has no behaviour of its own beyond its
// constructor. Every feature is a set of free functions in namespace ui taking
// MainWindow& first, declared in the header of its module in the folder of its
// area (src/ui/form/, grid/, save/, ...) and reached through the hubs that
// main_window.cpp includes (ui_data_operations, ferros_management,
// reports_history, and the cloud link's modules). Features reach each other only through this object.
//
// Conventions of the fields:
//  - widgets are QPointer: null until the layout (or the feature that owns
//    them) builds them, and null again once the root window is gone;
//  - "nothing" is std::optional (or an empty QPointer);
//  - fields ending in "_after_id" hold the TimerId of a pending UI timer (0 when
//    none is pending); arm and cancel them through `timers` (ui_timers.hpp);
//  - fields ending in "_req_id" hold the number of the newest background
//    request; results carrying an older number are dropped;
//  - check-box and text "variables" are UiVar values (ui_var.hpp) that widgets
//    bind to, so code reads and writes them without touching the widget.
// A feature's private state that no other feature reads lives in its own
// struct, reached with feature_state<T>() (created with its defaults on first
// use, so an absent value is the normal state).
//
// Threads: everything here belongs to the UI thread except the queues
// (_ui_task_queue, _save_queue), the FileCache fields, the atomics and
// _server_start_lock. A worker thread hands work to the UI thread with
// _enqueue_ui_task (server_connection.hpp) or timers.post().

#include <QMainWindow>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/record.hpp"
#include "core/text/json_utils.hpp"
#include "store/records/grid_rows.hpp"
#include "sync/local_servers.hpp"
#include "ui/grid/record_grid.hpp"
#include "ui/kit/file_cache.hpp"
#include "ui/kit/save_queue.hpp"
#include "ui/kit/ui_scale.hpp"
#include "ui/kit/ui_task_queue.hpp"
#include "ui/kit/ui_timers.hpp"
#include "ui/kit/ui_var.hpp"
#include "ui/kit/widget_map.hpp"

class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTreeView;
class QWidget;
class TextTable;

namespace desktop_registration {
class WindowHeartbeat;
}

namespace ui {

// A row shown in the grid before the save worker wrote it.
struct TempRowMeta {
    std::vector<std::string> values;  // its eleven display texts
    std::string especie;              // clean name of the species selected in the form
};

class MainWindow {
public:
    // Builds the whole window (root, theme, fields, layout, save worker, timers).
    // A failure to build the root window or the layout propagates to the caller.
    MainWindow();
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // ---- infrastructure ----
    UiTimers timers;    // every UI timer of every feature is armed here, on the root window
    UiScale ui_scale;   // the window's widget scale (see ui_scale.hpp)

    template <class T>
    T& feature_state() {
        auto& slot = _feature_states[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *std::static_pointer_cast<T>(slot);
    }
    template <class T>
    T* find_feature_state() {
        auto it = _feature_states.find(std::type_index(typeid(T)));
        return it == _feature_states.end() ? nullptr : std::static_pointer_cast<T>(it->second).get();
    }

    // ---- fields created by the constructor, in their order ----
    QPointer<QMainWindow> janela_principal;  // the root window; parent of every popup
    WidgetMap campos_entrada_lote;           // form key -> input widget (filled by the entry form)
    std::optional<std::string> item_id_em_edicao;
    std::optional<std::string> _editing_temp_iid;
    std::optional<Json> evento_desmembramento;  // a pending lot split
    std::vector<std::string> lista_fazendas;     // the autocomplete reads these very lists
    std::vector<std::string> lista_proprietarios;
    double last_csv_mtime = 0;
    std::map<std::string, double> _csv_mtime_map;
    double _render_pull_cooldown_until = 0;  // seconds since the epoch
    std::map<std::string, double> _render_last_csv_push;
    BoolVar check_selecao_facil_var{false};  // multi-selection mode of the grid
    QPointer<QWidget> janela_resumo_selecao;
    std::set<std::string> persistent_selection;
    QPointer<QTreeView> tree_resumo;
    QPointer<QLabel> lbl_resumo_total;
    TimerId _resumo_after_id = 0;
    grid_rows::RowTexts _row_cache_by_iid;  // written by the grid load only; others read it
    std::string gta_filter_mode = "TODOS";
    bool _updating_selection = false;
    double _city_numbers_cache_mtime = 0.0;
    std::optional<Json> _city_numbers_cache;
    std::shared_ptr<UiTaskQueue> _ui_task_queue;
    TimerId _ui_task_queue_after_id = 0;
    TimerId _obs_sync_after_id = 0;
    TimerId _gta_prefill_poll_after_id = 0;
    std::string _last_gta_prefill_applied_sig;
    std::set<std::string> _gta_prefill_dismissed_sigs;
    bool _gta_prefill_clear_bound = false;
    std::chrono::system_clock::time_point _startup_time;
    TimerId _stats_after_id = 0;
    std::uint64_t _stats_req_id = 0;
    TimerId _tree_reload_after_id = 0;
    std::uint64_t _temp_iid_seq = 0;
    std::shared_ptr<SaveQueue> _save_queue;
    std::atomic<bool> _save_worker_started{false};
    std::vector<GridRow> _pending_tree_inserts;  // temporary ids given when queued
    TimerId _tree_flush_after_id = 0;
    FileCache<std::shared_ptr<const TextTable>> _edit_df_cache;  // path -> (mtime, table of that file)
    FileCache<std::map<std::string, Record>> _gta_lookup_cache;  // path -> (mtime, GTA -> context)
    TimerId _gta_autofill_after_id = 0;
    std::uint64_t _gta_autofill_req_id = 0;
    FileCache<Json> _stats_file_cache;  // path -> (mtime, that file's statistics)
    std::map<std::string, TempRowMeta> _temp_row_meta;
    std::map<std::string, TimerId> _temp_edit_after_ids;
    bool _table_city_mode = false;
    std::optional<std::map<std::string, std::string>> _ferro_city_map;
    double _ferro_city_map_mtime = 0.0;
    grid_rows::RowTargets _row_curral_target_by_iid;
    int _tree_page_index = 0;
    TimerId _auto_sync_dados_curral_after_id = 0;
    std::string public_url_cache;
    int server_port = 8000;
    std::map<std::string, int> channel_server_ports;
    local_servers::ChannelProcessTable channel_server_processes;  // channel -> its child process
    std::recursive_mutex _server_start_lock;
    std::atomic<bool> _server_starting{false};
    std::atomic<bool> _server_started_once{false};
    TimerId _remote_provider_watchdog_after_id = 0;
    std::atomic<bool> _remote_provider_starting{false};
    std::optional<platform::ChildProcess> lt_process;  // the current tunnel client, when one runs
    double _last_auto_remote_start_ts = 0.0;
    double _last_auto_remote_register_ts = 0.0;
    // The window heartbeat of the desktop's address with the hosted server
    // (ui/cloud_link/desktop_base_registration); ends with the window.
    std::shared_ptr<desktop_registration::WindowHeartbeat> _desktop_base_hb;
    std::string observacoes_descida;
    std::optional<std::string> observacoes_descida_cor;
    std::optional<std::string> last_loaded_obs;
    Json observacoes_fichas_curral = Json::object();  // observation key -> text
    std::filesystem::path _obs_fichas_curral_file;
    Json imagens_fichas_curral = Json::object();  // observation key -> list of photo paths
    std::filesystem::path _imagens_fichas_curral_file;
    std::filesystem::path _ocorrencias_dir;
    BoolVar var_manter_todos{false};
    std::map<std::string, BoolVar> vars_manter_dados;  // "gta", ..., "hora" (on), "curral"
    Json header_config = Json::object();
    Json config_visibility = Json::object();  // form key -> shown (ordered)
    std::atomic<double> _obs_editing_until{0.0};  // seconds since the epoch
    std::string dialog_last_seen;                 // what the observations dialog last wrote to or took from the file
    // A save's push of the observation to the hosted server failed and is being
    // retried; until it succeeds the cloud pull must not replace the local text.
    std::atomic<bool> _obs_push_pending{false};
    std::vector<std::string> especies;

    // ---- layout (construir_interface) ----
    QPointer<QWidget> main_container;
    QPointer<QGridLayout> main_layout;  // column 0 the left panel, column 1 the right
    QPointer<QScrollArea> left_column;  // the left panel; `left_scroll` names the same widget
    QPointer<QScrollArea> left_scroll;
    QPointer<QWidget> left_content;     // what the left panel holds, top to bottom
    QPointer<QWidget> right_column;
    int _left_max = 560;
    std::optional<double> _ui_scale_value;  // absent until the first scaling step
    bool _auto_scale_busy = false;
    QPointer<QWidget> frame_formulario;  // host of the entry form (the form sets its layout)
    QPointer<QFrame> frame_btn;          // fixed buttons; a 3-column grid layout
    QPointer<QFrame> frame_atalhos_modelos;  // model shortcuts; a vertical box layout
    QPointer<QFrame> frame_resumo_widget;
    QPointer<QLabel> lbl_resumo_machos, lbl_resumo_femeas, lbl_resumo_total_widget;
    QPointer<QLabel> lbl_stats_titulo, lbl_total_animais, lbl_com_gta, lbl_sem_gta;
    QPointer<QPushButton> btn_toggle_cidades_tabela;
    QPointer<QFrame> frame_tree_limit;
    QPointer<QLabel> lbl_tree_limit;
    QPointer<QFrame> frame_busca;
    QPointer<QLineEdit> entrada_busca_ferro, entrada_busca_curral;
    TimerId _filter_debounce_after_id = 0;
    StringVar gta_filter_var;
    QPointer<QComboBox> gta_filter_menu;
    QPointer<RecordGrid> treeview_dados;
    std::map<std::string, int> larguras_colunas;  // base width of each grid column
    bool _tree_resize_guard = false;
    TimerId _rebalance_after_id = 0;  // pending idle rebalancing of the grid's columns
    StringVar especie_filtro_var;     // the grid's species filter ("Todas" at start)

    // ---- options menu ----
    QPointer<QMenuBar> menubar;  // built once by setup_options_menu; null until then
    // ---- record grid (ui_ops_treeview) ----
    // The merged record view prepared for the grid, kept while the record files'
    // fingerprints (the cache key) stay the same; nothing until the first load.
    std::shared_ptr<const grid_rows::RecordView> _tree_df_cache;
    std::optional<std::vector<std::string>> _tree_df_cache_key;

    // ---- entry form (built by the entry form into frame_formulario) ----
    WidgetMap labels_lote;
    QPointer<QLineEdit> entrada_data_principal;
    StringVar especie_selecionada_var;
    QPointer<QLabel> lbl_marca;
    QPointer<QLineEdit> entry_marca;
    StringVar marca_var;
    QPointer<QWidget> frame_municipio_container, frame_num_municipio;
    QPointer<QLabel> lbl_numero_cidade;
    QPointer<QLineEdit> entry_numero_cidade;
    std::optional<std::string> _lbl_numero_cidade_default_color;  // the "Nº:" label's colour at build
    QPointer<QCheckBox> chk_multiplas_selecoes;
    QPointer<QPlainTextEdit> lbl_observacoes_view;

    // ---- document models ----
    // The progress window of the model run in course (null when none): the
    // city reorder dialog releases its grab while the clerk answers.
    QPointer<QWidget> _modelo_progress_window;

    // ---- save worker ----
    std::thread _save_worker_thread;  // started by _ensure_save_worker; joined by the destructor

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> _feature_states;
};

// Desktop start after pairing: builds the one main window and runs it; answers
// the exit code.
int run_desktop_window();

}  // namespace ui
