#pragma once
// The save path: the entry form becomes a record, shown at once in the grid and
// written by the one background save worker, in the order saved.

#include <QKeyEvent>

namespace ui {

class MainWindow;

// Starts the save worker thread once; later calls do nothing.
void _ensure_save_worker(MainWindow& w);
// The worker's body: runs the jobs of _save_queue one at a time, in order,
// marking each done, until the queue is closed and empty.
void _save_worker_loop(MainWindow& w);
// The Escape key of the main window (the event may be absent).
void handle_esc_key(MainWindow& w, QKeyEvent* event = nullptr);
// Enter in the form's entries (the event may be absent): the batch update in
// multi-selection mode, else a new record.
void salvar_handler(MainWindow& w, QKeyEvent* event = nullptr);
// The button "SALVAR (Enter)": the same choice, without an event.
void salvar_handler_btn(MainWindow& w);

// ---- the GTA context of the form ----
// Schedules a context look-up (farm, owners, municipality, species) for the GTA
// now in the form.
void _schedule_autofill_from_gta_ui(MainWindow& w);
// Schedules a reuse check of the GTA and date now in the form.
void _schedule_gta_verificar_ui(MainWindow& w);

}  // namespace ui
