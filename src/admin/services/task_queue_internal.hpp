#pragma once
// What the task queue's sending side and its worker share; not for callers.

#include <optional>
#include <string>
#include <string_view>

#include "admin/services/task_queue.hpp"

namespace task_queue {

struct RegisteredTask {
    TaskFunction body;
    TaskOptions options;
};
std::optional<RegisteredTask> find_task(std::string_view name);

std::string new_task_id();
double unix_now();
// A task event on "tavernil:events": {"type", "uuid", "name", "queue", "timestamp"} plus `extra`.
std::string event_json(std::string_view type, const Json& message, const Json& extra);
// A result as it is stored (gzip JSON unless the configuration says otherwise).
std::string result_value(const TaskQueueConfig& config, const Json& result);
std::optional<std::string> gunzip(std::string_view data);

}  // namespace task_queue
