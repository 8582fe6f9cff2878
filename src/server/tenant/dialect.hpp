#pragma once
// What differs between the two engines of the tenant database: column types,
// the server-side "now", identity columns, and the few SQL expressions the
// store needs (timestamps read back as text or epoch seconds). The schema is
// described once and rendered for each engine.

#include <string>
#include <string_view>
#include <vector>

namespace server::tenant {

enum class Dialect { Sqlite, Postgres };

// "SQLite" or "PostgreSQL", as log lines name the engine.
std::string_view dialect_name(Dialect d);

// The eleven tables, in creation order (referenced tables first).
const std::vector<std::string>& schema_table_names();
// The six tables every company-and-session operation needs.
const std::vector<std::string>& auth_table_names();

// CREATE TABLE / CREATE INDEX statements, each idempotent ("IF NOT EXISTS"),
// for the given tables (all when empty), tables first, then their indexes.
std::vector<std::string> schema_statements(Dialect d, const std::vector<std::string>& tables = {});

// Names of every index the schema creates: the 22 "ix_" ones and the three
// named unique ones.
const std::vector<std::string>& schema_index_names();

// SQL that answers one row per existing table of `names` (the table's name):
// used to tell whether the schema is there.
std::string existing_tables_query(Dialect d, const std::vector<std::string>& names);

// A timestamp column read back as "YYYY-MM-DDTHH:MM:SS" text.
std::string iso_text(Dialect d, std::string_view column);
// A timestamp column read back as epoch seconds (floating point, UTC).
std::string epoch_seconds(Dialect d, std::string_view column);

}  // namespace server::tenant
