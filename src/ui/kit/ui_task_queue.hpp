#pragma once
// First-in first-out queue of tasks that worker threads hand to the UI thread.
// Any number of threads post; only the UI thread takes (see server_connection:
// _enqueue_ui_task posts, _drain_ui_task_queue runs them).

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace ui {

using UiTask = std::function<void()>;

class UiTaskQueue {
public:
    // An empty task is ignored.
    void post(UiTask task);
    // The oldest task, or nothing when the queue is empty.
    std::optional<UiTask> take();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<UiTask> tasks_;
};

}  // namespace ui
