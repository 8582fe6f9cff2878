/*
 * Brings a tenant database up to the newest schema by running, in ascending order, the numbered
 * steps its version table does not record yet. upgrade() does this in one transaction: it makes
 * sure of the version table, reads the highest number recorded, then runs each later step and
 * inserts its row. The later steps are thin wrappers around the column and index functions, which
 * can be run repeatedly because each one tolerates what is already there. current() only reads and
 * creates nothing.
 */
#include "server/tenant/migrations.hpp"

#include <functional>
#include <string>
#include <vector>

#include "server/tenant/soci.hpp"

namespace server::tenant::migrations {

namespace {

// Any fixed number: the key of the advisory lock the migrating servers share.
constexpr long long MIGRATION_LOCK_KEY = 727431001;

// `number` is what the version table stores, so editing a step does not run it again on a database
// that already recorded it; a further change needs a new number.
struct Revision {
    int number;
    std::function<void(soci::session&, Dialect)> apply;
};

// Renders the schema as the program knows it now, so later revisions can meet columns or indexes
// that are already there and must tolerate them.
void revision_1(soci::session& sql, Dialect d) {
    for (const auto& statement : schema_statements(d)) sql << statement;
}

void revision_2(soci::session& sql, Dialect d) { add_close_report_password_column(sql, d); }

void revision_3(soci::session& sql, Dialect d) { add_desktop_token_columns(sql, d); }

void revision_4(soci::session& sql, Dialect) { add_webhook_config_unique_index(sql); }

// The column name is joined into the text because an identifier cannot be a bound value; the names
// come from the fixed list in desktop_token_columns().
void add_text_column(soci::session& sql, Dialect d, const std::string& column) {
    if (d == Dialect::Postgres) {
        sql << "ALTER TABLE companies ADD COLUMN IF NOT EXISTS " + column + " TEXT NOT NULL DEFAULT ''";
        return;
    }
    // SQLite has no ADD COLUMN IF NOT EXISTS, so the column is looked up first: a count of 0 adds
    // it, 1 leaves the table alone.
    int present = 0;
    sql << "SELECT COUNT(*) FROM pragma_table_info('companies') WHERE name = :c", soci::use(column),
        soci::into(present);
    if (present == 0) sql << "ALTER TABLE companies ADD COLUMN " + column + " TEXT NOT NULL DEFAULT ''";
}

// Keep the list ascending and append at the end: head() takes the last entry as the newest, and
// upgrade() runs the entries as listed.
const std::vector<Revision>& revisions() {
    static const std::vector<Revision> all = {{1, revision_1}, {2, revision_2}, {3, revision_3}, {4, revision_4}};
    return all;
}

void ensure_version_table(soci::session& sql, Dialect d) {
    sql << std::string("CREATE TABLE IF NOT EXISTS ") + VERSION_TABLE +
               " (version INTEGER PRIMARY KEY, applied_at TIMESTAMP NOT NULL DEFAULT " +
               (d == Dialect::Postgres ? "now()" : "CURRENT_TIMESTAMP") + ")";
}

// MAX over an empty table still answers one row, holding NULL; the indicator tells that apart from
// a real number.
std::optional<int> read_current(soci::session& sql) {
    int version = 0;
    soci::indicator ind = soci::i_null;
    sql << std::string("SELECT MAX(version) FROM ") + VERSION_TABLE, soci::into(version, ind);
    if (ind != soci::i_ok) return std::nullopt;
    return version;
}

}  // namespace

void add_close_report_password_column(soci::session& sql, Dialect d) {
    if (d == Dialect::Postgres) {
        sql << "ALTER TABLE companies ADD COLUMN IF NOT EXISTS close_report_password TEXT NOT NULL DEFAULT ''";
        return;
    }
    int present = 0;
    sql << "SELECT COUNT(*) FROM pragma_table_info('companies') WHERE name = 'close_report_password'",
        soci::into(present);
    if (present == 0) sql << "ALTER TABLE companies ADD COLUMN close_report_password TEXT NOT NULL DEFAULT ''";
}

void add_desktop_token_columns(soci::session& sql, Dialect d) {
    for (const auto& column : desktop_token_columns()) add_text_column(sql, d, column);
}

void add_webhook_config_unique_index(soci::session& sql) {
    // Simultaneous creates could leave two configurations of one event for a
    // company: the first one made stays, so the index can be built.
    sql << "DELETE FROM webhook_configs WHERE id NOT IN "
           "(SELECT MIN(id) FROM webhook_configs GROUP BY company_id, event_type)";
    // Comes after the DELETE because duplicates would make it fail: with ids 4 and 9 for one
    // company and event, 4 stays and 9 goes.
    sql << std::string("CREATE UNIQUE INDEX IF NOT EXISTS ") + WEBHOOK_CONFIG_UNIQUE_INDEX +
               " ON webhook_configs (company_id, event_type)";
}

const std::vector<std::string>& desktop_token_columns() {
    static const std::vector<std::string> columns = {"desktop_token", "desktop_password", "desktop_token_sha256",
                                                     "desktop_machine_id", "desktop_revoked_sha256"};
    return columns;
}

int head() { return revisions().back().number; }

std::optional<int> current(Engine& engine) {
    Lease lease = engine.acquire();
    auto& sql = lease.sql();
    bool exists = false;
    {
        std::string name;
        soci::indicator ind = soci::i_null;
        sql << existing_tables_query(engine.dialect(), {VERSION_TABLE}), soci::into(name, ind);
        // No row means the version table is missing; reading from it would then raise an error
        // instead of answering "none".
        exists = sql.got_data() && ind == soci::i_ok;
    }
    if (!exists) return std::nullopt;
    return read_current(sql);
}

void upgrade(Engine& engine) {
    const Dialect d = engine.dialect();
    run_in_transaction(engine, [&](soci::session& sql) {
        // Taken before anything else, so a second server waits here and then reads the versions
        // the first one committed. PostgreSQL releases it when the transaction ends, either way.
        if (d == Dialect::Postgres) sql << "SELECT pg_advisory_xact_lock(" + std::to_string(MIGRATION_LOCK_KEY) + ")";
        ensure_version_table(sql, d);
        // With 1 and 2 recorded, `done` is 2, so only 3 and 4 run; an empty table gives 0 and
        // every revision runs. A failure in 4 also undoes 3, since they share the transaction.
        const int done = read_current(sql).value_or(0);
        for (const auto& r : revisions()) {
            if (r.number <= done) continue;
            r.apply(sql, d);
            int number = r.number;
            sql << std::string("INSERT INTO ") + VERSION_TABLE + " (version) VALUES (:v)", soci::use(number);
        }
    });
}

}  // namespace server::tenant::migrations
