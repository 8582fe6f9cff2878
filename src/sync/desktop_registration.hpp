#pragma once
// Keeps the hosted server's record of where this desktop can be reached fresh:
// POST "/api/desktop/register" with the public base (a tunnel or a server
// address), the LAN base and the paired company. The hosted server relays the
// phones' requests only through the base registered last, and only for a few
// minutes, so two senders repeat it: one loop per tunnel channel (the tunnel
// manager's) and the main window's heartbeat for the address it shows.
//
// No request failure is shown to anyone; a revoked token hands over to
// re-pairing, after which nothing is sent until the desktop is paired again.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/text/json_utils.hpp"

namespace desktop_registration {

// Who the desktop is, read from the paired company file on each registration.
struct Identity {
    std::string company_id;  // canonical, "" when not paired
    std::string token;       // "" when none is stored
    std::string machine_id;  // "" when it cannot be read
};
Identity read_identity();

// Trimmed, without trailing "/".
std::string normalise_base(const std::string& base);
// "http://<outbound IPv4>:<port>", or "" for 127.0.0.1 or a port not above 0.
std::string lan_base(int port, const std::string& ipv4);
// A channel's LAN base: "" when its server does not answer its health check,
// so the phones are never sent to a port where nothing of ours listens.
std::string channel_lan_base(int port);
// The registration body; "channel", "company_id" and "machine_id" only when known.
Json registration_body(const std::string& base, const std::string& lan, const std::optional<std::string>& channel,
                       const Identity& who);

// One registration with its attempts. `pauses[i]` is the wait after the
// (i+1)-th failed attempt without an answer (the last one repeats).
struct Attempts {
    int max_attempts = 2;
    std::vector<double> pauses{1.0};
};
struct Outcome {
    bool registered = false;  // the server answered 200
    bool sent = false;        // at least one request left
    std::string last_error;   // the last failure without an answer
};
// Refuses without a base, and for a company without a token (nothing sent);
// an unpaired desktop sends without company and token, which the server refuses.
Outcome register_base(const std::string& base, const std::string& lan, const std::optional<std::string>& channel,
                      const Attempts& attempts);

// ---- the tunnel manager's side ----

// What the identity check needs from the manager.
struct TunnelProbe {
    // The public probe of a base: true when it proved the app, or could not be reached.
    std::function<bool(const std::string& base)> proves_app;
    // Whether the channel's tunnel client still runs with this base as its URL.
    std::function<bool(const std::string& channel, const std::string& base)> still_current;
    // The base unregistration (at most once a minute) and a forced restart.
    std::function<void(const std::string& channel)> unregister_and_restart;
};
// One registration loop per channel: every 30 s, for as long as the channel's
// base stays the same. A new base ends the old loop (which registers the new
// base once when the change came during its request). The threads it starts
// call back into their owner, so its end waits for them (a request in flight
// at most).
class RegistrationLoops {
public:
    // `register_once(base, channel)` sends one registration (and starts the
    // identity check on success); `stopping()` ends every loop.
    using Register = std::function<bool(const std::string& base, const std::string& channel)>;
    RegistrationLoops(Register register_once, std::function<bool()> stopping);
    ~RegistrationLoops();

    void ensure(const std::string& base, const std::string& channel);
    // Six probes with pauses of 2, 4 … 12 s on a thread of its own; a base
    // that never proves the app while its tunnel still runs is unregistered
    // and the tunnel restarted. A base that does not answer counts as proven.
    void verify_identity_async(const std::string& base, const std::string& channel, TunnelProbe probe);
    // The channel's tunnel ended with its URL cleared: its loop ends.
    void forget(const std::string& channel);
    bool running(const std::string& channel) const;
    std::string base_of(const std::string& channel) const;

private:
    struct Channel {
        std::string base;
        bool running = false;
        unsigned long generation = 0;
    };
    struct Shared {
        std::mutex mutex;
        std::map<std::string, Channel> channels;
        Register register_once;
        std::function<bool()> stopping;
        std::atomic<bool> closed{false};
        std::condition_variable idle;
        int threads = 0;  // under `mutex`
        bool stopped() const;
    };
    // Counts a thread of this object for as long as it lives.
    struct Running {
        explicit Running(std::shared_ptr<Shared> s);
        ~Running();
        std::shared_ptr<Shared> shared;
    };
    static void run(std::shared_ptr<Shared> shared, std::string base, std::string channel, unsigned long generation);
    std::shared_ptr<Shared> shared_;
};

// ---- the main window's side ----

// One registration of the window's address: first proven to be this app
// ("/health" answering 200 with a JSON object whose "version" is not the
// foreign "2.0.0", up to 3 tries of 6 s), then up to `max_attempts` attempts
// (pauses 1 s, then 2 s). A failure is logged at most once per 300 s.
bool register_window_base(const std::string& url, int server_port, int max_attempts = 3);

// The window's heartbeat and its asynchronous registration, shared by the
// window and the threads it starts (which may outlive it).
class WindowHeartbeat {
public:
    WindowHeartbeat();
    ~WindowHeartbeat();

    // The port of the window's own web server, for the LAN base.
    void set_server_port(int port);
    // Makes sure the heartbeat runs for this URL (another URL ends the old one).
    void ensure(const std::string& url);
    // The window registration on a thread of its own; unless forced, at most one every 8 s.
    void register_async(const std::string& url, bool force = false);
    // Ends the heartbeat (the window goes).
    void stop();

    std::string url() const;
    bool running() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::string url;
        bool running = false;
        bool stopped = false;
        double last_async = -1e18;
        int server_port = 0;
    };
    static void run(std::shared_ptr<Shared> shared, std::string url);
    std::shared_ptr<Shared> shared_;
};

// The wait before the heartbeat's next registration after `failures` failed ones.
double heartbeat_wait_seconds(int failures);

// Tests: what every wait of this module sleeps with (one call per second of a
// long wait, so a change is seen within a second); nullptr puts back real sleeping.
using Sleeper = std::function<void(double seconds)>;
void _set_sleeper(Sleeper sleeper);

}  // namespace desktop_registration
