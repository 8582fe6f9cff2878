#pragma once
// Where a company's desktop can be reached, as the desktop itself registers
// it, and which desktop release is current.
//
// The entries live in the relay's registry (desktop_relay: one per company in
// "desktop_companies.json", replaced by every registration whatever its
// channel). An entry older than DESKTOP_BASE_MAX_AGE_SECS counts only while
// its base answers "/health"; those answers are cached per base for
// kProbeCacheSecs (at most kMaxProbeEntries bases), and each probe goes
// through the HTTP client's guarded mode (public addresses only, no redirect,
// kProbeTimeoutSecs), since the base came from outside.
//
// Refusals are ApiError with a whole body ({"error": ...}); the credential
// of a registration is checked by registration_refusal.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/json_utils.hpp"
#include "server/web/http.hpp"

namespace server::exchange::desktop_registry {

inline constexpr double kProbeCacheSecs = 20.0;
inline constexpr double kProbeTimeoutSecs = 3.0;
inline constexpr std::size_t kMaxProbeEntries = 1000;

inline constexpr const char* kNoCompany = "company_id é obrigatório";
inline constexpr const char* kNotAuthorised = "Não autorizado";
inline constexpr const char* kBadBase = "base invalida";
inline constexpr const char* kBaseNotHere = "base desktop invalida para este ambiente";

// The answer refusing a registration's caller for the company, or nothing
// when it may register: on the hosted server a session of the same company or
// the company's token ("X-API-Token", else "token"); on the desktop's own
// server a local caller, or one from outside with the paired company's token.
// A revoked desktop token is told apart (401 {"detail": ...}).
std::optional<Response> registration_refusal(const Request& request, const std::string& company_id, bool hosted);

// Stores the registration of the body {"company_id", "base", "lan_base",
// "channel"} for the company (already checked, canonical) and answers
// {"ok": true, "company_id", "base", "lan_base"} as stored. ApiError 400
// {"error": ...} for an empty or unusable base.
Json register_desktop(const std::string& company_id, const Json& body, bool hosted);

// {"channel": "app", "company_id", "base", "lan_base", "age_secs"}: base and
// LAN base null when the company's desktop cannot be reached now.
Json company_base(const std::string& company_id, bool hosted);
// The desktop's own channel registry ("desktop_base.json"): {"channel",
// "base", "lan_base", "age_secs", "channels"}.
Json channel_base(std::string_view channel);

// Whether the base answers "/health" (status below 400), from the cache when
// its answer is younger than kProbeCacheSecs. A fault of the probe itself, not
// of the network, counts as an answer.
bool base_answers(const std::string& base);

// {"latest_version", "download_url", "notes"} from the environment overlaid by
// "desktop_release.json" of the data root, plus "sha256" and
// "installer_name" when they are not empty.
Json update_info();

// Seconds since the epoch as the lookups see them (tests move it).
void set_clock_for_tests(std::function<double()> now);
// Forgets the probe cache and restores the clock.
void reset_for_tests();

}  // namespace server::exchange::desktop_registry
