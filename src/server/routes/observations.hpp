#pragma once
// Routes of the observation placeholder ("/api/obs").

#include "server/web/app.hpp"

namespace server::routes::observations {

void register_routes(App& app);

}  // namespace server::routes::observations
