/*
 * Keeps a public tunnel to the local HTTP server running and the server's record of its address
 * current. A detached watchdog thread runs a cycle that loads the saved choice, probes local and
 * public /health, and then stops clients, publishes a fixed server address or queues a start on
 * another detached thread. The "app" channel gets its client from the cycle, and the other
 * channels reuse its address. Channel state sits under mutex_, which is locked again by nested
 * calls and so must be recursive. epoch_ is raised by stop() and configure_and_restart(), and a
 * start carrying an older value discards its result.
 */
#include "sync/desktop_tunnel_manager.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "sync/cloud_link.hpp"
#include "sync/tunnel_launchers.hpp"

namespace desktop_tunnel_manager {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("desktop_tunnel_manager"); }

// Counted in watchdog cycles, not in seconds: the third cycle in a row without a usable health
// answer stops the app client.
constexpr int kMaxLocalFailures = 3;
constexpr double kPublicCacheSeconds = 8;
constexpr double kScanCacheSeconds = 30;
constexpr double kUnregisterGap = 60;
// While the Localtunnel fallback is standing in for Cloudflare, Cloudflare is tried again only
// after this many seconds, because each try takes the working fallback down first.
constexpr double kFallbackRetry = 900;
constexpr auto kCyclePause = std::chrono::seconds(5);
// The pause between cycles is cut into looks of this length, so a 5 s pause checks the
// configuration file about twenty times.
constexpr auto kFileLook = std::chrono::milliseconds(250);

// A start begun before stop(): it leaves everything as stop() left it.
struct Stale {};

std::string lower(std::string s) { return text::lower(s); }

