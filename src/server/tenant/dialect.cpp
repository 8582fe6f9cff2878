/*
 * Describes the tenant schema once and renders it as SQL for PostgreSQL or SQLite. schema() holds
 * the tables in creation order; schema_statements walks it, with create_table and create_index
 * turning each entry into text through type_sql and render_rest. The name lists and the remaining
 * functions give callers the table names, a query for existing tables and time expressions that
 * read alike on both engines. Nothing here runs SQL: the functions return text, and the shared
 * data is constant after its first use.
 */
#include "server/tenant/dialect.hpp"

#include <algorithm>

namespace server::tenant {

namespace {

// Engine-neutral kinds; type_sql gives each its name on either engine. A new kind needs a case
// there, or it is declared as TEXT.
enum class Type { Text, Integer, BigInteger, Float, Boolean, Timestamp, TimestampTz, Json, IntIdentity, BigIdentity };

// One column: its type and what follows the type ("NOT NULL DEFAULT ...").
// "{now}", "{true}" and "{false}" are rendered per engine.
struct Column {
    // Written into the SQL as it stands, so a name that collides with a keyword carries its own
    // double quotes, as "timestamp" and "sequence" in audit_log do.
    const char* name;
    Type type;
    const char* rest = "";
};

// Names share one space across all tables of a schema, which is why they carry the table's name.
struct Index {
    const char* name;
    const char* columns;  // as written inside the parentheses
    bool unique = false;
};

// Constraints are kept apart from the columns because they may span several of them, as the
// two-column key of cargo_permissoes does.
struct Table {
    const char* name;
    std::vector<Column> columns;
    std::vector<const char*> constraints;  // table constraints, as written
    std::vector<Index> indexes;
};

// The order matters: a table stands after those it references, for example cargos and permissoes
// before cargo_permissoes, since PostgreSQL refuses a reference to a table that does not exist
// yet. A column added here reaches new databases only, because the statements skip tables that are
// already there; existing ones need a migration step as well.
const std::vector<Table>& schema() {
    // In usuarios the unique index covers empresa_id and cpf together, so one cpf may appear in
    // two companies. Both engines treat nulls as distinct in such an index, so several rows of one
    // company may have no cpf. The expiry of a session is a number, unlike its creation time, and
    // can be compared without date functions.
    static const std::vector<Table> tables = {
        {"companies",
         {{"company_id", Type::Text, "PRIMARY KEY"},
          {"name", Type::Text, "NOT NULL"},
          {"email", Type::Text, "NOT NULL"},
          {"password_hash", Type::Text, "NOT NULL"},
          {"phone", Type::Text, "NOT NULL DEFAULT ''"},
          {"status", Type::Text, "NOT NULL DEFAULT 'active'"},
          {"allowed_apps", Type::Text, "NOT NULL DEFAULT ''"},
          {"app_passwords", Type::Text, "NOT NULL DEFAULT ''"},
          {"api_token", Type::Text, "NOT NULL DEFAULT ''"},
          {"r2_config", Type::Text, "NOT NULL DEFAULT ''"},
          {"cpf_cnpj", Type::Text, "NOT NULL DEFAULT ''"},
          {"address", Type::Text, "NOT NULL DEFAULT ''"},
          {"created_at", Type::Timestamp, "NOT NULL DEFAULT {now}"},
          {"close_report_password", Type::Text, "NOT NULL DEFAULT ''"},
          {"desktop_token", Type::Text, "NOT NULL DEFAULT ''"},
          {"desktop_password", Type::Text, "NOT NULL DEFAULT ''"},
          {"desktop_token_sha256", Type::Text, "NOT NULL DEFAULT ''"},
          {"desktop_machine_id", Type::Text, "NOT NULL DEFAULT ''"},
          {"desktop_revoked_sha256", Type::Text, "NOT NULL DEFAULT ''"}},
         {},
         // One address, one company, whatever the letter case.
         {{"ix_companies_status", "status"}, {"companies_email_key", "lower(email)", true}}},
        {"sessions",
         {{"session_token", Type::Text, "PRIMARY KEY"},
          {"company_id", Type::Text, "NOT NULL REFERENCES companies(company_id)"},
          {"created_at", Type::Timestamp, "NOT NULL DEFAULT {now}"},
          {"expires_at", Type::Float, "NOT NULL"},
          {"panel", Type::Boolean, "NOT NULL DEFAULT {false}"}},
         {},
         {{"ix_sessions_company_id", "company_id"}, {"ix_sessions_expires_at", "expires_at"}}},
        {"feature_flags",
         {{"id", Type::IntIdentity},
          {"name", Type::Text, "NOT NULL"},
          {"description", Type::Text, "NOT NULL DEFAULT ''"},
          {"enabled", Type::Boolean, "NOT NULL DEFAULT {false}"},
          {"rollout_percentage", Type::Integer, "NOT NULL DEFAULT 0"},
          {"company_ids", Type::Json, "NOT NULL DEFAULT '[]'"},
          {"config", Type::Json},
          {"created_at", Type::TimestampTz, "NOT NULL DEFAULT {now}"},
          {"updated_at", Type::TimestampTz, "NOT NULL DEFAULT {now}"}},
         {},
         {{"feature_flags_name_key", "name", true}, {"ix_feature_flags_enabled", "enabled"}}},
        {"webhook_configs",
         {{"id", Type::IntIdentity},
          {"company_id", Type::Text, "NOT NULL"},
          {"event_type", Type::Text, "NOT NULL"},
          {"url", Type::Text, "NOT NULL"},
          {"secret", Type::Text},
          {"is_active", Type::Boolean, "NOT NULL DEFAULT {true}"},
          {"headers", Type::Json},
          {"retry_policy", Type::Json},
          {"created_at", Type::Timestamp, "NOT NULL DEFAULT {now}"},
          {"updated_at", Type::Timestamp, "NOT NULL DEFAULT {now}"}},
         {},
         {{"ix_webhook_configs_company_id", "company_id"}, {"ix_webhook_configs_event_type", "event_type"}}},
        {"webhook_events",
         {{"id", Type::BigIdentity},
          {"event_type", Type::Text, "NOT NULL"},
          {"company_id", Type::Text},
          {"payload", Type::Json, "NOT NULL"},
          {"status", Type::Text, "NOT NULL DEFAULT 'pending'"},
          {"attempts", Type::Integer, "NOT NULL DEFAULT 0"},
          {"last_attempt_at", Type::TimestampTz},
          {"last_error", Type::Text},
          {"created_at", Type::TimestampTz, "NOT NULL DEFAULT {now}"},
          {"delivered_at", Type::TimestampTz}},
         {},
         {{"ix_webhook_events_status", "status"},
          {"ix_webhook_events_company_id", "company_id"},
          {"ix_webhook_events_created_at", "created_at"}}},
        {"cargos",
         {{"id", Type::Text, "PRIMARY KEY"},
          {"empresa_id", Type::Text, "NOT NULL REFERENCES companies(company_id)"},
          {"nome", Type::Text, "NOT NULL"},
          {"descricao", Type::Text, "NOT NULL DEFAULT ''"}},
         {},
         {{"ix_cargos_empresa_id", "empresa_id"}}},
        {"permissoes",
         {{"id", Type::Text, "PRIMARY KEY"},
          {"modulo", Type::Text, "NOT NULL"},
          {"descricao", Type::Text, "NOT NULL DEFAULT ''"}},
         {},
         {{"ix_permissoes_modulo", "modulo"}}},
        {"cargo_permissoes",
         {{"cargo_id", Type::Text, "NOT NULL REFERENCES cargos(id) ON DELETE CASCADE"},
          {"permissao_id", Type::Text, "NOT NULL REFERENCES permissoes(id) ON DELETE CASCADE"}},
         {"PRIMARY KEY (cargo_id, permissao_id)"},
         {}},
        {"usuarios",
         {{"id", Type::Text, "PRIMARY KEY"},
          {"empresa_id", Type::Text, "NOT NULL REFERENCES companies(company_id)"},
          {"cargo_id", Type::Text, "REFERENCES cargos(id)"},
          {"cpf", Type::Text},
          {"email", Type::Text, "NOT NULL DEFAULT ''"},
          {"nome", Type::Text, "NOT NULL"},
          {"senha_hash", Type::Text, "NOT NULL"},
          {"ativo", Type::Boolean, "NOT NULL DEFAULT {true}"},
          {"primeiro_acesso", Type::Boolean, "NOT NULL DEFAULT {true}"},
          {"is_dono", Type::Boolean, "NOT NULL DEFAULT {false}"},
          {"created_at", Type::Timestamp, "NOT NULL DEFAULT {now}"}},
         {},
         {{"usuarios_empresa_cpf_key", "empresa_id, cpf", true},
          {"ix_usuarios_empresa_id", "empresa_id"},
          {"ix_usuarios_cargo_id", "cargo_id"}}},
        {"audit_log",
         {{"id", Type::BigIdentity},
          {"\"timestamp\"", Type::TimestampTz, "NOT NULL"},
          {"event_type", Type::Text, "NOT NULL"},
          {"action", Type::Text, "NOT NULL"},
          {"actor_type", Type::Text, "NOT NULL"},
          {"actor_id", Type::Text, "NOT NULL"},
          {"company_id", Type::Text},
          {"resource_type", Type::Text},
          {"resource_id", Type::Text},
          {"details", Type::Json},
          {"ip_address", Type::Text},
          {"user_agent", Type::Text},
          {"correlation_id", Type::Text},
          {"status", Type::Text, "NOT NULL DEFAULT 'success'"},
          {"error_message", Type::Text},
          {"\"sequence\"", Type::BigInteger, "NOT NULL"},
          {"prev_hash", Type::Text, "NOT NULL"},
          {"entry_hash", Type::Text, "NOT NULL"}},
         {},
         {{"ix_audit_log_sequence", "\"sequence\"", true},
          {"ix_audit_log_timestamp", "\"timestamp\""},
          {"ix_audit_log_company_id", "company_id"},
          {"ix_audit_log_event_type", "event_type"},
          {"ix_audit_log_actor_id", "actor_id"},
          {"ix_audit_log_correlation_id", "correlation_id"}}},
        {"backup_history",
         {{"id", Type::BigIdentity},
          {"company_id", Type::Text},
          {"backup_type", Type::Text, "NOT NULL"},
          {"status", Type::Text, "NOT NULL DEFAULT 'pending'"},
          {"file_path", Type::Text},
          {"file_size", Type::BigInteger},
          {"checksum", Type::Text},
          {"error_message", Type::Text},
          {"started_at", Type::TimestampTz, "NOT NULL DEFAULT {now}"},
          {"completed_at", Type::TimestampTz}},
         {},
         {{"ix_backup_history_company_id", "company_id"},
          {"ix_backup_history_status", "status"},
          {"ix_backup_history_started_at", "started_at"}}},
    };
    // A reference to the static list, so callers may keep pointers to its entries for the life of
    // the process.
    return tables;
}

const char* type_sql(Dialect d, Type t) {
    const bool pg = d == Dialect::Postgres;
    switch (t) {
        case Type::Text: return "TEXT";
        case Type::Integer: return "INTEGER";
        case Type::BigInteger: return "BIGINT";
        // SQLite's REAL is already an 8-byte float, whereas in PostgreSQL REAL has only 4 bytes
        // and would round the seconds of a present-day time stamp.
        case Type::Float: return pg ? "DOUBLE PRECISION" : "REAL";
        case Type::Boolean: return "BOOLEAN";
        case Type::Timestamp: return pg ? "TIMESTAMP WITHOUT TIME ZONE" : "TIMESTAMP";
        // SQLite has no time type with a zone, so both time kinds end up the same there and the
        // values must be in UTC.
        case Type::TimestampTz: return pg ? "TIMESTAMP WITH TIME ZONE" : "TIMESTAMP";
        case Type::Json: return pg ? "JSON" : "TEXT";
        // SQLite numbers rows itself only for a column declared exactly "INTEGER PRIMARY KEY".
        case Type::IntIdentity:
            // The primary key is part of the type text, so the rest of an identity column must
            // stay empty; a second PRIMARY KEY would be an error. BY DEFAULT still lets an insert
            // give its own id, and AUTOINCREMENT keeps the ids of deleted rows from being used
            // again.
            return pg ? "INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
        case Type::BigIdentity:
            // SQLite gets INTEGER for the wide kind too. Its integers hold 64 bits anyway, so no
            // range is lost.
            return pg ? "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    }
    return "TEXT";
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one is found at every
// position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// "NOT NULL DEFAULT {true}" becomes "NOT NULL DEFAULT true" on PostgreSQL and "NOT NULL DEFAULT 1"
// on SQLite. The {now} text for SQLite keeps its outer parentheses because SQLite accepts an
// expression as a default only inside them; its %f writes the seconds with three decimals.
std::string render_rest(Dialect d, std::string rest) {
    const bool pg = d == Dialect::Postgres;
    // Both engines keep UTC: the PostgreSQL connections run with TimeZone=UTC.
    replace_all(rest, "{now}", pg ? "now()" : "(strftime('%Y-%m-%d %H:%M:%f', 'now'))");
    replace_all(rest, "{true}", pg ? "true" : "1");
    replace_all(rest, "{false}", pg ? "false" : "0");
    return rest;
}

// The table permissoes starts as "CREATE TABLE IF NOT EXISTS permissoes (id TEXT PRIMARY KEY,
// modulo TEXT NOT NULL". An existing table of that name is left as it is, even if its columns
// differ.
std::string create_table(Dialect d, const Table& t) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(t.name) + " (";
    bool first = true;
    for (const auto& c : t.columns) {
        sql += first ? "" : ", ";
        first = false;
        sql += std::string(c.name) + " " + type_sql(d, c.type);
        // Columns without further text, such as the nullable ones, end after the type.
        if (*c.rest) sql += " " + render_rest(d, c.rest);
    }
    // Table constraints have to follow the last column in SQLite. They are added unrendered, so
    // the placeholders do not work in them.
    for (const char* c : t.constraints) sql += std::string(", ") + c;
    return sql + ")";
}

// The column text goes in unchanged, which allows an expression such as lower(email). Only the
// name decides whether the index exists: a changed definition under an old name has no effect on a
// database that already has it.
std::string create_index(const Table& t, const Index& i) {
    return std::string(i.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ") + i.name +
           " ON " + t.name + " (" + i.columns + ")";
}

}  // namespace

std::string_view dialect_name(Dialect d) { return d == Dialect::Postgres ? "PostgreSQL" : "SQLite"; }

// Taken from schema() on first use, in creation order, so a new table appears here by itself.
const std::vector<std::string>& schema_table_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& t : schema()) out.emplace_back(t.name);
        return out;
    }();
    return names;
}

