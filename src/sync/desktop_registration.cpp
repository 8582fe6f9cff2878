/*
 * Repeatedly tells the hosted server this desktop's current address, from two kinds of background
 * thread. A channel loop sends through the callback its owner supplied, while the window heartbeat
 * goes through register_window_base, which asks the address itself for "/health" before
 * register_base posts it. Owners and threads share a mutex-guarded Shared block held by
 * shared_ptr, and a loop learns that it is outdated by comparing its own copy of the base with the
 * one stored there. Long waits are cut into short steps so that such a change is noticed quickly.
 * RegistrationLoops waits for its threads on destruction; WindowHeartbeat does not.
 */
#include "sync/desktop_registration.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/background.hpp"
#include "core/text/text_utils.hpp"
#include "sync/cloud_link.hpp"
#include "sync/local_servers.hpp"
#include "sync/pairing.hpp"

namespace desktop_registration {

namespace {

constexpr double kWarmUpTimeout = 15.0;
constexpr double kFirstPostTimeout = 20.0;
constexpr double kLaterPostTimeout = 15.0;
constexpr double kTimeoutCooldown = 30.0;
constexpr double kLoopEvery = 30.0;
constexpr double kHealthTimeout = 6.0;
constexpr int kHealthTries = 3;
constexpr double kHealthPause = 2.0;
constexpr double kFailureLogEvery = 300.0;
constexpr double kAsyncEvery = 8.0;
constexpr double kHeartbeatEvery = 60.0;
constexpr double kCooldownSleep = 15.0;

std::mutex g_sleeper_mutex;
Sleeper g_sleeper;

// The sleeper is copied under the lock and called outside it, so one thread's wait never blocks
// another's or a call to _set_sleeper.
void sleep_for(double seconds) {
    Sleeper s;
    {
        std::lock_guard lock(g_sleeper_mutex);
        s = g_sleeper;
    }
    if (s) return s(seconds);
    (void)background::sleep_unless_exiting(seconds);
}

// Sleeps `seconds` in steps of one second while `go_on()` holds.
void sleep_while(double seconds, const std::function<bool()>& go_on) {
    // The last step may be shorter: 2.5 s is slept as 1, 1 and 0.5. The condition is asked before
    // each step, so go_on() must be cheap and may take a lock the caller does not hold.
    for (double left = seconds; left > 0 && go_on() && !background::exiting(); left -= 1.0)
        sleep_for(std::min(1.0, left));
}

// Only differences between two readings mean anything. The steady clock keeps the 8 s and 300 s
// limits right when the system time is changed.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long long epoch_second() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

http_client::Headers token_header(const Identity& who) {
    if (who.token.empty()) return {};
    return {{"X-API-Token", who.token}};
}

// Only wakes the hosted server; its answer does not matter.
void warm_up(const Identity& who, const std::optional<std::string>& channel) {
    std::string query;
    if (channel) query = "channel=" + text::url_quote(*channel) + "&";
    query += "t=" + std::to_string(epoch_second());
    if (!who.company_id.empty()) query += "&company_id=" + text::url_quote(who.company_id);
    (void)http_client::get(config::server_url() + "/api/desktop/base?" + query, token_header(who), kWarmUpTimeout);
}

bool mentions(const std::string& text, std::initializer_list<const char*> words) {
    const std::string lower = text::lower(text);
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return lower.find(w) != std::string::npos; });
}

// These tests read the error's wording, lower-cased first, so a change in the texts the HTTP
// client reports changes which failures start a cooldown or end the attempts.
bool is_timeout_text(const std::string& error) { return mentions(error, {"read timed out", "timeout"}); }
bool is_name_failure_text(const std::string& error) {
    return mentions(error, {"getaddrinfo", "failed to resolve", "nameresolutionerror"});
}

