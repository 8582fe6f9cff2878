/*
 * Lends database connections to callers and keeps some open between uses. acquire() hands out an
 * idle session or reserves a slot and opens a new one, wrapped in a Lease whose destructor calls
 * give_back(), which keeps or closes it. One mutex guards the idle list, the counters and the
 * per-session maps, while acquire() and give_back() open, test and close connections outside it,
 * so a slow server does not hold up other callers. On PostgreSQL a logger stamps each statement's
 * start, and cut_stuck_statements() reads those stamps. run_in_transaction() builds on a lease.
 */
#include "server/tenant/pool.hpp"

#include <sys/socket.h>

#include <libpq-fe.h>

#include <stdexcept>

#include "server/middleware/database_unavailable.hpp"
#include "server/tenant/db_work.hpp"
#include "server/tenant/soci.hpp"
#include "server/web/structured_logging.hpp"

namespace server::tenant {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is unaffected by changes to the wall clock; start_query() and
// cut_stuck_statements() both use it, so their values can be subtracted.
long long monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Told by SOCI before each statement: notes when it began, and with `echo`
// logs its text on its way to the server, placeholders unreplaced.
class StatementLogger : public soci::logger_impl {
public:
    StatementLogger(std::shared_ptr<std::atomic<long long>> started, bool echo)
        : started_(std::move(started)), echo_(echo) {}
    void start_query(std::string const& query) override {
        if (started_) started_->store(monotonic_ns());
        if (!echo_) return;
        static const structured_logging::StructuredLogger log("tenant.sql");
        log.info(query);
    }

private:
    // A clone shares the same start counter, so the engine still sees statements logged through
    // the copy.
    soci::logger_impl* do_clone() const override { return new StatementLogger(started_, echo_); }
    std::shared_ptr<std::atomic<long long>> started_;
    bool echo_;
};

// Any exception counts as a dead connection; the caller replaces the session rather than passing
// the error on.
bool alive(soci::session& s) {
    try {
        int one = 0;
        s << "SELECT 1", soci::into(one);
        return one == 1;
    } catch (...) {
        return false;
    }
}

// Truncates to whole milliseconds: 0.5 gives 500, and 0.0004 gives 0.
std::chrono::milliseconds to_ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

}  // namespace

Lease::Lease(std::shared_ptr<Engine> engine, std::unique_ptr<soci::session> s, Clock::time_point born)
    : engine_(std::move(engine)), session_(std::move(s)), born_(born) {}

// Moving empties the other lease's pointers, so its destructor gives nothing back and the
// connection is returned once.
Lease::Lease(Lease&& other) noexcept
    : engine_(std::move(other.engine_)),
      session_(std::move(other.session_)),
      born_(other.born_),
      discard_(other.discard_) {}

Lease::~Lease() {
    if (engine_ && session_) engine_->give_back(std::move(session_), born_, discard_);
}

Engine::Engine(Dialect d, std::string connect, PoolOptions options)
    : dialect_(d), connect_(std::move(connect)), options_(options) {}

// Defined here, where soci::session is a complete type; the header only forward-declares it, and
// destroying the idle sessions needs the full definition.
Engine::~Engine() = default;

// The engine must be owned by a shared_ptr because acquire() calls shared_from_this(). No
// connection is opened until the first acquire().
std::shared_ptr<Engine> Engine::pooled(Dialect d, std::string connect, PoolOptions options) {
    return std::shared_ptr<Engine>(new Engine(d, std::move(connect), options));
}

// Locks mutex_ itself for PostgreSQL, so it must be called without that lock held.
std::unique_ptr<soci::session> Engine::open_session() {
    std::unique_ptr<soci::session> s;
    if (dialect_ == Dialect::Postgres) {
        s = std::make_unique<soci::session>(soci::postgresql, connect_);
        // The server cancels any statement of this connection that runs longer.
        *s << "SET statement_timeout = " + std::to_string(db_work::statement_timeout().count());
        auto started = std::make_shared<std::atomic<long long>>(0);
        // The session's logger takes ownership of the raw pointer. The counter is shared with
        // statement_start_, so the engine can read it while another thread is inside a statement.
        s->set_logger(new StatementLogger(started, options_.echo));
        std::lock_guard lock(mutex_);
        statement_start_[s.get()] = std::move(started);
    } else {
        s = std::make_unique<soci::session>(soci::sqlite3, connect_);
        // Per connection: references are checked, and writers wait instead of failing.
        *s << "PRAGMA foreign_keys = ON";
        if (options_.echo) s->set_logger(new StatementLogger(nullptr, true));
    }
    return s;
}

