#pragma once
// General routes: the health probe of desktops, tunnels and load balancers,
// the floor's totals, and the maintenance calls (clearing a company's records,
// starting the object-storage copy).

#include <functional>

#include "server/web/app.hpp"

namespace server::routes::geral {

// Who may start the hosted server's copy of every company's files.
using OperatorCheck = std::function<bool(const Request&)>;

void register_routes(App& app, OperatorCheck operator_check = {});

}  // namespace server::routes::geral
