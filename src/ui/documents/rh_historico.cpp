// The history browser: one modal window at a time over the main window.

#include "ui/documents/rh_historico.hpp"

#include <QDialog>

#include "core/logging_config.hpp"
#include "ui/documents/rh_historico_janela.hpp"
#include "ui/main_window.hpp"

namespace ui {

void abrir_janela_consulta_historico(MainWindow& w) {
    try {
        auto& st = w.feature_state<ConsultaHistoricoState>();
        if (st.janela) {
            st.janela->raise();
            st.janela->activateWindow();
            return;
        }
        // What the former window showed goes; the request counters stay, so its
        // answers still on their way are dropped.
        st._current_backup_snapshot.reset();
        st._current_backup_data.clear();
        st._consulta_hist_payload.reset();
        st._consulta_hist_payload_key.reset();
        st._consulta_hist_payload_pos = 0;
        st._consulta_hist_has_more = false;
        st._consulta_hist_page_size = gestor_banco::TAMANHO_PAGINA;
        st._consulta_hist_active_key.reset();
        st._history_ts_map.clear();
        st._selecao_sem_registros = false;
        _montar_janela_consulta(w);
        _carregar_datas(w);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

}  // namespace ui
