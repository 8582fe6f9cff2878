// Recording body of the task-queue worker: notes the call and fails, as a
// worker without task modules does.

#include "admin/services/task_queue.hpp"

#include <mutex>

namespace task_queue {

namespace {
std::mutex& calls_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}
}  // namespace

void start_embedded_worker(const std::vector<std::string>& queues, const std::string& log_level, int threads) {
    std::string joined;
    for (const auto& q : queues) joined += (joined.empty() ? "" : ",") + q;
    {
        std::lock_guard lock(calls_mutex());
        calls().push_back("start_embedded_worker(" + joined + ", " + log_level + ", " + std::to_string(threads) + ")");
    }
    throw std::runtime_error("no task modules available");
}

std::vector<std::string> recorded_calls() {
    std::lock_guard lock(calls_mutex());
    return calls();
}

}  // namespace task_queue
