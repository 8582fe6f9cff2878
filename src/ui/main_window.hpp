#pragma once
// The desktop's main window object. Desktop features are free functions taking
// MainWindow& first; they reach the window and each other through its fields.

#include <QMainWindow>

namespace ui {

class MainWindow {
public:
    MainWindow();
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Enters the UI event loop; returns its exit code when the loop ends.
    int run();

    QMainWindow* janela_principal = nullptr;
};

// Desktop start after pairing: builds the one main window and runs it.
int run_desktop_window();

}  // namespace ui
