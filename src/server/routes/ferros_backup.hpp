#pragma once
// Routes of the brands of the day ("/api/ferros/dia").

#include "server/web/app.hpp"

namespace server::routes::ferros_backup {

void register_routes(App& app);

}  // namespace server::routes::ferros_backup