// Whether `url` answers "/health" as this app (not the foreign "2.0.0").
bool proves_this_app(const std::string& url) {
    // The first JSON object received with status 200 decides at once; only the other outcomes use
    // up a try. A transport error or an unusable body waits 2 s before the next try, while another
    // status goes straight on. With every request timing out this takes about 3 × 6 + 2 × 2 = 22
    // s, so it belongs on a background thread.
    for (int i = 0; i < kHealthTries; ++i) {
        const auto reply = http_client::get(url + "/health", {}, kHealthTimeout);
        if (!reply.error.empty()) {
            if (i + 1 < kHealthTries) sleep_for(kHealthPause);
            continue;
        }
        if (reply.status != 200) continue;
        const auto body = reply.json();
        if (!body || !body->is_object()) {
            if (i + 1 < kHealthTries) sleep_for(kHealthPause);
            continue;
        }
        const auto version = body->find("version");
        // A missing or non-text version becomes "", which differs from "2.0.0" and therefore
        // counts as this app.
        const std::string v = version != body->end() && version->is_string() ? version->get<std::string>() : "";
        return text::trim(v) != "2.0.0";
    }
    return false;
}

}  // namespace

void _set_sleeper(Sleeper sleeper) {
    std::lock_guard lock(g_sleeper_mutex);
    g_sleeper = std::move(sleeper);
}

// The two reads fail separately: a company file that cannot be read still leaves the machine id.
// If only the token read throws, company_id stays set with an empty token, a pair register_base
// refuses to send.
Identity read_identity() {
    Identity who;
    try {
        who.company_id = db_server_sync::_get_local_company_id();
        who.token = db_server_sync::_get_local_api_token();
    } catch (...) {}
    try {
        who.machine_id = pairing::get_machine_id();
    } catch (...) {}
    return who;
}

