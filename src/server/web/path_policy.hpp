#pragma once
// Which paths the web server treats apart, in one place: the installable-app
// files served at fixed root addresses, the paths open without a session, and
// the paths the rate limiter and the metrics leave alone. The layers and the
// asset routes read these lists; nothing else keeps a copy.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server::path_policy {

// An installable-app file: its name in the static folder (also its root
// address, "/" + file) and the content type it is served with.
struct AppAsset {
    std::string_view file;
    std::string_view content_type;
};

// The web-app manifests, the service workers and the default logo.
std::span<const AppAsset> app_assets();

// True for "/", the app files above, and the public path families of the web
// apps, the login pages and the desktop exchange. A family matches the whole
// path or the path followed by "/"; one written with a final "/" only paths
// below it.
bool is_public_path(std::string_view path);

// Whether `path` belongs to a path family in the sense above.
bool in_family(std::string_view path, std::string_view family);

// Path prefixes the rate limiter never limits (bare prefixes: "/static" also
// covers "/staticx").
std::vector<std::string> rate_limit_excluded_paths();

// Paths whose answers take long to build (the metrics exposition): the HTTP
// server builds them on a thread of their own, one at a time.
bool runs_off_io_threads(std::string_view path);

// Paths answered without the database: the health check, the static folder,
// the app files, the public pages that show no company and the GTA module's
// status check. The HTTP server
// answers them on its I/O threads and the gate looks up no session for them,
// so they answer also while the database does not.
bool answers_without_database(std::string_view path);

// Path prefixes the request metrics never count.
std::vector<std::string> metrics_excluded_paths();

}  // namespace server::path_policy
