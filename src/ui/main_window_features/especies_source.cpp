// The species list comes from the species settings of the store; until they
// are linked here the window offers the two built-in species.

#include "ui/main_window_features/especies_source.hpp"

namespace ui {

std::vector<std::string> load_species_list() { return {"Bovino", "Suíno"}; }

}  // namespace ui
