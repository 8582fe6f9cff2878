#pragma once
// Connections of the tenant database. SOCI's own pool has no overflow, no test
// before use and no recycling, so the engine keeps its own:
//
// - PostgreSQL: up to `pool_size` connections kept open, plus up to
//   `max_overflow` extra ones closed again when returned; each kept connection
//   is tested ("SELECT 1") before it is handed out and replaced when it died;
//   connections older than `recycle_seconds` are replaced; a caller waits at
//   most `timeout_seconds` for a free one.
// - SQLite: connections are kept the same way, without the test before use (a
//   file does not go away like a server does); opening one per use would cost
//   more than the look-up itself. Any thread may use the file; writers wait for
//   each other through SQLite's busy time-out.
//
// With `echo` every statement's text is logged, placeholders and all: bound
// values never reach the log.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/tenant/dialect.hpp"

namespace soci {
class session;
}

namespace server::tenant {

struct PoolOptions {
    int pool_size = 10;
    int max_overflow = 20;
    double timeout_seconds = 30.0;
    double recycle_seconds = 3600.0;
    bool pre_ping = true;
    bool echo = false;
};

class Engine;

// One connection lent by the engine; given back when the lease ends.
class Lease {
public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    soci::session& sql() { return *session_; }
    // The connection is not given back to the pool but closed (it failed mid-use).
    void discard() { discard_ = true; }

private:
    friend class Engine;
    Lease(std::shared_ptr<Engine> engine, std::unique_ptr<soci::session> s, std::chrono::steady_clock::time_point born);
    std::shared_ptr<Engine> engine_;  // kept alive while a connection of it is out
    std::unique_ptr<soci::session> session_;
    std::chrono::steady_clock::time_point born_;
    bool discard_ = false;
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    // `connect` is SOCI's connection text for the engine's back-end.
    static std::shared_ptr<Engine> pooled(Dialect d, std::string connect, PoolOptions options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Dialect dialect() const { return dialect_; }
    const PoolOptions& options() const { return options_; }

    // A connection; throws (soci::soci_error, std::runtime_error) when none can
    // be had in time or the server cannot be reached.
    Lease acquire();

    // Open connections (kept and lent) and lent ones, for tests and benchmarks.
    int open_connections() const;
    int lent_connections() const;

    // PostgreSQL: cuts the connection of every lent session whose statement
    // has been running longer than `limit` (the server did not cancel it by
    // its own time limit: it is not answering), so its caller gets an error
    // instead of waiting for good. How many were cut.
    int cut_stuck_statements(std::chrono::milliseconds limit);

    // Set once the company-and-session tables were made sure of on this engine.
    bool auth_tables_ready() const;
    void set_auth_tables_ready();

private:
    friend class Lease;
    struct Idle {
        std::unique_ptr<soci::session> session;
        std::chrono::steady_clock::time_point born;
    };
    Engine(Dialect d, std::string connect, PoolOptions options);
    std::unique_ptr<soci::session> open_session();
    void forget_session(soci::session* s);
    void mark_lent(soci::session* s);
    void give_back(std::unique_ptr<soci::session> s, std::chrono::steady_clock::time_point born, bool discard);

    Dialect dialect_;
    std::string connect_;
    PoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<Idle> idle_;
    int open_ = 0;
    int lent_ = 0;
    bool auth_ready_ = false;
    // When the statement under way on each open PostgreSQL session began
    // (monotonic nanoseconds, 0 before the first), and which are lent.
    std::unordered_map<soci::session*, std::shared_ptr<std::atomic<long long>>> statement_start_;
    std::unordered_map<soci::session*, bool> lent_sessions_;
};

// The first line of a database error, without the bound values SOCI appends
// and without the server's DETAIL lines (they quote row values).
std::string db_error_text(const std::exception& e);

// Runs `body` in one transaction over a connection of the pool: committed when
// it returns, rolled back when it throws (the exception goes on); a connection
// that cannot even roll back is closed instead of given back.
void run_in_transaction(Engine& engine, const std::function<void(soci::session&)>& body);

}  // namespace server::tenant
