#include "server/web/metrics.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "core/text/text_utils.hpp"
#include "server/web/system_stats.hpp"

namespace server::metrics {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_id_char(char c) { return (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-'; }

// Length of a UUID (8-4-4-4-12 lower-case hex digits) at the start of s, else 0.
std::size_t uuid_at(std::string_view s) {
    if (s.size() < 36) return 0;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_lower_hex(s[i])) return 0;
    }
    return 36;
}

std::size_t run_of(std::string_view s, bool (*pred)(char)) {
    std::size_t n = 0;
    while (n < s.size() && pred(s[n])) ++n;
    return n;
}

// Every "/" followed by a match of at least `min` characters becomes "/" + name.
template <typename Matcher>
std::string replace_after_slash(std::string_view path, std::size_t min, std::string_view name, Matcher match) {
    std::string out;
    out.reserve(path.size());
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            const std::size_t n = match(path.substr(i + 1));
            if (n >= min && n > 0) {
                out.push_back('/');
                out.append(name);
                i += 1 + n;
                continue;
            }
        }
        out.push_back(path[i]);
        ++i;
    }
    return out;
}

Families make_families(Registry& r) {
    const std::vector<double> seconds = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};
    const std::vector<double> bytes = {100, 1000, 10000, 100000, 1000000};
    Families f{};
    f.requests_total = r.add_counter("http_requests_total", "Total number of HTTP requests",
                                     {"method", "path", "status_code", "company_id"});
    f.request_duration = r.add_histogram("http_request_duration_seconds", "HTTP request duration in seconds",
                                         {"method", "path", "company_id"}, seconds);
    f.request_size = r.add_histogram("http_request_size_bytes", "HTTP request size in bytes", {"method", "path"}, bytes);
    f.response_size =
        r.add_histogram("http_response_size_bytes", "HTTP response size in bytes", {"method", "path"}, bytes);
    f.in_flight = r.add_gauge("http_requests_in_flight", "Number of HTTP requests being processed", {"method", "path"});
    f.app_info = r.add_gauge("tavernil_app_info_info", "Application information", {"version", "environment", "git_commit"});
    f.memory = r.add_gauge("system_memory_usage_bytes", "System memory usage in bytes", {"type"});
    f.cpu = r.add_gauge("system_cpu_usage_percent", "System CPU usage percentage", {});
    f.disk = r.add_gauge("system_disk_usage_bytes", "Disk usage in bytes", {"mount_point", "type"});
    return f;
}

struct Instance {
    Registry registry;
    Families families = make_families(registry);
};

Instance& instance() {
    static Instance* i = new Instance();  // used by request threads until the very end of the process
    return *i;
}

// The path labels admitted so far (bounded by kMaxPathLabels).
std::mutex& paths_mutex() {
    static std::mutex m;
    return m;
}
std::atomic<std::uint64_t>& labels_generation() {
    static std::atomic<std::uint64_t> g{1};
    return g;
}
std::unordered_set<std::string>& admitted_paths() {
    static auto* s = new std::unordered_set<std::string>();
    return *s;
}

}  // namespace

Registry& METRICS_REGISTRY() { return instance().registry; }
const Families& families() { return instance().families; }

std::string normalize_path(std::string_view path) {
    // Most paths hold nothing to replace: no "/" before a digit, an upper-case
    // letter, "_" or "-", nor before what could be a UUID.
    bool candidate = false;
    for (std::size_t i = 0; i + 1 < path.size() && !candidate; ++i)
        candidate = path[i] == '/' && (is_id_char(path[i + 1]) || uuid_at(path.substr(i + 1)) > 0);
    if (!candidate) return std::string(path);
    std::string s = replace_after_slash(path, 36, ":uuid", uuid_at);
    s = replace_after_slash(s, 1, ":id", [](std::string_view rest) { return run_of(rest, is_digit); });
    return replace_after_slash(s, 3, ":company_id", [](std::string_view rest) { return run_of(rest, is_id_char); });
}

