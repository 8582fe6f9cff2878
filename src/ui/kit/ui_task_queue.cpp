/*
 * Guards the deque with one mutex and moves each task out, so the caller runs it with the lock
 * released and it may post again.
 */
#include "ui/kit/ui_task_queue.hpp"

namespace ui {

void UiTaskQueue::post(UiTask task) {
    if (!task) return;
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

std::optional<UiTask> UiTaskQueue::take() {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return std::nullopt;
    UiTask task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
}

std::size_t UiTaskQueue::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace ui
