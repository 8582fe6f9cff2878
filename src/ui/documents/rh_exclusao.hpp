#pragma once
// Deleting the selected records and clearing the whole store from the main window.

namespace ui {

class MainWindow;

// "APAGAR DADO": deletes the selected records after a confirmation.
void apagar_registro_handler(MainWindow& w);
// "ZERAR TUDO": empties every record file after a confirmation.
void zerar_banco_handler(MainWindow& w);

}  // namespace ui
