#pragma once
// Routes of the desktop's uploads of its files ("/upload-csv", "/upload-species", ...).

#include "server/web/app.hpp"

namespace server::routes::upload {

void register_routes(App& app);

}  // namespace server::routes::upload
