// GTA prefill intake; its bodies come with the prefill intake.

#include "ui/form/gta_prefill.hpp"

#include "ui/main_window.hpp"

namespace ui {

void _schedule_gta_prefill_poll(MainWindow&) {}
void _clean_render_prefill(MainWindow&) {}
void pull_render_curral(MainWindow&) {}

}  // namespace ui