std::string normalise_base(const std::string& base) {
    std::string b = text::trim(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

std::string lan_base(int port, const std::string& ipv4) {
    // A loopback address would point each phone at itself, so it gives no LAN base.
    if (port <= 0 || ipv4.empty() || ipv4 == "127.0.0.1") return "";
    return "http://" + ipv4 + ":" + std::to_string(port);
}

std::string channel_lan_base(int port) {
    if (port <= 0 || !local_servers::_is_local_server_healthy(port)) return "";
    return lan_base(port, local_servers::get_local_ip());
}

Json registration_body(const std::string& base, const std::string& lan, const std::optional<std::string>& channel,
                       const Identity& who) {
    // "lan_base" is present even when empty, unlike the optional keys below.
    Json body = {{"base", normalise_base(base)}, {"lan_base", lan}};
    if (channel) body["channel"] = *channel;
    if (!who.company_id.empty()) body["company_id"] = who.company_id;
    if (!who.machine_id.empty()) body["machine_id"] = who.machine_id;
    return body;
}

// Only failures without an HTTP answer are retried; any answer, good or bad, ends the call. The
// identity is read once, so all attempts send the same body and token.
Outcome register_base(const std::string& base, const std::string& lan, const std::optional<std::string>& channel,
                      const Attempts& attempts) {
    Outcome out;
    const std::string b = normalise_base(base);
    if (b.empty()) return out;
    const Identity who = read_identity();
    if (!who.company_id.empty() && who.token.empty()) return out;
    const std::string body = registration_body(b, lan, channel, who).dump();
    http_client::Headers headers = token_header(who);
    headers.emplace_back("Content-Type", "application/json");
    for (int attempt = 0; attempt < attempts.max_attempts; ++attempt) {
        // The warm-up comes once, before the first POST, which also gets the longer timeout (20 s
        // against 15 s) because the server may still be waking.
        if (attempt == 0) warm_up(who, channel);
        const double timeout = attempt == 0 ? kFirstPostTimeout : kLaterPostTimeout;
        const auto reply =
            http_client::request("POST", config::server_url() + "/api/desktop/register", headers, timeout, body);
        out.sent = true;
        if (reply.error.empty() && reply.status > 0) {
            // Must be tested before the status is turned into an error text: a revoked token leads
            // to pairing again and adds nothing to last_error.
            if (db_server_sync::_is_token_revoked_response(reply)) {
                pairing::mark_pairing_required();
                return out;
            }
            out.registered = reply.status == 200;
            // An answer other than 200 fills last_error too, for example "HTTP 503".
            if (!out.registered) out.last_error = "HTTP " + std::to_string(reply.status);
            return out;
        }
        out.last_error = reply.error;
        // The cooldown does not stop the attempts left in this call; the window heartbeat checks
        // it before its next registration.
        if (is_timeout_text(reply.error)) db_server_sync::_activate_server_cooldown(kTimeoutCooldown);
        // A host name that does not resolve ends the call without using the remaining attempts.
        if (is_name_failure_text(reply.error)) return out;
        // With pauses {1.0, 2.0} and four attempts the waits are 1, 2 and 2 s; nothing is slept
        // after the last attempt.
        if (attempt + 1 < attempts.max_attempts && !attempts.pauses.empty())
            sleep_for(attempts.pauses[std::min<std::size_t>(attempt, attempts.pauses.size() - 1)]);
    }
    return out;
}

// ---- the tunnel manager's side ----

bool RegistrationLoops::Shared::stopped() const {
    // Called without `mutex` held, so the owner's `stopping` may itself call running() or
    // base_of(). It runs on the loop threads, not on the owner's.
    return closed.load() || background::exiting() || (stopping && stopping());
}

RegistrationLoops::RegistrationLoops(Register register_once, std::function<bool()> stopping)
    : shared_(std::make_shared<Shared>()) {
    shared_->register_once = std::move(register_once);
    shared_->stopping = std::move(stopping);
}

// `closed` is set before the wait so that sleeping loops leave at their next step. It must not run
// on one of the counted threads, for instance from inside a callback, as it would then wait for
// itself.
RegistrationLoops::~RegistrationLoops() {
    shared_->closed = true;
    std::unique_lock lock(shared_->mutex);
    shared_->idle.wait(lock, [&] { return shared_->threads == 0; });
}

// Built on the caller's thread while the lambda is made, so the thread is counted before it starts
// and the destructor cannot miss it. The lambda holds it through a shared_ptr, so copying or
// moving the lambda does not count twice.
RegistrationLoops::Running::Running(std::shared_ptr<Shared> s) : shared(std::move(s)) {
    std::lock_guard lock(shared->mutex);
    ++shared->threads;
}

RegistrationLoops::Running::~Running() {
    std::lock_guard lock(shared->mutex);
    if (--shared->threads == 0) shared->idle.notify_all();
}

void RegistrationLoops::verify_identity_async(const std::string& base, const std::string& channel, TunnelProbe probe) {
    const std::string b = normalise_base(base);
    if (b.empty()) return;
    std::thread([running = std::make_shared<Running>(shared_), b, channel, probe = std::move(probe)] {
        background::Job job;
        const auto& shared = running->shared;
        try {
            for (int n = 0; n < 6; ++n) {
                if (shared->stopped()) return;
                // Without a proves_app callback no probe is made and the base stays unproven.
                if (probe.proves_app && probe.proves_app(b)) return;
                // The waits are 2, 4, 6, 8, 10 and 12 s, 42 s in all; the last one follows the
                // sixth failed probe and gives the tunnel a final chance to change.
                sleep_while(2.0 + 2.0 * n, [&] { return !shared->stopped(); });
            }
            if (shared->stopped()) return;
            // The tunnel may have been replaced during those waits, and a newer one must not be
            // restarted for the old base's failure. A missing callback counts as no longer
            // current.
            if (!probe.still_current || !probe.still_current(channel, b)) return;
            logging_config::get_logger()->warn("[{}] Túnel não provou expor o app em /health ({}) — reiniciando túnel.",
                                               channel, b);
            if (probe.unregister_and_restart) probe.unregister_and_restart(channel);
        } catch (const std::exception& e) {
            logging_config::get_logger()->warn("[{}] Falha na verificação de identidade do túnel: {}", channel,
                                               e.what());
        } catch (...) {}
    }).detach();
}

void RegistrationLoops::ensure(const std::string& base, const std::string& channel) {
    const std::string b = normalise_base(base);
    if (b.empty()) return;
    unsigned long generation = 0;
    {
        std::lock_guard lock(shared_->mutex);
        Channel& c = shared_->channels[channel];
        if (c.base == b && c.running) return;
        // The base alone cannot tell loops apart. When it goes A, B, A within one sleep, the first
        // loop would find its own base again and run beside the third; with generations 1, 2 and 3
        // it sees that it was replaced.
        generation = ++c.generation;
        c.base = b;
        // Set under the lock before the thread exists, so a second call for the same base returns
        // above instead of starting another loop.
        c.running = true;
    }
    std::thread([running = std::make_shared<Running>(shared_), b, channel, generation] {
        background::Job job;
        run(running->shared, b, channel, generation);
    }).detach();
}

// The new generation retires the loop, and the empty base tells it to send nothing more. The flag
// is cleared here because a retired loop no longer touches it.
void RegistrationLoops::forget(const std::string& channel) {
    std::lock_guard lock(shared_->mutex);
    Channel& c = shared_->channels[channel];
    c.base.clear();
    ++c.generation;
    c.running = false;
}

bool RegistrationLoops::running(const std::string& channel) const {
    std::lock_guard lock(shared_->mutex);
    // Uses find so that asking about an unknown channel does not create an entry.
    const auto it = shared_->channels.find(channel);
    return it != shared_->channels.end() && it->second.running;
}

std::string RegistrationLoops::base_of(const std::string& channel) const {
    std::lock_guard lock(shared_->mutex);
    const auto it = shared_->channels.find(channel);
    return it == shared_->channels.end() ? "" : it->second.base;
}

void RegistrationLoops::run(std::shared_ptr<Shared> shared, std::string base, std::string channel,
                            unsigned long generation) {
    auto stopped = [&] { return shared->stopped(); };
    // The channel's current base when this loop is no longer its own, else nothing.
    auto superseded = [&]() -> std::optional<std::string> {
        // An empty optional means this loop still owns the channel; an optional holding "" means
        // the channel was forgotten. The callers need that difference.
        std::lock_guard lock(shared->mutex);
        const Channel& c = shared->channels[channel];
        if (c.base == base && c.generation == generation) return std::nullopt;
        return c.base;
    };
    // An exception from the callback must not leave the thread, which would end the program, nor
    // stop the loop: the next cycle sends again.
    auto send = [&](const std::string& b) {
        try {
            (void)shared->register_once(b, channel);
        } catch (const std::exception& e) {
            logging_config::get_logger()->warn("[{}] Heartbeat exception ignorada (retomado no próximo ciclo): {}",
                                               channel, e.what());
        } catch (...) {}
    };
    while (!stopped()) {
        if (superseded()) break;
        send(base);
        // The old base's request may have reached the server after the new loop's first one. Since
        // the base registered last is the one used, the new base is sent once more before leaving.
        if (const auto now = superseded()) {
            if (!now->empty() && !stopped()) send(*now);
            break;
        }
        sleep_while(kLoopEvery, [&] { return !stopped() && !superseded(); });
    }
    std::lock_guard lock(shared->mutex);
    Channel& c = shared->channels[channel];
    // Only the loop that still owns the channel clears the flag; a replaced one would otherwise
    // mark its successor as not running.
    if (c.base == base && c.generation == generation) c.running = false;
}

// ---- the main window's side ----

namespace {

std::mutex g_failure_log_mutex;
// So far in the past that the first failure is logged whatever the clock reads.
double g_last_failure_log = -1e18;

void log_window_failure(const std::string& error) {
    {
        std::lock_guard lock(g_failure_log_mutex);
        const double now = monotonic_seconds();
        // One limit covers all errors: a different error within the 300 s is dropped too.
        if (now - g_last_failure_log < kFailureLogEvery) return;
        g_last_failure_log = now;
    }
    logging_config::get_logger()->warn("Falha ao registrar URL do desktop no Render: {}", error);
}

}  // namespace

bool register_window_base(const std::string& url, int server_port, int max_attempts) {
    try {
        const std::string base = normalise_base(url);
        if (base.empty()) return false;
        const std::string lan = lan_base(server_port, local_servers::get_local_ip());
        // An address that does not prove itself is neither registered nor logged; the caller only
        // sees false.
        if (!proves_this_app(base)) return false;
        const Outcome out =
            register_base(base, lan, std::nullopt, {.max_attempts = max_attempts, .pauses = {1.0, 2.0}});
        if (out.registered) return true;
        // A refusal before sending has `sent` false and is not logged, nor is a revoked token met
        // on the first attempt, which leaves last_error empty.
        if (out.sent && !out.last_error.empty()) log_window_failure(out.last_error);
        return false;
    } catch (const std::exception& e) {
        log_window_failure(e.what());
        return false;
    }
}

double heartbeat_wait_seconds(int failures) {
    if (failures <= 0) return kHeartbeatEvery;
    // One failure waits 75 s, two 105 s, eight 285 s; from nine on, where the sum would be 315 s,
    // the wait stays at 300 s.
    return std::min(45.0 + 30.0 * failures, 300.0);
}

WindowHeartbeat::WindowHeartbeat() : shared_(std::make_shared<Shared>()) {}

// The heartbeat reads the port again for each registration, so a new one is used from the next one
// on.
void WindowHeartbeat::set_server_port(int port) {
    std::lock_guard lock(shared_->mutex);
    shared_->server_port = port;
}

WindowHeartbeat::~WindowHeartbeat() { stop(); }

// Final for this object: `stopped` is not reset, so later ensure and register_async calls do
// nothing. Clearing the URL is what ends the loop, as ensure never stores an empty one. It does
// not wait for the thread.
void WindowHeartbeat::stop() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    shared_->url.clear();
}

std::string WindowHeartbeat::url() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->url;
}

