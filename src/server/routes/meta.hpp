#pragma once
// Routes of the daily goal ("/api/meta", "/api/meta-visualizador").

#include "server/web/app.hpp"

namespace server::routes::meta {

void register_routes(App& app);

}  // namespace server::routes::meta
