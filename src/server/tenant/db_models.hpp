#pragma once
// The tenant database's engine and its session scopes: companies, sessions,
// feature flags, webhooks, staff, audit and backup tables (schema in
// dialect.cpp). PostgreSQL when DATABASE_URL (else NEON_DATABASE_URL) is set,
// through our pool; otherwise SQLite in "tenant.db" of the company-registry
// folder (config::get_license_dir), a file of its own: never the history
// database, which desktops upload, nor a company or data folder.
//
// A configured PostgreSQL that cannot be reached is never replaced by SQLite:
// at start-up it is probed for up to DB_START_TIMEOUT seconds (30) and the start
// then fails; at a later first use the use fails. Falling back would split the
// companies and sessions of one deployment over two databases.
//
// The database counts as enabled (db_enabled) only when it runs on PostgreSQL;
// with SQLite the callers keep "companies.json" and "sessions.json", while the
// store operations themselves work on either engine.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/text/json_utils.hpp"
#include "server/tenant/pool.hpp"

namespace server::db_models {

using tenant::Engine;
using tenant::Lease;

// DATABASE_URL, else NEON_DATABASE_URL (trimmed, non-empty), else nothing.
std::optional<std::string> get_database_url();
bool is_postgres_enabled();

// libpq's connection text for an address (a URI, also with a "+driver" suffix
// on the scheme, or key=value pairs) plus our connection settings where the
// address does not give them: connect time-out, application name "tavernil",
// time zone UTC.
std::string pg_connect_string(std::string url, int connect_timeout);

// The SQLite file of the tenant tables.
std::filesystem::path tenant_db_path();

// A pooled PostgreSQL engine, probed with "SELECT 1" for up to `probe_seconds`
// (retrying once a second); nothing when the server never answered ("Failed
// to create PostgreSQL engine: " + error is logged).
std::shared_ptr<Engine> create_pg_engine(int pool_size, int max_overflow, double probe_seconds);
// The same, probing for DB_START_TIMEOUT seconds (30).
std::shared_ptr<Engine> create_pg_engine(int pool_size = 10, int max_overflow = 20);
// The SQLite engine of tenant_db_path(); one per file and process.
std::shared_ptr<Engine> get_sqlite_engine();

enum class InitOutcome {
    Ready,                // engine chosen and every table there
    TablesFailed,         // engine chosen, creating the tables failed
    DatabaseUnavailable,  // PostgreSQL configured but unreachable: no engine
};
InitOutcome initialize(int pool_size = 10, int max_overflow = 20, bool force_sqlite = false);
// initialize(...) == Ready.
bool init_database(int pool_size = 10, int max_overflow = 20, bool force_sqlite = false);

// The current engine; the first call before any initialisation initialises
// with the defaults (PostgreSQL tried once, no waiting). Nothing when no
// engine can be had.
std::shared_ptr<Engine> get_engine();
// Connections of the current engine (each call a lease); throws without one.
std::function<Lease()> get_session_factory();

// Runs `body` on a connection inside a transaction: committed when it returns,
// rolled back when it throws (and the error rethrown); the connection is
// always given back. Throws when there is no engine.
void get_session(const std::function<void(soci::session&)>& body);
// Runs `body` on a connection without a transaction.
void get_readonly_session(const std::function<void(soci::session&)>& body);

// Schema migrations up to the latest revision; false (logged) on failure.
bool run_migrations();
// {"current": revision or null, "head": revision, "pending": bool}, or {"error": text}.
Json check_migration_status();

// True only when initialised on PostgreSQL.
bool db_enabled();

// Forgets the engine (the next use initialises again). For tests, and for a
// process whose settings changed.
void reset_engine();

}  // namespace server::db_models
