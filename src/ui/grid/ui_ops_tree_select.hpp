#pragma once
// Keyboard navigation: arrow keys between the form's fields and the grid's
// keyboard selection in multi-selection mode. Operations answering bool answer
// true when they handled the key fully.
//
// Range selection: Ctrl+Up / Ctrl+Down select from the row where the range
// began (its anchor) to the focused row moved one step, on top of the rows
// selected before the range began. Holding the key steps again 300 ms later
// (the first tick 80 ms after that) and then every 80 ms until the arrow key
// is released; releasing Control ends the range.

#include <optional>
#include <set>
#include <string>

#include "ui/kit/ui_timers.hpp"

namespace ui {

class MainWindow;

// Binds the arrow keys of the entry form's fields to their neighbours.
void _bind_arrow_navigation(MainWindow& w);
// Ctrl+A on the grid: with a corral or city search and multi-selection mode on,
// selects every listed row and keeps them selected across reloads.
bool _treeview_ctrl_select_all_if_curral_filter(MainWindow& w);
bool _treeview_ctrl_select_start(MainWindow& w, int direction);  // -1 up, +1 down
void _treeview_ctrl_select_begin_repeat(MainWindow& w);
void _treeview_ctrl_select_tick(MainWindow& w);
void _treeview_ctrl_select_stop(MainWindow& w);
void _treeview_ctrl_select_reset(MainWindow& w);
bool _treeview_ctrl_select_move(MainWindow& w, int direction);

inline constexpr int CTRL_SELECT_DELAY_MS = 300;
inline constexpr int CTRL_SELECT_REPEAT_MS = 80;

struct CtrlSelectState {
    std::optional<int> _ctrl_select_anchor_idx;
    std::optional<std::set<std::string>> _ctrl_select_base_set;
    std::optional<int> _ctrl_select_repeat_delta;
    TimerId _ctrl_select_repeat_delay_job = 0;
    TimerId _ctrl_select_repeat_job = 0;
};

}  // namespace ui
