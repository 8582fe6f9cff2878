/*
 * Relays JSON calls from the hosted server to a company's desktop and, on the desktop, proves that
 * such a call was signed for the company it is paired with. A forward looks up the company's base
 * in the companies' file, checks its age and its back-off, signs the exact body with the company's
 * API token, posts it and records the outcome for the next call. A second registry holds one entry
 * per channel in memory and is refreshed from "desktop_base.json"; a hosted server takes no base
 * from it. Channels, primary entry and back-off records share one non-recursive lock, so the
 * helpers ending in "_locked" expect it held, and file reads, file writes and network calls happen
 * outside it.
 */
#include "server/services/desktop_relay.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/config/config.hpp"
#include "core/net/ip_address.hpp"
#include "core/net/relay_signature.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/web/api_error.hpp"
#include "server/web/server_config.hpp"
#include "server/web/structured_logging.hpp"
#include "sync/cloud_link.hpp"

namespace server::desktop_relay {

namespace fs = std::filesystem;
namespace cfg = server::server_config;

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("desktop_relay");
    return l;
}

// ---- clock ----

std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}
std::function<double()>& clock_now() {
    static std::function<double()> f;
    return f;
}
std::function<void(double)>& clock_sleep() {
    static std::function<void(double)> f;
    return f;
}

