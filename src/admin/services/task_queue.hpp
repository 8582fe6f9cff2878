#pragma once
// The hosted server's background task queue: one configuration, task names
// routed to six queues by their group, retries with exponential backoff, a
// Redis broker (redis_broker.hpp), workers on threads, and a periodic schedule.
//
// The queue is inert unless a broker is configured (broker_configured): then
// no worker runs, nothing connects, and send_task refuses.
//
// A message is acknowledged after its task ran: a worker moves it into its own
// processing list, runs it, then removes it. The processing lists of a worker
// whose heartbeat expired go back to their queues, so a task whose worker was
// lost runs again. A task that fails is retried (full-jitter exponential
// backoff) up to its group's maximum, then recorded failed. At the soft time
// limit the task's stop token is requested; at the hard limit it is recorded
// failed ("TimeLimitExceeded") and a new thread takes its slot (a thread
// cannot be killed: the old one is left to end by itself, logged).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"

namespace task_queue {

// The queues every worker serves, in this order.
inline const std::vector<std::string>& QUEUES() {
    static const std::vector<std::string> q = {"default", "pdf", "sync", "notifications", "webhooks", "backup"};
    return q;
}

// Qualified names of the task groups; a task's name is its group's, "." and its own.
inline constexpr std::string_view PDF_TASKS = "tavernil.tasks.pdf";
inline constexpr std::string_view SYNC_TASKS = "tavernil.tasks.sync";
inline constexpr std::string_view NOTIFICATION_TASKS = "tavernil.tasks.notifications";
inline constexpr std::string_view WEBHOOK_TASKS = "tavernil.tasks.webhooks";
inline constexpr std::string_view BACKUP_TASKS = "tavernil.tasks.backup";

// The queue of a task name: its group's queue when it begins with the group's
// name and ".", else "default".
std::string route_queue(std::string_view task_name);

// What a task declares (its group's defaults unless the declaring code says otherwise).
struct TaskOptions {
    std::string queue = "default";
    int max_retries = 0;
    double backoff_seconds = 1.0;  // first retry's ceiling; doubles each time
    double backoff_max_seconds = 600.0;
    bool jitter = true;  // full jitter: a uniform wait between 0 and the ceiling
    // 0: the configuration's limits.
    double soft_time_limit = 0;
    double hard_time_limit = 0;
};
// The group declaration a name falls under (pdf_task, sync_task, ...); a name
// of no group goes to "default" without retries.
TaskOptions task_defaults(std::string_view task_name);
// Seconds to wait before retry number `retries` + 1 (0-based count of the
// retries already made).
double retry_delay(const TaskOptions& options, int retries);

struct ScheduleEntry {
    std::string name;  // "daily-backup"
    std::string task;
    double every_seconds = 0;
    std::string queue;
};

struct TaskQueueConfig {
    std::string name = "tavernil";
    bool broker_configured = false;
    std::string broker_url;      // REDIS_URL, else CELERY_BROKER_URL, else the local Redis
    std::string result_backend;  // CELERY_RESULT_BACKEND, else the broker
    std::string task_serializer = "json", result_serializer = "json";
    std::vector<std::string> accept_content = {"json"};
    std::string timezone = "America/Sao_Paulo";
    bool enable_utc = true;
    std::vector<std::string> queues = QUEUES();
    std::string default_queue = "default";
    bool create_missing_queues = true;
    int prefetch_multiplier = 4;
    // Workers here are threads of one process; nothing is recycled.
    int max_tasks_per_child = 1000;
    bool acks_late = true;
    bool reject_on_worker_lost = true;
    double soft_time_limit = 300;
    double hard_time_limit = 360;
    int result_expires = 86'400;
    std::string result_compression = "gzip";
    bool send_events = true;
    bool send_sent_event = true;
    std::filesystem::path schedule_file;  // "celerybeat-schedule" in the data root
    std::vector<ScheduleEntry> beat_schedule;
};

// Whether a broker is configured: REDIS_URL on the hosted server, or
// CELERY_BROKER_URL anywhere. The start-up and the configuration both ask here.
bool broker_configured(bool hosted);
// The configuration as the environment gives it now.
TaskQueueConfig load_config(bool hosted);
// The process's configuration (read at first use: hosted when SERVER_MODE is set).
std::shared_ptr<const TaskQueueConfig> get_celery_app();
// Reads the configuration again and answers it (the start-up calls it).
std::shared_ptr<const TaskQueueConfig> init_celery();
// Uses this configuration from now on (tests, and a worker given its own).
void set_celery_app(TaskQueueConfig config);

// ---- tasks ----

struct TaskContext {
    std::string id;
    std::string name;
    Json args = Json::array();
    Json kwargs = Json::object();
    int retries = 0;
    std::stop_token stop;  // requested at the soft time limit and when the worker stops
};

struct TaskOutcome {
    bool ok = true;
    Json value = nullptr;
    std::string error;  // a failure's description; it is retried while retries remain
    static TaskOutcome success(Json value = nullptr) { return {true, std::move(value), ""}; }
    static TaskOutcome failure(std::string error) { return {false, nullptr, std::move(error)}; }
};

using TaskFunction = std::function<TaskOutcome(const TaskContext&)>;

// Registers (or replaces) the body of a task name in this process; options
// default to the name's group declaration.
void register_task(const std::string& name, TaskFunction body, std::optional<TaskOptions> options = std::nullopt);
bool is_registered(const std::string& name);

// ---- sending ----

enum class SendStatus { Sent, TaskQueueUnavailable, BrokerError, InvalidArguments };

struct SendOptions {
    std::string queue;             // the name's route when empty
    double countdown_seconds = 0;  // held in "tavernil:delayed" this long first
};

struct SendResult {
    SendStatus status = SendStatus::Sent;
    std::string task_id;
    std::string message;  // Portuguese, for logs
    bool ok() const { return status == SendStatus::Sent; }
};

// Queues a task by name with JSON arguments (`args` an array, `kwargs` an
// object). Without a broker it refuses with TaskQueueUnavailable.
SendResult send_task(const std::string& name, const Json& args = Json::array(), const Json& kwargs = Json::object(),
                     const SendOptions& options = {});

// The stored result of a task: {"task_id", "task", "status" ("SUCCESS" or
// "FAILURE"), "result", "error", "retries", "date_done"}; nothing when none is
// stored (yet) or the store cannot be read.
std::optional<Json> get_result(const std::string& task_id);

// ---- workers ----

struct WorkerOptions {
    std::vector<std::string> queues = QUEUES();
    std::string log_level = "info";
    int threads = 4;
    double heartbeat_seconds = 30;     // the heartbeat key lives this long, renewed every third of it
    double beat_interval_seconds = 1;  // how often the schedule is looked at
    bool run_beat = true;
};

class Worker {
public:
    // Starts a worker on `config`'s broker; nothing (and `error` set) when it
    // cannot start. Logs "Task worker ready: <host>".
    static std::unique_ptr<Worker> start(const TaskQueueConfig& config, const WorkerOptions& options,
                                         std::string& error);
    // Stops taking messages, lets running tasks end (their stop tokens
    // requested), logs "Task worker shutting down: <host>".
    ~Worker();
    void stop();
    const std::string& hostname() const;
    const std::string& id() const;  // unique per worker: the names of its keys
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    struct Core;

private:
    explicit Worker(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

// Runs a worker on `queues` inside this process (the start-up's embedded
// worker), kept until the process ends; throws std::runtime_error when it
// cannot start.
void start_embedded_worker(const std::vector<std::string>& queues, const std::string& log_level, int threads);

// "tavernil --task-worker": a worker on the six queues until `wait_for_stop`
// returns (the process's SIGTERM); 0 after a clean stop, 1 when it could not start.
int run_task_worker(const std::function<void()>& wait_for_stop);

// The tasks of the periodic schedule, registered once per process.
void register_scheduled_tasks();

}  // namespace task_queue
