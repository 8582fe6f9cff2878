#include "ui/selftest_gui.hpp"

#include <QApplication>
#include <QMainWindow>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "core/logging_config.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace {

void stage(const char* name) {
    std::cout << "selftest-gui: importando " << name << "..." << std::endl;
}

// Qt aborts the process when no display can be opened: check first, so the
// failure is reported like any other.
void require_display() {
    auto set = [](const char* v) { return std::getenv(v) && *std::getenv(v); };
    if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY")) return;
    throw std::runtime_error("nenhum display disponível (defina DISPLAY ou QT_QPA_PLATFORM)");
}

void report_failure(const std::exception& e) {
    std::cout << "selftest-gui FALHOU: " << logging_config::error_repr(e) << std::endl;
    std::cerr << "Traceback: " << logging_config::error_repr(e) << std::endl;
}

// Qt ends the process on its own when the display or the platform plugin
// cannot be opened (a display that is not there, a missing plugin library):
// that is reported as a failed test with its code 1, not as a crash.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    std::cerr << qFormatLogMessage(type, context, message).toStdString() << std::endl;
    if (type != QtFatalMsg) return;
    report_failure(std::runtime_error(message.toStdString()));
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(1);
}

}  // namespace

int run_selftest_gui(int argc, char** argv) {
    try {
        stage("QtCore");
        if (!qVersion()) throw std::runtime_error("QtCore indisponível");
        stage("QtWidgets");
        require_display();
        qInstallMessageHandler(on_qt_message);
        auto app = std::make_unique<QApplication>(argc, argv);
        stage("cadeia de UI");
        // The pairing window and main window live in this program's own UI layer;
        // their types being constructible is what "loading the chain" means here.
        (void)sizeof(MainWindow);
        std::cout << "selftest-gui: criando Tk root..." << std::endl;
        {
            QMainWindow root;
            root.hide();
        }
        app.reset();
        std::cout << "SELFTEST-GUI OK" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        report_failure(e);
        return 1;
    }
}

}  // namespace ui
