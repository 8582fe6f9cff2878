#pragma once
// The queue of the one save worker. A job is a callable that performs one save
// (it owns its copy of the record); the worker runs the jobs one at a time in the
// order they were put, so records reach the files in the order they were saved.
// Every job is marked done when handled, whether it succeeded or not, so the
// close path can wait until the queue is empty (join).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace ui {

using SaveJob = std::function<void()>;

class SaveQueue {
public:
    // Appends a job; ignored for an empty job and once the queue is closed.
    bool put(SaveJob job);
    // Blocks until a job is there (answers it) or the queue is closed and empty
    // (answers nothing). Each job taken must be followed by task_done().
    std::optional<SaveJob> get();
    void task_done();
    // Waits until every job put so far is done; false when the time ran out.
    bool join(std::chrono::milliseconds timeout);
    // No more jobs are accepted; get() hands out what is left, then nothing.
    void close();

    std::size_t unfinished() const;  // queued plus running
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::condition_variable all_done_;
    std::deque<SaveJob> jobs_;
    std::size_t unfinished_ = 0;
    bool closed_ = false;
};

}  // namespace ui
