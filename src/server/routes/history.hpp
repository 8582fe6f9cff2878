#pragma once
// Routes of history browsing, search and pending actions ("/api/history/").

#include "server/web/app.hpp"

namespace server::routes::history {

void register_routes(App& app);

}  // namespace server::routes::history
