// The species the window offers come from the species settings of the store.

#include "ui/options/especies_source.hpp"

#include "core/config/config_species.hpp"

namespace ui {

std::vector<std::string> load_species_list() { return config::load_species(); }

}  // namespace ui
