/*
 * Runs the auxiliary channel servers as child processes and answers the network questions around
 * them: free ports, health, the LAN address and the Windows firewall rule. start_channel_server
 * builds a command line, spawns it, records the child in a ChannelProcessTable and polls /health
 * until it answers or the wait ends. The table's mutex guards its children and its closed flag,
 * and is not held during a spawn, a probe or a wait. Once the table is closed, put hands a late
 * child back to be stopped, so a start racing with shutdown leaves no process behind.
 */
#include "sync/local_servers.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"

namespace local_servers {

namespace {

auto log() { return logging_config::get_logger("local_servers"); }

#ifdef _WIN32
using socket_t = SOCKET;
// Compared by equality because SOCKET is unsigned on Windows, where a "less than zero" test would
// miss the failure.
constexpr socket_t kNoSocket = INVALID_SOCKET;
void close_socket(socket_t s) { closesocket(s); }
#else
using socket_t = int;
constexpr socket_t kNoSocket = -1;
void close_socket(socket_t s) { ::close(s); }
#endif

std::string lowered_trimmed(const std::string& s) { return text::lower(text::trim(s)); }

// Logs the message the first time a Windows-only step is skipped here.
void log_once(std::atomic<bool>& done, const char* message) {
    // exchange reads and sets the flag in one step, so of two threads arriving together just one
    // logs.
    if (!done.exchange(true)) log()->info(message);
}

}  // namespace

bool port_binds(int port) {
    // Without the range check the cast below would wrap: 65536 becomes 0, which asks the system
    // for any free port and would bind.
    if (port <= 0 || port > 65535) return false;
    socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == kNoSocket) return false;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The port is released again at once, so the answer holds for this moment only; another
    // program may take it before the caller does.
    close_socket(s);
    return ok;
}

// Tries base_port upwards, skipping reserved ports: from 8000, with 8000 in use and 8001 reserved,
// the answer is 8002 if it binds. When no candidate fits, base_port itself comes back, so the
// result alone does not prove that a port is free.
int _find_free_port_near(int base_port, const std::set<int>& reserved, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        const int p = base_port + i;
        if (!reserved.count(p) && port_binds(p)) return p;
    }
    return base_port;
}

// Healthy means a 200 reply whose JSON object has a "status" of "ok", ignoring case and outer
// spaces, and whose version is not listed in _FOREIGN_HEALTH_VERSIONS. The version test keeps
// another program's server with a similar /health from passing as ours. Exceptions count as
// unhealthy, so polling loops need no handler.
bool _is_local_server_healthy(int port, double timeout_seconds) {
    try {
        const auto reply = http_client::perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/health",
                                                 .connect_timeout_seconds = timeout_seconds,
                                                 .timeout_seconds = timeout_seconds,
                                                 .max_body = 64 * 1024});
        if (!reply.error.empty() || reply.status != 200) return false;
        const auto body = reply.json();
        if (!body || !body->is_object()) return false;
        const auto status = body->find("status");
        if (status == body->end() || !status->is_string() || lowered_trimmed(status->get<std::string>()) != "ok")
            return false;
        std::string version;
        // A version that is not a string is compared by its JSON text, so the number 1.5 is looked
        // up as "1.5"; a missing one stays empty.
        if (auto v = body->find("version"); v != body->end())
            version = v->is_string() ? v->get<std::string>() : v->dump();
        return !_FOREIGN_HEALTH_VERSIONS.count(text::trim(version));
    } catch (...) {
        return false;
    }
}

ServerOnlyCommand _build_server_only_command(int port, const std::string& channel, const fs::path& executable,
                                             const std::string& session_secret) {
    ServerOnlyCommand c;
    const fs::path exe = executable.empty() ? platform::own_executable() : executable;
    c.argv = {exe.string(), "--server-only", "--port", std::to_string(port), "--channel", channel};
    c.env = {
        {"PORT", std::to_string(port)}, {"DESKTOP_SERVER_CHANNEL", channel}, {"DESKTOP_DISABLE_TUNNEL_WATCHDOG", "1"}};
    // A non-empty SESSION_SECRET in this process's own environment wins; the one passed in is
    // added only when that is unset or empty.
    const auto own = platform::get_env("SESSION_SECRET");
    if (!session_secret.empty() && (!own || own->empty())) c.env["SESSION_SECRET"] = session_secret;
    c.working_dir = utils::get_app_path();
    return c;
}

