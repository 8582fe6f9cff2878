#pragma once
// The road from worker threads to the UI thread: tasks posted from any thread
// run on the UI thread, at most 25 every 100 ms, in the order each thread
// posted them. A failing task is dropped and does not stop the others.

#include "ui/kit/ui_task_queue.hpp"

namespace ui {

class MainWindow;

inline constexpr int UI_TASKS_PER_DRAIN = 25;
inline constexpr int UI_TASK_DRAIN_INTERVAL_MS = 100;
inline constexpr int UI_TASK_FIRST_DRAIN_MS = 150;

// Any thread; never fails towards the caller; an empty task is ignored.
void _enqueue_ui_task(MainWindow& w, UiTask fn);
// UI thread: runs up to 25 queued tasks, then re-arms itself 100 ms later while
// the root window exists (the timer id in _ui_task_queue_after_id).
void _drain_ui_task_queue(MainWindow& w);

}  // namespace ui
