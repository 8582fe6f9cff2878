#pragma once
// The scale floor's daily goal per species and the figures beside it.
//
// The goal ("Meta do dia") is, first that applies: the day's total of the
// species in the brands of the day when they come from a history backup
// (ferros_dia); the goal typed into an app ("meta_diaria.json", keys "BOVINO"
// and "SUINO": every species but the pig counts under "BOVINO"); the animals in
// the desktop's current records (the desktop total); 0. A typed goal stays in
// force until it is replaced or the day close removes it, whatever its "date".
//
// The remaining brands are what the office registered for the day and the
// scale has not weighed yet, grouped by the city of the brand register:
// with a backup, per base number its animals minus the scale rows of that base
// number (rows, not their animals); without one, per record row, unless a
// scale row of the same brand settles it.
//
// Species compare by floor::species_fold on both sides, so every spelling of
// the pig ("Suíno", "SUINO", a mis-encoded name) is one species.

#include <optional>
#include <string>
#include <string_view>

#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"

namespace server::floor::metas {

// Sets the goal of the species (null or absent: removes it) through the store.
// Fails with the store's text for a value that is not a whole number.
OpResult api_set_meta(const Json& meta, std::string_view species, const std::optional<std::string>& company);

// The day's goal as above. Throws only on a failure outside the steps (the
// route answers it 500).
long long get_meta_visualizador(std::string_view species, const std::optional<std::string>& company);

// Animals recorded today in the species' record file ("TOTAL" of the rows whose
// trimmed "DATA" is today as "%d/%m/%Y" or "%Y-%m-%d"); 0 when the file is
// missing or lacks "DATA" or "TOTAL". A read that fails is tried three times,
// 0.1 s apart, and then counts 0. `reads` (when given) receives the tries made.
long long realizado_do_dia(std::string_view species, const std::optional<std::string>& company, int* reads = nullptr);
// {"meta", "realizado"}; never fails.
Json api_total_dia(std::string_view species, const std::optional<std::string>& company);

// The animals of the desktop's records of the species ("TOTAL" summed, the scale
// rows left out): its internal copy, else the merged record view; the merged view
// again when that sums to 0. An empty species: the merged view of all species.
long long get_desktop_total(std::string_view species, const std::optional<std::string>& company);

struct RestantesQuery {
    std::string species = "Bovino";
    bool exclude_closed = false;  // drop the cities closed on the TV monitor
    bool desktop = false;         // read the merged record view, not the internal copy
};
// [{"cidade", "ferros": [{"ferro", "quantidade"}]}] sorted by "cidade"; brands
// missing from the register under "Não Mapeado".
Json get_ferros_restantes(const RestantesQuery& query, const std::optional<std::string>& company);

inline constexpr const char* kNaoMapeado = "Não Mapeado";

}  // namespace server::floor::metas
