// The task queue's configuration, routing, retry policy, task registry and the
// sending side; the worker is in task_worker.cpp.

#include "admin/services/task_queue.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "admin/services/redis_broker.hpp"
#include "admin/services/task_queue_internal.hpp"
#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "server/middleware/gzip.hpp"
#include "server/web/structured_logging.hpp"

namespace task_queue {

namespace {

// An unset variable and one holding only blanks both give "", so callers need a single emptiness
// test.
std::string trimmed_env(const char* name) {
    auto v = platform::get_env(name);
    if (!v) return "";
    const auto b = v->find_first_not_of(" \t\r\n");
    const auto e = v->find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : v->substr(b, e - b + 1);
}

struct Group {
    std::string_view prefix;
    TaskOptions options;
};

// The declarations of the five groups: queue, retries on any error,
// exponential backoff with jitter, its ceiling and the maximum of retries.
const std::vector<Group>& groups() {
    static const std::vector<Group> g = {
        {PDF_TASKS, {"pdf", 3, 1.0, 600.0}},
        {SYNC_TASKS, {"sync", 5, 1.0, 300.0}},
        {NOTIFICATION_TASKS, {"notifications", 3, 1.0, 600.0}},
        {WEBHOOK_TASKS, {"webhooks", 5, 1.0, 600.0}},
        {BACKUP_TASKS, {"backup", 2, 1.0, 1800.0}},
    };
    return g;
}

// The name must be the prefix, a dot and at least one more character: for prefix "a.b", "a.b.c"
// matches, while "a.b", "a.b." and "a.bc" do not. The length test comes first and keeps the index
// of the dot in range.
bool in_group(std::string_view name, std::string_view prefix) {
    return name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 && name[prefix.size()] == '.';
}

// One generator per thread, seeded on first use, so retry_delay and new_task_id need no lock.
std::mt19937_64& rng() {
    thread_local std::mt19937_64 r{std::random_device{}()};
    return r;
}

// ---- registry ----

struct Registry {
    // Lookups share this lock; register_task takes it exclusively.
    std::shared_mutex mutex;
    std::map<std::string, RegisteredTask, std::less<>> tasks;
};
Registry& registry() {
    static Registry& r = *new Registry;  // worker threads may still look a name up at exit
    return r;
}

// ---- the process's configuration and its senders' connections ----

struct AppState {
    // Guards both pointers below. It is not recursive, so no function may call another that locks
    // it while holding it.
    std::mutex mutex;
    std::shared_ptr<const TaskQueueConfig> config;
    std::shared_ptr<redis::Pool> pool;  // for config->broker_url
};
AppState& app_state() {
    static AppState& s = *new AppState;
    return s;
}

// The pool is rebuilt when the broker URL differs from the one it was made for, which is how a
// replaced configuration reaches senders. A sender still holding the old pool keeps it alive
// through its shared pointer.
std::shared_ptr<redis::Pool> sender_pool(const TaskQueueConfig& config) {
    auto& s = app_state();
    std::lock_guard lock(s.mutex);
    if (!s.pool || s.pool->url() != config.broker_url) s.pool = std::make_shared<redis::Pool>(config.broker_url);
    return s.pool;
}

const server::structured_logging::StructuredLogger& log() {
    static const server::structured_logging::StructuredLogger l("task_queue");
    return l;
}

}  // namespace

// ---- routing and retries ----

std::string route_queue(std::string_view task_name) {
    for (const auto& g : groups())
        if (in_group(task_name, g.prefix)) return g.options.queue;
    return "default";
}

// Matches groups as route_queue does, but returns the whole retry policy; a name outside the
// groups gets the defaults of TaskOptions.
TaskOptions task_defaults(std::string_view task_name) {
    for (const auto& g : groups())
        if (in_group(task_name, g.prefix)) return g.options;
    return TaskOptions{};
}

// The ceiling doubles with each retry up to the maximum, and jitter draws a delay between 0 and
// that ceiling. With a backoff of 1 s and a maximum of 600 s, retries 3 gives a ceiling of 8 s,
// and retries 10 gives 1,024 cut to 600. Negative retries count as 0.
double retry_delay(const TaskOptions& options, int retries) {
    const double ceiling =
        std::min(options.backoff_max_seconds, options.backoff_seconds * std::pow(2.0, std::max(0, retries)));
    // A ceiling of zero or less must leave here, because the distribution below requires its upper
    // bound not to be under 0.
    if (!options.jitter || ceiling <= 0) return std::max(0.0, ceiling);
    return std::uniform_real_distribution<double>(0.0, ceiling)(rng());
}

// ---- configuration ----

bool broker_configured(bool hosted) {
    // REDIS_URL counts only in hosted mode, while CELERY_BROKER_URL counts in both.
    return (hosted && !trimmed_env("REDIS_URL").empty()) || !trimmed_env("CELERY_BROKER_URL").empty();
}

// broker_url is filled in even when no broker is configured, so a non-empty URL proves nothing:
// callers must test broker_configured. Results go to the broker's URL unless a backend of their
// own is set.
TaskQueueConfig load_config(bool hosted) {
    TaskQueueConfig c;
    c.broker_configured = broker_configured(hosted);
    c.broker_url = trimmed_env("REDIS_URL");
    if (c.broker_url.empty()) c.broker_url = trimmed_env("CELERY_BROKER_URL");
    if (c.broker_url.empty()) c.broker_url = "redis://127.0.0.1:6379/0";
    c.result_backend = trimmed_env("CELERY_RESULT_BACKEND");
    if (c.result_backend.empty()) c.result_backend = c.broker_url;
    try {
        c.schedule_file = config::get_license_dir() / "celerybeat-schedule";
    } catch (...) {
        // Without a data root the schedule keeps its last runs in memory only.
    }
    // Each queue written here equals what route_queue gives for the task's prefix; keep the two in
    // step when changing a group.
    c.beat_schedule = {
        {"daily-backup", std::string(BACKUP_TASKS) + ".run_daily_backup", 86'400, "backup"},
        {"sync-r2-periodic", std::string(SYNC_TASKS) + ".sync_all_companies_r2", 1'800, "sync"},
        {"cleanup-webhooks", std::string(WEBHOOK_TASKS) + ".cleanup_old_webhooks", 86'400, "webhooks"},
    };
    return c;
}

// The lock is released before init_celery, which takes the same mutex. Two threads arriving first
// may both load the configuration; the later store stays, and each caller still gets a complete
// one.
std::shared_ptr<const TaskQueueConfig> get_celery_app() {
    {
        std::lock_guard lock(app_state().mutex);
        if (app_state().config) return app_state().config;
    }
    return init_celery();
}

// The environment is read before locking, so other threads wait only for the pointer swap. Holders
// of the previous configuration keep using it unchanged, since a published one is const.
std::shared_ptr<const TaskQueueConfig> init_celery() {
    auto fresh = std::make_shared<const TaskQueueConfig>(load_config(config::is_server_mode()));
    std::lock_guard lock(app_state().mutex);
    app_state().config = fresh;
    return fresh;
}

// Installs a configuration without reading the environment; get_celery_app returns it until this
// function or init_celery replaces it.
void set_celery_app(TaskQueueConfig config) {
    auto fresh = std::make_shared<const TaskQueueConfig>(std::move(config));
    std::lock_guard lock(app_state().mutex);
    app_state().config = fresh;
}

// ---- registry ----

void register_task(const std::string& name, TaskFunction body, std::optional<TaskOptions> options) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    // Registering a name again replaces its body and options. Without explicit options the policy
    // comes from the name's prefix.
    r.tasks[name] = RegisteredTask{std::move(body), options ? *options : task_defaults(name)};
}

bool is_registered(const std::string& name) { return find_task(name).has_value(); }

std::optional<RegisteredTask> find_task(std::string_view name) {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.tasks.find(name);
    if (it == r.tasks.end()) return std::nullopt;
    // Returns a copy, so the caller can run the body after the lock is gone, even if the name is
    // registered again meanwhile.
    return it->second;
}

// ---- messages ----

std::string new_task_id() {
    std::uniform_int_distribution<uint64_t> d;
    const uint64_t hi = d(rng()), lo = d(rng());
    char buf[37];
    // Lays 122 random bits out as a version 4 UUID: the literal 4 is the version, and 0x8000 over
    // 14 random bits sets the variant, giving a fourth group from 8000 to bfff. The text is 36
    // characters, plus the terminator.
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xfff),
                  static_cast<unsigned>(0x8000 | ((lo >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    return buf;
}

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string event_json(std::string_view type, const Json& message, const Json& extra) {
    Json e = {{"type", type},
              {"uuid", message.value("id", "")},
              {"name", message.value("task", "")},
              {"queue", message.value("queue", "")},
              {"timestamp", unix_now()}};
    // Extra fields are written last, so one named like a base field, such as "queue", replaces it.
    // A null extra adds nothing.
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    return e.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> gunzip(std::string_view data) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept only the gzip format, so plain text fails
    // here instead of being misread.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    inflateEnd(&zs);
    // Only a stream that reached its end counts; truncated or corrupt data gives nothing rather
    // than the part already unpacked.
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

std::string result_value(const TaskQueueConfig& config, const Json& result) {
    // A task's own text that is not UTF-8 is kept with replacement characters.
    const std::string text = result.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (config.result_compression != "gzip") return text;
    auto packed = server::middleware::gzip_compress(text);
    // A failed compression falls back to plain text, which get_result can also read.
    return packed ? *packed : text;
}

// Checks run before any connection is opened. The id is set before encoding and sending, so a
// failed result can carry one too: callers must go by the status, not by task_id.
SendResult send_task(const std::string& name, const Json& args, const Json& kwargs, const SendOptions& options) {
    const auto app = get_celery_app();
    SendResult out;
    if (!app->broker_configured) {
        out.status = SendStatus::TaskQueueUnavailable;
        out.message = "Fila de tarefas indisponível: nenhum broker configurado.";
        return out;
    }
    if (name.empty() || !args.is_array() || !kwargs.is_object()) {
        out.status = SendStatus::InvalidArguments;
        out.message = "Tarefa inválida: nome vazio ou argumentos fora do formato JSON (lista e objeto).";
        return out;
    }
    std::string queue = options.queue;
    if (queue.empty()) {
        auto registered = find_task(name);
        // An explicit queue wins, then the registered task's own, then the prefix route, so a
        // process that only sends need not register the task.
        queue = registered ? registered->options.queue : route_queue(name);
    }
    out.task_id = new_task_id();
    const Json message = {{"id", out.task_id}, {"task", name}, {"args", args},         {"kwargs", kwargs},
                          {"queue", queue},    {"retries", 0}, {"sent_at", unix_now()}};
    std::string raw;
    try {
        // This strict dump throws on text that is not UTF-8, so bad arguments are refused rather
        // than altered; event_json replaces such bytes instead.
        raw = message.dump();
    } catch (const Json::exception&) {
        out.status = SendStatus::InvalidArguments;
        out.message = "Tarefa inválida: argumentos com texto que não é UTF-8.";
        return out;
    }
    std::vector<std::vector<std::string>> commands;
    if (options.countdown_seconds > 0) {
        // The score is the due time in epoch seconds. The delayed set is shared by all queues, so
        // the destination survives only in the message's "queue" field. A countdown of zero or
        // less is sent at once.
        commands.push_back(
            {"ZADD", std::string(redis::kDelayedKey), std::to_string(unix_now() + options.countdown_seconds), raw});
    } else {
        commands.push_back({"LPUSH", std::string(redis::kQueuePrefix) + queue, raw});
    }
    if (app->send_events && app->send_sent_event)
        commands.push_back({"PUBLISH", std::string(redis::kEventsChannel), event_json("task-sent", message, {})});

    auto pool = sender_pool(*app);
    std::string error;
    auto conn = pool->acquire(error);
    if (!conn) {
        out.status = SendStatus::BrokerError;
        out.message = "Falha ao enviar a tarefa " + name + ": " + error;
        log().warning(out.message);
        return out;
    }
    const auto replies = conn->pipeline(commands);
    pool->release(std::move(conn));
    // The first reply belongs to the ZADD or LPUSH. A failed event PUBLISH behind it is ignored,
    // because the task itself is already queued.
    if (!replies.front().ok()) {
        out.status = SendStatus::BrokerError;
        out.message = "Falha ao enviar a tarefa " + name + ": " + replies.front().text;
        log().warning(out.message);
    }
    return out;
}

// Nothing is returned alike for no result yet, an unreachable backend and unreadable content, so a
// caller cannot tell a pending task from a failure.
std::optional<Json> get_result(const std::string& task_id) {
    const auto app = get_celery_app();
    if (!app->broker_configured || task_id.empty()) return std::nullopt;
    std::string error;
    auto conn = redis::Connection::open(app->result_backend, error);
    if (!conn) return std::nullopt;
    const auto r = conn->command({"GET", std::string(redis::kResultPrefix) + task_id});
    if (r.kind != redis::Reply::Kind::String) return std::nullopt;
    auto text = gunzip(r.text);
    // Text that does not unpack as gzip is parsed as it stands, so results stay readable whatever
    // result_compression was when they were written.
    auto parsed = Json::parse(text ? *text : r.text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace task_queue
