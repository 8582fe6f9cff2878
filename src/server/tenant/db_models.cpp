/*
 * Chooses the tenant database of the process, PostgreSQL or SQLite, creates its tables and hands
 * out connections to it. initialize and the first get_engine both go through initialize_locked,
 * which stores the chosen engine in one State behind state_mutex; the session functions, the
 * migrations and the status check then fetch it with get_engine at the time of use. Building a
 * PostgreSQL engine also connects db_work to it, so that stuck statements are cut and an outage is
 * probed. The mutex is not recursive, so nothing that runs under it may call get_engine,
 * db_enabled or reset_engine.
 */
#include "server/tenant/db_models.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "server/tenant/db_work.hpp"
#include "server/tenant/migrations.hpp"
#include "server/tenant/soci.hpp"
#include "server/web/structured_logging.hpp"

namespace server::db_models {

namespace {

namespace sl = structured_logging;
using tenant::Dialect;

const sl::StructuredLogger& log() {
    static const sl::StructuredLogger l("tenant.db");
    return l;
}

// Touched only with state_mutex held. initialised becomes true before the tables are created, so
// it says that an engine was chosen, not that its tables exist.
struct State {
    std::shared_ptr<Engine> engine;
    bool sqlite_fallback = false;
    bool initialised = false;
};

std::mutex& state_mutex() {
    static std::mutex m;
    return m;
}

State& state() {
    static State s;
    return s;
}

// For " ab " the first kept index is 1 and the last is 2, hence the + 1 to take two characters. A
// text of blanks only has no such index and gives an empty string.
std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    const auto e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool sql_echo() { return sl::env_flag(platform::get_env("SQL_ECHO")); }

// Zero is accepted and means a single attempt. Text that does not parse, a negative number and an
// infinite one all give 30 seconds.
double start_timeout_seconds() {
    const auto raw = platform::get_env("DB_START_TIMEOUT");
    if (!raw || trim(*raw).empty()) return 30.0;
    try {
        const double v = std::stod(trim(*raw));
        return std::isfinite(v) && v >= 0 ? v : 30.0;
    } catch (...) {
        return 30.0;
    }
}

}  // namespace

std::string pg_connect_string(std::string url, int connect_timeout) {
    for (const char* scheme : {"postgresql+", "postgres+"}) {
        if (url.rfind(scheme, 0) == 0) {
            const auto colon = url.find("://");
            if (colon != std::string::npos) url = "postgresql" + url.substr(colon);
        }
    }
    const bool uri = url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
    struct Setting {
        const char* key;
        std::string uri_value, pair_value;
    };
    const Setting settings[] = {
        {"connect_timeout", std::to_string(connect_timeout), std::to_string(connect_timeout)},
        {"application_name", "tavernil", "tavernil"},
        // Both engines keep and answer UTC; the server's notices ("already
        // exists, skipping") stay out of standard error.
        {"options", "-c%20TimeZone%3DUTC%20-c%20client_min_messages%3Dwarning",
         "'-c TimeZone=UTC -c client_min_messages=warning'"},
    };
    for (const auto& s : settings) {
        // A setting the address already carries is left alone, so an address with its own options
        // gets neither the time zone nor the notice level from here.
        if (url.find(std::string(s.key) + "=") != std::string::npos) continue;
        if (uri) url += std::string(url.find('?') == std::string::npos ? "?" : "&") + s.key + "=" + s.uri_value;
        else url += std::string(" ") + s.key + "=" + s.pair_value;
    }
    return url;
}

namespace {

// One "SELECT 1" over a connection of its own, waiting at most `timeout` s to connect.
void probe(const std::string& url, int timeout) {
    soci::session s(soci::postgresql, pg_connect_string(url, timeout));
    int one = 0;
    s << "SELECT 1", soci::into(one);
}

void create_tables(Engine& engine) {
    // One transaction covers the tables, the indexes and the added columns, so a failure part way
    // leaves no half-made schema behind.
    run_in_transaction(engine, [&](soci::session& sql) {
        for (const auto& statement : tenant::schema_statements(engine.dialect())) sql << statement;
        // A table an older program made lacks the later columns every read names.
        tenant::migrations::add_close_report_password_column(sql, engine.dialect());
        // On a new database the statements above have already made these columns, so these steps
        // must cope with finding them there.
        tenant::migrations::add_desktop_token_columns(sql, engine.dialect());
        tenant::migrations::add_webhook_config_unique_index(sql);
    });
}

// The body of initialize, under the state lock. `probe_seconds` < 0: the
// start-up wait (DB_START_TIMEOUT).
InitOutcome initialize_locked(int pool_size, int max_overflow, bool force_sqlite, double probe_seconds) {
    State& st = state();
    std::shared_ptr<Engine> engine;
    bool fallback = false;
    if (force_sqlite || !is_postgres_enabled()) {
        log().info("Using SQLite fallback (no DATABASE_URL or forced)");
        engine = get_sqlite_engine();
        fallback = true;
    } else {
        engine = create_pg_engine(pool_size, max_overflow, probe_seconds < 0 ? start_timeout_seconds() : probe_seconds);
        if (!engine) {
            log().error("Database unavailable at start-up; not falling back to SQLite.");
            // Drops the engine of an earlier initialisation too. With initialised false again, the
            // next get_engine makes a fresh attempt instead of returning a stale engine.
            st = State{};
            return InitOutcome::DatabaseUnavailable;
        }
    }
    // Stored before the tables are created, so after TablesFailed the engine stays in use and
    // get_engine does not try to create the tables again.
    st.engine = engine;
    st.sqlite_fallback = fallback;
    st.initialised = true;
    try {
        create_tables(*engine);
    } catch (const std::exception& e) {
        log().error("Failed to create tables: " + tenant::db_error_text(e));
        return InitOutcome::TablesFailed;
    }
    engine->set_auth_tables_ready();
    log().info("Database initialized (" + std::string(tenant::dialect_name(engine->dialect())) + ")");
    return InitOutcome::Ready;
}

}  // namespace

std::optional<std::string> get_database_url() {
    for (const char* name : {"DATABASE_URL", "NEON_DATABASE_URL"}) {
        if (auto v = platform::get_env(name); v && !trim(*v).empty()) return trim(*v);
    }
    return std::nullopt;
}

bool is_postgres_enabled() { return get_database_url().has_value(); }

std::filesystem::path tenant_db_path() { return config::get_license_dir() / "tenant.db"; }

std::shared_ptr<Engine> create_pg_engine(int pool_size, int max_overflow, double probe_seconds) {
    const auto url = get_database_url();
    if (!url) {
        log().error("Failed to create PostgreSQL engine: DATABASE_URL/NEON_DATABASE_URL not set");
        return nullptr;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(probe_seconds * 1000));
    std::string last_error;
    // The deadline is looked at only after an attempt, so even with zero seconds the server is
    // asked once.
    while (true) {
        // With 30 s left an attempt may take 10 s, with 4.2 s left 5 s. At or past the deadline it
        // still gets 2 s, so the last attempt can end later than the deadline.
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        // libpq waits at least 2 s for a connection; never longer than our 10 s.
        const int timeout = static_cast<int>(std::clamp(std::ceil(left), 2.0, 10.0));
        try {
            probe(*url, timeout);
            // An earlier failed attempt left its text here; without the clearing, a later success
            // would be reported as a failure below.
            last_error.clear();
            break;
        } catch (const std::exception& e) {
            last_error = tenant::db_error_text(e);
        }
        const auto now = Clock::now();
        if (now >= deadline) break;
        // The pause never goes past the deadline, which leaves room for one last attempt right at
        // it.
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::seconds(1)));
    }
    if (!last_error.empty()) {
        log().error("Failed to create PostgreSQL engine: " + last_error);
        return nullptr;
    }
    tenant::PoolOptions o;
    o.pool_size = pool_size;
    o.max_overflow = max_overflow;
    o.echo = sql_echo();
    auto engine = Engine::pooled(Dialect::Postgres, pg_connect_string(*url, 10), o);
    // After an outage the server counts as back once a connection of its own
    // gets an answer.
    db_work::forget_outage();
    // The watchdog thread outlives any engine. The weak pointer keeps it from holding a replaced
    // engine alive; once that engine is gone the callback reports no cut connections.
    db_work::set_watchdog([weak = std::weak_ptr<Engine>(engine)](std::chrono::milliseconds limit) {
        auto live = weak.lock();
        return live ? live->cut_stuck_statements(limit) : 0;
    });
    // Has to come after forget_outage, which clears the probe. The address is copied because the
    // probe runs later on another thread, and each attempt asks for the shortest connect time-out
    // so that recovery is noticed soon.
    db_work::set_probe([address = *url] {
        try {
            probe(address, 2);
            return true;
        } catch (...) {
            return false;
        }
    });
    char line[96];
    std::snprintf(line, sizeof line, "PostgreSQL engine created with pool (size=%d, overflow=%d)", pool_size,
                  max_overflow);
    log().info(line);
    return engine;
}

