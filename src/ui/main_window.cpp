#include "ui/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>

#include "cloud_link.hpp"

namespace ui {

namespace {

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

}  // namespace

MainWindow::MainWindow() {
    janela_principal = new RootWindow(*this);
    janela_principal->setWindowTitle("Tavernil - Rastreabilidade");
    janela_principal->resize(1200, 800);
    janela_principal->showMaximized();
}

MainWindow::~MainWindow() { delete janela_principal; }

int MainWindow::run() { return QApplication::exec(); }

int run_desktop_window() {
    MainWindow window;
    return window.run();
}

}  // namespace ui