// Written out by hand, so renaming one of these tables in schema() needs the same change here. The
// references among these six stay within the list, which means they can be created without the
// other tables.
const std::vector<std::string>& auth_table_names() {
    static const std::vector<std::string> names = {"companies",  "sessions",         "cargos",
                                                   "permissoes", "cargo_permissoes", "usuarios"};
    return names;
}

// Covers only the indexes declared in schema(); one that a migration step adds on its own is not
// listed.
const std::vector<std::string>& schema_index_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& t : schema())
            for (const auto& i : t.indexes) out.emplace_back(i.name);
        return out;
    }();
    return names;
}

// An empty list selects every table, and a name that schema() does not know is passed over
// silently. The output follows the order of schema(), not of the argument: sessions and companies
// give the table companies, the table sessions and then their four indexes, six statements in all.
// Tables that a chosen one references must be chosen too or exist already.
std::vector<std::string> schema_statements(Dialect d, const std::vector<std::string>& tables) {
    auto wanted = [&](const Table& t) {
        return tables.empty() || std::find(tables.begin(), tables.end(), t.name) != tables.end();
    };
    std::vector<std::string> out;
    for (const auto& t : schema())
        if (wanted(t)) out.push_back(create_table(d, t));
    // A second pass, so that every index comes after all the tables.
    for (const auto& t : schema())
        if (wanted(t))
            for (const auto& i : t.indexes) out.push_back(create_index(t, i));
    return out;
}

