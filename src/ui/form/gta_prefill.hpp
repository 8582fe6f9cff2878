#pragma once
// GTAs sent from phones and the web office into the entry form.

namespace ui {

class MainWindow;

// Arms the one-second prefill poll.
void _schedule_gta_prefill_poll(MainWindow& w);
// Start-up clean of stale prefills; runs on a background thread.
void _clean_render_prefill(MainWindow& w);
// Starts the remote record pull loop (about every 4 s); returns at once.
void pull_render_curral(MainWindow& w);

}  // namespace ui
