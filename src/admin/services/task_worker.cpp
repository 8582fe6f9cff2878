// The task queue's worker: one fetcher thread per queue moves messages into
// the worker's processing lists (at most threads × prefetch reserved), task
// slots run them on their own threads and acknowledge them afterwards, a
// watchdog applies the time limits, and a housekeeping thread keeps the
// heartbeat, returns the messages of lost workers, releases due retries and
// runs the schedule while this worker holds the beat lock.

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "admin/services/redis_broker.hpp"
#include "admin/services/task_queue.hpp"
#include "admin/services/task_queue_internal.hpp"
#include "core/text/files.hpp"
#include "server/web/server_config.hpp"
#include "server/web/structured_logging.hpp"

namespace task_queue {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const server::structured_logging::StructuredLogger& log() {
    static const server::structured_logging::StructuredLogger l("task_queue");
    return l;
}

// Fractions of a millisecond are cut off, so 1.5 becomes 1500 ms and 0.0004 becomes 0.
milliseconds ms_of(double seconds) { return milliseconds(static_cast<long long>(seconds * 1000.0)); }

// UTC to the whole second, which is why the text can end in a fixed "Z". gmtime_r fills a local
// buffer, so several slot threads may call this at once.
std::string iso_utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so a name cut to fit
// still ends in a null. A failed call or an empty name falls back to localhost.
std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "tavernil@localhost";
    return std::string("tavernil@") + buf;
}

// {"pdf", "sync"} becomes "pdf,sync". The recovery script splits this text on commas to find a
// worker's processing lists, so a queue name must not contain one.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
}

// Returns the messages of workers whose heartbeat expired (or of ARGV[4]
// alone, whatever its heartbeat) to the consuming end of their queues.
constexpr const char* kRecoverScript = R"lua(
local moved = 0
local workers = redis.call('HGETALL', KEYS[1])
for i = 1, #workers, 2 do
  local w, queues = workers[i], workers[i + 1]
  local lost
  if ARGV[4] ~= '' then lost = (w == ARGV[4]) else lost = redis.call('EXISTS', ARGV[1] .. w) == 0 end
  if lost then
    for q in string.gmatch(queues, '[^,]+') do
      local from = ARGV[2] .. w .. ':' .. q
      while true do
        local m = redis.call('RPOP', from)
        if not m then break end
        redis.call('RPUSH', ARGV[3] .. q, m)
        moved = moved + 1
      end
    end
    redis.call('HDEL', KEYS[1], w)
  end
end
return moved
)lua";

// Moves due retries from the delayed set to the end of their queues.
constexpr const char* kReleaseDueScript = R"lua(
local due = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1], 'LIMIT', 0, 100)
for _, m in ipairs(due) do
  redis.call('ZREM', KEYS[1], m)
  local q = 'default'
  local ok, msg = pcall(cjson.decode, m)
  if ok and type(msg) == 'table' and type(msg['queue']) == 'string' then q = msg['queue'] end
  redis.call('LPUSH', ARGV[2] .. q, m)
end
return #due
)lua";

// Takes or keeps the beat lock: 1 when this worker holds it.
constexpr const char* kBeatScript = R"lua(
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'EX', ARGV[2]) then return 1 end
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('EXPIRE', KEYS[1], ARGV[2]) return 1 end
return 0
)lua";

// Compares and deletes in one script: a lock that expired and was taken by another worker in the
// meantime is left alone.
constexpr const char* kReleaseBeatScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)lua";

// Each beat renews the lock for this long. When the holder is lost, another worker running the
// schedule can take over once the 60 seconds since the last renewal are up.
constexpr int kBeatLockSeconds = 60;

// The fields a worker relies on, each of its kind.
bool is_task_message(const Json& m) {
    // Optional fields are checked for kind because later calls such as value("retries", 0) throw
    // on a wrong one. For "args" and "kwargs" only presence is asked here: run_one checks their
    // kind, so that such a message is recorded as a failure under its id instead of being dropped
    // without a result.
    if (!m.is_object()) return false;
    auto text = [&](const char* k) { return m.contains(k) && m[k].is_string() && !m[k].get<std::string>().empty(); };
    if (!text("id") || !text("task")) return false;
    if (m.contains("retries") && !m["retries"].is_number_integer()) return false;
    if (m.contains("queue") && !m["queue"].is_string()) return false;
    return m.contains("args") && m.contains("kwargs");
}