// Seconds since the epoch, the unit of every "ts" and back-off time here. The replacement is
// copied under the mutex and called after it is released, so a slow or re-entrant clock does not
// block the others. Some callers do hold the state lock while asking the time, so a replacement
// clock must not call back into the registry.
double now() {
    std::function<double()> f;
    {
        std::lock_guard lock(clock_mutex());
        f = clock_now();
    }
    if (f) return f();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleep_for(double seconds) {
    if (seconds <= 0) return;
    std::function<void(double)> f;
    {
        // Copied out before waiting: with the mutex held during the sleep, one retry pause would
        // stop every thread that asks for the time.
        std::lock_guard lock(clock_mutex());
        f = clock_sleep();
    }
    if (f) return f(seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- shared state, one lock ----

struct BackOff {
    // Consecutive failures since the last success; it picks the length of the next pause in
    // _desktop_proxy_mark.
    int fail_count = 0;
    // Times in epoch seconds. The zeros matter: a new record is not paused, because any present
    // time is past 0, and one that was never tried counts as the oldest when records are dropped.
    double disabled_until = 0, last_attempt = 0, last_ok = 0;
    std::string last_error;
};

// Bound on the back-off map, which would otherwise grow by one record for each new base address a
// desktop comes up with.
constexpr std::size_t kMaxBackOffs = 256;

// The lock guards all the members after it. "primary" is derived, a copy of the app channel's
// entry, so whoever changes "channels" calls refresh_primary before letting go of the lock.
struct RelayState {
    std::mutex lock;
    std::map<std::string, Json> channels;  // channel -> {"base", "lan_base", "ts"}
    Json primary = Json::object();
    std::map<std::string, BackOff> backoff;  // base -> its record
    double last_file_check = 0;
    RelayState() { reset(); }
    // Takes no lock itself: the constructor needs none, and any other caller must already hold it.
    void reset() {
        channels.clear();
        // Every known channel gets an entry, even an empty one, so look-ups by name find an object
        // and not a null.
        for (auto c : cfg::DESKTOP_CHANNELS) channels[std::string(c)] = cfg::_empty_desktop_base_entry();
        primary = cfg::_empty_desktop_base_entry();
        backoff.clear();
        last_file_check = 0;
    }
};

RelayState& state() {
    static RelayState s;
    return s;
}

// Separate from the state lock, so rewriting the companies' file does not hold up channel and
// back-off look-ups.
std::mutex& companies_lock() {
    static std::mutex m;
    return m;
}

// ---- small helpers ----

std::string strip_base(std::string_view base) {
    // Spaces go first, then every closing slash, so "pc.local:8000// " becomes "pc.local:8000".
    // Bases are compared as plain text and serve as back-off keys, so each one has to pass through
    // here before it is stored or matched.
    std::string s = text::trim(base);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Tolerates anything a hand-edited or older file may hold: a missing key, a null or a value that
// is not text reads as "", which the callers treat as no base.
std::string text_of(const Json& entry, const char* key) {
    if (!entry.is_object()) return "";
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return "";
    return strip_base(it->get<std::string>());
}

// Accepts a number or numeric text, so 12.5 and "12.5" give the same time. Anything else is 0,
// which _desktop_entry_is_fresh takes as never registered.
double ts_of(const Json& entry) {
    if (!entry.is_object()) return 0;
    auto it = entry.find("ts");
    if (it == entry.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return text::parse_double(it->get<std::string>()).value_or(0);
    return 0;
}

Json null_or(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// The one shape entries are handed out in: a blank base becomes null, not "". Code that reads an
// entry goes through text_of, which turns both into "".
Json entry_of(const std::string& base, const std::string& lan, double ts) {
    return Json{{"base", null_or(base)}, {"lan_base", null_or(lan)}, {"ts", ts}};
}

// Canonical form of a company id, so " ab1 " becomes "AB1". It keys the companies' file and is
// what gets signed and compared, so both ends must use the same form.
std::string upper_id(std::string_view id) { return text::upper(text::trim(id)); }

bool is_local_name(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "::1";
}

// Called with the state lock held.
void refresh_primary(RelayState& s) {
    // The reference stays valid while the primary entry is replaced, since the two are separate
    // objects; reading through text_of and ts_of also normalises what was stored.
    const Json& app = s.channels[std::string(cfg::DESKTOP_CHANNEL_APP)];
    s.primary = entry_of(text_of(app, "base"), text_of(app, "lan_base"), ts_of(app));
}

// Builds fresh copies, so the caller may use or change the result after the lock is released.
Json snapshot_locked(RelayState& s) {
    Json out = Json::object();
    for (auto c : cfg::DESKTOP_CHANNELS) {
        const Json& e = s.channels[std::string(c)];
        out[std::string(c)] = entry_of(text_of(e, "base"), text_of(e, "lan_base"), ts_of(e));
    }
    return out;
}

Json registered_entry_locked(RelayState& s, const std::string& channel, bool fallback_to_app) {
    const Json& e = s.channels[channel];
    // The channel's own base wins. Otherwise the app channel's stands in when allowed, and the
    // answer then names the app channel: asking for "docs" with only the app registered yields the
    // app's name and base, so the caller can tell whose entry it got.
    if (!text_of(e, "base").empty()) {
        return Json{{"channel", channel},
                    {"base", text_of(e, "base")},
                    {"lan_base", null_or(text_of(e, "lan_base"))},
                    {"ts", ts_of(e)}};
    }
    const std::string app(cfg::DESKTOP_CHANNEL_APP);
    const Json& a = s.channels[app];
    if (fallback_to_app && channel != app && !text_of(a, "base").empty()) {
        return Json{{"channel", app},
                    {"base", text_of(a, "base")},
                    {"lan_base", null_or(text_of(a, "lan_base"))},
                    {"ts", ts_of(a)}};
    }
    // Here "base" is an empty string and not null, because callers read it with
    // get<std::string>(), which throws on null.
    return Json{{"channel", channel}, {"base", ""}, {"lan_base", nullptr}, {"ts", ts_of(e)}};
}

// The whole registry as "desktop_base.json" holds it (one line, ASCII).
bool write_channel_file(const Json& channels) {
    const auto r = files::write_atomic(cfg::DESKTOP_BASE_FILE(), json_utils::dumps(Json{{"channels", channels}}, true));
    if (!r.ok) log().warning("Erro ao salvar desktop_base.json: " + r.message);
    return r.ok;
}

// Decides which pause table a failure uses. Text without the "status=" prefix is a transport error
// and counts as transient; "status=503" is transient through its code, while "status=404" or a
// code that does not parse is a hard failure.
bool is_transient_err(const std::string& err) {
    if (err.rfind("status=", 0) != 0) return true;
    const auto code = text::parse_int(err.substr(7));
    return code && _is_transient_desktop_status(static_cast<long>(*code));
}

// The back-off record of a base, created when new; the oldest records go
// first when there are too many. Called with the state lock held.
BackOff& backoff_locked(RelayState& s, const std::string& base) {
    auto it = s.backoff.find(base);
    if (it != s.backoff.end()) return it->second;
    // Room is made before the insert, so the map never exceeds the bound. Records that were looked
    // up but never marked have a last_attempt of 0 and go first. The reference returned is good
    // only while the state lock is held, as a later call may erase the record.
    if (s.backoff.size() >= kMaxBackOffs) {
        auto oldest = std::min_element(s.backoff.begin(), s.backoff.end(), [](const auto& a, const auto& b) {
            return a.second.last_attempt < b.second.last_attempt;
        });
        s.backoff.erase(oldest);
    }
    return s.backoff[base];
}

// A loopback or ".local" host makes sense only when the caller runs beside the desktop, so it is
// accepted off the server and refused on it. The server also refuses private, link-local, reserved
// and multicast addresses. A host name is not resolved here; the guarded request looks at its
// addresses at call time.
bool base_usable_for_host(const http_client::UrlParts& p, bool is_server) {
    const std::string& host = p.host;
    if (host.empty()) return false;
    const auto ip = ip_address::parse_address(host);
    const bool local = is_local_name(host) || host.ends_with(".local") ||
                       (ip && (ip_address::is_loopback(*ip) || ip_address::is_unspecified(*ip)));
    if (local) return !is_server;
    if (is_server && ip &&
        (ip_address::is_private(*ip) || ip_address::is_link_local(*ip) || ip_address::is_reserved(*ip) ||
         ip_address::is_multicast(*ip))) {
        return false;
    }
    return true;
}

}  // namespace

// ---- registry ----

std::string _normalize_desktop_channel(std::string_view channel) { return cfg::desktop_channel_for(channel); }

// Statuses that may pass without anyone acting: time-outs, rate limits and gateway or tunnel
// errors. The forward loop retries only these, and the back-off gives them the shorter pauses. A
// plain 500 is not among them.
bool _is_transient_desktop_status(long status) {
    static const std::set<long> transient = {408, 425, 429, 502, 503, 504, 520, 521, 522, 523, 524, 525, 526, 530};
    return transient.count(status) > 0;
}

bool _desktop_base_is_usable(const std::string& base, bool is_server) {
    std::string s = strip_base(base);
    if (s.empty()) return false;
    // A base without a scheme is read as https here and as http for a LAN base below, because the
    // parser needs a scheme to find the host.
    if (s.find("://") == std::string::npos) s = "https://" + s;
    const auto p = http_client::parse_url(s);
    return p && base_usable_for_host(*p, is_server);
}

// Stricter than the check for a public base: the host must be a ".local" name or a literal private
// or link-local address. A bare name such as "pc" does not parse as an address and is refused, and
// so is a public address.
bool _desktop_lan_base_is_usable(const std::string& base) {
    std::string s = strip_base(base);
    if (s.empty()) return false;
    if (s.find("://") == std::string::npos) s = "http://" + s;
    const auto p = http_client::parse_url(s);
    if (!p || (p->scheme != "http" && p->scheme != "https")) return false;
    if (p->host.empty() || is_local_name(p->host)) return false;
    if (p->host.ends_with(".local")) return true;
    const auto ip = ip_address::parse_address(p->host);
    // is_local_name above knows only a few spellings, so the rest of the loopback range is
    // excluded here.
    return ip && (ip_address::is_private(*ip) || ip_address::is_link_local(*ip)) && !ip_address::is_loopback(*ip) &&
           !ip_address::is_unspecified(*ip);
}

// A missing, unreadable or non-object file reads as an empty list, so look-ups simply find no
// desktop.
Json _load_companies_desktop_bases() {
    const auto data = json_utils::read_file(cfg::DESKTOP_COMPANIES_FILE());
    if (!data || !data->is_object()) return Json::object();
    return *data;
}

bool _save_companies_desktop_bases(const Json& data) {
    const auto r = files::write_atomic(cfg::DESKTOP_COMPANIES_FILE(),
                                       json_utils::dumps_indented(data.is_object() ? data : Json::object(), 2));
    if (!r.ok) log().warning("Erro ao salvar desktop_companies.json: " + r.message);
    return r.ok;
}

// Reads the file on every call and keeps no copy in memory, so a new registration counts at once,
// even between two attempts of one forward. An unknown company gives the empty entry.
Json _get_company_desktop_base(const std::string& company_id) {
    const std::string id = upper_id(company_id);
    if (id.empty()) return cfg::_empty_desktop_base_entry();
    const Json all = _load_companies_desktop_bases();
    auto it = all.find(id);
    if (it == all.end() || !it->is_object()) return cfg::_empty_desktop_base_entry();
    return entry_of(text_of(*it, "base"), text_of(*it, "lan_base"), ts_of(*it));
}

// Registers the desktop of one company. A "ts" of zero or less means now. The caller tells success
// from failure by the answer: the stored entry, or one with a blank base and time 0 when the file
// could not be written.
Json _set_company_desktop_base(const std::string& company_id, const OptText& base, const OptText& lan_base, double ts) {
    const std::string id = upper_id(company_id);
    const std::string b = strip_base(base.value_or("")), l = strip_base(lan_base.value_or(""));
    const double stamp = ts > 0 ? ts : now();
    // Held from the read to the write: two registrations running together would otherwise start
    // from the same list, and the later write would drop the other's company.
    std::lock_guard lock(companies_lock());
    Json all = _load_companies_desktop_bases();
    all[id] = Json{{"base", b}, {"lan_base", l}, {"ts", stamp}};
    const auto r = files::write_atomic(cfg::DESKTOP_COMPANIES_FILE(), json_utils::dumps_indented(all, 2));
    if (!r.ok) {
        log().warning("Erro ao salvar desktop base para " + id + ": " + r.message);
        return Json{{"base", ""}, {"lan_base", ""}, {"ts", 0.0}};
    }
    return entry_of(b, l, stamp);
}

// Loads the channel file into memory and answers true only when some channel in it has both a base
// and a time above 0. A file that is missing or does not parse leaves memory as it was. Channels
// the file does not name also keep their entries.
bool _try_load_desktop_base_file() {
    try {
        const fs::path path = cfg::DESKTOP_BASE_FILE();
        std::error_code ec;
        if (!fs::exists(path, ec)) return false;
        const auto raw = json_utils::read_text(path);
        if (!raw) return false;
        // A blank file counts as an empty object. It then takes the single-entry branch below and
        // empties the app channel, unlike a broken file, which changes nothing.
        Json data = Json::object();
        if (!text::trim(*raw).empty()) {
            auto parsed = json_utils::parse(*raw);
            if (!parsed) return false;
            data = *parsed;
        }
        if (!data.is_object()) return false;
        std::map<std::string, Json> read;
        if (data.contains("channels") && data["channels"].is_object()) {
            for (const auto& [key, value] : data["channels"].items()) {
                // Keys are normalised first, so two spellings of one channel fall into a single
                // entry and the one read last stays.
                if (value.is_object()) read[_normalize_desktop_channel(key)] = value;
            }
        } else {
            // Without a "channels" object the whole file is taken as the app channel's entry.
            read[std::string(cfg::DESKTOP_CHANNEL_APP)] = data;
        }
        bool any = false;
        auto& s = state();
        // Taken only after reading and parsing are done, so that slow disk work never blocks the
        // other users of the registry.
        std::lock_guard lock(s.lock);
        for (const auto& [channel, value] : read) {
            const std::string base = text_of(value, "base");
            const std::string lan = text_of(value, "lan_base");
            const double ts = ts_of(value);
            // A LAN base that fails its check is dropped while the entry's main base stays.
            s.channels[channel] = entry_of(base, _desktop_lan_base_is_usable(lan) ? lan : "", ts);
            any = any || (!base.empty() && ts > 0);
        }
        refresh_primary(s);
        return any;
    } catch (const std::exception&) {
        return false;
    }
}

Json _get_registered_desktop_entry(std::string_view channel, bool fallback_to_app) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    return registered_entry_locked(s, _normalize_desktop_channel(channel), fallback_to_app);
}

// Lists the bases worth trying, best first: the asked channel, then the app channel when fallback
// is on, then the rest in their configured order. No base appears twice, since trying the same
// desktop again under another channel name would gain nothing.
std::vector<Json> _get_registered_desktop_entries_for_forward(std::string_view channel, bool fallback_to_app) {
    const std::string asked = _normalize_desktop_channel(channel);
    const std::string app(cfg::DESKTOP_CHANNEL_APP);
    std::vector<std::string> order{asked};
    if (fallback_to_app && asked != app) order.push_back(app);
    for (auto c : cfg::DESKTOP_CHANNELS) order.emplace_back(c);
    std::vector<Json> out;
    std::unordered_set<std::string> listed, visited;
    auto& s = state();
    std::lock_guard lock(s.lock);
    for (const auto& c : order) {
        if (!visited.insert(c).second) continue;
        // Fallback applies to the asked channel alone. With "docs" empty and the app registered,
        // the first turn already yields the app's entry; the app's own turn then finds its base
        // listed and is skipped.
        Json e = registered_entry_locked(s, c, fallback_to_app && c == asked);
        const std::string base = e["base"].get<std::string>();
        if (base.empty() || !listed.insert(base).second) continue;
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<Json> _get_registered_desktop_entry_by_base(const std::string& base) {
    const std::string wanted = strip_base(base);
    if (wanted.empty()) return std::nullopt;
    auto& s = state();
    std::lock_guard lock(s.lock);
    for (auto c : cfg::DESKTOP_CHANNELS) {
        const Json& e = s.channels[std::string(c)];
        if (text_of(e, "base") == wanted) {
            return Json{{"channel", std::string(c)},
                        {"base", wanted},
                        {"lan_base", null_or(text_of(e, "lan_base"))},
                        {"ts", ts_of(e)}};
        }
    }
    return std::nullopt;
}

Json _snapshot_registered_desktop_channels() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    return snapshot_locked(s);
}

Json REGISTERED_DESKTOP_BASE() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    return s.primary;
}

// An entry without a time fails when freshness is required, and one exactly at the maximum age
// still passes.
bool _desktop_entry_is_fresh(const Json& entry, bool require_fresh) {
    if (!require_fresh) return true;
    const double ts = ts_of(entry);
    return ts > 0 && now() - ts <= cfg::DESKTOP_BASE_MAX_AGE_SECS;
}

std::optional<std::string> _get_registered_desktop_base(bool is_server, bool require_fresh, std::string_view channel,
                                                        bool fallback_to_app, const OptText& company_id) {
    try {
        const std::string id = upper_id(company_id.value_or(""));
        // A named company is answered from its own entry or not at all: falling through to the
        // channel registry could hand back another company's desktop.
        if (!id.empty()) {
            const Json e = _get_company_desktop_base(id);
            const std::string base = text_of(e, "base");
            if (base.empty() || !_desktop_base_is_usable(base, is_server)) return std::nullopt;
            if (!_desktop_entry_is_fresh(e, require_fresh)) return std::nullopt;
            return base;
        }
        // A hosted server never relays for a call without a validated company.
        if (is_server) return std::nullopt;
        // The file is read again at most once every two seconds. The time is noted under the lock
        // before the reading starts, so threads arriving meanwhile use what is in memory. The load
        // itself waits until the lock is released, because it takes the same one.
        bool reload = false;
        {
            auto& s = state();
            std::lock_guard lock(s.lock);
            const double t = now();
            if (t - s.last_file_check >= 2.0) {
                s.last_file_check = t;
                reload = true;
            }
        }
        if (reload) _try_load_desktop_base_file();
        const Json e = _get_registered_desktop_entry(channel, fallback_to_app);
        const std::string base = e["base"].get<std::string>();
        if (base.empty() || !_desktop_base_is_usable(base, is_server)) return std::nullopt;
        if (!_desktop_entry_is_fresh(e, require_fresh)) return std::nullopt;
        return base;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Empties one channel, or all of them when none is given. With "only_if_base" a channel is touched
// only while it still holds that base, so a desktop that registered under a new address in the
// meantime keeps its entry.
bool _clear_registered_desktop_base(const std::string& reason, const OptText& only_if_base, const OptText& channel) {
    std::vector<std::string> channels;
    if (channel) channels.push_back(_normalize_desktop_channel(*channel));
    else
        for (auto c : cfg::DESKTOP_CHANNELS) channels.emplace_back(c);
    const std::string only = only_if_base ? strip_base(*only_if_base) : "";
    bool cleared = false;
    Json snapshot;
    {
        auto& s = state();
        std::lock_guard lock(s.lock);
        for (const auto& c : channels) {
            if (only_if_base && text_of(s.channels[c], "base") != only) continue;
            s.channels[c] = Json{{"base", nullptr}, {"lan_base", nullptr}, {"ts", 0.0}};
            cleared = true;
        }
        refresh_primary(s);
        // Copied under the lock and written after it, so the disk write holds nobody up.
        snapshot = snapshot_locked(s);
    }
    std::error_code ec;
    // The file is only ever updated here, not created: when there is none, clearing memory is
    // enough.
    if (cleared && fs::exists(cfg::DESKTOP_BASE_FILE(), ec)) {
        // Memory marks an empty base with null, while the file keeps empty strings.
        for (auto& [c, e] : snapshot.items()) {
            if (e["base"].is_null()) e = Json{{"base", ""}, {"lan_base", ""}, {"ts", 0.0}};
        }
        write_channel_file(snapshot);
    }
    if (!reason.empty()) log().warning("Desktop base limpa: " + reason);
    return cleared;
}

// ---- back-off ----

bool _desktop_proxy_should_try(const std::string& base_in) {
    const std::string base = strip_base(base_in);
    if (base.empty()) return false;
    try {
        auto& s = state();
        std::lock_guard lock(s.lock);
        BackOff& b = backoff_locked(s, base);
        // A base seen for the first time gets a record with disabled_until 0 and passes here at
        // once.
        if (now() >= b.disabled_until) return true;
        // Registered again since the last try: the desktop is back.
        for (auto c : cfg::DESKTOP_CHANNELS) {
            const Json& e = s.channels[std::string(c)];
            if (text_of(e, "base") == base && ts_of(e) > b.last_attempt) return true;
        }
        return false;
    } catch (const std::exception&) {
        // An error in the bookkeeping must not cut off a desktop that may be working, so the call
        // is let through.
        return true;
    }
}

// Records the outcome of a call. One success wipes the failure count and the pause; each failure
// lengthens the pause. The hosted forward and any other caller must report with the same base they
// asked _desktop_proxy_should_try about, or the pause lands on another record.
void _desktop_proxy_mark(const std::string& base_in, bool ok, const std::string& err) {
    const std::string base = strip_base(base_in);
    if (base.empty()) return;
    std::optional<int> expired_after;
    try {
        auto& s = state();
        std::lock_guard lock(s.lock);
        BackOff& b = backoff_locked(s, base);
        const double t = now();
        b.last_attempt = t;
        if (ok) {
            b.fail_count = 0;
            b.disabled_until = 0;
            b.last_error.clear();
            b.last_ok = t;
            return;
        }
        b.fail_count += 1;
        b.last_error = err;
        const bool transient = is_transient_err(err);
        static const double kTransient[] = {1, 2, 5, 15, 45};
        static const double kHard[] = {5, 15, 45, 120, 300};
        // The fifth step is the longest and repeats from then on. A third failure in a row gives
        // index 2: 5 seconds when transient, 45 when hard. A seventh gives index 4: 45 or 300
        // seconds.
        const int pos = std::min(b.fail_count, 5) - 1;
        b.disabled_until = t + (transient ? kTransient[pos] : kHard[pos]);
        // Three hard failures alone do not unregister a desktop; its channel entry must also be
        // past the maximum age. A desktop that still renews its time is only paused. Transient
        // failures never lead here.
        if (!transient && b.fail_count >= 3) {
            for (auto c : cfg::DESKTOP_CHANNELS) {
                const Json& e = s.channels[std::string(c)];
                if (text_of(e, "base") != base) continue;
                const double ts = ts_of(e);
                if (ts <= 0 || t - ts > cfg::DESKTOP_BASE_MAX_AGE_SECS) expired_after = b.fail_count;
            }
        }
    } catch (const std::exception&) {
        return;
    }
    // Done after the lock's scope has ended, since _clear_registered_desktop_base takes the same
    // lock and would block forever inside it. Passing the base protects a registration that
    // changed in between.
    if (expired_after) {
        _clear_registered_desktop_base(
            "heartbeat expirado apos " + std::to_string(*expired_after) + " falhas consecutivas", base);
    }
}

// ---- transport ----

namespace {

// The path and query the desktop will see for this address.
std::string path_with_query(const std::string& url) {
    // Must give the same text that check_relay_signature rebuilds from the request: the path, then
    // "?" and the query only when there is one, so path "/a" with query "b=1" gives "/a?b=1". Any
    // difference makes the signature fail.
    const auto p = http_client::parse_url(url);
    if (!p) return "/";
    std::string out = p->path.empty() ? "/" : p->path;
    if (!p->query.empty()) out += "?" + p->query;
    return out;
}

// Signs the call for the company, with the token the hosted server holds for it.
std::optional<http_client::Headers> signed_headers(const std::string& company, const std::string& method,
                                                   const std::string& url, const std::string& body) {
    // No token means no signature, and the callers turn that into a RelayError instead of sending
    // the call unsigned.
    const std::string token = company_access::get_company_api_token(company);
    if (token.empty()) return std::nullopt;
    return relay_signature::headers_for(company, token, method, path_with_query(url), body,
                                        static_cast<long long>(now()));
}

const char* const kNoToken = "Empresa sem token de API para assinar a chamada ao desktop.";

}  // namespace

// Makes up to two tries a quarter of a second apart, for transport errors only: any HTTP status,
// even an error one, is returned for the caller to judge. Headers are signed only when a company
// is given, and again for the second try so that its timestamp is current. Leaves the back-off
// records alone.
http_client::Reply _desktop_proxy_get(const std::string& url, const OptText& company_id) {
    http_client::Headers headers;
    const std::string id = upper_id(company_id.value_or(""));
    std::string last;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt) sleep_for(0.25);
        if (!id.empty()) {
            auto h = signed_headers(id, "GET", url, "");
            if (!h) throw RelayError(kNoToken);
            headers = *h;
        }
        http_client::Reply r = http_client::perform({.url = url,
                                                     .headers = headers,
                                                     .connect_timeout_seconds = cfg::_DESKTOP_PROXY_TIMEOUT,
                                                     .timeout_seconds = cfg::_DESKTOP_PROXY_TIMEOUT,
                                                     .guarded = true});
        if (r.error.empty()) return r;
        last = r.error;
    }
    throw RelayError(last);
}

// ---- relay ----

std::optional<Json> _forward_json_to_registered_desktop(const std::string& endpoint_path, const Json& json_payload,
                                                        Timeouts timeout, bool require_fresh, int max_attempts,
                                                        double initial_retry_delay, const std::string& delivery,
                                                        std::string_view channel, const OptText& company_id) {
    // Three ways out: nothing when this process is not the hosted server or no company is named,
    // the desktop's JSON on success, and a RelayError carrying the last reason for everything
    // else. Callers must handle both the empty answer and the exception.
    if (!config::is_server_mode()) return std::nullopt;
    const std::string id = upper_id(company_id.value_or(""));
    // Without a validated company nothing is relayed: a company-less call
    // must never reach some company's desktop.
    if (id.empty()) return std::nullopt;

    std::string path = endpoint_path;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    // Dumped once, before the loop, so the bytes that are signed are the bytes that are sent. A
    // null payload goes out as an empty object.
    const std::string body = json_utils::dumps(json_payload.is_null() ? Json::object() : json_payload);
    const int attempts = std::max(1, max_attempts);
    std::string last = "desktop_base_indisponivel";
    for (int k = 1; k <= attempts; ++k) {
        const bool more = k < attempts;
        // The pause grows with the attempt number and is skipped after the last one. Four attempts
        // with a delay of 0.6 wait at most 0.6, 1.2 and 1.8 seconds, 3.6 in all.
        const auto wait = [&] {
            if (more) sleep_for(initial_retry_delay * k);
        };
        // Looked up again on each attempt, so a desktop that registers during the pauses, perhaps
        // at a new address, is still reached.
        const Json entry = _get_company_desktop_base(id);
        const std::string base = text_of(entry, "base");
        if (base.empty() || !_desktop_entry_is_fresh(entry, require_fresh)) {
            last = "desktop_base_indisponivel";
            wait();
            continue;
        }
        if (!_desktop_proxy_should_try(base)) {
            // A paused base uses up the attempt with no wait, so a call to a desktop already in
            // back-off ends quickly. _desktop_forward_error_message knows this text.
            last = "desktop_proxy_temporariamente_desativado";
            continue;
        }
        const std::string url = base + "/" + path;
        // Signed inside the loop, as the desktop judges the timestamp against its own clock and
        // earlier waits may have used up much of the window.
        auto headers = signed_headers(id, "POST", url, body);
        if (!headers) throw RelayError(kNoToken);
        headers->emplace_back("Content-Type", "application/json");
        // The guard checks the base's addresses now, whatever they were when
        // the desktop registered, and no redirect is followed.
        const http_client::Reply r = http_client::perform({.method = "POST",
                                                           .url = url,
                                                           .headers = *headers,
                                                           .body = body,
                                                           .connect_timeout_seconds = timeout.connect,
                                                           .timeout_seconds = timeout.connect + timeout.read,
                                                           .read_timeout_seconds = timeout.read,
                                                           .guarded = true});
        if (!r.error.empty()) {
            last = r.error;
            if (!more) throw RelayError(last);
            wait();
            continue;
        }
        if (r.status == 200) {
            // Marked before the body is read: a 200 shows that the desktop is reachable, even when
            // its answer turns out not to be JSON.
            _desktop_proxy_mark(base, true);
            std::optional<Json> answer = text::trim(r.body).empty() ? std::optional<Json>(Json::object()) : r.json();
            // A blank body is a valid empty answer. A body that does not parse is retried like a
            // transport error.
            if (!answer) {
                last = "O desktop respondeu sem JSON válido.";
                if (!more) throw RelayError(last);
                wait();
                continue;
            }
            // Fills the two keys in only where the desktop left them out, so its own values win.
            // An answer that is not an object, such as an array, is passed on untouched.
            if (answer->is_object()) {
                if (!answer->contains("delivery")) (*answer)["delivery"] = delivery;
                if (!answer->contains("company_id")) (*answer)["company_id"] = id;
            }
            return answer;
        }
        last = "status=" + std::to_string(r.status);
        _desktop_proxy_mark(base, false, last);
        // A status outside the transient list would only come back the same, so the loop ends
        // here: a 404 throws "status=404" after one call, while a 503 waits and tries again.
        if (!_is_transient_desktop_status(r.status)) break;
        wait();
    }
    throw RelayError(last);
}

std::optional<Json> _forward_gta_prefill_to_registered_desktop(const Json& payload, const OptText& company_id) {
    return _forward_json_to_registered_desktop("/api/gta/prefill/direct", Json{{"payload", payload}}, {4, 8}, true, 2,
                                               0.6, "direct_desktop", "app", company_id);
}

// The long read time-out leaves the desktop time to fetch the page itself: one attempt may last 6
// + 120 = 126 seconds in total.
std::optional<Json> _forward_gta_prefill_url_to_registered_desktop(const std::string& page_url,
                                                                   const OptText& company_id) {
    return _forward_json_to_registered_desktop("/api/gta/prefill-from-url/direct", Json{{"url", page_url}}, {6, 120},
                                               true, 4, 0.8, "direct_desktop", "app", company_id);
}

std::optional<Json> _forward_gta_store_to_registered_desktop(const Json& payload, const OptText& company_id) {
    return _forward_json_to_registered_desktop("/api/gta/store/direct", Json{{"payload", payload}}, {6, 20}, true, 4,
                                               0.6, "direct_desktop", "app", company_id);
}

std::optional<Json> _forward_gta_store_url_to_registered_desktop(const std::string& page_url,
                                                                 const OptText& company_id) {
    return _forward_json_to_registered_desktop("/api/gta/store-from-url/direct", Json{{"url", page_url}}, {6, 120},
                                               true, 4, 0.8, "direct_desktop", "app", company_id);
}

std::optional<Json> _forward_gta_apply_to_registered_desktop(const std::string& record_id, const Json& payload,
                                                             const std::string& page_url, const OptText& company_id) {
    // "payload" is sent only when it is an object and "url" only when it is not blank, so the
    // desktop can tell by the keys which of the two it was given.
    Json body{{"record_id", text::trim(record_id)}};
    if (payload.is_object()) body["payload"] = payload;
    if (!text::trim(page_url).empty()) body["url"] = text::trim(page_url);
    return _forward_json_to_registered_desktop("/api/gta/apply-to-record/direct", body, {6, 120}, true, 4, 0.8,
                                               "direct_desktop", "app", company_id);
}

namespace {
// Accepts counts as numbers or text: 12 and "12" give 12, 3.7 is cut to 3, and null or unreadable
// text gives 0.
long long whole_number(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    if (v.is_string()) return text::parse_int(v.get<std::string>()).value_or(0);
    return 0;
}
}  // namespace

std::optional<Json> _forward_gta_split_to_registered_desktop(const std::string& record_id, const Json& machos,
                                                             const Json& femeas, const OptText& company_id) {
    const Json body{
        {"record_id", text::trim(record_id)}, {"machos", whole_number(machos)}, {"femeas", whole_number(femeas)}};
    return _forward_json_to_registered_desktop("/api/gta/split-record/direct", body, {6, 60}, true, 4, 0.6,
                                               "direct_desktop", "app", company_id);
}

namespace {
// A desktop slower than this draws nothing for the caller: the hosted server draws the documents itself.
std::atomic<double> generation_read_seconds{20};
}  // namespace

// A single attempt of at most 5 + 20 = 25 seconds by default, so the caller can soon fall back on
// drawing the documents itself. Ids that do not come as an array are sent as an empty list.
std::optional<Json> _forward_generate_pending_gta_pdf_to_registered_desktop(const Json& record_ids,
                                                                            const OptText& company_id) {
    return _forward_json_to_registered_desktop("/api/gta/generate-pdf-for-records/direct",
                                               Json{{"record_ids", record_ids.is_array() ? record_ids : Json::array()}},
                                               {5, generation_read_seconds.load()}, true, 1, 0.5, "direct_desktop",
                                               "docs", company_id);
}

std::optional<Json> _forward_generate_history_pending_docs_to_registered_desktop(const Json& body,
                                                                                 const OptText& company_id) {
    return _forward_json_to_registered_desktop("/api/history/pending/generate-docs/direct",
                                               body.is_object() ? body : Json::object(), {5, 20}, true, 1, 0.5,
                                               "direct_desktop", "docs", company_id);
}

// The one forward that does not require a fresh registration: an old base is still tried. Nothing
// is returned unless "success" is exactly true and "payload" is an object, so a refusal by the
// desktop looks like no answer, while a failed call still throws RelayError.
std::optional<Json> _proxy_gta_parse_to_registered_desktop(const std::string& page_url, const OptText& company_id) {
    auto answer = _forward_json_to_registered_desktop("/api/gta/parse", Json{{"url", page_url}}, {10, 180}, false, 4,
                                                      0.8, "desktop_proxy", "app", company_id);
    if (!answer || !answer->is_object()) return std::nullopt;
    const auto success = answer->find("success");
    const auto payload = answer->find("payload");
    if (success == answer->end() || *success != true || payload == answer->end() || !payload->is_object()) {
        return std::nullopt;
    }
    if (!answer->contains("via")) (*answer)["via"] = "desktop_proxy";
    return answer;
}

// Turns a RelayError's text into one for the user. It depends on the exact markers the forward
// loop sets, so the two must change together. "status=502" becomes a message with "HTTP 502", and
// text that matches nothing, such as the one about a missing token, is returned as it is.
std::string _desktop_forward_error_message(const std::string& error_text) {
    const std::string low = text::lower(error_text);
    if (text::trim(error_text).empty() || low.find("desktop_base_indisponivel") != std::string::npos) {
        return "Desktop não registrado ou indisponível no Cloudflare. Verifique se o app desktop está aberto com túnel "
               "ativo.";
    }
    if (low.find("desktop_proxy_temporariamente_desativado") != std::string::npos) {
        return "Conexão com o desktop em pausa após falhas recentes. Aguarde alguns segundos e tente novamente.";
    }
    if (error_text.rfind("status=", 0) == 0) {
        return "Desktop respondeu com erro HTTP " + error_text.substr(7) +
               ". Verifique se o túnel Cloudflare ainda está ativo.";
    }
    if (low.find("timed out") != std::string::npos || low.find("timeout") != std::string::npos) {
        return "O desktop demorou para responder. Verifique o túnel Cloudflare e tente novamente.";
    }
    return error_text;
}

// ---- the desktop's check ----

namespace {

// Signatures accepted within the window, so a replay is refused. A signature
// is forgotten only once its timestamp has left the window (with a margin for
// clock skew): forgetting one earlier would let a captured call in again. When
// the cache holds kMax live signatures, new calls are refused until old ones
// expire.
struct SeenSignatures {
    std::mutex lock;
    std::deque<std::pair<long long, std::string>> order;  // (timestamp, signature), in arrival order
    // Holds the same signatures as "order", for quick look-up; the two are always changed together
    // under the lock.
    std::unordered_set<std::string> seen;
    // Refusals in a row because the cache is full. It spaces out the log and returns to 0 with the
    // next accepted call.
    std::size_t refused_full = 0;
    static constexpr std::size_t kMax = 20000;

    // Checks and records in one step under the lock, so of two identical calls arriving together
    // only one is Valid. Pass only signatures that have already been verified; otherwise made-up
    // ones could fill the cache and shut out real calls.
    RelayCheck::Outcome admit(const std::string& signature, long long ts, long long now_s) {
        std::lock_guard g(lock);
        // Timestamps arrive out of order within the window; a newer one at the
        // front only delays forgetting the ones behind it.
        while (!order.empty() && order.front().first < now_s - 2 * relay_signature::kWindowSeconds) {
            seen.erase(order.front().second);
            order.pop_front();
        }
        // Tested before the size, so a replay is reported as Invalid even while the cache is full.
        if (seen.contains(signature)) return RelayCheck::Outcome::Invalid;
        if (seen.size() >= kMax) {
            // Logs the first refusal and then every thousandth, so a full cache does not flood the
            // log.
            if (refused_full++ % 1000 == 0)
                log().error("Cache de assinaturas do relay cheio (" + std::to_string(kMax) +
                            " na janela): chamadas do relay recusadas até expirarem");
            return RelayCheck::Outcome::Busy;
        }
        refused_full = 0;
        seen.insert(signature);
        order.emplace_back(ts, signature);
        return RelayCheck::Outcome::Valid;
    }
    void clear() {
        std::lock_guard g(lock);
        order.clear();
        seen.clear();
        refused_full = 0;
    }
};

SeenSignatures& seen_signatures() {
    static SeenSignatures s;
    return s;
}

}  // namespace

// Accepts a call only when it names the company this desktop is paired with and its signature
// matches that company's local token. A Valid result uses the signature up: checking the same
// request a second time reports a replay, so check once and keep the answer.
RelayCheck check_relay_signature(const Request& request) {
    const std::string company = upper_id(request.header("x-company-id").value_or(""));
    const std::string ts = request.header("x-relay-timestamp").value_or("");
    // Lower-cased before both the verification and the replay check, so the same signature in
    // other letter case cannot pass as a new one.
    const std::string sig = text::lower(text::trim(request.header("x-relay-signature").value_or("")));
    if (company.empty() || ts.empty() || sig.empty()) return {};
    const std::string paired = upper_id(db_server_sync::_get_local_company_id());
    const std::string token = db_server_sync::_get_local_api_token();
    // The pairing is compared first, because the only token held here is that of the paired
    // company.
    if (paired.empty() || token.empty() || paired != company) return {};
    // Rebuilt in the same form as path_with_query on the sending side.
    std::string target = request.path;
    if (!request.raw_query.empty()) target += "?" + request.raw_query;
    const long long now_s = static_cast<long long>(now());
    if (!relay_signature::verify(token, request.method, target, ts, sig, request.body, now_s)) return {};
    // Comes last on purpose: only a verified signature enters the cache, and the timestamp is
    // converted to a number only after verify has accepted it.
    const auto outcome = seen_signatures().admit(sig, std::stoll(text::trim(ts)), now_s);
    if (outcome != RelayCheck::Outcome::Valid) return {outcome, std::nullopt};
    return {outcome, company};
}

// For callers that need only the company. It uses the signature up like the full check, and an
// invalid call and a full cache both come out as nothing.
std::optional<std::string> relay_signature_company(const Request& request) {
    return check_relay_signature(request).company;
}

// ---- tests ----

void set_clock_for_tests(std::function<double()> now_fn, std::function<void(double)> sleep_fn) {
    // Both functions change under one lock. Empty ones bring back the system clock and the real
    // sleep.
    std::lock_guard lock(clock_mutex());
    clock_now() = std::move(now_fn);
    clock_sleep() = std::move(sleep_fn);
}

// Zero or less restores the default of 20 seconds, which reset_for_tests relies on.
void set_generation_read_timeout_for_tests(double seconds) { generation_read_seconds = seconds > 0 ? seconds : 20; }

void reset_for_tests() {
    set_clock_for_tests({}, {});
    set_generation_read_timeout_for_tests(0);
    seen_signatures().clear();
    auto& s = state();
    // Taken only for the last step, as the calls above use locks of their own.
    std::lock_guard lock(s.lock);
    s.reset();
}

}  // namespace server::desktop_relay

namespace server::services {

// Returns the proven company or throws: 503 when the signature cache is full, so the caller may
// try again later, and 403 for any other failure. Without the shortcut for requests the gate has
// already checked, a second check would find the signature in the cache and refuse a valid call as
// a replay.
std::string require_relay_signature(const Request& request) {
    // Checked once: the gate's mark stands for its check.
    if (request.relay_proven && request.company_id && !request.company_id->empty()) return *request.company_id;
    const auto check = desktop_relay::check_relay_signature(request);
    if (check.outcome == desktop_relay::RelayCheck::Outcome::Busy) throw ApiError(503, desktop_relay::kRelayBusy);
    if (!check.company) throw ApiError(403, "Assinatura do relay inválida.");
    return *check.company;
}

}  // namespace server::services
