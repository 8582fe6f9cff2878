#pragma once
// Routes of descida and subida orders ("/api/descida/", "/api/subida/").

#include "server/web/app.hpp"

namespace server::routes::fluxo {

void register_routes(App& app);

}  // namespace server::routes::fluxo
