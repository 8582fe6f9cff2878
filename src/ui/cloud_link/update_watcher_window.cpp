/*
 * Shows a small progress window and keeps it painted through a nested event loop while the
 * caller's work runs on a detached thread. The thread and the loop share just a WorkState: the
 * worker writes it, a timer on the UI side polls it, and the loop ends once done is set. The
 * window refuses to close until then.
 */
#include "ui/cloud_link/update_watcher_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <memory>
#include <thread>

namespace ui {

namespace {

// Closing it early would leave the swap without its window's end; it closes
// itself once the work is done.
class WatcherWindow : public QWidget {
public:
    bool may_close = false;

protected:
    void closeEvent(QCloseEvent* event) override {
        if (may_close) event->accept();
        else event->ignore();
    }
};

// Held by shared_ptr on both sides, so the detached worker owns what it writes to, whatever
// becomes of the caller's frame.
struct WorkState {
    std::atomic<bool> done{false};
    std::atomic<bool> ok{false};
};

}  // namespace

QWidget* build_update_watcher_window() {
    auto* w = new WatcherWindow;
    w->setObjectName("update_watcher_window");
    w->setWindowTitle(QString::fromUtf8("Atualizando..."));
    w->setFixedSize(440, 170);
    w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* title = new QLabel(QString::fromUtf8("Instalando atualização..."), w);
    title->setObjectName("titulo");
    QFont f = title->font();
    f.setBold(true);
    f.setPointSize(f.pointSize() + 2);
    title->setFont(f);
    title->setAlignment(Qt::AlignCenter);
    auto* hint = new QLabel(QString::fromUtf8("O programa será aberto novamente automaticamente."), w);
    hint->setObjectName("aviso");
    hint->setAlignment(Qt::AlignCenter);
    auto* bar = new QProgressBar(w);
    bar->setRange(0, 0);  // indeterminate: it runs without a figure
    bar->setTextVisible(false);
    layout->addWidget(title);
    layout->addWidget(hint);
    layout->addWidget(bar);
    return w;
}

bool run_update_watcher_window(const std::function<bool()>& work, std::chrono::milliseconds poll) {
    std::unique_ptr<QWidget> window(build_update_watcher_window());
    auto* w = static_cast<WatcherWindow*>(window.get());
    const bool quit_on_close = QApplication::quitOnLastWindowClosed();
    // Closing the last window would otherwise ask the application to quit; the caller's setting is
    // put back at the end.
    QApplication::setQuitOnLastWindowClosed(false);
    w->show();
    // Above the others only while it appears, so the user sees it start.
    QTimer::singleShot(400, w, [w] {
        // Changing a window flag hides the widget, hence the second show().
        w->setWindowFlag(Qt::WindowStaysOnTopHint, false);
        w->show();
    });

    auto state = std::make_shared<WorkState>();
    std::thread([state, work] {
        bool ok = false;
        try {
            // An empty function counts as a failure.
            ok = work && work();
        } catch (...) {
            ok = false;
        }
        // Stored before done, so a reader that sees done also sees the final outcome.
        state->ok = ok;
        state->done = true;
    }).detach();

    QEventLoop loop;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (state->done) loop.quit();
    });
    timer.start(static_cast<int>(poll.count()));
    loop.exec();
    timer.stop();
    // Must precede close(), which closeEvent would otherwise ignore.
    w->may_close = true;
    w->close();
    QApplication::setQuitOnLastWindowClosed(quit_on_close);
    return state->ok;
}

}  // namespace ui
