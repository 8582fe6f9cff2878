#pragma once
// The slaughter order's city reorder dialog answering a document model: the
// model runs on a worker thread and its reorder callback asks the UI thread
// to open the dialog, then waits for the clerk's answer.

#include <string>

#include "models/model_execution.hpp"

namespace ui {

class MainWindow;

// The reorder callback handed to the "descida" model for the species
// `especie` ("BOVINO", "SUINO", ...). Called on a worker thread it posts the
// dialog to the UI thread and waits, with no time limit, for the answer: the
// new order ({"cities", "ferro_orders", "ferro_moved"}) or nothing when the
// clerk closes the dialog. While the dialog is open the grab of the model's
// progress window (`_modelo_progress_window`) is released and then restored.
// A failure to post or to build the dialog reaches the worker as an exception
// with its Portuguese text; called on the UI thread it fails at once.
model_store::ReorderCallback criar_reorder_callback_modelo(MainWindow& w, const std::string& especie);

// The main window closes: every callback still waiting answers a cancel (null)
// at once, its dialog closes, and later calls fail at once. UI thread.
void cancelar_reordenacoes(MainWindow& w);

}  // namespace ui
