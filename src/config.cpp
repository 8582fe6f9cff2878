/*
 * Derives the process mode, the data root and the server address from environment variables.
 * get_license_dir depends on is_server_mode, while server_url takes the first non-empty variable.
 * The two migrations here only record that they were called.
 */
#include "config.hpp"

#include <mutex>

#include "cloud_link.hpp"
#include "platform/platform.hpp"
#include "utils.hpp"

namespace config {

void ensure_loaded() {
    static std::once_flag once;
    std::call_once(once, [] {});
}

bool is_server_mode() {
    // Read at every call and not cached, so changing the variable also changes what
    // get_license_dir answers.
    auto v = platform::get_env("SERVER_MODE");
    return v && !v->empty();
}

fs::path get_license_dir() {
    ensure_loaded();
    if (!is_server_mode()) return utils::get_app_path();
    std::error_code ec;
    if (fs::exists("/data", ec)) return "/data";
    return utils::get_app_path() / "data_server";
}

std::string server_url() {
    for (const char* name : {"SERVER_URL", "RENDER_SERVER_URL"}) {
        if (auto v = platform::get_env(name); v && !v->empty()) return *v;
    }
    return "https://tavernil.com.br";
}

void _migrate_desktop_data_once() {
    ensure_loaded();
    cloud_link_calls::record("_migrate_desktop_data_once");
}

void migrate_desktop_company_folder_to_root() { cloud_link_calls::record("migrate_desktop_company_folder_to_root"); }

}  // namespace config
