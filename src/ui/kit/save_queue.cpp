/*
 * A locked queue between the threads that put saves and the worker that runs them. unfinished_
 * rises in put and falls only in task_done, so join also waits for a job already taken by get.
 */
#include "ui/kit/save_queue.hpp"

namespace ui {

bool SaveQueue::put(SaveJob job) {
    if (!job) return false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        jobs_.push_back(std::move(job));
        ++unfinished_;
    }
    available_.notify_one();
    return true;
}

std::optional<SaveJob> SaveQueue::get() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a close that came before the wait.
    available_.wait(lock, [this] { return !jobs_.empty() || closed_; });
    // Empty here means closed as well; jobs left at closing are handed out first.
    if (jobs_.empty()) return std::nullopt;
    SaveJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

void SaveQueue::task_done() {
    std::lock_guard lock(mutex_);
    if (unfinished_ > 0) --unfinished_;
    if (unfinished_ == 0) all_done_.notify_all();
}

bool SaveQueue::join(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return all_done_.wait_for(lock, timeout, [this] { return unfinished_ == 0; });
}

void SaveQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    available_.notify_all();
}

std::size_t SaveQueue::unfinished() const {
    std::lock_guard lock(mutex_);
    return unfinished_;
}

bool SaveQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace ui
