#pragma once
// The office's descida and subida work on the web: which cities the day's
// records hold and in which order they go down, the weekday's note and its
// colour, the brands of one city, the pig lift items and their order, lifted
// lots moved to the scale, and the brand register.
//
//     Json cities = fluxo_ordem::descida_preview("Bovino", company);   // {"cities": [...]}
//     fluxo_ordem::save_descida_order(body, company);                   // {"success": true, "weekday": "4"}
//
// The weekday order, note and colour live in "city_order_config.json", shared
// with the desktop's reorder dialog and numbers window: it is changed only
// through city_order_config::atualizar, so none of its writers loses another's
// keys. "subida_order.json" has a locked read-modify-write of its own. The
// live note "current_observation.txt" is the file the desktop's observation
// box reads.
//
// Functions that answer Json throw std::exception on a failure the route
// answers as 500; refusals of a body are told by the check functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"

namespace server::reports::fluxo_ordem {

// The city of brands that have none in the register.
inline constexpr const char* NAO_MAPEADO = "NAO MAPEADO";
inline constexpr const char* kInvalid = "Dados inválidos";

inline constexpr std::size_t kMaxOrderCities = 500;
inline constexpr std::size_t kMaxObservationChars = 10000;
inline constexpr std::size_t kMaxSubidaItems = 2000;
inline constexpr std::size_t kMaxSubidaBytes = 1024 * 1024;

inline constexpr const char* kDefaultObsColor = "#ff0000";
inline constexpr const char* kMatrizColor = "#FFF9C4";
inline constexpr const char* kPlainColor = "#ffffff";

// "0" (Monday) to "6": the weekday of the species' earliest record moment, else
// of today in Brasília.
std::string descida_weekday(const std::string& species, const config::CompanyArg& company);

// {"cities": saved cities present today in saved order, then the others in code-point order}.
Json descida_preview(const std::string& species, const config::CompanyArg& company);

// {"order", "observacoes", "obs_color", "weekday"}; without a readable file
// {"order": [], "observacoes": the live note, "obs_color": "#ff0000"}.
Json descida_order(const std::string& species, const config::CompanyArg& company);

// True when the body may be stored: an object whose "order" (when given) is a
// list of at most kMaxOrderCities and whose "observacoes" holds at most
// kMaxObservationChars characters.
bool descida_order_body_ok(const Json& body);
// Stores "order", "observacoes" and "obs_color" of the body (absent or null:
// unchanged) under the species' weekday; the note also goes to the live note
// file. {"success": true, "weekday": key}; throws when the file is not written.
Json save_descida_order(const Json& body, const config::CompanyArg& company);

// A count cell as a whole number: a decimal cut to its whole part, else the
// number its digits form, else 0.
long long count_value(std::string_view text);

// {"city": city, "ferros": [{"ferro", "machos", "femeas", "total"}]} of the
// records whose brand is registered under that city; NAO_MAPEADO takes the
// brands the register does not know.
Json ferros_da_cidade(const std::string& city, const std::string& species, const config::CompanyArg& company);

// The row colour of a pig mark: its first colour word, else MATRIZ's yellow, else white.
std::string subida_color(std::string_view marca_upper);
// {"items": [pig lift items]} of the pig records, in record order.
Json subida_preview(const config::CompanyArg& company);

// The stored list of today's weekday (the server's local date), else [].
Json subida_order(const config::CompanyArg& company);
// True when "order" is absent, null or a list of at most kMaxSubidaItems.
bool subida_order_body_ok(const Json& body);
// A non-empty "order" replaces today's list; otherwise nothing changes. Throws
// when the file is not written.
void save_subida_order(const Json& body, const config::CompanyArg& company);

// A non-empty list of at most kMaxSubidaItems objects, the body at most kMaxSubidaBytes.
bool subida_register_body_ok(std::string_view raw_body, const Json& body);
// The lifted lots moved to the scale files (db_balanca::registrar_subida_batch).
OpResult register_subida(const Json& items, const config::CompanyArg& company);

// The brand register as stored ([] when there is none); throws when its file is not JSON.
Json ferros_cidade_config(const config::CompanyArg& company);
// [{"cidade": display name, "ferros": [brands in register order]}], cities in
// the order their first brand appears; a brand under two cities counts under the later.
Json ferros_por_cidade(const config::CompanyArg& company);

}  // namespace server::reports::fluxo_ordem
