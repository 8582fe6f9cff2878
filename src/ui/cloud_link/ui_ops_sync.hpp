#pragma once
// The window's periodic syncs: the observation pull from the hosted server
// (every 15 s) and the record-file watcher, which reloads the grid and asks
// for an upload when a record or scale file changed under the window (a phone
// weighing through the local web server, a pull, another program).

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ui {

class MainWindow;

// _obs_sync_running: shared with the pull's worker, which may outlive a window.
struct ObsSyncState {
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

struct WatchCsvState {
    bool running = false;    // _watch_csv_running
    double reload_at = 0.0;  // _watch_ui_reload_at, epoch seconds
};

inline constexpr int kObsSyncEveryMs = 15'000;
inline constexpr int kWatchCsvEveryMs = 15'000;
// A change seen less than this after the last reload is not shown.
inline constexpr double kWatchReloadGapS = 10.0;
inline constexpr double kRenderPushGapS = 60.0;

void _reset_and_restart_obs_sync(MainWindow& w);
// UI thread: puts an observation that came from outside into the form's box,
// unless the user is typing there (the hold or the focus) or it already shows
// it; the colour only when one is given. Both observation loops use it.
void _apply_observation_to_field(MainWindow& w, const std::string& texto, const std::optional<std::string>& cor);
// At most one full push per record file per minute.
void _schedule_render_csv_push(MainWindow& w, const std::filesystem::path& csv_path, const std::string& species_label);
// One watcher pass without re-arming (the loop and the tests call it).
void _watch_csv_pass(MainWindow& w);

// Tests: the watcher's period and the clock both loops read (epoch seconds);
// 0 and nullptr put back the defaults.
using SyncClock = double (*)();
void _set_watch_csv_period_ms(int ms);
void _set_sync_clock(SyncClock clock);

}  // namespace ui
