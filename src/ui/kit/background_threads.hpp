#pragma once
// Short background jobs of a window (a GTA look-up, a statistics count) on
// threads of their own. The owner joins them when it is destroyed, so a job may
// use the window it was started for until it ends. Start jobs from the UI thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ui {

class BackgroundThreads {
public:
    BackgroundThreads() = default;
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;
    ~BackgroundThreads() { join_all(); }

    // Runs fn on a new thread; an exception escaping fn is dropped. Finished
    // threads are reaped here.
    void start(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        reap_finished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([fn = std::move(fn), done] {
                                try {
                                    fn();
                                } catch (...) {
                                }
                                done->store(true);
                            }),
                            done});
    }

    void join_all() {
        std::vector<Entry> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(threads_);
        }
        for (auto& e : all)
            if (e.thread.joinable()) e.thread.join();
    }

    std::size_t running() {
        std::lock_guard lock(mutex_);
        reap_finished();
        return threads_.size();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void reap_finished() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::vector<Entry> threads_;
};

}  // namespace ui