// Must run before the session is destroyed, or cut_stuck_statements() could follow a pointer to a
// dead session.
void Engine::forget_session(soci::session* s) {
    std::lock_guard lock(mutex_);
    statement_start_.erase(s);
    lent_sessions_.erase(s);
}

int Engine::cut_stuck_statements(std::chrono::milliseconds limit) {
    if (dialect_ != Dialect::Postgres) return 0;
    const long long now = monotonic_ns();
    const long long limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    int cut = 0;
    // Under the lock a lent session cannot be closed (and its descriptor
    // reused): it is given back, and forgotten, first.
    std::lock_guard lock(mutex_);
    for (const auto& [session, is_lent] : lent_sessions_) {
        if (!is_lent) continue;
        auto it = statement_start_.find(session);
        if (it == statement_start_.end()) continue;
        const long long started = it->second->load();
        if (started == 0 || now - started < limit_ns) continue;
        auto* backend = static_cast<soci::postgresql_session_backend*>(session->get_backend());
        // The stamp is not cleared when a statement ends, so an old one alone proves nothing; only
        // an ACTIVE status shows that a command is still under way. A session idle inside a
        // transaction is therefore left alone.
        if (!backend || !backend->conn_ || PQtransactionStatus(backend->conn_) != PQTRANS_ACTIVE) continue;
        const int fd = PQsocket(backend->conn_);
        // Shut down, not closed: the descriptor still belongs to libpq, and the thread blocked on
        // it wakes with an error.
        if (fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0) ++cut;
        // Keeps the next call from counting the same statement again; the session's next statement
        // sets a new stamp.
        it->second->store(0);
    }
    return cut;
}

Lease Engine::acquire() {
    // A server known not to answer is not waited for again (the probe watches it).
    if (dialect_ == Dialect::Postgres && !db_work::available()) {
        database_unavailable::note();
        throw std::runtime_error("banco de dados indisponível");
    }
    // Fixed once, so repeated wake-ups do not extend the total wait.
    const auto deadline = Clock::now() + to_ms(options_.timeout_seconds);
    while (true) {
        Idle taken;
        bool may_open = false;
        {
            std::unique_lock lock(mutex_);
            const int limit = options_.pool_size + options_.max_overflow;
            while (idle_.empty() && open_ >= limit) {
                // The condition is checked again after a time-out, so a connection freed at the
                // last moment is still used. With the defaults the limit is 10 + 20 = 30, and a
                // 31st caller waits here.
                if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= limit)
                    throw std::runtime_error("QueuePool limit of size " + std::to_string(options_.pool_size) +
                                             " overflow " + std::to_string(options_.max_overflow) +
                                             " reached, connection timed out, timeout " +
                                             std::to_string(static_cast<int>(options_.timeout_seconds)));
            }
            if (!idle_.empty()) {
                taken = std::move(idle_.back());  // the most recently used: warm, and the others may age out
                idle_.pop_back();
            } else {
                // The slot is counted before the connection exists, so callers opening at the same
                // time cannot together pass the limit.
                ++open_;
                may_open = true;
            }
            ++lent_;
        }
        if (!may_open) {
            // Age runs from when the connection was opened, not from its last use.
            const bool too_old = Clock::now() - taken.born > to_ms(options_.recycle_seconds);
            // Marked before the test, so that a "SELECT 1" that hangs can be cut as well.
            if (!too_old) mark_lent(taken.session.get());
            if (!too_old && (!options_.pre_ping || alive(*taken.session)))
                return Lease(shared_from_this(), std::move(taken.session), taken.born);
            // Dead or too old: closed, and its place is taken by a new one below.
            forget_session(taken.session.get());
            // open_ stays as it is: the replacement inherits this slot, and only a failure to open
            // it gives the slot up.
            taken.session.reset();
        }
        try {
            // The test before use may have found the server gone: no new
            // connection waits for it.
            if (dialect_ == Dialect::Postgres && !db_work::available()) {
                database_unavailable::note();
                throw std::runtime_error("banco de dados indisponível");
            }
            auto fresh = open_session();
            mark_lent(fresh.get());
            return Lease(shared_from_this(), std::move(fresh), Clock::now());
        } catch (const std::exception& e) {
            {
                // Undoes the reservation made above; without this, each failed attempt would
                // shrink the pool for good. One waiter is then woken to try the freed slot.
                std::lock_guard lock(mutex_);
                --open_;
                --lent_;
            }
            freed_.notify_one();
            if (dialect_ == Dialect::Postgres) db_work::mark_unavailable(db_error_text(e));
            throw;
        } catch (...) {
            std::lock_guard lock(mutex_);
            --open_;
            --lent_;
            freed_.notify_one();
            throw;
        }
    }
}

