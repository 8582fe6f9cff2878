#pragma once
// The desktop's local web servers without a window: the in-process server on
// the "app" channel and the channel servers ("consulta", "docs", "arquivos"),
// child processes of this same program in its "--server-only" mode over the
// same data folder. Here: the port choice, the health check, the children's
// command line and their table, the machine's LAN address, and the Windows
// firewall rule and port freeing as text (run only on Windows).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/process.hpp"

namespace local_servers {

namespace fs = std::filesystem;

// A health answer with one of these versions comes from another program.
inline const std::set<std::string, std::less<>> _FOREIGN_HEALTH_VERSIONS{"2.0.0"};

// The channels beside "app", in the order their ports are chosen.
inline const std::vector<std::string> kChannelServers{"consulta", "docs", "arquivos"};

// Whether a TCP socket with address reuse set binds the port on 0.0.0.0.
bool port_binds(int port);

// The first port of base_port..base_port+attempts-1 that is not reserved and
// binds; base_port when none does.
int _find_free_port_near(int base_port, const std::set<int>& reserved = {}, int attempts = 40);

// GET http://127.0.0.1:<port>/health answers 200 with {"status": "ok"} (any
// case) and a version that is not a foreign one. Any failure is false.
bool _is_local_server_healthy(int port, double timeout_seconds = 1.0);

struct ServerOnlyCommand {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // over the desktop's own environment
    fs::path working_dir;
};

// The channel server's command line: `executable` (this program's own when
// empty) "--server-only" "--port" P "--channel" C, with PORT,
// DESKTOP_SERVER_CHANNEL and DESKTOP_DISABLE_TUNNEL_WATCHDOG=1, working in the
// program folder. `session_secret`, the key of the desktop's own browser
// sessions, goes along as SESSION_SECRET unless the environment sets one
// already, so a web-app login holds on every port.
ServerOnlyCommand _build_server_only_command(int port, const std::string& channel, const fs::path& executable = {},
                                             const std::string& session_secret = "");

// The outbound IPv4 (a UDP socket connected towards 192.0.2.1:80: nothing is
// sent), "127.0.0.1" on error.
std::string get_local_ip();
// 10/8, 172.16/12, 192.168/16.
bool is_private_ipv4(std::string_view ip);
// The first private IPv4 among the outbound one, those the host name resolves
// to and the host name's single address; else "127.0.0.1".
std::string get_best_local_ip();

// ---- the channel servers' table ----

// Channel name -> its child process, shared by the threads that start, reuse
// and stop the children (never held across a wait).
class ChannelProcessTable {
public:
    std::optional<platform::ChildProcess> get(const std::string& channel) const;
    // Puts the child under the channel; an earlier child still running there is
    // handed back to be stopped (it would otherwise keep running unseen), and so
    // is the new child itself once the table is closed.
    std::optional<platform::ChildProcess> put(const std::string& channel, platform::ChildProcess child);
    std::map<std::string, platform::ChildProcess> take_all();
    // The desktop is closing: every child is handed over to be stopped and no
    // new one is kept from now on.
    std::map<std::string, platform::ChildProcess> close();
    bool closed() const;
    std::map<std::string, std::int64_t> pids() const;
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, platform::ChildProcess> children_;
    bool closed_ = false;
};

struct ChannelLaunch {
    fs::path executable;         // "" is this program
    std::string session_secret;  // see _build_server_only_command
    // The waits, shortened only by tests.
    std::chrono::milliseconds health_wait{10000};
    std::chrono::milliseconds health_step{400};
    double health_timeout_seconds = 0.8;
};

// True when the channel's server answers its health check: "app" at once (it
// runs in the desktop process), a live healthy child is reused, otherwise a new
// child is started and waited for (10 s at 0.4 s, less when it exits).
bool start_channel_server(ChannelProcessTable& table, const std::string& channel, int port,
                          const ChannelLaunch& launch = {});

// Ends every child of the table (each asked to end, given `grace`, then killed
// with its process group) and empties the table; `close_table` also keeps any
// child started later from staying (see ChannelProcessTable::close).
void stop_channel_servers(ChannelProcessTable& table, std::chrono::milliseconds grace = std::chrono::seconds(2),
                          bool close_table = false);

// ---- Windows: firewall rule, freeing the ports, ending a process tree ----

// Runs a command without a window, output discarded; answers its exit code.
using CommandRunner = std::function<int(const std::vector<std::string>& argv)>;

std::vector<std::string> _firewall_show_rule_argv(int port);
std::vector<std::string> _firewall_add_rule_argv(int port);
// Adds the rule for the port only when "show rule" finds none; answers the
// commands run, in order.
std::vector<std::vector<std::string>> _ensure_firewall_port_with(int port, const CommandRunner& run);
// On Windows the rule for the port; elsewhere it logs once and does nothing.
void _ensure_firewall_port(int port);

// One line of the system's TCP listener table.
struct Listener {
    int port = 0;
    std::int64_t pid = 0;
    fs::path image;  // the listening process's executable
};
// How many ports from the app port up are freed at a start (app port included).
inline constexpr int kFreedPorts = 7;
// The processes to stop: those listening on app_port..app_port+6 that run this
// program's image, never this process nor one of its children.
std::vector<std::int64_t> _stale_listener_pids(const std::vector<Listener>& table, int app_port,
                                               const fs::path& own_image, std::int64_t own_pid,
                                               const std::set<std::int64_t>& own_children);
std::vector<std::string> _taskkill_argv(std::int64_t pid);
// On Windows, stops earlier instances of this program listening on the seven
// ports; elsewhere it logs once and does nothing.
void _free_local_server_ports(int app_port, const std::set<std::int64_t>& own_children);

}  // namespace local_servers
