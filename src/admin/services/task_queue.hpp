#pragma once
// The background task queue of the hosted administration: its broker and the
// worker that serves its queues.
//
// The task modules are not part of this program yet, so the worker cannot
// start: start_embedded_worker records its call (see recorded_calls) and
// fails.

#include <stdexcept>
#include <string>
#include <vector>

namespace task_queue {

// The queues every worker serves, in this order.
inline const std::vector<std::string>& QUEUES() {
    static const std::vector<std::string> q = {"default", "pdf", "sync", "notifications", "webhooks", "backup"};
    return q;
}

// Runs a worker on `queues` inside this process until it ends; throws
// std::runtime_error when it cannot start.
void start_embedded_worker(const std::vector<std::string>& queues, const std::string& log_level, int threads);

// "name(arguments)" of every call made so far in this process, oldest first.
std::vector<std::string> recorded_calls();

}  // namespace task_queue
