#pragma once
// What the slaughter order reads besides the records: the saved city order of
// each weekday ("city_order_config.json", with the weekday's observation and
// its colour), the brand-to-city map of the brand register and the closed
// brands of one species. Nothing here writes a file; each call reads its file
// afresh, without the store lock (the registers' writers replace them whole and
// atomically, so a reader sees the old file or the new one). Nothing throws.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"

namespace descida_inputs {

namespace fs = std::filesystem;

// The saved order of a weekday: its city keys, its observation and the
// observation's colour ("#rrggbb", or nothing when none is saved).
struct SavedCityOrder {
    std::vector<std::string> cities;
    std::string observacao;
    std::optional<std::string> cor;
};

// The weekday key of today, "0" (Monday) to "6" (Sunday).
std::string weekday_key_today();

// The city order file this process reads: the current company's when one is
// set, else CITY_ORDER_CONFIG.
fs::path city_order_config_path();

// The saved order of a weekday (a whole number, as text or number; anything
// else means today). A weekday without a list takes the first non-empty list of
// "0" to "6"; list entries are city texts or objects with a "name".
SavedCityOrder load_saved_city_order(std::optional<std::string> weekday_key = std::nullopt);
SavedCityOrder load_saved_city_order(int weekday_key);

// Brand text -> city key, and city key -> the first display form met.
struct FerrosCidade {
    std::map<std::string, std::string> ferro_to_cidade;
    std::map<std::string, std::string> cidade_display_map;
};

// The brand register file a company's slaughter order reads (see the .cpp for
// the search); nothing when there is none.
std::optional<fs::path> _localizar_ferros_cidade(const config::CompanyArg& company_id = std::nullopt);

// The brand map of a company (else the current company). An unreadable register
// gives two empty maps and the warning "Erro ao ler <file>: <error>".
FerrosCidade carregar_ferros_cidade(const config::CompanyArg& company_id = std::nullopt);

// The species token the closed brands are compared by: trimmed, upper case,
// accents and every other non-ASCII character dropped ("Suíno" -> "SUINO").
std::string _token_especie(std::string_view especie);

// The closed brands of one species, cleaned (trimmed, no trailing ".0", no
// empties, each once without regard to case, the first form kept), in file order.
std::vector<std::string> _load_ferros_fechados_principal(std::string_view especie_selecionada);

}  // namespace descida_inputs
