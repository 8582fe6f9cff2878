#pragma once
// The single entry's decisions: the prelude every process runs, the run mode
// chosen by the first matching switch, and the options of each mode.

#include <optional>
#include <string>
#include <vector>

namespace app_entry {

enum class RunMode { SelfTest, SelfTestGui, ServerOnly, SyncWorker, TaskWorker, UpdateWatcher, Pair, Desktop };

// First matching switch, in table order; arguments match only as whole words.
RunMode select_run_mode(const std::vector<std::string>& args);

struct ServerArgs {
    std::string host = "0.0.0.0";
    int port = 8000;
    bool allow_port_fallback = false;
};

// Defaults from PORT (absent or empty: 8000; not a whole number: std::invalid_argument),
// then "--host", "--port" and "--allow-port-fallback" scanned left to right.
ServerArgs parse_server_args(const std::vector<std::string>& args, const std::optional<std::string>& port_env);

// QZV_SYNC_MODE trimmed and lower-cased: "dados" uploads the corral-data archive,
// anything else (or nothing) runs the full push.
bool sync_mode_is_dados(const std::optional<std::string>& mode);

// The prelude: DPI awareness, Tk folders, SERVER_MODE emptied unless "--server-only"
// or "--task-worker" (the hosted server's worker shares its data root),
// then the guarded common block (logging, data move, registry file, logs folder,
// working folder). Never throws. It is the one place that writes the environment
// (SERVER_MODE, and the ".env" values the configuration loads), so it runs first
// in main, before any thread starts: the C library's setenv is not safe beside
// another thread's getenv. Values chosen later (the server's port) live in the
// process instead (server::chosen_port).
void run_prelude(const std::vector<std::string>& args);

// True when the desktop must be paired before it may start; errors count as true.
bool _needs_pairing();

// True when the address may carry a desktop token: https, or http to this
// machine itself (a development server).
bool pairing_address_allowed(const std::string& server_url);

// "--pair": pairs this desktop with the hosted server (pairing::get_server_url)
// using TAVERNIL_PAIR_TOKEN and TAVERNIL_PAIR_PASSWORD (never arguments, which
// other users of the machine can read); prints the outcome and answers 0 when
// paired, else 1.
int run_pair();

// "--sync-worker": one upload job; always answers 0.
int run_sync_worker();

}  // namespace app_entry