// Gives two spellings of one address the same text, since bases are compared as strings and used
// as cache keys: " host/a// " becomes "host/a".
std::string without_trailing_slash(std::string url) {
    url = text::trim(url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A health answer of this program: 200, a JSON object, "status" "ok" (any case)
// and a version; `foreign` tells "2.0.0" (another program) apart.
enum class HealthBody { ours, foreign, other };
HealthBody read_health(const http_client::Reply& reply) {
    if (reply.status != 200) return HealthBody::other;
    const auto body = reply.json();
    if (!body || !body->is_object()) return HealthBody::other;
    if (lower(text::trim(json_utils::get_text(*body, "status"))) != "ok") return HealthBody::other;
    // Only the exact text "2.0.0" after trimming marks another program; any other version text
    // counts as ours.
    return text::trim(json_utils::get_text(*body, "version")) == "2.0.0" ? HealthBody::foreign : HealthBody::ours;
}

double system_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Maps any text to a key of channels_, so that indexing with the result cannot add a stray entry.
// " Files " and "pastas" both give "arquivos"; an unknown or empty name gives "app".
std::string normalise_channel(std::string_view channel) {
    const std::string c = lower(text::trim(std::string(channel)));
    if (c == "files" || c == "pastas") return "arquivos";
    for (const auto& known : CHANNELS)
        if (c == known) return c;
    return "app";
}

DesktopTunnelManager::DesktopTunnelManager() {
    for (const auto& c : CHANNELS) channels_[c] = Channel{};
    // The loops call back into this object for each registration attempt, so they must not run on
    // after it is destroyed.
    registration_ = std::make_unique<desktop_registration::RegistrationLoops>(
        [this](const std::string& base, const std::string& channel) {
            return _register_desktop_base_once(base, channel);
        },
        [] { return false; });
}

// The order matters: stop() raises the epoch and the stop flag first, so pending starts and the
// watchdog can finish, and only then are they waited for. The threads are detached and hold a raw
// this, which is why they are counted rather than joined. The wait for starts gives up after 120
// seconds; the wait for the watchdog has no limit.
DesktopTunnelManager::~DesktopTunnelManager() {
    stop();
    _wait_for_starts(120);
    while (loops_running_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Callers may already hold mutex_, as run_start() does, which works only because the mutex can be
// locked again by its owner.
double DesktopTunnelManager::now() const {
    std::lock_guard lock(mutex_);
    return clock_ ? clock_() : system_now();
}

void DesktopTunnelManager::_set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void DesktopTunnelManager::_set_probe_timeouts(double local, double public_url, double scan) {
    std::lock_guard lock(mutex_);
    local_timeout_ = local;
    public_timeout_ = public_url;
    scan_timeout_ = scan;
}

void DesktopTunnelManager::_set_scan_attempts(int attempts) {
    std::lock_guard lock(mutex_);
    scan_attempts_ = attempts;
}

int DesktopTunnelManager::scan_attempts() const {
    std::lock_guard lock(mutex_);
    return scan_attempts_;
}

// Polls every 10 ms until no channel is in starting_. The set is looked at before the deadline, so
// a wait of 0 seconds still reports true when nothing is starting.
bool DesktopTunnelManager::_wait_for_starts(double seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (starting_.empty()) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- configuration ----

remote_config::Choice DesktopTunnelManager::load_config() {
    return remote_config::load_config(tunnel_launchers::_has_cloudflared, config_path());
}

remote_config::Choice DesktopTunnelManager::save_config(const std::string& provider, const std::string& config_value,
                                                        bool persist_provider) {
    return remote_config::save_config(provider, config_value, persist_provider, tunnel_launchers::_has_cloudflared,
                                      config_path());
}

remote_config::Normalised DesktopTunnelManager::normalize_saved_remote_provider(const std::string& provider,
                                                                                const std::string& config_value) {
    return remote_config::normalize_saved_remote_provider(provider, config_value, tunnel_launchers::_has_cloudflared);
}

// ---- operations ----

void DesktopTunnelManager::start_watchdog(std::optional<int> server_port,
                                          const std::map<std::string, int>& channel_ports) {
    std::shared_ptr<std::atomic<bool>> flag;
    {
        std::lock_guard lock(mutex_);
        // Ports are taken over even when a watchdog is already running; that one uses them from
        // its next reads.
        _set_ports(server_port, channel_ports);
        if (watchdog_stop_ && !watchdog_stop_->load()) return;  // one is running
        // Each watchdog thread owns its own flag. After stop() a new thread gets a fresh one,
        // while the old thread still sees true and cannot be revived by the restart.
        flag = std::make_shared<std::atomic<bool>>(false);
        watchdog_stop_ = flag;
        // Counted before the thread exists, so the destructor cannot see zero between this call
        // and the thread's first step.
        ++loops_running_;
    }
    // The flag is captured by value: the shared pointer keeps it alive even after watchdog_stop_
    // is replaced.
    std::thread([this, flag] { watchdog_loop(flag); }).detach();
}

// Ports of zero or below are ignored and leave the earlier value. With {"files": 8100} the channel
// "arquivos" gets 8100, while app_port_ follows the "app" channel, then its own old value, then
// 8000.
void DesktopTunnelManager::_set_ports(std::optional<int> server_port, const std::map<std::string, int>& channel_ports) {
    std::lock_guard lock(mutex_);
    if (server_port && *server_port > 0) {
        app_port_ = *server_port;
        channels_["app"].port = *server_port;
    }
    if (!channel_ports.empty()) {
        for (const auto& [name, port] : channel_ports)
            if (port > 0) channels_[normalise_channel(name)].port = port;
        app_port_ = channels_["app"].port > 0 ? channels_["app"].port : (app_port_ > 0 ? app_port_ : 8000);
    }
}

// The remote-access file's modification time and size: a change made between
// two cycles starts the next one early.
std::string DesktopTunnelManager::config_stamp() const {
    std::error_code ec;
    const fs::path file = config_path();
    const auto size = fs::file_size(file, ec);
    // A file that is missing or cannot be read gives an empty stamp, so creating or deleting it
    // also counts as a change.
    if (ec) return "";
    const auto mtime = fs::last_write_time(file, ec);
    return ec ? "" : std::to_string(mtime.time_since_epoch().count()) + ":" + std::to_string(size);
}

void DesktopTunnelManager::watchdog_loop(std::shared_ptr<std::atomic<bool>> stop_flag) {
    while (!stop_flag->load()) {
        // Taken before the cycle reads the configuration. A change written while the cycle runs
        // then differs from this stamp at the first look, and the next cycle starts early instead
        // of missing it.
        const std::string stamp = config_stamp();
        try {
            // Exceptions end here so that one failed cycle costs only that cycle; one leaving a
            // detached thread would terminate the program.
            _sync_desired_state();
        } catch (const std::exception& e) {
            log()->warn("Falha no watchdog do tunel: {}", e.what());
        } catch (...) {
            log()->warn("Falha no watchdog do tunel: erro desconhecido");
        }
        const auto next = std::chrono::steady_clock::now() + kCyclePause;
        std::unique_lock lock(wake_mutex_);
        // Three things end the pause: five seconds gone, the stop flag, or a new file stamp. The
        // stamp is compared after each wait of at most 250 ms.
        while (!stop_flag->load() && std::chrono::steady_clock::now() < next) {
            wake_.wait_for(lock, kFileLook, [&] { return stop_flag->load(); });
            if (config_stamp() != stamp) break;
        }
    }
    // Has to stay the thread's last use of the object, because the destructor goes on as soon as
    // the count reaches zero.
    --loops_running_;
}

// Only leaves marks; the next watchdog cycle acts on them. Without a channel all are marked. force
// also zeroes last_start, which lets the start skip the 3 or 120 second gap that
// app_channel_cycle() keeps between attempts.
void DesktopTunnelManager::request_restart(bool force, const std::optional<std::string>& channel) {
    std::lock_guard lock(mutex_);
    for (auto& [name, ch] : channels_) {
        if (channel && name != normalise_channel(*channel)) continue;
        ch.restart = true;
        if (force) ch.last_start = 0;
    }
}

remote_config::Choice DesktopTunnelManager::configure_and_restart(const std::string& provider,
                                                                  const std::string& config_value,
                                                                  bool persist_provider, std::optional<int> server_port,
                                                                  const std::map<std::string, int>& channel_ports) {
    const remote_config::Choice saved = save_config(provider, config_value, persist_provider);
    // Without a port no watchdog is started here, and the restart marks wait for one that is
    // already running or started later.
    if (server_port || !channel_ports.empty()) start_watchdog(server_port, channel_ports);
    request_restart(true);
    std::lock_guard lock(mutex_);
    // A start of the earlier choice still under way keeps nothing: its client
    // or its error would otherwise stand for the new choice.
    ++epoch_;
    // The status shown changes at once, before the watchdog has acted. The old client is still
    // running at this point; the next cycle or the new start stops it.
    const bool on = saved.persist_provider && !saved.provider.empty();
    for (auto& [name, ch] : channels_) {
        ch.status = on ? "starting" : "idle";
        ch.last_error.clear();
        ch.public_url.clear();
    }
    return saved;
}

// Raising the epoch before the clients are terminated closes the gap for a start in progress: if
// its client comes up after the loop below, run_start() sees the newer epoch and terminates it
// itself.
void DesktopTunnelManager::stop() {
    {
        std::lock_guard lock(mutex_);
        if (watchdog_stop_) watchdog_stop_->store(true);
        ++epoch_;
    }
    {
        // The flag is set outside wake_mutex_, so the lock is needed here: the watchdog either has
        // not checked the flag yet or is already waiting, and the notification cannot fall in
        // between.
        std::lock_guard lock(wake_mutex_);
        wake_.notify_all();
    }
    for (const auto& c : CHANNELS) _stop_current_process(c, true);
    // Written last, so that "stopped" replaces whatever the channels showed while their clients
    // were going down.
    std::lock_guard lock(mutex_);
    for (auto& [name, ch] : channels_) {
        ch.loop_base.clear();
        ch.loop_running = false;
        ch.loop_generation = 0;
        ch.status = "stopped";
    }
}

// Works on a copy of the handle, so the process is queried without holding mutex_.
bool DesktopTunnelManager::is_process_alive(const std::string& channel) {
    const platform::ChildProcess p = get_process(channel);
    return p.valid() && p.alive();
}

platform::ChildProcess DesktopTunnelManager::get_process(const std::string& channel) {
    std::lock_guard lock(mutex_);
    return channels_[normalise_channel(channel)].process;
}

std::string DesktopTunnelManager::get_public_url(const std::string& channel) {
    std::lock_guard lock(mutex_);
    return without_trailing_slash(channels_[normalise_channel(channel)].public_url);
}

// Falls back from the channel's own port to app_port_ and then to 8000, so the result is above
// zero.
int DesktopTunnelManager::_get_channel_port(const std::string& channel) {
    std::lock_guard lock(mutex_);
    const int port = channels_[normalise_channel(channel)].port;
    if (port > 0) return port;
    return app_port_ > 0 ? app_port_ : 8000;
}

// The caller holds mutex_ and passes a normalised name; another name would add an entry to
// channels_. The port lookup locks the same mutex again.
ChannelSummary DesktopTunnelManager::summary_locked(const std::string& channel) {
    const Channel& ch = channels_[channel];
    return {without_trailing_slash(ch.public_url), ch.status, ch.last_error, ch.process.valid() && ch.process.alive(),
            _get_channel_port(channel)};
}

std::map<std::string, ChannelSummary> DesktopTunnelManager::get_all_statuses() {
    std::lock_guard lock(mutex_);
    std::map<std::string, ChannelSummary> out;
    for (const auto& c : CHANNELS) out[c] = summary_locked(c);
    return out;
}

Status DesktopTunnelManager::get_status(const std::string& channel) {
    // Held across the nested calls, so the single channel and the map of all channels describe the
    // same moment.
    std::lock_guard lock(mutex_);
    Status s;
    s.channel = normalise_channel(channel);
    s.provider = last_provider_;
    s.config_value = last_value_;
    s.persist_provider = last_persist_;
    const ChannelSummary mine = summary_locked(s.channel);
    s.public_url = mine.public_url;
    s.status = mine.status;
    s.last_error = mine.last_error;
    s.process_alive = mine.process_alive;
    s.server_port = mine.server_port;
    s.channels = get_all_statuses();
    return s;
}

// ---- probes ----

LocalHealth DesktopTunnelManager::_probe_local_health(int port, std::optional<double> timeout) {
    try {
        double t;
        {
            std::lock_guard lock(mutex_);
            t = timeout.value_or(local_timeout_);
        }
        const auto reply = http_client::perform({.method = "GET",
                                                 .url = "http://127.0.0.1:" + std::to_string(port) + "/health",
                                                 .connect_timeout_seconds = t,
                                                 .timeout_seconds = t,
                                                 .max_body = 64 * 1024});
        // A timeout is kept apart from "down": a busy server that accepts but answers late must
        // not count towards the failures that stop the tunnel.
        if (reply.failure == http_client::Failure::timeout) return LocalHealth::slow;
        if (!reply.error.empty()) return LocalHealth::down;
        switch (read_health(reply)) {
            case HealthBody::ours: return LocalHealth::app;
            case HealthBody::foreign: return LocalHealth::foreign;
            default: return LocalHealth::down;
        }
    } catch (...) {
        return LocalHealth::down;
    }
}

// Sorts the answer three ways: app for our health body, other for an answer that is not ours or an
// address the guarded client refuses, silent for any other failure. Callers treat silence
// differently, so it must not be merged with other.
PublicHealth DesktopTunnelManager::_probe_public_tunnel(const std::string& url) {
    const std::string base = without_trailing_slash(url);
    if (base.empty()) return PublicHealth::other;
    // The age of a cached answer counts from before the request. A probe begun at 100 that takes 3
    // seconds is reused until 108, not 111.
    const double t = now();
    {
        std::lock_guard lock(cache_mutex_);
        // The lock is dropped before the request goes out, so two threads may probe the same base
        // at once; the later one simply overwrites the entry.
        if (auto it = public_cache_.find(base); it != public_cache_.end() && t - it->second.first < kPublicCacheSeconds)
            return it->second.second;
    }
    PublicHealth result = PublicHealth::silent;
    try {
        double timeout;
        {
            std::lock_guard lock(mutex_);
            timeout = public_timeout_;
        }
        // The address came from a client's output or a typed setting: checked
        // like any address from outside.
        const auto reply = http_client::perform({.method = "GET",
                                                 .url = base + "/health",
                                                 .connect_timeout_seconds = timeout,
                                                 .timeout_seconds = timeout,
                                                 .max_body = 64 * 1024,
                                                 .guarded = true});
        if (reply.error.empty())
            result = read_health(reply) == HealthBody::ours ? PublicHealth::app : PublicHealth::other;
        else if (reply.failure == http_client::Failure::refused) result = PublicHealth::other;
    } catch (...) {
        result = PublicHealth::silent;
    }
    std::lock_guard lock(cache_mutex_);
    public_cache_[base] = {t, result};
    return result;
}

// Here silence passes: only an answer that contradicts, or an empty address, returns false. A
// passing network failure therefore does not cost a tunnel its registration.
bool DesktopTunnelManager::_public_tunnel_is_app(const std::string& url) {
    if (without_trailing_slash(url).empty()) return false;
    return _probe_public_tunnel(url) != PublicHealth::other;
}

// Returns the first port above base_port where this program answers, or 0. The base itself is
// skipped, since callers have just probed it. With base 8000 and 5 attempts it tries 8001 to 8005;
// with 1 attempt still 8001 and 8002.
int DesktopTunnelManager::_find_app_port_near(int base_port, int attempts, std::optional<double> timeout) {
    if (base_port <= 0) base_port = 8000;
    const std::string key = "near:" + std::to_string(base_port);
    const double t = now();
    {
        std::lock_guard lock(cache_mutex_);
        // The key holds only the base port, so a cached result is returned whatever attempts and
        // timeout are passed. A 0 is cached too, which spares a dead server a full scan in each
        // cycle.
        if (auto it = scan_cache_.find(key); it != scan_cache_.end() && t - it->second.first < kScanCacheSeconds)
            return it->second.second;
    }
    double probe_timeout;
    {
        std::lock_guard lock(mutex_);
        probe_timeout = timeout.value_or(scan_timeout_);
    }
    ++scans_run_;
    int found = 0;
    for (int p = base_port + 1; p <= base_port + std::max(2, attempts) && p <= 65535; ++p)
        if (_probe_local_health(p, probe_timeout) == LocalHealth::app) {
            found = p;
            break;
        }
    std::lock_guard lock(cache_mutex_);
    scan_cache_[key] = {t, found};
    return found;
}

// Handed to the launchers so that the port is checked when the client is about to start. If the
// scan finds the program elsewhere, say on 8002 instead of 8000, both this channel and "app" move
// there; if not, the configured port is returned unproved.
int DesktopTunnelManager::_resolve_real_app_port(const std::string& channel) {
    const std::string name = normalise_channel(channel);
    const int candidate = _get_channel_port(name);
    if (_probe_local_health(candidate) == LocalHealth::app) return candidate;
    const int found = _find_app_port_near(candidate, scan_attempts());
    if (found > 0 && found != candidate) {
        std::lock_guard lock(mutex_);
        channels_[name].port = found;
        channels_["app"].port = found;
        app_port_ = found;
        return found;
    }
    return candidate;
}

// Asks the server to drop this desktop's registration, at most once per 60 seconds and channel.
// Failures are swallowed because callers are in the middle of a cycle and have nothing to do about
// them.
void DesktopTunnelManager::_unregister_stale_base(const std::string& channel) {
    try {
        {
            std::lock_guard lock(mutex_);
            Channel& ch = channels_[normalise_channel(channel)];
            const double t = clock_ ? clock_() : system_now();
            // The flag lets the first call through whatever the clock reads. The time is stored
            // before the request, so a failed attempt uses up the gap as well: after one at 100,
            // calls are dropped until 160.
            if (ch.unregistered_once && t - ch.last_unregister < kUnregisterGap) return;
            ch.last_unregister = t;
            ch.unregistered_once = true;
        }
        cloud_link_calls::record("_unregister_stale_base(" + normalise_channel(channel) + ")");
        const std::string company = db_server_sync::_get_local_company_id();
        const std::string server = without_trailing_slash(config::server_url());
        if (company.empty() || server.empty()) return;
        http_client::post_json(server + "/api/desktop/unregister", Json{{"company_id", company}},
                               db_server_sync::_api_headers(), 12);
    } catch (...) {}
}

void DesktopTunnelManager::_ensure_registration_loop(const std::string& base, const std::string& channel) {
    const std::string name = normalise_channel(channel);
    {
        std::lock_guard lock(mutex_);
        Channel& ch = channels_[name];
        // The cycles call this again and again with the same address, and this check makes the
        // repeats free. A changed address passes and replaces the old base.
        if (ch.loop_running && ch.loop_base == base) return;
        ch.loop_base = base;
        ch.loop_running = true;
        ++ch.loop_generation;
    }
    cloud_link_calls::record("_ensure_registration_loop(" + base + ", " + name + ")");
    // Called without mutex_ held, since the loops call back into methods that lock it.
    registration_->ensure(base, name);
}

// One attempt on behalf of the registration loops. Returning false reports failure to them instead
// of throwing into their thread. A successful registration also begins the check that the public
// address really leads to this program.
bool DesktopTunnelManager::_register_desktop_base_once(const std::string& url, const std::string& channel) {
    const std::string name = normalise_channel(channel);
    try {
        const std::string lan = desktop_registration::channel_lan_base(_get_channel_port(name));
        const auto out = desktop_registration::register_base(url, lan, name, {.max_attempts = 2, .pauses = {1.0}});
        if (out.registered) _verify_tunnel_identity_async(url, name);
        return out.registered;
    } catch (const std::exception& e) {
        log()->warn("Falha ao registrar URL do desktop [{}] no servidor: {}", name, e.what());
        return false;
    }
}

void DesktopTunnelManager::_verify_tunnel_identity_async(const std::string& base, const std::string& channel) {
    registration_->verify_identity_async(
        base, normalise_channel(channel),
        {.proves_app = [this](const std::string& b) { return _public_tunnel_is_app(b); },
         .still_current =
             [this](const std::string& ch, const std::string& b) {
                 // Guards against a late verdict: if the client has died or the channel has moved
                 // to another address, the result belongs to an old tunnel. A channel without a
                 // running client of its own does not count as current.
                 return is_process_alive(ch) && get_public_url(ch) == desktop_registration::normalise_base(b);
             },
         .unregister_and_restart =
             [this](const std::string& ch) {
                 // Unregistering comes first so the server stops handing out the wrong address
                 // while the forced restart waits for the next cycle.
                 _unregister_stale_base(ch);
                 request_restart(true, ch);
             }});
}

// ---- processes ----

void DesktopTunnelManager::_stop_current_process(const std::string& channel, bool clear_public_url) {
    platform::ChildProcess process;
    {
        std::lock_guard lock(mutex_);
        Channel& ch = channels_[normalise_channel(channel)];
        // The handle is moved out of the channel under the lock and terminated after it, so a slow
        // shutdown does not block status calls, and a second caller finds no process to stop.
        process = ch.process;
        ch.process = {};
        ch.fallback = false;
        ch.fallback_retry = 0;
        // With false, the address and its registration loop survive. The fixed server provider
        // relies on that: it needs no client, but its loop must not be restarted in each cycle.
        if (clear_public_url) {
            ch.public_url.clear();
            ch.loop_base.clear();
            ch.loop_running = false;
            ++ch.loop_generation;
        }
    }
    if (clear_public_url && registration_) registration_->forget(normalise_channel(channel));
    tunnel_launchers::_terminate_process(process);
}

// ---- the watchdog cycle ----

void DesktopTunnelManager::_sync_desired_state() {
    // Read before the configuration is loaded. If configure_and_restart() or stop() comes in
    // between, the start queued from this cycle carries the older epoch and is dropped; the
    // restart mark stays for the next cycle.
    long epoch;
    {
        std::lock_guard lock(mutex_);
        epoch = epoch_;
    }
    const remote_config::Choice choice = load_config();
    const std::string provider_lower = lower(choice.provider);
    {
        std::lock_guard lock(mutex_);
        if (!seen_config_ || choice.provider != last_provider_ || choice.config_value != last_value_ ||
            choice.persist_provider != last_persist_) {
            // The first configuration seen is no change, so it sets no marks; later differences
            // restart all channels.
            if (seen_config_)
                for (auto& [name, ch] : channels_) ch.restart = true;
            last_provider_ = choice.provider;
            last_value_ = choice.config_value;
            last_persist_ = choice.persist_provider;
            seen_config_ = true;
        }
    }

    // Runs in each cycle while remote access is off, so a client that appears in the meantime is
    // stopped by the next one.
    if (!choice.persist_provider || choice.provider.empty()) {
        for (const auto& c : CHANNELS) _stop_current_process(c, true);
        std::lock_guard lock(mutex_);
        for (auto& [name, ch] : channels_) {
            ch.status = "idle";
            ch.last_error.clear();
            ch.fallback = false;
            ch.fallback_retry = 0;
        }
        return;
    }

    // A fixed server address needs no tunnel client: all channels publish the same base and only
    // the registration loops run. An empty base shows an error and registers nothing.
    if (remote_config::is_server_provider(choice.provider)) {
        const std::string base = remote_config::normalise_base(choice.config_value);
        for (const auto& c : CHANNELS) {
            _stop_current_process(c, false);
            {
                std::lock_guard lock(mutex_);
                Channel& ch = channels_[c];
                ch.public_url = base;
                ch.restart = false;
                ch.status = base.empty() ? "error" : "connected";
                ch.last_error = base.empty() ? "URL do servidor não informada." : "";
            }
            if (!base.empty()) _ensure_registration_loop(base, c);
        }
        return;
    }

    app_channel_cycle(provider_lower, choice.config_value, epoch);
    auxiliary_channels_cycle();
}

void DesktopTunnelManager::app_channel_cycle(const std::string& provider, const std::string& config_value, long epoch) {
    const std::string app = "app";
    const int port = _get_channel_port(app);
    const LocalHealth health = _probe_local_health(port);

    // Before blaming the server, look for it on nearby ports; it may have moved because its port
    // was taken. A slow answer skips this, as the port is then probably just busy.
    if (health != LocalHealth::app && health != LocalHealth::slow) {
        const int found = _find_app_port_near(port, scan_attempts());
        if (found > 0 && found != port) {
            {
                std::lock_guard lock(mutex_);
                Channel& ch = channels_[app];
                ch.port = found;
                app_port_ = found;
                ch.failures = 0;
                ch.restart = true;
                ch.status = "starting";
                ch.last_error = "Porta " + std::to_string(port) +
                                " ocupada por outro serviço — app desktop encontrado na porta " +
                                std::to_string(found) + ".";
            }
            // The address registered so far leads to the old port. The cycle ends here, and the
            // next one probes the new port and makes the start that the restart mark asks for.
            _unregister_stale_base(app);
            return;
        }
    }

    // Another program holds the port and ours was not found nearby. The tunnel comes down at once,
    // without waiting for three failures, because it would publish that other program.
    if (health == LocalHealth::foreign) {
        _stop_current_process(app, true);
        {
            std::lock_guard lock(mutex_);
            Channel& ch = channels_[app];
            ch.status = "error";
            ch.last_error = "Servidor local na porta " + std::to_string(port) +
                            " não é o app desktop (porta ocupada por outro serviço).";
            ch.failures = 0;
        }
        _unregister_stale_base(app);
        return;
    }

    if (health == LocalHealth::app || health == LocalHealth::slow) {
        std::lock_guard lock(mutex_);
        channels_[app].failures = 0;
    } else {
        // The local server does not answer: only a public answer that proves
        // this program is behind the tunnel keeps it; silence does not.
        const std::string url = get_public_url(app);
        if (!url.empty() && _probe_public_tunnel(url) == PublicHealth::app) {
            std::lock_guard lock(mutex_);
            channels_[app].failures = 0;
        } else {
            int count;
            {
                std::lock_guard lock(mutex_);
                count = ++channels_[app].failures;
            }
            // The count restarts at 0 after the stop. There is no return here, so the start
            // decision further down still runs in the same cycle and finds no live client.
            if (count >= kMaxLocalFailures) {
                _stop_current_process(app, true);
                {
                    std::lock_guard lock(mutex_);
                    Channel& ch = channels_[app];
                    ch.status = "error";
                    ch.last_error = "Servidor local na porta " + std::to_string(port) +
                                    " não respondeu o /health do app desktop após " + std::to_string(count) +
                                    " tentativas.";
                    ch.failures = 0;
                }
                _unregister_stale_base(app);
            }
        }
    }

    // Brings the registration loop back if it was forgotten; for an unchanged address this does
    // nothing.
    if (is_process_alive(app)) {
        const std::string url = get_public_url(app);
        if (!url.empty()) _ensure_registration_loop(url, app);
    }

    bool queue = false;
    {
        std::lock_guard lock(mutex_);
        Channel& ch = channels_[app];
        const bool alive = ch.process.valid() && ch.process.alive();
        const bool in_progress = starting_.count(app) > 0;
        const bool needed = ch.restart || !alive || ch.public_url.empty();
        const double t = now();
        if (!needed) {
            // The tunnel works, but through the fallback. After 900 seconds a new start gives
            // Cloudflare another chance.
            if (provider == "cloudflare" && ch.fallback && t - ch.fallback_retry >= kFallbackRetry && !in_progress)
                queue = true;
        } else {
            // Keeps a client that fails at once from being started in a tight loop. After a rate
            // limit error at a start made at 1000, the next is allowed from 1120; after other
            // errors, from 1003.
            const double gap = lower(ch.last_error).find("rate limit") != std::string::npos ? 120 : 3;
            if (t - ch.last_start >= gap && !in_progress) queue = true;
        }
        // Inserted under the same lock as the check above, so two starts of the channel cannot
        // both pass it. run_start() removes the entry.
        if (queue) starting_.insert(app);
    }
    if (queue) queue_start(provider, config_value, app, epoch);
}

void DesktopTunnelManager::auxiliary_channels_cycle() {
    const std::string url = get_public_url("app");
    for (const auto& c : CHANNELS) {
        if (c == "app") continue;
        {
            std::lock_guard lock(mutex_);
            Channel& ch = channels_[c];
            // These channels have no client to restart, so the mark is dropped; they only mirror
            // the app address and register it under their own name.
            ch.restart = false;
            ch.public_url = url;
            ch.status = url.empty() ? "waiting" : "connected";
            ch.last_error = url.empty() ? "Aguardando tunel principal..." : "";
        }
        if (!url.empty()) _ensure_registration_loop(url, c);
    }
}

// `epoch`: the manager as the cycle found it; a stop() since then makes the start a no-op.
void DesktopTunnelManager::queue_start(const std::string& provider, const std::string& config_value,
                                       const std::string& channel, long epoch) {
    ++starts_begun_;
    // Arguments are captured by value because the thread outlives the caller. Launching can take
    // long, and the watchdog must go on probing meanwhile.
    std::thread([this, provider, config_value, channel, epoch] {
        run_start(provider, config_value, channel, epoch);
    }).detach();
}

// Runs the start on the calling thread, with the current epoch. The entry in starting_ makes the
// watchdog hold back a start of its own.
void DesktopTunnelManager::_start_tunnel_wrapper(const std::string& provider, const std::string& config_value,
                                                 const std::string& channel) {
    long epoch;
    {
        std::lock_guard lock(mutex_);
        starting_.insert(normalise_channel(channel));
        epoch = epoch_;
    }
    run_start(provider, config_value, channel, epoch);
}

// Replaces the channel's client. The epoch is compared before the first change, before the
// fallback and before the result is stored, always under mutex_, so an outdated start cannot write
// its outcome over the newer state.
void DesktopTunnelManager::run_start(const std::string& provider, const std::string& config_value,
                                     const std::string& channel, long epoch) {
    const std::string name = normalise_channel(channel);
    try {
        {
            std::lock_guard lock(mutex_);
            if (epoch != epoch_) throw Stale{};
            Channel& ch = channels_[name];
            // Stored at the beginning, so the gap between attempts is measured from start to
            // start, including failed ones.
            ch.last_start = now();
            ch.restart = false;
            ch.status = "starting";
            ch.last_error.clear();
            ch.public_url.clear();
        }
        _stop_current_process(name, true);

        const tunnel_launchers::LaunchContext context{
            .channel = name, .resolve_port = [this, name] { return _resolve_real_app_port(name); }};
        tunnel_launchers::Launch launch;
        if (lower(provider) == "cloudflare") {
            launch = tunnel_launchers::_launch_cloudflare(context);
            // Only a rate limit leads to the fallback; other Cloudflare errors are reported as
            // they are.
            if (!launch.ok() && lower(launch.error).find("rate limit") != std::string::npos) {
                log()->warn("Cloudflare rate limitado no canal {}. Tentando fallback para Localtunnel...", name);
                _stop_current_process(name, true);
                {
                    std::lock_guard lock(mutex_);
                    if (epoch != epoch_) throw Stale{};
                    Channel& ch = channels_[name];
                    ch.status = "starting";
                    ch.last_error.clear();
                    // Has to come after _stop_current_process(), which clears both fallback
                    // fields. The time set here begins the 900 second wait.
                    ch.fallback = true;
                    ch.fallback_retry = now();
                }
                launch = tunnel_launchers::_launch_localtunnel("", context);
            }
        } else {
            launch = tunnel_launchers::_launch_localtunnel(config_value, context);
        }

        bool stale = false;
        if (launch.ok()) {
            {
                std::lock_guard lock(mutex_);
                // stop() ran meanwhile: the client must not outlive it.
                stale = epoch != epoch_;
                if (!stale) {
                    Channel& ch = channels_[name];
                    ch.process = launch.process;
                    ch.public_url = launch.url;
                    ch.status = "connected";
                    ch.last_error.clear();
                    ch.failures = 0;
                }
            }
            if (stale) {
                // The handle was never stored in the channel, so nobody else could stop this
                // client.
                tunnel_launchers::_terminate_process(launch.process);
            } else {
                _ensure_registration_loop(launch.url, name);
                log()->info("Tunnel [{}] conectado em {}", name, launch.url);
            }
        } else {
            _stop_current_process(name, true);
            const std::string error = !launch.error.empty()
                                          ? launch.error
                                          : "Falha ao iniciar " + (provider.empty() ? std::string("tunel") : provider) +
                                                " no canal " + name + ".";
            {
                std::lock_guard lock(mutex_);
                // The error is logged in either case, but shown in the status only if the choice
                // it belongs to still stands.
                if (epoch == epoch_) {
                    Channel& ch = channels_[name];
                    ch.status = "error";
                    ch.last_error = error;
                }
            }
            log()->warn("{}", error);
        }
    } catch (const Stale&) {
    } catch (const std::exception& e) {
        log()->warn("Falha ao iniciar tunel no canal {}: {}", name, e.what());
    } catch (...) {}
    // Reached on each path, since the handlers above swallow what was thrown. An entry left behind
    // would block further starts of the channel and make the destructor wait its full 120 seconds.
    std::lock_guard lock(mutex_);
    starting_.erase(name);
}

// Created on first use and never deleted, so detached threads keep a valid object during program
// exit. The destructor therefore does not run for it, and clients are terminated at exit only if
// stop() is called.
DesktopTunnelManager& desktop_tunnel_manager() {
    static DesktopTunnelManager* manager = new DesktopTunnelManager();
    return *manager;
}

}  // namespace desktop_tunnel_manager