std::shared_ptr<Engine> create_pg_engine(int pool_size, int max_overflow) {
    return create_pg_engine(pool_size, max_overflow, start_timeout_seconds());
}

// Keeps the engine in statics under a mutex of its own, apart from State, so reset_engine does not
// discard it. It is rebuilt only when the configured folder has changed; whoever still holds the
// old engine keeps it alive.
std::shared_ptr<Engine> get_sqlite_engine() {
    static std::mutex m;
    static std::filesystem::path path;
    static std::shared_ptr<Engine> engine;
    const auto wanted = tenant_db_path();
    std::lock_guard lock(m);
    if (engine && path == wanted) return engine;
    const std::string text = wanted.string();
    // The path is put between double quotes in the connection text below, so a quote inside it
    // would end the path early.
    if (text.find('"') != std::string::npos)
        throw std::runtime_error("tenant database path holds a double quote: " + text);
    std::error_code ec;
    // The error code is not looked at: if the folder cannot be made, opening the file fails and
    // that error is the one reported.
    std::filesystem::create_directories(wanted.parent_path(), ec);
    tenant::PoolOptions o;
    // One file: more connections than this only wait on each other's locks,
    // and opening many at once makes them queue on the busy time-out.
    o.pool_size = 8;
    o.max_overflow = 0;
    o.pre_ping = false;
    o.recycle_seconds = 1e9;
    o.echo = sql_echo();
    auto fresh = Engine::pooled(Dialect::Sqlite, "db=\"" + text + "\" timeout=30", o);
    {
        // Readers never wait for the writer; the mode stays with the file.
        Lease lease = fresh->acquire();
        std::string mode;
        lease.sql() << "PRAGMA journal_mode = WAL", soci::into(mode);
    }
    // Kept only after the journal mode was set. If anything above throws, the statics are
    // unchanged and the next call starts over.
    engine = std::move(fresh);
    path = wanted;
    return engine;
}

