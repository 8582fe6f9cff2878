#pragma once
// Routes of the desktop's corral syncs and maintenance ("/api/sync/").

#include "server/web/app.hpp"

namespace server::routes::sync {

void register_routes(App& app);

}  // namespace server::routes::sync