bool WindowHeartbeat::running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

void WindowHeartbeat::ensure(const std::string& url) {
    const std::string u = normalise_base(url);
    if (u.empty()) return;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) return;
        if (shared_->url == u && shared_->running) return;
        shared_->url = u;
        shared_->running = true;
    }
    // The thread gets its own shared_ptr to the state, so it can finish a request after the window
    // object is gone.
    std::thread(run, shared_, u).detach();
}

void WindowHeartbeat::register_async(const std::string& url, bool force) {
    const std::string u = normalise_base(url);
    if (u.empty()) return;
    int port = 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) return;
        const double now = monotonic_seconds();
        // The time is taken when a registration starts, and a forced one counts as well: after a
        // forced call at second 100, an unforced one at 105 is dropped and one at 108 goes
        // through.
        if (!force && now - shared_->last_async < kAsyncEvery) return;
        shared_->last_async = now;
        port = shared_->server_port;
    }
    std::thread([u, port] {
        background::Job job;
        try {
            (void)register_window_base(u, port);
        } catch (...) {}
    }).detach();
}

void WindowHeartbeat::run(std::shared_ptr<Shared> shared, std::string url) {
    auto current = [&] {
        std::lock_guard lock(shared->mutex);
        return shared->url;
    };
    auto port = [&] {
        std::lock_guard lock(shared->mutex);
        return shared->server_port;
    };
    background::Job job;
    int failures = 0;
    while (current() == url && !background::exiting()) {
        // A pass during a cooldown sends nothing and leaves the failure count as it was, so the
        // cooldown does not lengthen later waits.
        if (db_server_sync::_is_server_dns_cooldown_active() || db_server_sync::_is_server_cooldown_active()) {
            sleep_while(kCooldownSleep, [&] { return current() == url; });
            continue;
        }
        bool ok = false;
        try {
            // After a failure this extra warm-up is skipped until a registration succeeds again.
            if (failures == 0) (void)db_server_sync::_warmup_server_if_needed();
            // One attempt per pass is enough, because the loop itself is the retry and its wait
            // grows with the failures.
            ok = register_window_base(url, port(), 1);
        } catch (...) {}
        failures = ok ? 0 : failures + 1;
        const std::string now = current();
        if (now != url) {
            // Sent once more for the same reason as in the channel loops: the request just
            // finished may have put the old address last.
            if (!now.empty()) (void)register_window_base(now, port(), 1);
            break;
        }
        sleep_while(heartbeat_wait_seconds(failures), [&] { return current() == url; });
    }
    std::lock_guard lock(shared->mutex);
    // If another URL was set meanwhile, the flag belongs to that URL's thread and is left alone.
    if (shared->url == url) shared->running = false;
}

}  // namespace desktop_registration
