// One-time data migrations of the desktop.

#include "config.hpp"

namespace config {

void _migrate_desktop_data_once() { ensure_loaded(); }

void migrate_desktop_company_folder_to_root() {}

}  // namespace config
