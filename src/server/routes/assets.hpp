#pragma once
// The installable-app files at their fixed root addresses: the web-app
// manifests, the service workers and the default logo, each taken from the
// static folder with a fixed content type, and two small JSON answers that let
// a client see that the server is up. A file missing from the static folder
// is a server error (500); nothing stands in for it.

#include <filesystem>

#include "server/web/app.hpp"

namespace server::routes::assets {

void register_routes(App& app, const std::filesystem::path& static_dir);

}  // namespace server::routes::assets
