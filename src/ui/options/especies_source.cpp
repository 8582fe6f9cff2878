// The species the window offers come from the species settings of the store.

#include "ui/main_window_features/especies_source.hpp"

#include "config_species.hpp"

namespace ui {

std::vector<std::string> load_species_list() { return config::load_species(); }

}  // namespace ui
