// The municipality names come from the municipality table module; until it is
// linked here the list is empty and the numbered table is absent, and the
// entry form simply offers no municipality suggestions.

#include "ui/main_window_features/municipios_source.hpp"

namespace ui {

std::vector<std::string> load_municipality_names() { return {}; }

bool numbered_municipality_table_available() { return false; }

}  // namespace ui
