#pragma once
// The main window's view of the remote-access choice, for the remote-access
// dialog and the tunnel control: each delegates to the desktop's tunnel
// manager (sync/desktop_tunnel_manager.hpp).

#include <filesystem>
#include <string>

#include "sync/remote_config.hpp"

namespace ui {

class MainWindow;

remote_config::Normalised _normalize_saved_remote_provider(MainWindow& w, const std::string& provider,
                                                           const std::string& config_value = "");
std::string _get_default_remote_provider(MainWindow& w);
bool _has_cloudflared(MainWindow& w);
std::filesystem::path _get_cloudflared_exe_path(MainWindow& w);
// The file's choice, normalised, never written back; any failure reads as
// nothing chosen (not persisted, empty provider and value).
remote_config::Choice _load_remote_provider_config(MainWindow& w);

}  // namespace ui