// A message this worker has taken, with the queue it came from, which names the processing list it
// has to be removed from.
struct Delivery {
    std::string queue;
    std::string raw;  // exactly as taken: the acknowledgement removes this text
};

// One running task of a slot, as the watchdog sees it.
struct Running {
    // Kept with the message and options so that the watchdog can record and acknowledge the task
    // without its thread.
    Delivery delivery;
    Json message;
    RegisteredTask task;
    Clock::time_point started;
    std::shared_ptr<std::stop_source> stop;
    // Keeps the soft limit's warning to one per run, though the watchdog passes many times a
    // second.
    bool soft_fired = false;
};

// Shared by a slot thread and the watchdog. `running` is filled just for the time the task's body
// runs. Whoever empties it under the mutex is the one that records the outcome. Code needing both
// locks takes Core's mutex first, then this one.
struct Slot {
    std::mutex mutex;
    std::optional<Running> running;
    bool abandoned = false;  // set by the watchdog at the hard limit: the thread ends without acknowledging
};

}  // namespace

// The state behind a Worker. Fetchers move messages from Redis into `reserved`, slot threads take
// them from there and run them, and finish() records and acknowledges them. `inflight` ties the
// two ends together: a fetcher raises it, release_place lowers it, and fetchers wait while it is
// at capacity. Every thread holds a shared pointer to the core, so the object outlives a task that
// does not end.
struct Worker::Core : std::enable_shared_from_this<Worker::Core> {
    TaskQueueConfig config;
    WorkerOptions options;
    std::string hostname, id;
    // Set once by stop() and not cleared again. It is atomic because loops also read it without
    // holding the mutex.
    std::atomic<bool> stopping{false};

    std::mutex mutex;  // reserved, inflight, slots
    std::condition_variable reserved_changed, capacity_changed;
    std::deque<Delivery> reserved;
    // A message counts from the moment it is fetched until release_place, so one that is being
    // recorded still takes up room.
    int inflight = 0;  // reserved + running
    int capacity = 1;
    // Slot threads are detached: one the watchdog gave up on may outlive the
    // worker, so each holds the core; live_slots counts the others.
    std::vector<std::shared_ptr<Slot>> slots;
    // Raised in spawn_slot and lowered once per thread: by the thread itself when it ends, or by
    // take_over when the watchdog gives up on it. stop() waits for zero.
    int live_slots = 0;
    std::condition_variable slots_changed;
    std::vector<std::thread> helpers;  // fetchers, watchdog, housekeeping
    std::mutex stop_mutex;
    // Guarded by stop_mutex, and separate from `stopping`: it tells a second stop() that the whole
    // shutdown was already carried out.
    bool stopped = false;

    // The recovery script builds the same key from its parts (prefix, worker id, ":", queue).
    // Changing the form here alone would leave a lost worker's messages where nobody looks for
    // them.
    std::string processing_key(const std::string& queue) const {
        return std::string(redis::kProcessingPrefix) + id + ":" + queue;
    }

    // A connection, reopened after a transport failure; waits a little between tries.
    std::unique_ptr<redis::Connection> reconnect(const std::string& url, std::unique_ptr<redis::Connection> conn) {
        // A healthy connection is handed straight back. The one-second pause is cut into ten steps
        // so that a stop is noticed within about 100 ms. Once stopping, the loop ends without a
        // new connection and the result may be null, so callers check it.
        while (!stopping) {
            if (conn && conn->healthy()) return conn;
            std::string error;
            conn = redis::Connection::open(url, error);
            if (conn) return conn;
            log().warning("Task worker " + hostname + ": " + error);
            for (int i = 0; i < 10 && !stopping; ++i) std::this_thread::sleep_for(milliseconds(100));
        }
        return conn;
    }

    // ---- fetching ----