std::string existing_tables_query(Dialect d, const std::vector<std::string>& names) {
    // The names are this module's own constants, never input.
    std::string list;
    // Two names give 'companies', 'sessions'. The list must not be empty, because PostgreSQL
    // rejects "IN ()".
    for (const auto& n : names) list += (list.empty() ? "'" : ", '") + n + "'";
    // Limited to the current schema, so a table of the same name elsewhere in the database does
    // not count as present.
    if (d == Dialect::Postgres)
        return "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
               "AND table_name IN (" +
               list + ")";
    return "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN (" + list + ")";
}

// The column text is put into the SQL as it is, so it must be a trusted name or expression. Both
// forms drop the fraction and the zone: a time of 10:20:30.750 ends in "T10:20:30". The T is
// quoted for to_char so that it is copied rather than read as part of a pattern.
std::string iso_text(Dialect d, std::string_view column) {
    if (d == Dialect::Postgres) return "to_char(" + std::string(column) + ", 'YYYY-MM-DD\"T\"HH24:MI:SS')";
    return "strftime('%Y-%m-%dT%H:%M:%S', " + std::string(column) + ")";
}

// Julian day 2440587.5 is the start of 1970 in UTC and a day has 86400 seconds: one day later the
// difference is 1.0 and the result 86400. Both forms give a floating-point number with fractions,
// so it can be compared with expires_at of sessions; day numbers of this size limit the SQLite
// form to a precision well below a millisecond.
std::string epoch_seconds(Dialect d, std::string_view column) {
    if (d == Dialect::Postgres) return "CAST(extract(epoch FROM " + std::string(column) + ") AS DOUBLE PRECISION)";
    return "((julianday(" + std::string(column) + ") - 2440587.5) * 86400.0)";
}

}  // namespace server::tenant
