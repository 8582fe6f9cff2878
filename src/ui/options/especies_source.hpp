#pragma once
// Where the main window takes the company's species list from.

#include <string>
#include <vector>

namespace ui {

// "Bovino" and "Suíno" first, then the company's own species.
std::vector<std::string> load_species_list();

}  // namespace ui