    // Waits for room below the prefetch limit, then blocks on the queue. Each
    // queue's fetcher checks the room on its own, so the limit may be passed
    // by at most one message per queue; holding a place while blocked on an
    // empty queue would starve the other queues instead.
    void fetch(const std::string& queue) {
        std::unique_ptr<redis::Connection> conn;
        const std::string from = std::string(redis::kQueuePrefix) + queue;
        const std::string to = processing_key(queue);
        while (!stopping) {
            {
                std::unique_lock lock(mutex);
                // With a capacity of 16 and 15 in flight, all six fetchers may pass this check
                // together and bring in one message each, making 21. They then wait until the
                // count is below 16 again.
                capacity_changed.wait(lock, [&] { return stopping || inflight < capacity; });
                if (stopping) return;
            }
            conn = reconnect(config.broker_url, std::move(conn));
            if (!conn) return;
            // Must stay longer than the half second BLMOVE may block, or a wait on an empty queue
            // would look like a broken connection.
            conn->set_read_timeout(milliseconds(3000));
            // The move is atomic, so the message is in either the queue or the processing list and
            // a crash between the two cannot lose it. The half-second limit lets the loop look at
            // `stopping` regularly.
            const auto r = conn->command({"BLMOVE", from, to, "RIGHT", "LEFT", "0.5"});
            if (r.kind == redis::Reply::Kind::Error && !stopping)
                log().warning("Task worker " + hostname + ": " + r.text);
            // An empty queue answers with a null reply when the time is up, which is the normal
            // idle case and not worth a log line.
            if (r.kind != redis::Reply::Kind::String) continue;
            std::lock_guard lock(mutex);
            // A message that arrives while the worker is stopping is still added, though no slot
            // will take it. It is in the processing list, and stop() returns that list after
            // joining this thread.
            ++inflight;
            reserved.push_back({queue, r.text});
            reserved_changed.notify_one();
        }
    }

    // ---- running ----

    void release_place() {
        std::lock_guard lock(mutex);
        // Called once for each message taken from `reserved`: by serve, or by take_over when the
        // slot was abandoned. A missed call would shrink the prefetch room for good, and a second
        // one would widen it.
        --inflight;
        capacity_changed.notify_one();
    }

    // A task that declares 0 gets the configuration's value, 300 seconds by default; one that
    // declares 20 gets 20.
    double soft_limit(const TaskOptions& o) const {
        return o.soft_time_limit > 0 ? o.soft_time_limit : config.soft_time_limit;
    }
    double hard_limit(const TaskOptions& o) const {
        return o.hard_time_limit > 0 ? o.hard_time_limit : config.hard_time_limit;
    }

    // The value() calls supply defaults for missing keys. An empty error is stored as null, so a
    // reader can tell success from failure by that field too.
    Json result_record(const Json& message, const char* status, const Json& value, const std::string& error) const {
        return {{"task_id", message.value("id", "")},
                {"task", message.value("task", "")},
                {"status", status},
                {"result", value},
                {"error", error.empty() ? Json(nullptr) : Json(error)},
                {"retries", message.value("retries", 0)},
                {"date_done", iso_utc_now()}};
    }

    // LREM compares whole texts, so this must send the message exactly as it was received; JSON
    // parsed and dumped again could differ in key order or spacing and match nothing. The count of
    // 1 removes a single copy even if the same text is in the list twice.
    std::vector<std::string> ack(const Delivery& d) const { return {"LREM", processing_key(d.queue), "1", d.raw}; }

    // Builds the command without sending it, so callers can put the event into the same pipeline
    // as their other commands.
    std::vector<std::string> publish(std::string_view type, const Json& message,
                                     const Json& extra = Json::object()) const {
        return {"PUBLISH", std::string(redis::kEventsChannel), event_json(type, message, extra)};
    }

