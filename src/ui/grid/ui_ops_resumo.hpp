#pragma once
// The day's statistics and the summary of the selected rows.
//
// The statistics bar over the grid ("Estatísticas (<species>):", "Total",
// "Com GTA", "Sem GTA") and the "RESUMO DO DIA" box count every record of the
// record file of the species chosen in the form. They are counted on a
// background thread, each file once per modification time, and refreshed after
// saves (300 ms), species changes and other changes of the record files
// (atualizar_estatisticas), and when the poll finds a newer record file.
//
// The window "Itens Selecionados" is open while the grid's multi-selection mode
// is on and sums the brand and counts of the selected rows.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/records/record_stats.hpp"
#include "ui/kit/ui_timers.hpp"

namespace ui {

class MainWindow;

// ---- the selection summary ----
// Applies the form's "Multiplas seleçoes" box: opens or closes the summary.
void toggle_janela_resumo(MainWindow& w);
// Opens the summary window, or raises it when open.
void abrir_janela_resumo(MainWindow& w);
// Refreshes the summary 80 ms later (the timer restarts at every call).
void atualizar_resumo_selecao(MainWindow& w);
void _atualizar_resumo_selecao_agora(MainWindow& w);

// ---- the statistics ----
// Checks the record files' times and refreshes the statistics when one
// changed; re-arms itself every 120 s.
void loop_atualizacao_automatica(MainWindow& w);
// A computation now (features that changed record files call it).
void atualizar_estatisticas(MainWindow& w);
// A computation after `delay_ms`; a later request replaces a pending one.
void agendar_atualizacao_estatisticas(MainWindow& w, int delay_ms = 300);
// The computation on a background thread; posts its result to the UI thread.
void _bg_calcular_estatisticas(MainWindow& w, std::uint64_t req_id, const std::string& especie);
// The record files counted for a species: none for "" and "Observações".
std::vector<std::filesystem::path> _get_paths_estatisticas(MainWindow& w, const std::string& especie);
// Writes the statistics labels (only when something changed).
void _aplicar_estatisticas(MainWindow& w, const std::string& especie, long long animais, long long com_gta,
                           long long sem_gta, long long machos, long long femeas);

inline constexpr int INTERVALO_VERIFICACAO_ARQUIVOS_MS = 120000;

struct EstatisticasState {
    // The species and numbers last shown.
    std::optional<std::pair<std::string, record_stats::Estatisticas>> _stats_last_applied;
    TimerId loop_after_id = 0;  // the next poll of the record files
};

}  // namespace ui
