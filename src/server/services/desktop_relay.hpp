#pragma once
// The registry of company desktops and the hosted server's relay to them.
//
// Each paired desktop registers its public base (and LAN base) with the
// hosted server; one entry per company lives in "desktop_companies.json".
// A company-less channel registry is read from "desktop_base.json" (nothing
// fills it; relay failures only clear it). The hosted server relays JSON
// calls to a company's desktop "/direct" endpoints:
//   - only for a validated company: without one nothing is relayed (the
//     channel registry is loaded and looked at, never posted to);
//   - each call goes through the HTTP client's guarded mode, so the base is
//     checked again when the call is made, and no redirect is followed;
//   - the company's token never goes on the wire: the call carries
//     "X-Company-Id" and a relay signature (core/net/relay_signature).
// A base that keeps failing is paused (back-off); each base keeps its own
// pause, so calls alternating between two desktops never forget one's.
// On the desktop itself every forwarder answers nothing at once.
//
// Registry operations never throw. Forwarding throws RelayError with the
// last failure's text; _desktop_forward_error_message gives the user's text.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_client.hpp"
#include "core/text/json_utils.hpp"
#include "server/web/http.hpp"

namespace server::desktop_relay {

using OptText = std::optional<std::string>;

// A relay failure; what() is the text Algorithm-style callers test
// ("desktop_base_indisponivel", "status=503", a transport error).
class RelayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- registry ----

std::string _normalize_desktop_channel(std::string_view channel);
bool _desktop_base_is_usable(const std::string& base, bool is_server);
bool _desktop_lan_base_is_usable(const std::string& base);

// {"base", "lan_base", "ts"} of the company (null addresses and 0 when none).
Json _get_company_desktop_base(const std::string& company_id);
// Stores the company's entry (ts = now when 0) and answers it.
Json _set_company_desktop_base(const std::string& company_id, const OptText& base, const OptText& lan_base = {},
                               double ts = 0);
Json _load_companies_desktop_bases();
bool _save_companies_desktop_bases(const Json& data);

// Reads "desktop_base.json" into the channel registry; true when at least one
// entry read has an address and a positive "ts".
bool _try_load_desktop_base_file();
Json _get_registered_desktop_entry(std::string_view channel, bool fallback_to_app = true);
std::vector<Json> _get_registered_desktop_entries_for_forward(std::string_view channel, bool fallback_to_app = true);
std::optional<Json> _get_registered_desktop_entry_by_base(const std::string& base);
Json _snapshot_registered_desktop_channels();
// The primary record: a copy of the "app" entry.
Json REGISTERED_DESKTOP_BASE();

// A usable (and with require_fresh, current) base, or nothing. On the hosted
// server a lookup without a company finds nothing.
std::optional<std::string> _get_registered_desktop_base(bool is_server = false, bool require_fresh = false,
                                                        std::string_view channel = "app", bool fallback_to_app = true,
                                                        const OptText& company_id = std::nullopt);
bool _clear_registered_desktop_base(const std::string& reason = "", const OptText& only_if_base = std::nullopt,
                                    const OptText& channel = std::nullopt);
bool _desktop_entry_is_fresh(const Json& entry, bool require_fresh = false);
bool _is_transient_desktop_status(long status);

// ---- back-off and transport ----

bool _desktop_proxy_should_try(const std::string& base);
void _desktop_proxy_mark(const std::string& base, bool ok, const std::string& err = "");
// A relayed GET (15 s; after a failure one more try 0.25 s later), signed for
// the company when one is given. Throws RelayError when both tries fail.
http_client::Reply _desktop_proxy_get(const std::string& url, const OptText& company_id = std::nullopt);

// ---- relay ----

struct Timeouts {
    double connect = 6, read = 120;
};

// Posts the payload to the company's desktop; the desktop's JSON answer with
// "delivery" and "company_id" added, or nothing outside server mode or
// without a company. Throws RelayError with the last failure.
std::optional<Json> _forward_json_to_registered_desktop(const std::string& endpoint_path, const Json& json_payload,
                                                        Timeouts timeout = {}, bool require_fresh = true,
                                                        int max_attempts = 3, double initial_retry_delay = 0.6,
                                                        const std::string& delivery = "direct_desktop",
                                                        std::string_view channel = "app",
                                                        const OptText& company_id = std::nullopt);

std::optional<Json> _forward_gta_prefill_to_registered_desktop(const Json& payload, const OptText& company_id);
std::optional<Json> _forward_gta_prefill_url_to_registered_desktop(const std::string& page_url,
                                                                   const OptText& company_id);
std::optional<Json> _forward_gta_store_to_registered_desktop(const Json& payload, const OptText& company_id);
std::optional<Json> _forward_gta_store_url_to_registered_desktop(const std::string& page_url,
                                                                 const OptText& company_id);
std::optional<Json> _forward_gta_apply_to_registered_desktop(const std::string& record_id, const Json& payload,
                                                             const std::string& page_url, const OptText& company_id);
std::optional<Json> _forward_gta_split_to_registered_desktop(const std::string& record_id, const Json& machos,
                                                             const Json& femeas, const OptText& company_id);
std::optional<Json> _forward_generate_pending_gta_pdf_to_registered_desktop(const Json& record_ids,
                                                                            const OptText& company_id);
std::optional<Json> _forward_generate_history_pending_docs_to_registered_desktop(const Json& body,
                                                                                 const OptText& company_id);
// The desktop's parse answer when it is {"success": true, "payload": {...}},
// with "via": "desktop_proxy"; else nothing.
std::optional<Json> _proxy_gta_parse_to_registered_desktop(const std::string& page_url, const OptText& company_id);

std::string _desktop_forward_error_message(const std::string& error_text);

// ---- the desktop's check of relayed calls ----

// The check of a call the hosted server relayed: Valid with its company when
// its signature is valid for this desktop's paired company and token, fresh
// (300 s) and not seen before; Busy when the signatures still inside their
// window fill the replay cache (the call is refused, answered 503 kRelayBusy);
// Invalid otherwise.
struct RelayCheck {
    enum class Outcome { Invalid, Valid, Busy };
    Outcome outcome = Outcome::Invalid;
    std::optional<std::string> company;
};
RelayCheck check_relay_signature(const Request& request);
inline constexpr const char* kRelayBusy = "Muitas chamadas do servidor no momento. Tente novamente em instantes.";
// The company of a Valid check; nothing otherwise.
std::optional<std::string> relay_signature_company(const Request& request);

// ---- tests ----

// Seconds since the epoch, and waits, as the relay sees them.
void set_clock_for_tests(std::function<double()> now, std::function<void(double)> sleep);
// The wait for a relayed document generation's answer (20 s; 0 restores it).
void set_generation_read_timeout_for_tests(double seconds);
// Empties the channel registry, the back-off records and the replay cache,
// restores the clock and the generation's wait.
void reset_for_tests();

}  // namespace server::desktop_relay

namespace server::services {
// Throws ApiError(403, "Assinatura do relay inválida.") unless the request is
// a validly signed relay of this desktop's paired company; answers the company.
std::string require_relay_signature(const Request& request);
}  // namespace server::services