// Asks the routing table which source address would reach an outside host. No packet is sent, so
// the target, a documentation address, need not exist. Without a route the answer is loopback.
std::string get_local_ip() {
    socket_t s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == kNoSocket) return "127.0.0.1";
    std::string out = "127.0.0.1";
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
    // Connecting a datagram socket only picks the route and the source address.
    if (::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char buf[INET_ADDRSTRLEN] = {};
        // An all-zero source means the system chose no address, so loopback stays.
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) && local.sin_addr.s_addr != 0)
            out = buf;
    }
    close_socket(s);
    return out;
}

bool is_private_ipv4(std::string_view ip) {
    in_addr a{};
    if (::inet_pton(AF_INET, std::string(ip).c_str(), &a) != 1) return false;
    const std::uint32_t v = ntohl(a.s_addr);
    // The shifts need host byte order, with the first octet on top. They test 10/8, 172.16/12 and
    // 192.168/16. For the middle one the top 12 bits must be 172 * 16 + 1 = 2753: 172.16.x.x and
    // 172.31.x.x both give 2753, while 172.32.x.x gives 2754. Loopback and link-local addresses
    // are not private here.
    return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u);
}

namespace {

std::vector<std::string> host_name_addresses(bool first_only) {
    char host[256] = {};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
    // cut short.
    if (::gethostname(host, sizeof host - 1) != 0) throw std::runtime_error("gethostname falhou");
    addrinfo hints{};
    // Restricting the family to IPv4 is what makes the sockaddr_in cast below valid; fixing the
    // socket type avoids the same address coming back once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host, nullptr, &hints, &res); rc != 0)
        throw std::runtime_error(std::string("getaddrinfo: ") + gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        char buf[INET_ADDRSTRLEN] = {};
        auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        if (::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
        if (first_only && !out.empty()) break;
    }
    ::freeaddrinfo(res);
    return out;
}

}  // namespace

// Takes the first private address, asking the route first and the host name afterwards. The
// loopback fallback of get_local_ip is not private, so having no route moves on to the host name,
// as does a public address on the route. A step that throws is logged and the next one is tried.
std::string get_best_local_ip() {
    const std::vector<std::function<std::vector<std::string>()>> steps{
        [] { return std::vector<std::string>{get_local_ip()}; },
        [] { return host_name_addresses(false); },
        [] { return host_name_addresses(true); },
    };
    for (const auto& step : steps) {
        try {
            for (const auto& ip : step())
                if (is_private_ipv4(ip)) return ip;
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        }
    }
    return "127.0.0.1";
}

// ---- the channel servers' table ----

std::optional<platform::ChildProcess> ChannelProcessTable::get(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    auto it = children_.find(channel);
    if (it == children_.end()) return std::nullopt;
    // Returned by value, so the caller can probe the child without holding the lock.
    return it->second;
}

// Returns the child the caller must stop, if there is one: the new child itself when the table is
// closed, the replaced one when it still runs, otherwise nothing. Stopping is left to the caller
// because it can take seconds and the lock is held here.
std::optional<platform::ChildProcess> ChannelProcessTable::put(const std::string& channel,
                                                               platform::ChildProcess child) {
    std::lock_guard lock(mutex_);
    if (closed_) return child;
    auto [it, inserted] = children_.try_emplace(channel, child);
    if (inserted) return std::nullopt;
    platform::ChildProcess earlier = it->second;
    it->second = child;
    if (earlier.alive()) return earlier;
    return std::nullopt;
}

std::map<std::string, platform::ChildProcess> ChannelProcessTable::take_all() {
    std::lock_guard lock(mutex_);
    // Emptied under the lock, so two callers never receive the same entry. Unlike close, this
    // leaves the table open for later starts.
    return std::exchange(children_, {});
}

std::map<std::string, platform::ChildProcess> ChannelProcessTable::close() {
    std::lock_guard lock(mutex_);
    // Flag and emptying share one lock hold: a concurrent put either lands before it and its child
    // is in the returned map, or comes after it and gets its child back.
    closed_ = true;
    return std::exchange(children_, {});
}

bool ChannelProcessTable::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::map<std::string, std::int64_t> ChannelProcessTable::pids() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::int64_t> out;
    // Children that have exited are listed too, since an entry stays until it is replaced or
    // taken.
    for (const auto& [ch, child] : children_) out[ch] = child.pid();
    return out;
}

