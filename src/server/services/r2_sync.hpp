#pragma once
// The object-storage copy of each company's data on the hosted server:
// restoring a company's files from its copy, and copying them there.
//
// Until the copy is built, the restores only record their calls (see
// r2_sync::recorded_calls) and answer the local paths without restoring.

#include <filesystem>
#include <string>
#include <vector>

namespace server::r2_sync {

// Connect time-out of the storage calls made by the start-up restore, in
// seconds: a store that does not answer holds one company for this long at most.
inline constexpr double STARTUP_CONNECT_TIMEOUT_SECONDS = 5.0;

// The company's record file of the species, restored first from the company
// copy when the local file is missing or empty.
std::filesystem::path _ensure_local_csv_from_r2(const std::string& species, const std::string& company_id);
// The company's "banco_rastreabilidade.db", restored the same way.
std::filesystem::path _ensure_local_db_from_r2(const std::string& company_id);

// "name(arguments)" of every call made so far in this process, oldest first.
std::vector<std::string> recorded_calls();

}  // namespace server::r2_sync
