/*
 * Runs database jobs on a fixed set of threads so that a caller waits only a limited time, and
 * tracks whether the database answers. run_bounded puts a shared Call in the queue, a work_loop
 * thread runs it and reports back through the Call, and the caller gives up at its deadline. A
 * time-out, a lost connection or a statement cut by watch_loop leads to mark_unavailable, which
 * turns new work away and starts probe_loop; that loop restores the flag. One State holds the
 * queue, the flag and the callbacks, and callbacks are run without its mutex held.
 */
#include "server/tenant/db_work.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/platform/platform.hpp"
#include "server/middleware/database_unavailable.hpp"
#include "server/tenant/soci.hpp"
#include "server/web/structured_logging.hpp"

namespace server::db_work {

namespace {

using Clock = std::chrono::steady_clock;

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("tenant.db");
    return l;
}

constexpr unsigned kThreads = 16;
constexpr std::size_t kMaxWaiting = 256;
constexpr auto kProbeEvery = std::chrono::milliseconds(500);
// What run() waits beyond the statement timeout: the server's own cancel
// comes first when the server is there to send it.
constexpr auto kGrace = std::chrono::seconds(1);

// Set once by each worker. run_bounded reads it to run nested work in place: if all 16 workers
// queued a job and waited for it, no thread would be left to run any.
thread_local bool t_database_thread = false;

// One job handed to the threads, shared by the caller and the thread.
struct Call {
    std::function<void()> job;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    // True once the job was started, even if it threw; false when an outage made the worker skip
    // it.
    bool ran = false;
    bool noted = false;
};

// The threads, the queue and the availability. Never destroyed: a thread held
// by a database that stopped answering may still be inside a call while the
// process exits.
struct State {
    std::mutex mutex;
    std::condition_variable work_cv;
    std::deque<std::shared_ptr<Call>> queue;
    unsigned idle = 0;
    bool started = false;
    // Atomic so that it can be read without the mutex; writers change it with the mutex held,
    // together with probing.
    std::atomic<bool> available{true};
    bool probing = false;
    std::function<bool()> probe;
    bool watching = false;
    std::function<int(std::chrono::milliseconds)> cut_stuck;
};

State& state() {
    static State& s = *new State;
    return s;
}

void work_loop() {
    t_database_thread = true;
    State& st = state();
    while (true) {
        std::shared_ptr<Call> call;
        {
            std::unique_lock lock(st.mutex);
            ++st.idle;
            st.work_cv.wait(lock, [&] { return !st.queue.empty(); });
            --st.idle;
            call = std::move(st.queue.front());
            st.queue.pop_front();
        }
        bool ran = false;
        // The note belongs to the thread, so one left by the previous job would be charged to this
        // caller.
        database_unavailable::clear();
        // Asked again here because the outage may have begun while the call was queued. The
        // backlog is then answered at once instead of each job running into its own time-out.
        if (st.available.load()) {
            try {
                // An exception must not leave the loop, as that would end the process. A job
                // started through run then simply leaves its result empty.
                call->job();
            } catch (...) {}
            ran = true;
        } else {
            database_unavailable::note();
        }
        {
            std::lock_guard lock(call->mutex);
            call->ran = ran;
            // Carried over in the Call, since the caller cannot see a note made on this thread.
            call->noted = database_unavailable::noted();
            call->done = true;
        }
        call->done_cv.notify_all();
        database_unavailable::clear();
    }
}

// The caller holds the mutex of State, so the threads are started once however many callers arrive
// together.
void start_threads_locked(State& st) {
    if (st.started) return;
    st.started = true;
    for (unsigned i = 0; i < kThreads; ++i) std::thread(work_loop).detach();
}

void probe_loop() {
    State& st = state();
    while (true) {
        std::this_thread::sleep_for(kProbeEvery);
        std::function<bool()> probe;
        {
            std::lock_guard lock(st.mutex);
            // Copied in each round so that a changed or cleared probe takes effect, and called
            // after the lock is released because it may block for seconds.
            probe = st.probe;
        }
        bool answered = true;
        try {
            if (probe) answered = probe();
        } catch (...) {
            answered = false;
        }
        if (!answered) continue;
        {
            std::lock_guard lock(st.mutex);
            // Both flags change under one lock: a loss reported right afterwards finds probing
            // false and starts a new probe.
            st.probing = false;
            st.available = true;
        }
        log().info("Banco de dados voltou a responder");
        return;
    }
}

void watch_loop() {
    State& st = state();
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::function<int(std::chrono::milliseconds)> cut_stuck;
        {
            std::lock_guard lock(st.mutex);
            cut_stuck = st.cut_stuck;
        }
        int cut = 0;
        try {
            // With the default of 5 s the limit is 6 s; as the check runs every quarter second, a
            // stuck statement is cut a little after that.
            if (cut_stuck) cut = cut_stuck(statement_timeout() + kGrace);
        } catch (...) {}
        if (cut > 0)
            mark_unavailable(std::to_string(cut) + " instrução(ões) sem resposta após " +
                             std::to_string(statement_timeout().count()) + " ms");
    }
}

