#pragma once
// The update download's window side: the progress window, the hand-over
// (the replacer started, the program ends through its own close path) and the
// download-error window. The work itself is sync/self_update.hpp.

#include <chrono>
#include <functional>
#include <string>

#include "sync/self_update.hpp"

namespace ui {

class MainWindow;

// Set while an update is under way; cleared only when it fails.
bool _is_self_updating(MainWindow& w);

// Starts the update; returns at once (the work runs on a thread of its own).
// A second call while one runs does nothing.
void _apply_self_update(MainWindow& w, const std::string& download_url, const std::string& installer_name,
                        const std::string& sha256);

// The download-error window (a yes/no box when it cannot be built).
void _mostrar_erro_download(MainWindow& w, const std::string& message, const std::string& download_url);

// What the hand-over uses; tests replace parts of it.
struct SelfUpdateSeams {
    // The update's request before it runs (the running executable, the folders).
    std::function<void(self_update::UpdateRequest&)> adjust{};
    // The program's own close path (on_close by default).
    std::function<void(MainWindow&)> close{};
    // Ends the process when the close path did not within its bound.
    std::function<void(int code)> exit_process{};
    std::chrono::milliseconds bound{2500};
    std::chrono::milliseconds powershell_bound{180000};
};
SelfUpdateSeams& _self_update_seams();

}  // namespace ui