bool ChannelProcessTable::empty() const {
    std::lock_guard lock(mutex_);
    return children_.empty();
}

bool start_channel_server(ChannelProcessTable& table, const std::string& channel, int port,
                          const ChannelLaunch& launch) {
    const std::string ch = lowered_trimmed(channel);
    // "app" gets no child process here, so there is nothing to start and the call succeeds.
    if (ch == "app") return true;
    if (table.closed()) return false;
    // Both tests are needed: a live child may have stopped answering, and a healthy reply on the
    // port may come from a server this table does not hold.
    if (auto existing = table.get(ch);
        existing && existing->alive() && _is_local_server_healthy(port, launch.health_timeout_seconds))
        return true;

    const ServerOnlyCommand cmd = _build_server_only_command(port, ch, launch.executable, launch.session_secret);
    auto started = platform::spawn_process({.argv = cmd.argv, .env = cmd.env, .working_dir = cmd.working_dir});
    if (!started.ok) {
        log()->warn("Erro ao iniciar servidor auxiliar {}: {}", ch, started.error);
        return false;
    }
    // If the table closed during the spawn, put returns this very child and the stop below ends
    // it.
    const platform::ChildProcess child = started.process;
    // A child still running under the channel answered no health check: it
    // goes, so it never outlives the desktop unseen.
    if (auto earlier = table.put(ch, child)) earlier->stop(std::chrono::seconds(2));
    if (table.closed()) return false;  // the desktop closed meanwhile: the child went with it

    const auto deadline = std::chrono::steady_clock::now() + launch.health_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (_is_local_server_healthy(port, launch.health_timeout_seconds)) return true;
        // A child that has exited will not begin to answer, so the rest of the wait is skipped.
        if (!child.alive()) break;
        std::this_thread::sleep_for(launch.health_step);
    }
    // One last probe catches a server that came up during the final sleep, and is the only one
    // made when health_wait is zero.
    return _is_local_server_healthy(port, launch.health_timeout_seconds);
}

// With close_table the table also refuses later starts, as a shutdown needs; without it, channels
// can be started again afterwards.
void stop_channel_servers(ChannelProcessTable& table, std::chrono::milliseconds grace, bool close_table) {
    auto children = close_table ? table.close() : table.take_all();
    // Each is asked first, then all are waited for together.
    for (auto& [ch, child] : children) child.terminate();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& [ch, child] : children) {
        // All children share one deadline: with a grace of 3000 ms, if the first takes 2000 ms the
        // second has 1000 ms left. Past the deadline the value would be negative, hence the clamp
        // to zero below.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!child.wait_for(std::max(left, std::chrono::milliseconds(0)))) {
            child.kill();
            // Gives the killed process time to be gone before the next one is dealt with.
            child.wait_for(std::chrono::seconds(5));
        }
    }
}

// ---- Windows ----

std::vector<std::string> _firewall_show_rule_argv(int port) {
    return {"netsh", "advfirewall", "firewall", "show", "rule", "name=Tavernil_" + std::to_string(port)};
}