    // Stores the outcome and acknowledges the message in one round trip; a
    // failure with retries left goes to the delayed set first.
    void finish(redis::Connection& conn, const Delivery& d, const Json& message, const TaskOptions& options,
                const TaskOutcome& outcome) {
        std::vector<std::vector<std::string>> cmds;
        const std::string id = message.value("id", "");
        // `retries` counts the retries already made. With max_retries 3, failures at 0, 1 and 2
        // are put off again and the failure at 3 is final, four runs in all.
        const int retries = message.value("retries", 0);
        const std::string name = message.value("task", "");
        auto store = [&](const char* status, const Json& value, const std::string& error) {
            cmds.push_back({"SET", std::string(redis::kResultPrefix) + id,
                            result_value(config, result_record(message, status, value, error)), "EX",
                            std::to_string(config.result_expires)});
        };
        // The result is stored before the acknowledgement. If the connection breaks between them,
        // the message is still in the processing list and runs again, rather than vanishing
        // without a result. Task bodies must therefore bear being run twice.
        if (outcome.ok) {
            store("SUCCESS", outcome.value, "");
            if (config.send_events) cmds.push_back(publish("task-succeeded", message));
            cmds.push_back(ack(d));
        } else if (retries < options.max_retries) {
            // The copy keeps its id, so all tries share one result key. No result is stored at
            // this point: get_result finds nothing until a try succeeds or the last one fails.
            Json again = message;
            again["retries"] = retries + 1;
            const double wait = retry_delay(options, retries);
            // The transaction makes both changes take effect together. Otherwise a break between
            // them could leave the message in the delayed set and in the processing list, and it
            // would run twice.
            cmds.push_back({"MULTI"});
            // The score is the due time in Unix seconds. The release script picks members whose
            // score is at or below the current time, so the clocks of the workers sharing a broker
            // should agree.
            cmds.push_back({"ZADD", std::string(redis::kDelayedKey), std::to_string(unix_now() + wait), again.dump()});
            cmds.push_back(ack(d));
            cmds.push_back({"EXEC"});
            if (config.send_events) cmds.push_back(publish("task-retried", message, {{"exception", outcome.error}}));
            log().warning("Task " + name + "[" + id + "] failed (" + outcome.error + "); retry " +
                          std::to_string(retries + 1) + " of " + std::to_string(options.max_retries) + " in " +
                          std::to_string(wait) + " s");
        } else {
            store("FAILURE", nullptr, outcome.error);
            if (config.send_events) cmds.push_back(publish("task-failed", message, {{"exception", outcome.error}}));
            cmds.push_back(ack(d));
            log().error("Task " + name + "[" + id + "] failed: " + outcome.error);
        }
        // A refused command is logged and not sent again.
        for (const auto& r : conn.pipeline(cmds))
            if (!r.ok()) log().warning("Task " + name + "[" + id + "]: " + r.text);
    }

    // One message: parsed, looked up, run, finished. False when the watchdog
    // took the slot over during the run (the thread must end).
    bool run_one(Slot& slot, std::unique_ptr<redis::Connection>& conn, Delivery d) {
        // With exceptions off, text that is not JSON gives a discarded value, which is not an
        // object and so fails is_task_message below.
        Json message = Json::parse(d.raw, nullptr, false);
        conn = reconnect(config.broker_url, std::move(conn));
        // No connection means the worker is stopping. The message was not run or acknowledged, so
        // it stays in the processing list for stop() to return to its queue.
        if (!conn) return true;
        if (!is_task_message(message)) {
            log().error("Task worker " + hostname + ": message that is not a task dropped");
            // Without a usable id there is no key to store a failure under, so the message is just
            // removed; left in place, it would come back after each recovery.
            conn->pipeline({ack(d)});
            return true;
        }
        const std::string name = message["task"].get<std::string>();
        auto task = find_task(name);
        if (!task || !message["args"].is_array() || !message["kwargs"].is_object()) {
            const std::string why = task ? "arguments are not a JSON list and object" : "NotRegistered: " + name;
            // Default options carry max_retries 0, so the failure is recorded at once: another try
            // would meet the same missing body or the same malformed arguments.
            finish(*conn, d, message, TaskOptions{}, TaskOutcome::failure(why));
            return true;
        }
        auto stop = std::make_shared<std::stop_source>();
        {
            std::lock_guard lock(slot.mutex);
            // The clock starts here, so time spent waiting in `reserved` does not count towards
            // the limits. From this point the watchdog can see the task.
            slot.running = Running{d, message, *task, Clock::now(), stop, false};
        }
        if (config.send_events) conn->send_deferred(publish("task-started", message, {{"hostname", hostname}}));
        TaskContext ctx{message["id"].get<std::string>(),
                        name,
                        message["args"],
                        message["kwargs"],
                        message.value("retries", 0),
                        stop->get_token()};
        TaskOutcome outcome;
        try {
            // Runs without any lock held, so the watchdog can inspect the slot meanwhile.
            // Exceptions are turned into failures and follow the same retry rules as a returned
            // failure.
            outcome = task->body(ctx);
        } catch (const std::exception& e) {
            outcome = TaskOutcome::failure(e.what());
        } catch (...) {
            outcome = TaskOutcome::failure("erro desconhecido");
        }
        {
            std::lock_guard lock(slot.mutex);
            // Decided under the same mutex as take_over, so exactly one side records the task. If
            // the watchdog was first, this late outcome is thrown away, even a success.
            if (slot.abandoned) return false;
            // Cleared before finish(), so the time limits do not cover the recording of the
            // result.
            slot.running.reset();
        }
        finish(*conn, d, message, task->options, outcome);
        return true;
    }

