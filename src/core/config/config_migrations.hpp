#pragma once
// One-time moves of desktop data left by older layouts (the entry points are
// declared in config.hpp). Internal data once lived in the Desktop folder
// "DADOS DO CURRAL" and now lives in the program folder; older desktops also
// kept a company's files in a sub-folder of the data root named after its id.
// Nothing is ever overwritten: an entry already present stays where it was.

#include <filesystem>
#include <set>
#include <string>

#include "core/config/config.hpp"

namespace config {

// In the program folder once the move out of the Desktop folder has been done ("ok").
inline constexpr const char* _MIGRATION_MARKER = ".dados_migrados_para_instalador";

// Inno Setup's uninstall log: only a copy the release installer put in place carries it.
inline constexpr const char* INSTALLER_MARKER = "unins000.dat";

// True only for the folder of the installed program: the per-user install
// folder, or a folder the release installer set up (INSTALLER_MARKER) outside
// the temporary folder. Never a build tree (a folder with "CMakeCache.txt" in it
// or above it), so a developer's run never moves Desktop data into a build folder;
// never an unpacked download or the update watcher's temporary copy.
bool is_installed_program_folder(const std::filesystem::path& program_dir,
                                 const std::filesystem::path& install_dir);

// The move itself, from `source` (the Desktop data folder) into `target` (the
// installed program folder): day folders, "ModelosPDF", "BACKUP", "RELATORIOS"
// and files other than .csv/.db/.json/.txt stay. Writes the marker into
// `target`; answers how many entries were moved. Does not check the folders.
int _move_desktop_data(const std::filesystem::path& source, const std::filesystem::path& target);

// company_id and company_uuid of the paired company file, trimmed and upper-cased.
std::set<std::string> _resolve_paired_company_identifiers();

// Merges one old company folder into the data root (DADOS_CURRAL_DIR).
void _merge_dir_into_root(const std::filesystem::path& company_dir);
// The same into any root.
void _merge_dir_into(const std::filesystem::path& company_dir, const std::filesystem::path& root);

}  // namespace config
