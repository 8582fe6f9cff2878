#include "ui/window/server_connection.hpp"

#include "ui/main_window.hpp"

namespace ui {

void _enqueue_ui_task(MainWindow& w, UiTask fn) {
    try {
        if (fn && w._ui_task_queue) w._ui_task_queue->post(std::move(fn));
    } catch (...) {
        // Posting never fails towards the poster.
    }
}

void _drain_ui_task_queue(MainWindow& w) {
    if (w._ui_task_queue) {
        // One task at a time: a task posted by a task of this drain may still
        // run in it, within the 25.
        for (int i = 0; i < UI_TASKS_PER_DRAIN; ++i) {
            // Tasks still queued once the root window is gone are never run
            // (a task of this very drain may have destroyed it).
            if (!w.timers.owner_alive()) break;
            auto task = w._ui_task_queue->take();
            if (!task) break;
            try {
                (*task)();
            } catch (...) {
                // A failing task is dropped; it still counts towards the 25.
            }
        }
    }
    // One drain pending at most: a drain started from elsewhere replaces it.
    w.timers.cancel(w._ui_task_queue_after_id);
    w._ui_task_queue_after_id =
        w.timers.after(UI_TASK_DRAIN_INTERVAL_MS, [&w] { _drain_ui_task_queue(w); });
}

}  // namespace ui
