#pragma once
// What every scale-floor route shares: the company a request speaks for, the
// one folding of species names, and the clock the floor's "today" comes from.
//
//     const auto company = floor::floor_company(request);   // hosted: never empty
//     if (floor::species_fold(row_species) == floor::species_fold(asked)) ...
//     const std::string hoje = floor::today_text("%d/%m/%Y");
//
// The company:
//   - hosted server: only a proven company — the one the gate fixed on the
//     request (a company session, a verified token, a relay signature), or one
//     named by "company_id" / "X-Company-Id" together with its API token.
//     Paths open without a session ("/api/data/meta") land here unproven, so
//     this is the check there. None: ApiError 401 {"error": "Empresa não identificada"}.
//   - desktop, local caller (loopback or the plant's network as the gate
//     classifies it): the named company, else the request's, else the paired one.
//   - desktop, caller from outside (the tunnel): proven as
//     company_access::require_company_access rules (the paired token, a session,
//     a relay the gate checked); unproven: the same 401.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/web/http.hpp"

namespace server::floor {

inline constexpr const char* kCompanyNotIdentified = "Empresa não identificada";

// The company as above; nothing only on a desktop that knows none (not paired,
// nothing named). Throws ApiError::whole_body(401, {"error": ...}) when the
// caller must prove one and did not. Sets the request's company when found.
std::optional<std::string> floor_company(Request& request);

// The comparable form of a species name: trimmed, a pig name whose UTF-8 bytes
// were read as Latin-1 repaired, accents folded to ASCII, upper case:
// "Suíno", "SUÍNO", "suino", "SuÃ\u00adno" -> "SUINO"; "Bovino" -> "BOVINO".
std::string species_fold(std::string_view species);
// True when both names fold alike.
bool same_species(std::string_view a, std::string_view b);
// True when a species name from a request may be part of a file name: not
// empty once trimmed, not "." or "..", no "/", "\\", NUL or control character.
// Anything else names no file and reads nothing.
bool is_safe_species(std::string_view species);

// ---- the clock ----

using Clock = std::chrono::system_clock;
// Now, as the floor routes see it.
Clock::time_point now();
// Now in local time, through strftime ("%d/%m/%Y", "%Y-%m-%d").
std::string today_text(const char* format);
// Tests fix the moment; an empty function restores the system clock.
void set_clock_for_tests(std::function<Clock::time_point()> clock);

}  // namespace server::floor
