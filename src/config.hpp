#pragma once
// Configuration: the process mode (desktop or hosted server), the data roots and
// every data path of a company.

#include <filesystem>
#include <string>

namespace config {

namespace fs = std::filesystem;

// The load-time work (".env", version, data roots, constants), run once per
// process at the first use of the configuration.
void ensure_loaded();

// True when SERVER_MODE is non-empty at the moment of the call.
bool is_server_mode();

// Folder of the company registry "companies.json": the program folder on the
// desktop, the data root on the hosted server.
fs::path get_license_dir();

// Address of the hosted server (SERVER_URL, then RENDER_SERVER_URL, then the built-in default).
std::string server_url();

// One-time move of internal data out of the Desktop data folder.
void _migrate_desktop_data_once();
// Merges the paired company's old data folders into the Desktop data folder.
void migrate_desktop_company_folder_to_root();

}  // namespace config
