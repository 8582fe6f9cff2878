#pragma once
// The two tunnel clients the desktop can run for its "app" port: Cloudflare's
// quick tunnels (`cloudflared`) and Localtunnel (its command-line client on
// Node, or an "lt" command). Here: finding (and, on Windows, fetching) the
// cloudflared client, starting either client as a child in its own process
// group, reading both of its output streams to the end, telling its public
// address or its failure from what it prints, and the stable Localtunnel
// subdomain of a desktop.
//
// A launch answers a process and a URL on success, or no process, an empty URL
// and a Portuguese error; a failed launch leaves none of its children running.
//
// Settings: CLOUDFLARE_QUICK_TUNNEL_DOMAIN (the quick tunnels' domain,
// "trycloudflare.com"); CLOUDFLARED_DOWNLOAD_URL and CLOUDFLARED_SHA256 (set by
// the release build: the client fetched on Windows and the digest it must
// have); TUNNEL_LAUNCH_WAIT_SCALE (a factor on every wait of a launch, 1 unless
// a test makes them shorter). Under OUTGOING_ALLOW_LOOPBACK (tests) the
// quick-tunnel address may also be "http://" and carry a port.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/process.hpp"

namespace tunnel_launchers {

namespace fs = std::filesystem;

inline constexpr const char* kRateLimitMessage =
    "Cloudflare esta rate limitando (429). Aguarde alguns minutos e tente novamente, ou use Localtunnel como provedor.";

// ---- the cloudflared client ----

// A usable client: the program folder's, else "cloudflared.exe" or
// "cloudflared" on the search path, else (on Windows, at most once per 60 s) a
// fetched one; "" when there is none.
fs::path _get_cloudflared_exe_path();
bool _has_cloudflared();
// Fetches the release build's client into `folder` (the program folder by
// default): https only, at most 100 MiB, streamed into a temporary file whose
// SHA-256 must be CLOUDFLARED_SHA256 before it is renamed to "cloudflared.exe".
// The file's path, or "" (logged "Falha ao baixar cloudflared: " + why).
fs::path _download_cloudflared(const fs::path& folder = {});

// The executable `name` on the search path (PATH), or "".
fs::path find_on_path(const std::string& name);
// The folder the Localtunnel script is looked up under (the program folder).
fs::path _project_root();

// ---- launches ----

// The lines a client printed, each trimmed, per stream in arrival order. Two
// reader threads fill it until the streams close; after a launch they go on
// reading (a client must never block on a full pipe) but keep nothing more.
class ClientOutput {
public:
    void add(bool error_stream, std::string line);
    void stop_keeping();
    // Lines of a stream from index `from` on.
    std::vector<std::string> since(bool error_stream, std::size_t from) const;
    // Every kept line in arrival order.
    std::vector<std::string> all() const;
    void reader_done();
    // Waits until both readers ended, at most `limit`.
    bool wait_readers(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> out_, err_, all_;
    bool keeping_ = true;
    int readers_done_ = 0;
};

struct Launch {
    platform::ChildProcess process;  // empty on failure
    std::string url;                 // without trailing "/"
    std::string error;
    bool ok() const { return process.valid() && !url.empty(); }
};

// What a launch needs from the tunnel manager.
struct LaunchContext {
    std::string channel = "app";
    // The port the client forwards to, asked right before each start.
    std::function<int()> resolve_port;
};

// Ends a client and its process group: terminate, 3 s, then kill.
void _terminate_process(const platform::ChildProcess& process);

// "tunnel" "--url" "http://127.0.0.1:<port>" "--output" "json", up to 25 s for its address.
Launch _launch_cloudflare(const LaunchContext& context);
// "lt" (or node with the script) "--port" P "--subdomain" S, up to 3 attempts of 20 s.
Launch _launch_localtunnel(const std::string& config_value, const LaunchContext& context);

// ---- the subdomain ----

// "quelmaro-" + the paired company id (else the machine id, else the time),
// lower-cased to a-z, 0-9 and "-"; a slug longer than 24 or with "-" becomes
// the first 16 hexadecimal digits of its MD5; "quelmaro" for an empty slug.
std::string _default_subdomain_seed();
std::string _slug_seed(const std::string& seed);
// The configured value (else the default seed) reduced to a-z, 0-9 and "-",
// with "-<channel>" appended for a channel other than "app".
std::string _build_localtunnel_subdomain(const std::string& config_value, const std::string& channel);

// The quick-tunnel address in a line, or "" (a ".tgz" line never is one).
std::string _quick_tunnel_url_in(const std::string& line);
// The launch waits' factor (TUNNEL_LAUNCH_WAIT_SCALE, at least 0.001; 1 when unset).
double _wait_scale();

}  // namespace tunnel_launchers
