#pragma once

namespace ui {

// "--selftest-gui": loads the toolkit and the window chain, creates and destroys a
// hidden root window. Prints its stages; answers 0 when it passes, 1 otherwise.
int run_selftest_gui(int argc, char** argv);

}  // namespace ui
