// Statistics and selection summary; their bodies come with the statistics.

#include "ui/main_window_features/ui_ops_resumo.hpp"

#include "ui/main_window.hpp"

namespace ui {

void loop_atualizacao_automatica(MainWindow&) {}
void toggle_janela_resumo(MainWindow&) {}
void atualizar_resumo_selecao(MainWindow&) {}
void agendar_atualizacao_estatisticas(MainWindow&, int) {}

}  // namespace ui
