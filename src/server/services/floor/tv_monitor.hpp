#pragma once
// What the slaughter floor's TV shows: the closed cities of a species (whose
// trucks are all in), the monitored brands (the closed brands of
// "ferros_fechados_principal.json") with their corral and animals from the
// species' record file, and the principal app's closed-brand list.
//
//     closed cities   GET  {"species": "Bovino", "cidades": ["BARROCAS"]}
//                     POST {"action": "add"|"remove"|"clear", "cidade", "species"}
//                       -> {"success": true, "species", "cidades"}
//                       400 {"error": "Cidade obrigatória."}, {"error": "Ação inválida."},
//                           {"error": "Cidade inválida."} (more than kMaxCityChars,
//                           or a species' kMaxCities + 1st city)
//     monitored       {"species", "total_ferros", "ferros_monitorados", "ferros",
//                      "tabela_headers", "tabela_rows", "resumo"}, or without brands
//                     {"species", "ferros": [], "tabela_rows": [], "message": ...}
//     principal       {"ferros": [{"ferro", "quantidade"}]}
//
// The closed-brands file is read in each shape it has had: a list of
// {"ferro", "especie"} (no "especie": "Bovino"), a list of plain brands (any
// species), an object from species to a list of brands, an object from brand
// to quantity (cattle).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"
#include "server/web/http.hpp"

namespace server::floor::tv_monitor {

inline constexpr std::size_t kMaxCityChars = 120;
inline constexpr std::size_t kMaxCities = 1000;
inline constexpr const char* kNoBrands = "Nenhum ferro monitorado no JSON principal.";

Response get_carros_fechados(std::string_view species, const std::optional<std::string>& company_id);
Response set_carros_fechados(std::string_view body, const std::optional<std::string>& company_id);

// The brands of the closed-brands document monitored for the species, in file order.
std::vector<std::string> monitored_brands(const Json& document, std::string_view species);
Json ferros_monitorados(std::string_view species, const std::optional<std::string>& company_id);

// The principal app's list from the closed-brands document (see above).
Json principal_ferros(const Json& document);
Json principal_ferros_fechados(const std::optional<std::string>& company_id);

}  // namespace server::floor::tv_monitor
