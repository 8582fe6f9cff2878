// Recording body of the task-queue worker: notes the call and fails, as a
// worker without task modules does.

#include "admin/services/task_queue.hpp"

#include <utility>

#include "core/call_record.hpp"

namespace task_queue {

namespace {
CallRecord& calls() {
    static CallRecord c;
    return c;
}
}  // namespace

void start_embedded_worker(const std::vector<std::string>& queues, const std::string& log_level, int threads) {
    std::string joined;
    for (const auto& q : queues) joined += (joined.empty() ? "" : ",") + q;
    calls().add("start_embedded_worker(" + joined + ", " + log_level + ", " + std::to_string(threads) + ")");
    throw std::runtime_error("no task modules available");
}

std::vector<std::string> recorded_calls() { return calls().all(); }

}  // namespace task_queue
