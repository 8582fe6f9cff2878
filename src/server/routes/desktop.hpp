#pragma once
// Routes of desktop registration and update information ("/api/desktop/").

#include "server/web/app.hpp"

namespace server::routes::desktop {

void register_routes(App& app);

}  // namespace server::routes::desktop
