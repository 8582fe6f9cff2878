#pragma once
// Routes of report folders and files ("/api/files", "/api/download/", "/api/folders").

#include "server/web/app.hpp"

namespace server::routes::files {

void register_routes(App& app);

}  // namespace server::routes::files
