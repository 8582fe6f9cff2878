#pragma once
// Schema migrations of the tenant database: numbered revisions applied in
// order, each in one transaction together with its row in the version table
// "tenant_schema_version", so a revision is either applied and recorded or
// neither. Revision 1 creates every table and index when missing; on a
// database that already has them it only records itself. Revision 2 adds
// `companies.close_report_password` (the sealed day-closing password) where
// the table lacks it; revision 3 the desktop token's columns (below);
// revision 4 the unique index of one webhook configuration per company and
// event. Two servers starting at once apply a revision
// once: PostgreSQL takes an advisory lock, SQLite an immediate transaction.

#include <optional>
#include <string>
#include <vector>

#include "server/tenant/pool.hpp"

namespace soci {
class session;
}

namespace server::tenant::migrations {

inline constexpr const char* VERSION_TABLE = "tenant_schema_version";

// Adds `companies.close_report_password` when the table lacks it; nothing
// otherwise (idempotent on both engines). Also run before the first company
// operation of a process, for tables an older program made.
void add_close_report_password_column(soci::session& sql, Dialect d);

// The desktop token's columns of `companies` (sealed token and password, the
// token's digest, the bound machine, the revoked digests as JSON text), added
// when missing (idempotent on both engines).
const std::vector<std::string>& desktop_token_columns();
void add_desktop_token_columns(soci::session& sql, Dialect d);

// One webhook configuration per company and event type: duplicates keep the
// oldest, then the unique index is made (idempotent on both engines).
inline constexpr const char* WEBHOOK_CONFIG_UNIQUE_INDEX = "uq_webhook_configs_company_event";
void add_webhook_config_unique_index(soci::session& sql);

// The latest revision this program knows.
int head();

// The newest revision recorded in the database; nothing when none is (or the
// version table does not exist yet). Throws on a database error.
std::optional<int> current(Engine& engine);

// Applies every revision above the current one. Throws on a database error
// (the failed revision leaves nothing behind).
void upgrade(Engine& engine);

}  // namespace server::tenant::migrations
