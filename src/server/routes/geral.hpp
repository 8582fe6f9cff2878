#pragma once
// General routes: the health probe of desktops, tunnels and load balancers.

#include "server/web/app.hpp"

namespace server::routes::geral {

void register_routes(App& app);

}  // namespace server::routes::geral