InitOutcome initialize(int pool_size, int max_overflow, bool force_sqlite) {
    std::lock_guard lock(state_mutex());
    try {
        return initialize_locked(pool_size, max_overflow, force_sqlite, -1);
    } catch (const std::exception& e) {
        log().error("Failed to create tables: " + tenant::db_error_text(e));
        return InitOutcome::TablesFailed;
    }
}

bool init_database(int pool_size, int max_overflow, bool force_sqlite) {
    return initialize(pool_size, max_overflow, force_sqlite) == InitOutcome::Ready;
}

std::shared_ptr<Engine> get_engine() {
    std::lock_guard lock(state_mutex());
    // The lock is held through the whole initialisation, so threads that arrive together wait for
    // one attempt rather than each building an engine. After a failed attempt initialised is still
    // false, and every later call tries again.
    if (!state().initialised) {
        try {
            initialize_locked(10, 20, false, 0);
        } catch (const std::exception& e) {
            log().error("Database initialization failed: " + tenant::db_error_text(e));
        }
    }
    return state().engine;
}

std::function<Lease()> get_session_factory() {
    // The engine is looked up at each call, not when the factory is made, so a factory kept across
    // reset_engine follows the new engine.
    return [] {
        auto engine = get_engine();
        if (!engine) throw std::runtime_error("tenant database unavailable");
        return engine->acquire();
    };
}

void get_session(const std::function<void(soci::session&)>& body) {
    auto engine = get_engine();
    if (!engine) throw std::runtime_error("tenant database unavailable");
    run_in_transaction(*engine, body);
}

void get_readonly_session(const std::function<void(soci::session&)>& body) {
    auto engine = get_engine();
    if (!engine) throw std::runtime_error("tenant database unavailable");
    // Without a transaction each statement stands alone, so two reads in one body may see
    // different committed states.
    Lease lease = engine->acquire();
    try {
        body(lease.sql());
    } catch (const std::exception& e) {
        // Only PostgreSQL errors are passed on: a lost connection there starts an outage, while a
        // SQLite error leaves the availability as it is.
        if (engine->dialect() == Dialect::Postgres) db_work::failed(e);
        throw;
    }
}

bool run_migrations() {
    try {
        auto engine = get_engine();
        if (!engine) throw std::runtime_error("tenant database unavailable");
        tenant::migrations::upgrade(*engine);
        return true;
    } catch (const std::exception& e) {
        log().error("Failed to run migrations: " + tenant::db_error_text(e));
        return false;
    }
}

Json check_migration_status() {
    try {
        auto engine = get_engine();
        if (!engine) throw std::runtime_error("tenant database unavailable");
        const auto current = tenant::migrations::current(*engine);
        const int head = tenant::migrations::head();
        Json status = Json::object();
        status["current"] = current ? Json(*current) : Json(nullptr);
        status["head"] = head;
        // A database without a recorded revision counts as pending; otherwise the two numbers are
        // compared, so 3 against a head of 5 is pending and 5 against 5 is not.
        status["pending"] = !current || *current != head;
        return status;
    } catch (const std::exception& e) {
        const std::string text = tenant::db_error_text(e);
        log().error("Failed to check migration status: " + text);
        return Json{{"error", text}};
    }
}

// Does not initialise anything, unlike get_engine, so it answers false until some other call has
// chosen an engine.
bool db_enabled() {
    std::lock_guard lock(state_mutex());
    const State& st = state();
    return st.initialised && st.engine && st.engine->dialect() == Dialect::Postgres;
}

// Callers that already hold the engine can finish with it, since only the reference in State is
// dropped.
void reset_engine() {
    std::lock_guard lock(state_mutex());
    state() = State{};
    db_work::forget_outage();
}

}  // namespace server::db_models
