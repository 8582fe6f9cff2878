#pragma once
// The history browser "Consulta de Histórico / Backups".

namespace ui {

class MainWindow;

void abrir_janela_consulta_historico(MainWindow& w);

}  // namespace ui