void Engine::give_back(std::unique_ptr<soci::session> s, Clock::time_point born, bool discard) {
    std::unique_lock lock(mutex_);
    --lent_;
    lent_sessions_.erase(s.get());
    // With pool_size 10, a connection returned while 10 are already idle is closed, which is how
    // the overflow ones go away.
    if (discard || static_cast<int>(idle_.size()) >= options_.pool_size) {
        --open_;
        statement_start_.erase(s.get());
        lock.unlock();
        s.reset();  // closed outside the lock
        freed_.notify_one();
        return;
    }
    // The original birth time goes back with the session, so being lent does not make it younger.
    // Its start counter stays registered because its logger keeps writing to it.
    idle_.push_back({std::move(s), born});
    lock.unlock();
    freed_.notify_one();
}

void Engine::mark_lent(soci::session* s) {
    std::lock_guard lock(mutex_);
    lent_sessions_[s] = true;
}

int Engine::open_connections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

int Engine::lent_connections() const {
    std::lock_guard lock(mutex_);
    return lent_;
}

bool Engine::auth_tables_ready() const {
    std::lock_guard lock(mutex_);
    return auth_ready_;
}

void Engine::set_auth_tables_ready() {
    std::lock_guard lock(mutex_);
    auth_ready_ = true;
}

// Joins the trimmed, non-empty lines with single spaces and stops at the first DETAIL or "while
// executing" line: "ERROR: duplicate key\nDETAIL: Key (id)=(5)" becomes "ERROR: duplicate key". If
// nothing is left, the answer is "database error".
std::string db_error_text(const std::exception& e) {
    std::string text;
    // get_error_message() leaves out the context that SOCI adds to what(), which is where the
    // query and its values appear.
    if (auto* se = dynamic_cast<const soci::soci_error*>(&e)) text = se->get_error_message();
    else text = e.what();
    // SOCI's messages open with a fixed phrase, then the server's own lines.
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t lead = line.find_first_not_of(" \t");
        line = lead == std::string::npos ? "" : line.substr(lead);
        if (line.rfind("DETAIL:", 0) == 0 || line.rfind("while executing", 0) == 0) break;
        if (!line.empty()) out += (out.empty() ? "" : " ") + line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out.empty() ? "database error" : out;
}

// `body` must not commit, roll back or keep the session reference, since the lease ends with this
// call. On SQLite it must not write through a second connection either, as that would wait for the
// lock held here.
void run_in_transaction(Engine& engine, const std::function<void(soci::session&)>& body) {
    Lease lease = engine.acquire();
    auto& sql = lease.sql();
    // SQLite: the write lock is taken at the start, so two writers queue on
    // the busy time-out instead of one failing when it upgrades its lock.
    sql << (engine.dialect() == Dialect::Postgres ? "BEGIN" : "BEGIN IMMEDIATE");
    try {
        body(sql);
        // Inside the try, so a failed COMMIT is rolled back and reported like a failure of `body`.
        sql << "COMMIT";
    } catch (const std::exception& e) {
        if (engine.dialect() == Dialect::Postgres) db_work::failed(e);
        try {
            sql << "ROLLBACK";
        } catch (...) {
            // A connection that may still be inside a transaction must not reach the next caller.
            lease.discard();
        }
        // The inner catch has ended by now, so this rethrows the original error and not the one
        // from ROLLBACK.
        throw;
    } catch (...) {
        try {
            sql << "ROLLBACK";
        } catch (...) {
            lease.discard();
        }
        throw;
    }
}

}  // namespace server::tenant
