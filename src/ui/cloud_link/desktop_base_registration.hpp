#pragma once
// The main window's registrations of the address it knows (a tunnel's public
// URL, or the server address chosen in the remote-access dialog) with the
// hosted server: one with a health proof, the same on a thread, and the
// heartbeat that repeats it. Every network call runs off the UI thread except
// `_register_desktop_base_once`, which its callers run on threads of their own.

#include <string>

namespace ui {

class MainWindow;

// One registration of `url`, proven first to be this app; true on 200.
bool _register_desktop_base_once(MainWindow& w, const std::string& url, int max_attempts = 3);
// The same on a thread of its own; unless forced, at most one every 8 s.
void _register_desktop_base_async(MainWindow& w, const std::string& url, bool force = false);
// Makes sure the window heartbeat runs for this URL (every 60 s; longer waits while it fails).
void _ensure_desktop_base_heartbeat(MainWindow& w, const std::string& url);
// The heartbeat's URL ("" when none) and whether its loop runs.
std::string _desktop_base_hb_url(MainWindow& w);
bool _desktop_base_hb_running(MainWindow& w);

}  // namespace ui
