#pragma once
// The update watcher's progress window, the only window of that process:
// "Atualizando...", 440 x 170, above other windows for its first 400 ms, two
// lines of text and a running bar, shown while the swap (sync/update_watcher)
// runs on a worker thread.

#include <chrono>
#include <functional>

class QWidget;

namespace ui {

// The window, not shown yet; the user cannot close it while the work runs.
QWidget* build_update_watcher_window();

// Shows the window, runs `work` on a detached worker, looks for its end every
// `poll`, then closes the window and answers the work's outcome (false when
// it threw). Needs a QApplication.
bool run_update_watcher_window(const std::function<bool()>& work,
                               std::chrono::milliseconds poll = std::chrono::milliseconds(200));

}  // namespace ui
