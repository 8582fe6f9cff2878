#pragma once
// The desktop's one tunnel manager: every 5 s its watchdog reads the
// remote-access choice ("remote_config.json") and brings the world in line
// with it. Nothing chosen: no tunnel runs. A manual server ("Servidor"): its
// address is every channel's public base. A tunnel provider: one client
// exposes the "app" port, started through the launchers and started again when
// it dies, when the local server stops answering as this program, or when
// another program holds the port; the other channels publish the same address.
//
//     auto& m = desktop_tunnel_manager::desktop_tunnel_manager();
//     m.start_watchdog(8000, {{"consulta", 8001}});
//     m.get_status("docs").public_url;
//
// Every field lives under one re-entrant lock that is never held across a
// request, a launch or a wait for a process. The manager itself never switches
// remote access on: only a persisted choice starts anything.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/process.hpp"
#include "sync/desktop_registration.hpp"
#include "sync/remote_config.hpp"

namespace desktop_tunnel_manager {

// The channels, in this order; only "app" ever holds a tunnel client.
inline const std::vector<std::string> CHANNELS{"app", "consulta", "docs", "arquivos"};

// Trimmed, lower-cased; "", "default", "principal", "dados" and any unknown
// name give "app"; "files" and "pastas" give "arquivos".
std::string normalise_channel(std::string_view channel);

enum class LocalHealth { app, foreign, slow, down };
// What a public address answered on /health: this program, something else, or nothing.
enum class PublicHealth { app, other, silent };

struct ChannelSummary {
    std::string public_url, status, last_error;
    bool process_alive = false;
    int server_port = 8000;
};

struct Status {
    std::string channel;
    std::string provider, config_value;
    bool persist_provider = false;
    std::string public_url, status, last_error;
    bool process_alive = false;
    int server_port = 8000;
    std::map<std::string, ChannelSummary> channels;
};

class DesktopTunnelManager {
public:
    DesktopTunnelManager();
    // Stops everything and waits for starts still running.
    ~DesktopTunnelManager();
    DesktopTunnelManager(const DesktopTunnelManager&) = delete;
    DesktopTunnelManager& operator=(const DesktopTunnelManager&) = delete;

    // A port given above 0 becomes the app port and the "app" channel's; each
    // named channel's port above 0 is taken. Starts the watchdog thread unless
    // one runs.
    void start_watchdog(std::optional<int> server_port = std::nullopt,
                        const std::map<std::string, int>& channel_ports = {});
    // The port-taking half of start_watchdog, without the thread.
    void _set_ports(std::optional<int> server_port, const std::map<std::string, int>& channel_ports);
    // Marks the channel (every channel when none) for a restart; `force` also
    // lifts the gap since the last start.
    void request_restart(bool force = false, const std::optional<std::string>& channel = std::nullopt);
    // Saves the choice, takes the ports given, forces a restart of every
    // channel and shows "starting" (a persisted provider) or "idle".
    remote_config::Choice configure_and_restart(const std::string& provider, const std::string& config_value,
                                                bool persist_provider, std::optional<int> server_port = std::nullopt,
                                                const std::map<std::string, int>& channel_ports = {});
    // Ends the watchdog and every client; every status "stopped".
    void stop();

    bool is_process_alive(const std::string& channel = "app");
    platform::ChildProcess get_process(const std::string& channel = "app");
    std::string get_public_url(const std::string& channel = "app");
    Status get_status(const std::string& channel = "app");
    std::map<std::string, ChannelSummary> get_all_statuses();

    // The remote-access file, with the cloudflared lookup deciding Cloudflare.
    remote_config::Choice load_config();
    remote_config::Choice save_config(const std::string& provider, const std::string& config_value,
                                      bool persist_provider);
    remote_config::Normalised normalize_saved_remote_provider(const std::string& provider,
                                                              const std::string& config_value = "");
    std::string _get_default_remote_provider() const { return remote_config::kDefaultProvider; }
    std::filesystem::path config_path() const { return remote_config::config_path(); }

