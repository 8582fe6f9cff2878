#pragma once
// The GTA portal reader and the two local ends of a GTA: the prefill hand-off
// file through which a GTA reaches the entry form of the company's desktop,
// and storing a GTA in the company's stored-GTA database.
//
// The prefill file ("gta_prefill_payload.json" of the company) holds exactly
// eight keys. Writes and pops of one file take the same lock file beside it
// (shared by every process of the user, threads included), and a pop first
// renames the file to "….consumed": a payload is handed out at most once, even
// when deleting the consumed copy fails.

#include <optional>
#include <string>

#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"

namespace server::gta_portal {

using config::CompanyArg;

// The keys of the prefill file, in their order.
inline constexpr const char* kPrefillKeys[] = {"gta",          "fazenda", "prop_origem",  "municipio",
                                               "prop_destino", "especie", "importado_em", "source_url"};

// Writes the prefill file from the payload's fields (missing ones as empty
// text, white space normalised, nothing else kept). Throws std::runtime_error
// with the writer's Portuguese message when the file cannot be written.
void _save_gta_prefill_payload(const Json& payload, const CompanyArg& company_id = std::nullopt);

// The prefill file's object, the file gone afterwards; {} when there is no
// file, and {} for an unreadable file or a value that is not an object.
// Never throws.
Json _pop_gta_prefill_payload(const CompanyArg& company_id = std::nullopt);

// Writes the prefill file from a copy of the payload whose "importado_em" is
// now (local time, to the second) and answers
// {"success": true, "delivery": "local_file", "message": "Dados da GTA enviados ao desktop.",
//  "payload": {"gta", "fazenda", "prop_origem", "municipio", "prop_destino"}}.
// Throws std::runtime_error when the file cannot be written.
Json _deliver_gta_prefill_locally(const Json& payload, const CompanyArg& company_id = std::nullopt);

}  // namespace server::gta_portal
