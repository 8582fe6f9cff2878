// Recording bodies of the object-storage copy: each notes its call and
// answers the local path, restoring nothing.

#include "server/services/r2_sync.hpp"

#include <mutex>

#include "core/config/config.hpp"

namespace server::r2_sync {

namespace {
std::mutex& calls_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}
void record(std::string call) {
    std::lock_guard lock(calls_mutex());
    calls().push_back(std::move(call));
}
}  // namespace

std::filesystem::path _ensure_local_csv_from_r2(const std::string& species, const std::string& company_id) {
    record("_ensure_local_csv_from_r2(" + species + ", " + company_id + ")");
    return config::get_company_csv_path(species, company_id);
}

std::filesystem::path _ensure_local_db_from_r2(const std::string& company_id) {
    record("_ensure_local_db_from_r2(" + company_id + ")");
    return config::get_company_db_path(company_id);
}

std::vector<std::string> recorded_calls() {
    std::lock_guard lock(calls_mutex());
    return calls();
}

}  // namespace server::r2_sync