    void serve(std::shared_ptr<Slot> slot) {
        std::unique_ptr<redis::Connection> conn;
        while (true) {
            Delivery d;
            {
                std::unique_lock lock(mutex);
                reserved_changed.wait(lock, [&] { return stopping || !reserved.empty(); });
                if (stopping) return;  // what is still reserved goes back to its queue at the stop
                d = std::move(reserved.front());
                reserved.pop_front();
            }
            bool keep = true;
            // run_one takes the delivery by value and may be left by an exception, so a copy is
            // kept for the acknowledgement in the handler.
            const Delivery copy = d;
            try {
                keep = run_one(*slot, conn, std::move(d));
            } catch (const std::exception& e) {
                // A message this worker cannot even record is acknowledged,
                // or it would come back after every restart.
                log().error("Task worker " + hostname + ": message dropped: " + e.what());
                if (conn && conn->healthy()) conn->pipeline({ack(copy)});
            }
            // Leaves without release_place because take_over has already given the place back.
            if (!keep) return;  // the watchdog recorded it and gave this slot to a new thread
            release_place();
        }
    }

    // Under `mutex`.
    void spawn_slot(std::shared_ptr<Slot> slot) {
        // Counted before the thread exists and under the mutex, so stop() cannot see zero while a
        // slot is still starting.
        ++live_slots;
        std::thread([self = shared_from_this(), slot] {
            self->serve(slot);
            std::lock_guard lock(self->mutex);
            bool abandoned = false;
            {
                std::lock_guard sl(slot->mutex);
                abandoned = slot->abandoned;
            }
            // For an abandoned slot take_over has already lowered the count; lowering it again
            // would let stop() go on while another task is running.
            if (!abandoned) {
                --self->live_slots;
                self->slots_changed.notify_all();
            }
        }).detach();
    }

    // ---- time limits ----

