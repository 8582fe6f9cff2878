#pragma once
// The live observation file "current_observation.txt": one plain UTF-8 text
// shared by the form's observation box, the observations dialog and the polls.
// Readers strip and upper-case it; every writer replaces it atomically, so a
// reader never sees half a text.

#include <optional>
#include <string>

#include "core/op_result.hpp"

namespace ui {

class MainWindow;

namespace obs_file {

inline constexpr double TYPING_HOLD_S = 10.0;

double now_epoch();
// True while someone typed an observation less than 10 s ago.
bool typing_hold_active(const MainWindow& w);
void start_typing_hold(MainWindow& w);

// The file's text stripped and upper-cased; "" when it is missing; nothing when
// it exists but cannot be read.
std::optional<std::string> read_observation();
bool exists();
// Replaces the file with the text as given (the folder is created).
OpResult write_observation(const std::string& text);

}  // namespace obs_file
}  // namespace ui
