#pragma once
// GTAs sent from phones and the web office into the entry form.

namespace ui {

class MainWindow;

// Arms the one-second prefill poll.
void _schedule_gta_prefill_poll(MainWindow& w);
// Start-up clean of stale prefills; runs on a background thread.
void _clean_render_prefill(MainWindow& w);

}  // namespace ui
