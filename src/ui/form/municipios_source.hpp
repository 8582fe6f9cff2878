#pragma once
// Where the main window takes the municipality names from.

#include <string>
#include <vector>

namespace ui {

// Every municipality as "NAME - UF"; empty when the table is not available.
std::vector<std::string> load_municipality_names();
// Whether the numbered municipality table is available.
bool numbered_municipality_table_available();

}  // namespace ui
