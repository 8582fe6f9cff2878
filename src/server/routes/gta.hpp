#pragma once
// Routes of the GTA actions and their "/direct" twins ("/api/gta/").

#include "server/web/app.hpp"

namespace server::routes::gta {

void register_routes(App& app);

}  // namespace server::routes::gta