    void watch() {
        std::unique_ptr<redis::Connection> conn;
        while (true) {
            // Read once per pass, before the scan. A stop that comes in the middle of a scan is
            // handled by a full further pass, in which each running task is asked to stop.
            const bool ending = stopping.load();
            bool any = false;
            std::vector<size_t> overdue;
            {
                std::lock_guard lock(mutex);
                for (size_t i = 0; i < slots.size(); ++i) {
                    auto& slot = *slots[i];
                    std::lock_guard sl(slot.mutex);
                    if (!slot.running) continue;
                    any = true;
                    auto& r = *slot.running;
                    const double elapsed = std::chrono::duration<double>(Clock::now() - r.started).count();
                    if (ending) r.stop->request_stop();
                    // With the default limits, a task is asked to stop at 300 seconds and has
                    // until 360 to return. One that ends in between is finished by its own thread
                    // as usual.
                    if (!r.soft_fired && elapsed >= soft_limit(r.task.options)) {
                        r.soft_fired = true;
                        r.stop->request_stop();
                        log().warning("Task " + r.message.value("task", "") + "[" + r.message.value("id", "") +
                                      "]: soft time limit reached; stop requested");
                    }
                    // Only noted here: take_over locks the same mutex, which is not recursive, and
                    // talks to Redis, which must not happen while the slots are locked.
                    if (elapsed >= hard_limit(r.task.options)) overdue.push_back(i);
                }
            }
            for (size_t i : overdue) take_over(i, conn);
            if (ending && !any) return;
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    // The hard limit: the task is recorded failed and acknowledged here, its
    // thread is left to end by itself, and a new thread serves the slot.
    void take_over(size_t index, std::unique_ptr<redis::Connection>& conn) {
        std::shared_ptr<Slot> old;
        std::optional<Running> r;
        {
            std::lock_guard lock(mutex);
            old = slots[index];
            {
                std::lock_guard sl(old->mutex);
                // The task may have ended between the scan and this lock. Its own thread then
                // records it and there is nothing to take over.
                if (!old->running) return;
                r = std::move(old->running);
                old->running.reset();
                old->abandoned = true;
            }
            // The old thread no longer counts, so a stop does not wait for a body that may not
            // return.
            --live_slots;
            slots_changed.notify_all();
            // The old thread still holds the old Slot with its abandoned mark, so the replacement
            // needs one of its own. During a stop no thread is started for it.
            slots[index] = std::make_shared<Slot>();
            if (!stopping) spawn_slot(slots[index]);
        }
        const std::string label = r->message.value("task", "") + "[" + r->message.value("id", "") + "]";
        log().error("Task " + label + ": hard time limit reached; recorded failed (TimeLimitExceeded), its thread " +
                    "is left to end by itself");
        conn = reconnect(config.broker_url, std::move(conn));
        if (conn) {
            TaskOptions final_options = r->task.options;
            final_options.max_retries = 0;  // a task past its hard limit is not run again
            finish(*conn, r->delivery, r->message, final_options, TaskOutcome::failure("TimeLimitExceeded"));
        }
        release_place();
    }

    // ---- housekeeping ----

    std::vector<std::string> eval(const char* script, std::vector<std::string> keys, std::vector<std::string> args) {
        // EVAL expects the script, the number of keys, the keys, then the arguments. The script
        // sees the last two groups as KEYS and ARGV, both counted from 1.
        std::vector<std::string> argv = {"EVAL", script, std::to_string(keys.size())};
        argv.insert(argv.end(), keys.begin(), keys.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // The arguments fill the script's ARGV[1] to ARGV[4] in this order. An empty `only` asks for
    // all workers whose heartbeat has expired.
    std::vector<std::string> recover_command(const std::string& only) {
        return eval(kRecoverScript, {std::string(redis::kWorkersKey)},
                    {std::string(redis::kWorkerPrefix), std::string(redis::kProcessingPrefix),
                     std::string(redis::kQueuePrefix), only});
    }

    // SET with PX renews value and lifetime together; 30 seconds gives "30000". The floor of 100
    // ms keeps a zero or tiny setting from producing an expiry Redis refuses.
    std::vector<std::string> heartbeat_command() const {
        return {"SET", std::string(redis::kWorkerPrefix) + id, hostname, "PX",
                std::to_string(std::max<long long>(ms_of(options.heartbeat_seconds).count(), 100))};
    }

    // Has to succeed before any message is fetched: recovery finds processing lists through the
    // workers hash, so an unlisted worker's messages would be stranded if it died. The heartbeat
    // goes first, so that another worker's recovery does not see a listed worker without one.
    bool register_self(std::string& error) {
        auto conn = redis::Connection::open(config.broker_url, error);
        if (!conn) return false;
        const auto replies = conn->pipeline(
            {heartbeat_command(), {"HSET", std::string(redis::kWorkersKey), id, joined(options.queues)}});
        for (const auto& r : replies)
            if (!r.ok()) {
                error = r.text;
                return false;
            }
        return true;
    }

    void housekeeping() {
        std::unique_ptr<redis::Connection> conn;
        auto next_heartbeat = Clock::now();
        auto next_beat = Clock::now();
        // A 30-second heartbeat is renewed every 10 seconds, so a late or failed renewal or two
        // does not make the worker look lost.
        const auto heartbeat_every = std::max(ms_of(options.heartbeat_seconds / 3), milliseconds(50));
        while (!stopping) {
            conn = reconnect(config.broker_url, std::move(conn));
            if (!conn) break;
            const auto now = Clock::now();
            // Due retries are released on every pass. The script moves at most 100 at a time, so a
            // backlog of 250 takes three passes.
            std::vector<std::vector<std::string>> cmds = {
                eval(kReleaseDueScript, {std::string(redis::kDelayedKey)},
                     {std::to_string(unix_now()), std::string(redis::kQueuePrefix)})};
            if (now >= next_heartbeat) {
                // The order matters: renewing before the recovery keeps this worker from finding
                // itself lost, and the HSET lists it again if another worker had removed it after
                // a long pause.
                cmds.push_back(heartbeat_command());
                cmds.push_back({"HSET", std::string(redis::kWorkersKey), id, joined(options.queues)});
                cmds.push_back(recover_command(""));
                next_heartbeat = now + heartbeat_every;
            }
            const auto replies = conn->pipeline(cmds);
            // Replies come in the order of the commands: release, heartbeat, HSET, recovery. Index
            // 3 is therefore the recovery's count, and exists only on passes that renewed the
            // heartbeat. Adding a command before it means changing this index.
            if (replies.size() > 3 && replies[3].kind == redis::Reply::Kind::Integer && replies[3].integer > 0)
                log().warning("Task worker " + hostname + ": " + std::to_string(replies[3].integer) +
                              " messages of lost workers returned to their queues");
            for (const auto& r : replies)
                if (!r.ok()) log().warning("Task worker " + hostname + ": " + r.text);
            if (options.run_beat && now >= next_beat) {
                beat(*conn);
                next_beat = now + ms_of(options.beat_interval_seconds);
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
    }

    // ---- schedule ----

    Json read_schedule() const {
        // A missing, unreadable or malformed file counts as an empty schedule, which makes every
        // entry due at the next beat.
        if (config.schedule_file.empty()) return Json::object();
        auto j = json_utils::read_file(config.schedule_file);
        if (!j || !j->is_object()) return Json::object();
        return *j;
    }

    void beat(redis::Connection& conn) {
        const auto held = conn.command(
            {"EVAL", kBeatScript, "1", std::string(redis::kBeatKey), id, std::to_string(kBeatLockSeconds)});
        // Another worker holds the lock, or the command failed. Either way nothing is sent, so
        // that an entry does not go out once per worker.
        if (held.kind != redis::Reply::Kind::Integer || held.integer != 1) return;
        Json schedule = read_schedule();
        if (!schedule.contains("entries") || !schedule["entries"].is_object()) schedule["entries"] = Json::object();
        bool changed = false;
        for (const auto& entry : config.beat_schedule) {
            // Indexing adds a null for an entry not seen before; it fails the is_object test
            // below, so a new entry is sent at its first beat.
            const Json& last = schedule["entries"][entry.name];
            const double now = unix_now();
            // With every_seconds 86400 and a last run at 1000000, the entry is skipped at 1050000
            // and sent from 1086400 on. After a long outage it is sent once, not once for each
            // period missed.
            if (last.is_object() && last.contains("last_run_at") && last["last_run_at"].is_number() &&
                now - last["last_run_at"].get<double>() < entry.every_seconds)
                continue;
            // Has the fields is_task_message requires, with a new id for each sending so that
            // results do not overwrite each other.
            const Json message = {
                {"id", new_task_id()},  {"task", entry.task}, {"args", Json::array()}, {"kwargs", Json::object()},
                {"queue", entry.queue}, {"retries", 0},       {"sent_at", now}};
            std::vector<std::vector<std::string>> cmds = {
                {"LPUSH", std::string(redis::kQueuePrefix) + entry.queue, message.dump()}};
            if (config.send_events && config.send_sent_event) cmds.push_back(publish("task-sent", message));
            const auto replies = conn.pipeline(cmds);
            // Only the push decides; a lost event does not matter. The last run stays unchanged,
            // so the entry is tried again at the next beat.
            if (!replies.front().ok()) {
                log().warning("Schedule entry " + entry.name + " not sent: " + replies.front().text);
                continue;
            }
            log().info("Schedule entry " + entry.name + " sent: " + entry.task);
            schedule["entries"][entry.name] = {{"last_run_at", now}, {"task", entry.task}};
            changed = true;
        }
        // Written once after the loop and only when something was sent, so the usual beat does not
        // touch the disk.
        if (changed && !config.schedule_file.empty()) {
            const auto written = files::write_atomic(config.schedule_file, schedule.dump(2));
            if (!written.ok) log().warning("Schedule not saved: " + written.message);
        }
    }

    // ---- start and stop ----

    void start_threads() {
        // Settings below 1 count as 1. Four threads with a prefetch of 4 give 16. It is set before
        // any thread starts and not changed later.
        capacity = std::max(1, options.threads) * std::max(1, config.prefetch_multiplier);
        // spawn_slot expects this lock. New slot threads wait for it, so they begin once all slots
        // are in place.
        std::lock_guard lock(mutex);
        for (int i = 0; i < std::max(1, options.threads); ++i) {
            slots.push_back(std::make_shared<Slot>());
            spawn_slot(slots.back());
        }
        auto self = shared_from_this();
        for (const auto& q : options.queues) helpers.emplace_back([self, q] { self->fetch(q); });
        helpers.emplace_back([self] { self->watch(); });
        helpers.emplace_back([self] { self->housekeeping(); });
    }

    void stop() {
        std::lock_guard once(stop_mutex);
        // A second caller waits on stop_mutex until the first has finished, then returns. This
        // lets an explicit stop() be followed by the destructor.
        if (stopped) return;
        stopped = true;
        stopping = true;
        {
            // Taking the mutex closes a gap: a thread that has just found `stopping` false is
            // already waiting when the notification comes and cannot miss it.
            std::lock_guard lock(mutex);
            reserved_changed.notify_all();
            capacity_changed.notify_all();
        }
        // Slot threads end after their running task; the watchdog still
        // watches them (asks them to stop, gives up on them at the hard limit)
        // until they have.
        {
            std::unique_lock lock(mutex);
            slots_changed.wait(lock, [&] { return live_slots == 0; });
        }
        // The fetchers must be gone before the lists are returned, since a BLMOVE still under way
        // could put one more message into a list already emptied.
        for (auto& t : helpers)
            if (t.joinable()) t.join();
        std::string error;
        // If the broker cannot be reached, nothing is returned here. The heartbeat then runs out
        // and another worker's recovery brings the messages back.
        if (auto conn = redis::Connection::open(config.broker_url, error)) {
            // What this worker reserved and did not run goes back to its queues.
            conn->pipeline({recover_command(id),
                            {"DEL", std::string(redis::kWorkerPrefix) + id},
                            {"EVAL", kReleaseBeatScript, "1", std::string(redis::kBeatKey), id}});
        } else {
            log().warning("Task worker " + hostname + ": " + error);
        }
        log().info("Task worker shutting down: " + hostname);
    }
};

std::unique_ptr<Worker> Worker::start(const TaskQueueConfig& config, const WorkerOptions& options, std::string& error) {
    if (!config.broker_configured) {
        error = "nenhum broker configurado";
        return nullptr;
    }
    if (options.queues.empty()) {
        error = "nenhuma fila para consumir";
        return nullptr;
    }
    auto core = std::make_shared<Core>();
    core->config = config;
    core->options = options;
    core->hostname = host_name();
    // Host, process and eight characters of a new id, so that two workers in one process, or a
    // restarted process with the same number, do not share keys.
    core->id = core->hostname + "." + std::to_string(::getpid()) + "." + new_task_id().substr(0, 8);
    // Registration also proves that the broker answers, so a bad address is reported to the caller
    // before any thread exists.
    if (!core->register_self(error)) return nullptr;
    core->start_threads();
    log().info("Task worker ready: " + core->hostname);
    return std::unique_ptr<Worker>(new Worker(std::move(core)));
}

Worker::~Worker() { stop(); }
void Worker::stop() { core_->stop(); }
const std::string& Worker::hostname() const { return core_->hostname; }
const std::string& Worker::id() const { return core_->id; }

// ---- the process's workers ----

void start_embedded_worker(const std::vector<std::string>& queues, const std::string& log_level, int threads) {
    static std::mutex mutex;
    static std::unique_ptr<Worker>& embedded = *new std::unique_ptr<Worker>;  // lives as long as the process
    std::lock_guard lock(mutex);
    // Later calls do nothing, even with other queues or thread counts. After a failed start the
    // pointer is still null, so a later call tries again.
    if (embedded) return;
    // Done before the worker starts: a message fetched without its body registered would be
    // recorded as a final NotRegistered failure.
    register_scheduled_tasks();
    WorkerOptions o;
    o.queues = queues;
    o.log_level = log_level;
    o.threads = threads;
    std::string error;
    embedded = Worker::start(*get_celery_app(), o, error);
    if (!embedded) throw std::runtime_error(error);
}

int run_task_worker(const std::function<void()>& wait_for_stop) {
    try {
        const auto s = server::server_config::settings_from_environment();
        server::structured_logging::configure_structured_logging(s.log_level, s.log_json, s.log_file);
    } catch (...) {
        // The worker still logs on standard output.
    }
    // Reads the environment again instead of using a configuration cached earlier in the process.
    const auto app = init_celery();
    if (!app->broker_configured) {
        log().error("Background tasks disabled (no broker): set REDIS_URL or CELERY_BROKER_URL.");
        return 1;
    }
    register_scheduled_tasks();
    std::string error;
    auto worker = Worker::start(*app, WorkerOptions{}, error);
    if (!worker) {
        log().error("Task worker could not start on " + redis::mask_address(app->broker_url) + ": " + error);
        return 1;
    }
    wait_for_stop();
    // Runs the whole stop before 0 is returned: running tasks end and reserved messages go back to
    // their queues while the process is still alive.
    worker.reset();
    return 0;
}

}  // namespace task_queue
