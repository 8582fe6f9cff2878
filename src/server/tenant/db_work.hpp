#pragma once
// Database work of requests, bounded in time and in threads.
//
// Every statement has a time limit, DB_STATEMENT_TIMEOUT seconds (default 5):
// PostgreSQL cancels a statement that runs longer (statement_timeout of each
// connection); a statement still without an answer a second after its limit
// (a server paused or cut off cancels nothing) has its connection cut by a
// watchdog, so its caller gets an error; and run() waits no longer than the
// limit and that second for work handed to the database threads. While the database is known not
// to answer, work fails at once: the first time-out or lost connection marks it
// unavailable, and a probe on a thread of its own asks it every half second
// until it answers again, when work resumes by itself.
//
// A caller whose work failed that way finds database_unavailable::noted() set
// on its own thread, and its request is answered 503.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace server::db_work {

// DB_STATEMENT_TIMEOUT (seconds, decimals allowed), 5 s when unset or not a
// positive number.
std::chrono::milliseconds statement_timeout();

// False from a time-out or lost connection until the probe gets an answer.
bool available();
// Marks the database unavailable (logged once per outage) and starts the probe.
void mark_unavailable(const std::string& why);
// What the probe asks: true when the database answered. Without one, the
// database counts as available again at the probe's first round.
void set_probe(std::function<bool()> probe);

// What the watchdog calls every quarter second with the time a statement may
// have run: the number of connections it cut (Engine::cut_stuck_statements).
// Any cut marks the database unavailable.
void set_watchdog(std::function<int(std::chrono::milliseconds)> cut_stuck);

// A new engine starts trusted: the outage of the one before, and its probe,
// are forgotten.
void forget_outage();

// A database error seen by the connection code: a lost connection marks the
// database unavailable; a statement cancelled by its time limit notes the
// request. Either way the request is noted.
void failed(const std::exception& e);

// Runs `job` on the database threads and waits for it at most the statement
// timeout and a second: false (the request noted) when the database is known
// unavailable, the threads are all taken, or the time passed (the database is
// then marked unavailable; the job still ends on its thread). Runs it at once
// when called from a database thread.
bool run_bounded(const std::function<void()>& job);

// The same for a job with a result: nothing when it did not run in time.
template <typename T>
std::optional<T> run(std::function<T()> job) {
    auto result = std::make_shared<std::optional<T>>();
    if (!run_bounded([job = std::move(job), result] { *result = job(); })) return std::nullopt;
    return std::move(*result);
}

}  // namespace server::db_work
