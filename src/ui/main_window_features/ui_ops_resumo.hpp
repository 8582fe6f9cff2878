#pragma once
// The day's statistics and the summary of the selected rows.

namespace ui {

class MainWindow;

// Checks the record files' times and refreshes the statistics; re-arms itself
// every 120 s.
void loop_atualizacao_automatica(MainWindow& w);
// Applies the form's "Multiplas seleçoes" box: opens or closes the summary of
// the selected rows.
void toggle_janela_resumo(MainWindow& w);
// Refreshes the "Itens Selecionados" summary 80 ms later (restarting the timer).
void atualizar_resumo_selecao(MainWindow& w);
// Schedules a statistics computation after the delay.
void agendar_atualizacao_estatisticas(MainWindow& w, int delay_ms = 300);

}  // namespace ui
