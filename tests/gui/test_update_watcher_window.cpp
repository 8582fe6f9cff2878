// The update watcher's progress window: what it shows, that it stays while
// the work runs (the user cannot close it) and that it answers the outcome.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ui/cloud_link/update_watcher_window.hpp"

using namespace std::chrono_literals;

namespace {

// Finds the window by object name among the visible top-level widgets, and gives null when none is
// showing. It touches widgets, so it must run on the UI thread; the work below reaches it through
// calls queued on qApp.
QWidget* shown_watcher_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "update_watcher_window" && w->isVisible()) return w;
    return nullptr;
}

}  // namespace

TEST(UpdateWatcherWindow, ShowsTheUpdateAndARunningBar) {
    // The builder returns a raw pointer that the test owns and deletes.
    std::unique_ptr<QWidget> w(ui::build_update_watcher_window());
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Atualizando..."));
    EXPECT_EQ(w->size(), QSize(440, 170));
    EXPECT_EQ(w->minimumSize(), w->maximumSize());  // not resizable
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    QStringList texts;
    for (auto* l : w->findChildren<QLabel*>()) texts << l->text();
    // Compares every label in the window, in child order, so an added, removed or reordered label
    // fails here.
    EXPECT_EQ(texts, (QStringList{QString::fromUtf8("Instalando atualização..."),
                                  QString::fromUtf8("O programa será aberto novamente automaticamente.")}));
    auto* bar = w->findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 0);  // indeterminate
}

TEST(UpdateWatcherWindow, StaysUntilTheWorkEndsAndAnswersItsOutcome) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the case lambdas capture nothing. The
        // throwing one spells out its bool return type, which would otherwise be deduced as void.
        bool (*work)();
        bool expected;
    };
    const Case cases[] = {
        {"applied",
         [] {
             std::this_thread::sleep_for(700ms);
             return true;
         },
         true},
        {"failed", [] { return false; }, false},
        {"threw", []() -> bool { throw std::runtime_error("falha"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each flag starts at the value that fails its check, so a queued lookup that never runs
        // cannot pass as success.
        std::atomic<bool> seen{false}, still_on_top_late{true}, survived_close{false};
        auto work = [&] {
            // Looked at from the UI thread through queued calls while the work runs.
            QMetaObject::invokeMethod(qApp, [&] {
                QWidget* w = shown_watcher_window();
                seen = w != nullptr;
                if (w) {
                    // close() delivers the close event before it returns, so the visibility read
                    // next already tells whether the window refused it.
                    w->close();
                    survived_close = w->isVisible();
                }
            });
            // Puts the second lookup about 550 ms into the work, past the 400 ms on top.
            std::this_thread::sleep_for(550ms);
            QMetaObject::invokeMethod(qApp, [&] {
                QWidget* w = shown_watcher_window();
                still_on_top_late = w && (w->windowFlags() & Qt::WindowStaysOnTopHint);
            });
            // Gives the UI thread time to run the queued lookup before the work can end and take
            // the window away. The "applied" case thus lasts about 550 + 100 + 700 = 1350 ms, well
            // under the 5 s limit.
            std::this_thread::sleep_for(100ms);
            return c.work();
        };
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ui::run_update_watcher_window(work), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_TRUE(seen);
        EXPECT_TRUE(survived_close);
        EXPECT_FALSE(still_on_top_late);  // above the others for the first 400 ms only
        EXPECT_EQ(shown_watcher_window(), nullptr);
    }
}
