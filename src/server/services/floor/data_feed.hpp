#pragma once
// The scale floor's read side: the record feed "/api/data", its change probe
// "/api/data/meta", and the scale rows of "/api/data/balanca" and
// "/api/conferencia_itens". The same operations serve the desktop's local
// server (files in the program folder) and the hosted server (one data folder
// per company, filled by the desktops' uploads).
//
// The company is found by the route (floor::floor_company) before any of these
// runs; on the hosted server it is always a proven one.
//
// Record feed, in order: the real-time relay to the company's desktop when
// asked ("rt"), the limit (below 0 none, at most 50,000), then the source:
//   - the record files ("desktop" or the hosted server): with a species, the
//     species record file followed by the day's scale session rows of that
//     species, read row by row up to the limit and cached (feed_cache);
//     without one, the merged record view;
//   - else the internal copies the desktop keeps for the web apps.
// A species that is not one safe file-name segment reads nothing.
//
// The relay goes only to the address the company's desktop registered (fresh,
// checked again for each call; on a desktop without one, DESKTOP_BASE_URL or
// DESKTOP_BASE), never to one the caller names. Identical relays in flight
// (same company and query) make one call whose answer every caller gets. A
// desktop that fails, pauses or refuses leaves the answer to the local files.

#include <functional>
#include <optional>
#include <string>

#include "core/config/config.hpp"
#include "server/services/floor/feed_cache.hpp"

namespace server::floor::data_feed {

inline constexpr long long kMaxLimit = 50000;

struct DataQuery {
    std::optional<std::string> species;  // trimmed; nothing for an empty text
    bool today = false;
    bool desktop = false;
    bool rt = false;
    long long limit = 0;  // as given; clamped by the feed
};

// A feed answer: a cached entry (JSON text and its gzip form) or a JSON text.
struct FeedAnswer {
    feed_cache::AnswerPtr cached;
    std::string json;
    bool relayed = false;  // the desktop's own bytes
    const std::string& text() const { return cached ? cached->json : json; }
};

// "/api/data" for the company (nothing: a desktop without a company).
FeedAnswer get_all_data(const DataQuery& query, const config::CompanyArg& company);

// "/api/data/meta".
FeedAnswer get_data_meta(const std::optional<std::string>& species, bool desktop, bool rt,
                         const config::CompanyArg& company);

// "/api/data/balanca" (and "/api/conferencia_itens" without a species): the
// rows of the permanent scale file, keyed by its own columns.
Json get_balanca_data(const std::optional<std::string>& species, const config::CompanyArg& company);

// The clamp of step 3: below 0 is 0 (no limit), above 50,000 is 50,000.
long long clamp_limit(long long limit);

// ---- tests ----
// Relay calls made since the last reset (each coalesced group counts once).
std::size_t relay_calls_for_tests();
void reset_for_tests();

}  // namespace server::floor::data_feed