std::string path_label(std::string_view path) {
    // A label must be UTF-8 or the scraper drops the whole exposition; a path
    // that is not ("/%FF") is read byte by byte as Latin-1.
    std::string label = text::is_valid_utf8(path) ? normalize_path(path) : normalize_path(text::latin1_to_utf8(path));
    // Each thread remembers the labels it has seen admitted, so the common
    // case takes no shared lock.
    thread_local std::unordered_set<std::string> known;
    thread_local std::uint64_t known_generation = 0;
    if (const auto g = labels_generation().load(std::memory_order_acquire); g != known_generation) {
        known.clear();  // the bound was started over
        known_generation = g;
    }
    if (known.count(label)) return label;
    {
        std::lock_guard lock(paths_mutex());
        auto& all = admitted_paths();
        if (!all.count(label)) {
            if (all.size() >= kMaxPathLabels) return std::string(kOtherPath);
            all.insert(label);
        }
    }
    known.insert(label);
    return label;
}

void _reset_path_labels() {
    std::lock_guard lock(paths_mutex());
    admitted_paths().clear();
    labels_generation().fetch_add(1, std::memory_order_acq_rel);
}

void set_app_info(const std::string& version, const std::string& environment, const std::string& git_commit) {
    auto& r = METRICS_REGISTRY();
    r.clear(families().app_info);
    r.set(families().app_info, {version, environment, git_commit}, 1);
}

void update_system_metrics() {
    auto& r = METRICS_REGISTRY();
    const auto& f = families();
    if (auto m = system_stats::read_memory()) {
        r.set(f.memory, {"total"}, m->total);
        r.set(f.memory, {"used"}, m->used);
        r.set(f.memory, {"available"}, m->available);
    }
    if (auto cpu = system_stats::cpu_usage_percent()) r.set(f.cpu, {}, *cpu);
    for (const auto& mount : system_stats::disk_partitions()) {
        auto d = system_stats::disk_usage(mount);
        if (!d) continue;  // a partition that may not be read
        r.set(f.disk, {mount, "total"}, d->total);
        r.set(f.disk, {mount, "used"}, d->used);
        r.set(f.disk, {mount, "free"}, d->free);
    }
}

Response metrics_endpoint(const Request& request) {
    // One exposition is built at a time (the host readings overlap badly, and
    // many scrapers at once would each pay for a whole text). A scrape that
    // waited takes the text of a build that began after it arrived (so it holds
    // everything counted before), while that text is under kExpositionReuse old.
    using Clock = std::chrono::steady_clock;
    static std::mutex one_at_a_time;
    static std::string last;
    static Clock::time_point last_started{};
    const auto arrived = request.received_at != Clock::time_point{} ? request.received_at : Clock::now();
    std::lock_guard lock(one_at_a_time);
    const bool reusable = !last.empty() && last_started >= arrived && Clock::now() - last_started < kExpositionReuse;
    if (!reusable) {
        last_started = Clock::now();
        try {
            update_system_metrics();
        } catch (...) {
            // the figures keep their last values
        }
        last = METRICS_REGISTRY().exposition();
    }
    return Response::text(200, last, std::string(kExpositionContentType));
}

namespace {

// An app signed in on this browser ("auth_" + slug in the signed session).
bool has_app_session(const Request& request) {
    if (!request.session.is_object()) return false;
    for (const auto& [key, value] : request.session.items())
        if (key.starts_with("auth_") && value.is_boolean() && value.get<bool>()) return true;
    return false;
}

}  // namespace

Handler metrics_route(bool hosted, OperatorCheck is_operator) {
    return [hosted, is_operator = std::move(is_operator)](Request& request) {
        bool allowed = false;
        if (!hosted) {
            // Open on the desktop for the machine itself; a phone on the network
            // or a visitor through the tunnel needs a session of this company.
            allowed = !request.from_outside || request.company_id.has_value() || has_app_session(request);
        }
        if (!allowed && is_operator) {
            try {
                allowed = is_operator(request);
            } catch (...) {
                allowed = false;
            }
        }
        if (!allowed) return Response::json(401, {{"error", "Não autenticado"}});
        return metrics_endpoint(request);
    };
}

}  // namespace server::metrics
