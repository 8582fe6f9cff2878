#pragma once
// The object-storage copy of each company's data on the hosted server:
// restoring a company's record files and history database from its copy, and
// copying its data folder there ("<ID>/BACKUP_<ID>/" plus the path inside the
// data folder). Only the company's own credentials are used for its copy.
//
// Restores download to a temporary name and replace the local file only once
// the whole object arrived; a ".db" must also read as a sound SQLite database
// (header and quick_check). A copy reads record files under the store lock
// and ".db" files through SQLite's backup interface, so it never sends a
// half-written file; it uploads each file once, follows no link out of the
// folder, and runs once per company at a time (a second request waits).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/r2_service.hpp"

namespace server::r2_sync {

// Connect time-out of the storage calls made by the start-up restore, in
// seconds: a store that does not answer holds one company for this long at most.
inline constexpr double STARTUP_CONNECT_TIMEOUT_SECONDS = 5.0;

// A file that reads as a sound SQLite database: its header, then
// "PRAGMA quick_check" on a read-only, defensive connection.
bool sound_sqlite(const std::filesystem::path& path);

// Copied file kinds (lower-case extensions).
const std::vector<std::string>& _SYNC_EXTENSIONS();

// r2_service::client_for: a connected client for the company's own
// configuration (the global one without a company); nothing without a
// configuration or a connection. connect_timeout 0 is R2_CONNECT_TIMEOUT.
std::unique_ptr<r2_service::CloudflareR2Service> _get_r2_client(const std::optional<std::string>& company_id,
                                                                double connect_timeout = 0.0);

// The company's record file of the species, restored first from the company
// copy when the local file is missing or empty.
std::filesystem::path _ensure_local_csv_from_r2(const std::string& species, const std::string& company_id);
// The company's "banco_rastreabilidade.db", restored the same way.
std::filesystem::path _ensure_local_db_from_r2(const std::string& company_id);

// Uploads the company's data folder; logs, never throws.
void _sync_company_to_r2(const std::string& company_id);
// The desktop's global copy with the environment's credentials: the history
// database and record files, then the report PDFs. One run at a time; logs,
// never throws.
void _sync_global_to_r2();
// Starts the company copy on a daemon thread. Without a company the desktop
// starts the global copy (only a warning without global credentials); the
// hosted server starts nothing, as a global folder would mix companies' files.
void _trigger_cloud_sync(const std::optional<std::string>& company_id = std::nullopt);

// "name(arguments)" of every restore call made so far in this process, oldest first.
std::vector<std::string> recorded_calls();

}  // namespace server::r2_sync