    // ---- probes ----
    LocalHealth _probe_local_health(int port, std::optional<double> timeout = std::nullopt);
    PublicHealth _probe_public_tunnel(const std::string& url);
    // No answer counts as true: only an answer proves the address leads elsewhere.
    bool _public_tunnel_is_app(const std::string& url);
    bool _local_port_is_app(int port) { return _probe_local_health(port) == LocalHealth::app; }
    bool _local_port_is_foreign_server(int port) { return _probe_local_health(port) == LocalHealth::foreign; }
    int _find_app_port_near(int base_port, int attempts = 100, std::optional<double> timeout = std::nullopt);
    int _resolve_real_app_port(const std::string& channel);
    void _unregister_stale_base(const std::string& channel);

    // ---- the watchdog's steps ----
    void _sync_desired_state();  // one cycle
    void _start_tunnel_wrapper(const std::string& provider, const std::string& config_value,
                               const std::string& channel);
    void _stop_current_process(const std::string& channel, bool clear_public_url = false);
    int _get_channel_port(const std::string& channel);
    // Keeps the channel registered with the hosted server at `base`: one loop
    // per channel, every 30 s (sync/desktop_registration).
    void _ensure_registration_loop(const std::string& base, const std::string& channel);
    // One registration of the channel's base (its LAN base only while its
    // server answers); on success the identity check of the base starts.
    bool _register_desktop_base_once(const std::string& url, const std::string& channel);
    // Six probes of the public base; a base that answers as another server
    // while its tunnel still runs is unregistered and its tunnel restarted.
    void _verify_tunnel_identity_async(const std::string& base, const std::string& channel);

    // ---- tests ----
    using Clock = std::function<double()>;  // epoch seconds
    void _set_clock(Clock clock);
    // The probes' time-outs (local 4 s, public 6 s, scan 0.6 s by default).
    void _set_probe_timeouts(double local, double public_url, double scan);
    // How many ports above the app's the cycle and the launches scan (100):
    // tests share the machine with other programs' servers.
    void _set_scan_attempts(int attempts);
    // Waits until no start runs; false after `seconds`.
    bool _wait_for_starts(double seconds);
    int _starts_begun() const { return starts_begun_.load(); }
    int _scans_run() const { return scans_run_.load(); }  // port scans that probed (not cached)

private:
    struct Channel {
        platform::ChildProcess process;
        std::string public_url;
        std::string status = "idle";
        std::string last_error;
        double last_start = 0;
        bool fallback = false;
        double fallback_retry = 0;
        bool restart = false;
        std::string loop_base;
        bool loop_running = false;
        long loop_generation = 0;
        int failures = 0;
        double last_unregister = 0;
        bool unregistered_once = false;
        int port = 8000;
    };

    double now() const;
    // A tunnel start on behalf of the manager as it was at `epoch`.
    void run_start(const std::string& provider, const std::string& config_value, const std::string& channel,
                   long epoch);
    void queue_start(const std::string& provider, const std::string& config_value, const std::string& channel,
                     long epoch);
    void app_channel_cycle(const std::string& provider, const std::string& config_value, long epoch);
    void auxiliary_channels_cycle();
    ChannelSummary summary_locked(const std::string& channel);
    void watchdog_loop(std::shared_ptr<std::atomic<bool>> stop_flag);
    std::string config_stamp() const;
    int scan_attempts() const;

    mutable std::recursive_mutex mutex_;
    std::map<std::string, Channel> channels_;
    std::set<std::string> starting_;
    int app_port_ = 8000;
    std::string last_provider_, last_value_;
    bool last_persist_ = false;
    bool seen_config_ = false;
    long epoch_ = 0;  // stop() and configure_and_restart() move it on: a start begun before keeps nothing

    std::shared_ptr<std::atomic<bool>> watchdog_stop_;  // the running watchdog's own flag
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::atomic<int> loops_running_{0};

    mutable std::mutex cache_mutex_;
    std::map<std::string, std::pair<double, PublicHealth>> public_cache_;
    std::map<std::string, std::pair<double, int>> scan_cache_;

    Clock clock_;
    double local_timeout_ = 4.0, public_timeout_ = 6.0, scan_timeout_ = 0.6;
    int scan_attempts_ = 100;
    std::atomic<int> starts_begun_{0};
    std::atomic<int> scans_run_{0};

    // Last, so it goes first: its threads call back into the members above.
    std::unique_ptr<desktop_registration::RegistrationLoops> registration_;
};

// The desktop's single manager (never destroyed: its threads may outlive main).
DesktopTunnelManager& desktop_tunnel_manager();

}  // namespace desktop_tunnel_manager