// SQLSTATE class 08 is a connection exception and 57P01 an administrator's shutdown. A statement
// cancelled by its time limit has 57014, which does not match, so it starts no outage.
bool is_connection_loss(const soci::soci_error& e) {
    if (e.get_error_category() == soci::soci_error::connection_error) return true;
    if (auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
        const std::string state = pg->sqlstate();
        return state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0;  // connection exception, shutdown
    }
    return false;
}

}  // namespace

std::chrono::milliseconds statement_timeout() {
    const auto raw = platform::get_env("DB_STATEMENT_TIMEOUT");
    if (raw) {
        try {
            const double seconds = std::stod(*raw);
            // "0.5" gives 500 ms; zero, negative values and anything above a day fall through to
            // the default.
            if (std::isfinite(seconds) && seconds > 0 && seconds <= 86400)
                return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        } catch (...) {}
    }
    return std::chrono::seconds(5);
}

bool available() { return state().available.load(); }

void mark_unavailable(const std::string& why) {
    database_unavailable::note();
    State& st = state();
    bool start_probe = false;
    {
        std::lock_guard lock(st.mutex);
        if (st.available.exchange(false)) log().error("Banco de dados indisponível: " + why);
        // probing stays true as long as a probe thread runs, so repeated failures never start a
        // second one.
        if (!st.probing) st.probing = start_probe = true;
    }
    if (start_probe) std::thread(probe_loop).detach();
}

void set_probe(std::function<bool()> probe) {
    std::lock_guard lock(state().mutex);
    state().probe = std::move(probe);
}

void set_watchdog(std::function<int(std::chrono::milliseconds)> cut_stuck) {
    State& st = state();
    std::lock_guard lock(st.mutex);
    st.cut_stuck = std::move(cut_stuck);
    if (!st.watching) {
        st.watching = true;
        std::thread(watch_loop).detach();
    }
}

void forget_outage() {
    State& st = state();
    std::lock_guard lock(st.mutex);
    st.probe = nullptr;  // a probe under way ends at its next round
    st.available = true;
}

void failed(const std::exception& e) {
    database_unavailable::note();
    auto* se = dynamic_cast<const soci::soci_error*>(&e);
    if (se && is_connection_loss(*se)) mark_unavailable(se->get_error_message());
}

// After a false result the job may still be running, so it must own or share what it touches and
// not refer to the caller's locals.
bool run_bounded(const std::function<void()>& job) {
    if (!available()) {
        database_unavailable::note();
        return false;
    }
    if (t_database_thread) {
        job();
        return true;
    }
    State& st = state();
    auto call = std::make_shared<Call>();
    call->job = job;
    {
        std::lock_guard lock(st.mutex);
        start_threads_locked(st);
        // Every thread held and a queue already long: the database is not
        // keeping up, and waiting would only hold this caller too.
        if (st.queue.size() >= kMaxWaiting) {
            database_unavailable::note();
            return false;
        }
        st.queue.push_back(call);
    }
    st.work_cv.notify_one();
    // The time spent in the queue counts against the deadline too.
    const auto deadline = Clock::now() + statement_timeout() + kGrace;
    std::unique_lock lock(call->mutex);
    if (!call->done_cv.wait_until(lock, deadline, [&] { return call->done; })) {
        // Released first so that the worker, which needs this mutex to report, is not held up
        // while the outage is recorded.
        lock.unlock();
        mark_unavailable("sem resposta em " + std::to_string(statement_timeout().count()) + " ms");
        return false;
    }
    if (call->noted) database_unavailable::note();
    return call->ran;
}

}  // namespace server::db_work
