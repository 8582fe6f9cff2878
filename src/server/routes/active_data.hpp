#pragma once
// Routes of the active-data API ("/api/active-data/").

#include "server/web/app.hpp"

namespace server::routes::active_data {

void register_routes(App& app);

}  // namespace server::routes::active_data