// The name must match the one in _firewall_show_rule_argv: netsh accepts duplicate names, so a
// mismatch would add another rule on each call. The rule admits inbound TCP on this one port, on
// networks marked private.
std::vector<std::string> _firewall_add_rule_argv(int port) {
    const std::string p = std::to_string(port);
    return {"netsh",        "advfirewall",        "firewall",        "add",
            "rule",         "name=Tavernil_" + p, "dir=in",          "action=allow",
            "protocol=TCP", "localport=" + p,     "profile=private", "enable=yes"};
}

// Returns the commands attempted, in order. Each is recorded before it runs, so one that throws is
// still listed. A non-zero answer to the query, including the -1 of run_hidden, leads to the add
// command, whose own result is ignored.
std::vector<std::vector<std::string>> _ensure_firewall_port_with(int port, const CommandRunner& run) {
    std::vector<std::vector<std::string>> ran;
    try {
        ran.push_back(_firewall_show_rule_argv(port));
        // netsh answers 0 when a rule of that name exists.
        if (run(ran.back()) == 0) return ran;
        ran.push_back(_firewall_add_rule_argv(port));
        run(ran.back());
    } catch (...) {
        // The rule is a convenience: a failure leaves the port as it was.
    }
    return ran;
}

namespace {

// Runs a command without a window and with its output discarded.
int run_hidden(const std::vector<std::string>& argv) {
    // Answers -1 when the command cannot start, runs past 15 s or leaves no exit code, so callers
    // see one failure value beside the real codes.
    auto r = platform::spawn_process({.argv = argv});
    if (!r.ok) return -1;
    if (!r.process.wait_for(std::chrono::seconds(15))) {
        r.process.kill();
        return -1;
    }
    return r.process.exit_code().value_or(-1);
}

}  // namespace

void _ensure_firewall_port(int port) {
    if (!platform::is_windows()) {
        static std::atomic<bool> logged{false};
        log_once(logged, "Regra de firewall só existe no Windows; nada a fazer.");
        return;
    }
    _ensure_firewall_port_with(port, run_hidden);
}

// Picks processes running this same executable that hold a port from app_port up to, but not
// including, app_port + kFreedPorts. This process and its known children are left out, and so is a
// listener whose image path is unknown, because it cannot be shown to be ours.
std::vector<std::int64_t> _stale_listener_pids(const std::vector<Listener>& table, int app_port,
                                               const fs::path& own_image, std::int64_t own_pid,
                                               const std::set<std::int64_t>& own_children) {
    // Windows paths compare without regard to case.
    auto same_image = [&own_image](const fs::path& image) {
        return !image.empty() &&
               text::lower(image.lexically_normal().string()) == text::lower(own_image.lexically_normal().string());
    };
    std::vector<std::int64_t> out;
    for (const auto& l : table) {
        if (l.port < app_port || l.port >= app_port + kFreedPorts) continue;
        if (l.pid <= 0 || l.pid == own_pid || own_children.count(l.pid)) continue;
        if (!same_image(l.image)) continue;
        // A process listening on two of the ports has two rows in the table but is listed once.
        if (std::find(out.begin(), out.end(), l.pid) == out.end()) out.push_back(l.pid);
    }
    return out;
}

// /T ends the process's descendants with it, and /F does so without asking them to close.
std::vector<std::string> _taskkill_argv(std::int64_t pid) {
    return {"taskkill", "/F", "/T", "/PID", std::to_string(pid)};
}

void _free_local_server_ports(int app_port, const std::set<std::int64_t>& own_children) {
    if (!platform::is_windows()) {
        static std::atomic<bool> logged{false};
        log_once(logged, "Liberação das portas locais só existe no Windows; nada a fazer.");
        return;
    }
    // The system's listener table is not read by this build: without it no
    // process is chosen, so nothing is stopped.
    const std::vector<Listener> table;
    for (std::int64_t pid : _stale_listener_pids(table, app_port, platform::own_executable(),
#ifdef _WIN32
                                                 static_cast<std::int64_t>(GetCurrentProcessId()),
#else
                                                 static_cast<std::int64_t>(::getpid()),
#endif
                                                 own_children))
        run_hidden(_taskkill_argv(pid));
}

}  // namespace local_servers
