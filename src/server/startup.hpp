#pragma once
// The server's start-up sequence, run once when a server starts and before it
// answers its first request: tenant database, desktop registry, tunnel
// watchdog, history store, restores, task queue, feature flags. Every step is
// isolated: a failure is logged and the next step runs. The one exception is a
// configured PostgreSQL that cannot be reached: the start then fails
// (FatalStartupError), since serving on another database would split the
// deployment's companies and sessions.
//
// The hosted restore from object storage runs on a background thread once the
// server listens, so a store that does not answer never delays the first
// request.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace server::startup {

// The operations the sequence calls, replaceable by tests; the defaults are
// the program's own.
struct Steps {
    std::function<bool()> load_desktop_base;
    std::function<void(int, const std::vector<int>&)> start_watchdog;
    std::function<std::filesystem::path(const std::string&)> restore_db;
    std::function<std::filesystem::path(const std::string&, const std::string&)> restore_csv;
    std::function<void(const std::vector<std::string>&, const std::string&, int)> start_worker;
    std::function<void()> init_flags;
};
Steps default_steps();

// The sequence for a hosted server (`hosted`) or a desktop's local server.
void lifespan(bool hosted, const Steps& steps);
// The same with the program's operations, hosted when SERVER_MODE is set.
void lifespan();

// Waits until the latest background restore ended (or was never started);
// false when it still runs after `timeout`.
bool wait_for_restore(std::chrono::milliseconds timeout);

}  // namespace server::startup
