#pragma once
// The replacers of an installer release (an Inno Setup setup program): a
// PowerShell script with a small progress window, and a batch file when that
// one cannot be built, written or started. Once the running program has ended
// they keep the user's files of the install folder aside, uninstall the old
// version, run the new installer silently into the same folder, put the
// user's files back and start the program again only when the installation is
// confirmed. Both are built here as text; the update download writes and
// starts them.
//
// The user's files are everything in the install folder except the runtime
// folder "_internal" (at any depth), files named like the executable and files
// whose names begin with "unins000" (names compared in any case).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace update_scripts {

namespace fs = std::filesystem;

// What the scripts derive besides their inputs; defaults are this process's.
struct ScriptContext {
    fs::path temp_dir;           // the system's temporary folder
    std::int64_t pid = 0;        // the running (old) program's process id
    std::int64_t now_epoch = 0;  // whole seconds since the epoch
};
ScriptContext current_context();

// The update token: pid + "_" + seconds.
std::string update_token(const ScriptContext& c);
// The extraction folder the scripts may remove at their end: only a folder
// directly inside the temporary folder whose name begins with "qzv_"; else "".
fs::path removable_extract_dir(const fs::path& extract_dir, const fs::path& temp_dir);

struct Ps1Script {
    std::string text;                        // holds none of the input paths
    std::map<std::string, std::string> env;  // the QZV_ variables it reads them from
};

Ps1Script _build_installer_run_ps1(const fs::path& exe_path, const fs::path& installer_path,
                                   const fs::path& extract_dir, const ScriptContext& c = current_context());

struct BatScript {
    bool ok = false;
    std::string text;
    std::string error;  // "Caminho inválido para o script de atualização: " + the path
};

// Each path written into the text in double quotes, with "%" doubled; a path
// holding a double quote or a line break cannot be written safely and is refused.
BatScript _build_installer_run_bat(const fs::path& exe_path, const fs::path& installer_path,
                                   const fs::path& extract_dir, const ScriptContext& c = current_context());

}  // namespace update_scripts
