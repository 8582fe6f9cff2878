// The municipality names of the entry form come from the municipality table.

#include "ui/form/municipios_source.hpp"

#include "store/places/municipios.hpp"

namespace ui {

std::vector<std::string> load_municipality_names() {
    const auto& table = municipios::MUNICIPIOS_BRASILEIROS;
    return std::vector<std::string>(table.begin(), table.end());
}

bool numbered_municipality_table_available() { return !municipios::MUNICIPIOS_BRASILEIROS_NUMERADO.empty(); }

}  // namespace ui
