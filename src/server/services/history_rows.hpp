#pragma once
// The shared pieces of the history routes and the pending-record services:
// a short-lived response cache, the indexes of the SQLite history table,
// report dates, history record ids ("HIST|species|ts|index"), the change a
// GTA makes to a history row, and the rewrite of one backup's rows.
//
// The cache hands out copies (a caller changing what it got changes nothing
// cached), drops expired entries whenever it stores one, and holds at most
// HISTORY_CACHE_MAX entries (the ones closest to expiry go first). On the
// hosted server a key without a company (ending in ":") is never stored, so
// one company's answer can never be served to a request without one.
//
// A rewrite applies its change to the rows as stored, inside one
// BEGIN IMMEDIATE transaction, so two users resolving rows of one backup at
// the same moment both keep their change.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/json_utils.hpp"

namespace sqlite_db {
class Database;
}

namespace server::history_rows {

inline constexpr std::size_t HISTORY_CACHE_MAX = 2000;
inline const std::vector<std::string> HISTORY_PREFIXES = {"history_dates:", "history_data:", "history_search:"};

std::optional<Json> _history_cache_get(const std::string& key);
Json _history_cache_set(const std::string& key, const Json& value, double ttl_seconds);
// No prefixes: the whole cache.
void _history_cache_invalidate(const std::vector<std::string>& prefixes = {});
std::size_t _history_cache_size();

// Both indexes of historico_lotes, IF NOT EXISTS, on this connection; a
// failure is logged and nothing else happens.
void _ensure_sqlite_history_indexes(sqlite_db::Database* connection);

struct ReportDate {
    std::string folder;   // "YYYY-MM-DD"
    std::string printed;  // "DD/MM/YYYY"
};
std::optional<ReportDate> _parse_report_date_parts(std::string_view text);
// (printed day, folder day) from the text, the rows' "DATA" (else "data"), the
// ts hint, else today.
std::pair<std::string, std::string> _resolve_report_folder_date(std::string_view text, const Json& rows,
                                                                std::string_view ts_hint);

struct HistoryId {
    std::string species, ts;
    long long index = 0;
    std::string error;  // the Portuguese reason when the id is not usable
    bool ok() const { return error.empty(); }
};
HistoryId _parse_history_pending_record_id(std::string_view id);

struct HistoryIdsOfOneBackup {
    std::string species, ts;
    std::vector<std::pair<std::string, HistoryId>> ids;  // (id, parsed)
    std::string error;
    bool ok() const { return error.empty(); }
};
HistoryIdsOfOneBackup _load_history_rows_for_pending_record_ids(const std::vector<std::string>& ids);

struct GtaApplied {
    Json row;      // the changed copy
    Json summary;  // {"gta", "fazenda", "prop_origem", "municipio", "prop_destino"}
    std::string error;
    bool ok() const { return error.empty(); }
};
GtaApplied _apply_gta_payload_to_history_row(const Json& row, const Json& payload);

struct PersistResult {
    bool ok = false;
    std::string message;
};
// Rewrites the backup with `change` applied to its stored rows (a JSON array);
// `change` runs inside the transaction and may throw to abandon the rewrite.
PersistResult _persist_history_rows(const std::string& species, const std::string& ts,
                                    const std::function<Json(Json)>& change,
                                    const std::optional<std::string>& company_id = std::nullopt);
// The same rewrite over the stored text of the rows (a JSON array), for a
// change that touches a few records of a long list and leaves the others'
// text as it is: `change` answers the new text (a JSON array too).
PersistResult _persist_history_rows_text(const std::string& species, const std::string& ts,
                                         const std::function<std::string(std::string)>& change,
                                         const std::optional<std::string>& company_id = std::nullopt);
// Replaces the backup's rows with `rows`.
PersistResult _persist_history_rows(const std::string& species, const std::string& ts, const Json& rows,
                                    const std::optional<std::string>& company_id = std::nullopt);

}  // namespace server::history_rows
