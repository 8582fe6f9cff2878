#pragma once
// Routes of the TV monitor ("/api/tv/").

#include "server/web/app.hpp"

namespace server::routes::tv_monitor {

void register_routes(App& app);

}  // namespace server::routes::tv_monitor
