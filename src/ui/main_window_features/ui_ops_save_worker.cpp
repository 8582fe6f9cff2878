// The one save worker thread and its loop. A save job carries everything it
// needs (its copy of the record); the worker only keeps the order.

#include <exception>

#include "logging_config.hpp"
#include "ui/main_window.hpp"
#include "ui/main_window_features/ui_ops_save.hpp"

namespace ui {

void _ensure_save_worker(MainWindow& w) {
    bool expected = false;
    if (!w._save_worker_started.compare_exchange_strong(expected, true)) return;
    w._save_worker_thread = std::thread([&w] { _save_worker_loop(w); });
}

void _save_worker_loop(MainWindow& w) {
    auto queue = w._save_queue;
    if (!queue) return;
    while (auto job = queue->get()) {
        try {
            (*job)();
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        } catch (...) {
            logging_config::log_ignored("erro desconhecido no salvamento em segundo plano");
        }
        queue->task_done();
    }
}

}  // namespace ui
