/*
 * Settles which company a request speaks for, folds species names to one comparable form and
 * supplies the floor's clock. floor_company takes one of three branches, by server mode and by
 * where the caller stands; in each, a candidate id must pass non_empty before it counts, and the
 * one found is written back to the request. The clock is one mutex-guarded slot that falls back to
 * the system clock while empty.
 */
#include "server/services/floor/floor_common.hpp"

#include <mutex>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/web/api_error.hpp"
#include "sync/cloud_link.hpp"

namespace server::floor {

namespace {

[[noreturn]] void not_identified() { throw ApiError::whole_body(401, {{"error", kCompanyNotIdentified}}); }

std::string canon(std::string_view id) {
    try {
        return company_context::canonical_company_id(id);
    } catch (...) {
        return "";
    }
}

// The safety check runs on the canonical form, as that is what callers get back; an id that canon
// cannot convert ends as no company.
std::optional<std::string> non_empty(std::optional<std::string> id) {
    if (!id) return std::nullopt;
    std::string c = canon(*id);
    if (c.empty() || !company_context::is_safe_company_id(c)) return std::nullopt;
    return c;
}

std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}
std::function<Clock::time_point()>& clock_slot() {
    static std::function<Clock::time_point()> f;
    return f;
}

}  // namespace

std::optional<std::string> floor_company(Request& request) {
    std::optional<std::string> company;
    if (config::is_server_mode()) {
        company = non_empty(company_access::_get_company_id_from_request(&request));
        if (!company) not_identified();
    } else if (request.from_outside) {
        try {
            company_access::require_company_access(request, std::nullopt);
        } catch (const ApiError&) {
            not_identified();
        }
        company = non_empty(request.company_id);
        if (!company) not_identified();
    } else {
        company = non_empty(company_access::_get_company_id_from_request(&request));
        if (!company) company = non_empty(db_server_sync::_get_local_company_id());
    }
    if (company) request.company_id = company;
    return company;
}

std::string species_fold(std::string_view species) {
    // The Latin-1 repair needs the accented bytes, so it must run before the ASCII folding.
    return text::upper(text::ascii_fold(config::_reparar_texto_latin1(text::trim(species))));
}

bool same_species(std::string_view a, std::string_view b) { return species_fold(a) == species_fold(b); }

bool is_safe_species(std::string_view species) {
    const std::string s = text::trim(species);
    if (s.empty() || s == "." || s == "..") return false;
    // Unsigned matters: as signed chars the UTF-8 bytes of "í" would be negative, fall below 0x20
    // and get "Suíno" refused.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

Clock::time_point now() {
    std::lock_guard lock(clock_mutex());
    // The test clock runs with the mutex held, so it must not call now() itself.
    return clock_slot() ? clock_slot()() : Clock::now();
}

std::string today_text(const char* format) { return time_utils::format_local(format, now()); }

void set_clock_for_tests(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(clock_mutex());
    clock_slot() = std::move(clock);
}

}  // namespace server::floor
