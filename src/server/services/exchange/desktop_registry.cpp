/*
 * Records the address a desktop registers for its company and answers whether that address can be
 * used now. A registration takes two calls: registration_refusal checks the credential, then
 * register_desktop validates the base and stores it through desktop_relay. Lookups read the entry
 * back, and company_base sends an old one through base_answers, which asks the desktop itself and
 * keeps the answer in a process-wide cache. Entry ages and cache expiry share one replaceable
 * clock. Clock and cache each have their own mutex, never held together or during a network call.
 */
#include "server/services/exchange/desktop_registry.hpp"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "core/net/http_client.hpp"
#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/web/api_error.hpp"
#include "server/web/server_config.hpp"
#include "server/web/structured_logging.hpp"

namespace server::exchange::desktop_registry {

namespace {

namespace relay = desktop_relay;
namespace cfg = server_config;

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("desktop_registry");
    return l;
}

// Guards clock_fn(), which both now() and set_clock_for_tests() touch only while holding it.
std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}
std::function<double()>& clock_fn() {
    static std::function<double()> f;
    return f;
}
double now() {
    {
        std::lock_guard lock(clock_mutex());
        // The installed clock runs with the mutex held, so it must not call now() or
        // set_clock_for_tests(): either would lock the same mutex again.
        if (clock_fn()) return clock_fn()();
    }
    // Wall-clock time, not a steady clock: register_desktop hands this value to the registry as
    // the entry's time, and an age must still make sense after a restart.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One probe's answer; at is when the probe began, so a slow probe uses up part of its own cache
// life.
struct ProbeResult {
    double at = 0;
    bool ok = false;
};
struct ProbeCache {
    std::mutex lock;
    std::unordered_map<std::string, ProbeResult> results;
};
ProbeCache& probes() {
    static ProbeCache c;
    return c;
}

std::string strip_slashes(std::string s) {
    s = text::trim(s);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string text_field(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string entry_text(const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing or non-numeric time reads as 0, which makes the age the whole time since the epoch:
// company_base then takes the entry as old and probes it.
double entry_ts(const Json& entry) {
    auto it = entry.find("ts");
    return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

Response unauthorised() { return Response::json(401, {{"error", kNotAuthorised}}); }

// The token a request carries is not the company's: a revoked desktop token
// is told so (the desktop then asks to pair again).
Response token_refusal(const std::string& company, const std::string& token) {
    if (company_access::desktop_token_revoked(company, token))
        return Response::json(401, {{"detail", company_access::kRevokedDesktopToken}});
    return unauthorised();
}

// Stores the probe's answer; the oldest answers go when the cache is full.
void remember(const std::string& base, bool ok, double at) {
    auto& c = probes();
    std::lock_guard lock(c.lock);
    // A base already in the map only has its answer replaced, so it needs no room and evicts
    // nothing.
    if (c.results.size() >= kMaxProbeEntries && !c.results.count(base)) {
        // Answers too old to be used go first: with at = 100 and a life of 20 seconds, those from
        // 80 or earlier. If 1000 younger ones remain, the loop drops the oldest, leaving 999 and
        // room for this one.
        std::erase_if(c.results, [at](const auto& kv) { return at - kv.second.at >= kProbeCacheSecs; });
        while (c.results.size() >= kMaxProbeEntries) {
            auto oldest = std::min_element(c.results.begin(), c.results.end(),
                                           [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
            c.results.erase(oldest);
        }
    }
    c.results[base] = {at, ok};
}

}  // namespace

std::optional<Response> registration_refusal(const Request& request, const std::string& company_id, bool hosted) {
    const std::string token = company_access::request_token(request);
    if (!hosted) {
        // A local caller is this machine or its network; from outside (the
        // tunnel, a peer of another network) the paired token is required.
        if (!request.from_outside) return std::nullopt;
        if (company_access::token_admits(company_id, token)) return std::nullopt;
        return token_refusal(company_id, token);
    }
    // A session decides before the token does: one of another company is refused here even when
    // the request also carries a valid token for company_id.
    if (const auto session = company_access::session_company(request)) {
        if (*session == company_id) return std::nullopt;
        return unauthorised();
    }
    if (company_access::verify_company_api_token(company_id, token)) return std::nullopt;
    return token_refusal(company_id, token);
}

Json register_desktop(const std::string& company_id, const Json& body, bool hosted) {
    const std::string base = strip_slashes(text_field(body, "base"));
    const std::string lan_base = strip_slashes(text_field(body, "lan_base"));
    (void)relay::_normalize_desktop_channel(text_field(body, "channel"));  // one entry whatever the channel
    if (base.empty()) throw ApiError::whole_body(400, {{"error", kBadBase}});
    if (!relay::_desktop_base_is_usable(base, hosted)) throw ApiError::whole_body(400, {{"error", kBaseNotHere}});
    // An unusable LAN address does not fail the registration; it is passed on as "" and the main
    // base is still stored.
    const std::string lan = relay::_desktop_lan_base_is_usable(lan_base) ? lan_base : "";
    const Json stored = relay::_set_company_desktop_base(company_id, base, lan, now());
    // The reply is built from the entry the registry hands back, not from the request, and an
    // entry without a base is taken as a failed save.
    const std::string stored_base = entry_text(stored, "base");
    if (stored_base.empty()) throw std::runtime_error("Falha ao salvar desktop_companies.json");
    log().info("Desktop base registrada [empresa=" + company_id + "]: " + stored_base);
    return Json{
        {"ok", true}, {"company_id", company_id}, {"base", stored_base}, {"lan_base", entry_text(stored, "lan_base")}};
}

bool base_answers(const std::string& base) {
    const double at = now();
    {
        // The lock covers only the lookup, so a desktop that is slow to answer does not hold up
        // callers asking about others. Two callers may therefore probe one base at the same time;
        // the last to finish sets the cached answer.
        auto& c = probes();
        std::lock_guard lock(c.lock);
        auto it = c.results.find(base);
        if (it != c.results.end() && at - it->second.at < kProbeCacheSecs) return it->second.ok;
    }
    bool ok = true;
    try {
        http_client::Request probe;
        // The changing t gives each second its own URL, which keeps an HTTP cache on the way from
        // serving an earlier reply.
        probe.url = base + "/health?t=" + std::to_string(static_cast<long long>(at));
        probe.guarded = true;
        probe.max_redirects = 0;
        probe.connect_timeout_seconds = kProbeTimeoutSecs;
        probe.timeout_seconds = kProbeTimeoutSecs;
        probe.max_body = 64 * 1024;
        const auto reply = http_client::perform(probe);
        // Any status from 1 to 399 counts as an answer; 404 or 500 does not, even though something
        // replied.
        ok = reply.error.empty() && reply.status > 0 && reply.status < 400;
    } catch (const std::exception& e) {
        log().warning(std::string("Falha interna ao sondar o desktop: ") + e.what());
        // This answer is cached like a real one, so a failing prober is tried again only once
        // kProbeCacheSecs have passed.
        ok = true;
    }
    remember(base, ok, at);
    return ok;
}

Json company_base(const std::string& company_id, bool hosted) {
    const Json entry = relay::_get_company_desktop_base(company_id);
    const std::string base = entry_text(entry, "base");
    const std::string lan = entry_text(entry, "lan_base");
    const double age = now() - entry_ts(entry);
    bool usable = !base.empty() && relay::_desktop_base_is_usable(base, hosted);
    // Only an entry past the age limit costs a probe; a younger one is taken at its word.
    if (usable && age > cfg::DESKTOP_BASE_MAX_AGE_SECS) usable = base_answers(base);
    // The LAN address is never probed itself: it is given only while the main base counts as
    // usable.
    const bool lan_usable = usable && relay::_desktop_lan_base_is_usable(lan);
    return Json{{"channel", std::string(cfg::DESKTOP_CHANNEL_APP)},
                {"company_id", company_id},
                {"base", usable ? Json(base) : Json(nullptr)},
                {"lan_base", lan_usable ? Json(lan) : Json(nullptr)},
                {"age_secs", age}};
}

Json channel_base(std::string_view channel) {
    // Loaded before the lookup so that the entry read below can come from the file.
    relay::_try_load_desktop_base_file();
    const std::string name = relay::_normalize_desktop_channel(channel);
    const Json entry = relay::_get_registered_desktop_entry(name, true);
    const std::string base = entry_text(entry, "base");
    const std::string lan = entry_text(entry, "lan_base");
    // Nothing is probed here and no age limit applies: an old entry still gives its base, and
    // age_secs lets the caller judge it.
    return Json{{"channel", name},
                {"base", relay::_desktop_base_is_usable(base, false) ? Json(base) : Json(nullptr)},
                {"lan_base", relay::_desktop_lan_base_is_usable(lan) ? Json(lan) : Json(nullptr)},
                {"age_secs", now() - entry_ts(entry)},
                {"channels", relay::_snapshot_registered_desktop_channels()}};
}

Json update_info() {
    auto env = [](const char* name) { return text::trim(platform::get_env(name).value_or("")); };
    // The installer name has no environment variable; it can come only from the release file.
    std::string version = env("DESKTOP_LATEST_VERSION"), url = env("DESKTOP_LATEST_URL"),
                notes = env("DESKTOP_LATEST_NOTES"), sha256 = env("DESKTOP_LATEST_SHA256"), installer;
    const auto file = json_utils::read_file(cfg::DADOS_CURRAL_DIR() / "desktop_release.json");
    if (file && file->is_object()) {
        auto overlay = [&](const char* key, std::string& value) {
            const std::string v = text::trim(text_field(*file, key));
            // A blank or non-text value in the file leaves the environment's value standing, so
            // the file may override a single field.
            if (!v.empty()) value = v;
        };
        overlay("latest_version", version);
        overlay("download_url", url);
        overlay("notes", notes);
        overlay("sha256", sha256);
        overlay("installer_name", installer);
    }
    Json out{{"latest_version", version}, {"download_url", url}, {"notes", notes}};
    if (!sha256.empty()) out["sha256"] = sha256;
    if (!installer.empty()) out["installer_name"] = installer;
    return out;
}

void set_clock_for_tests(std::function<double()> now_fn) {
    std::lock_guard lock(clock_mutex());
    clock_fn() = std::move(now_fn);
}

void reset_for_tests() {
    set_clock_for_tests({});
    auto& c = probes();
    std::lock_guard lock(c.lock);
    c.results.clear();
}

}  // namespace server::exchange::desktop_registry
