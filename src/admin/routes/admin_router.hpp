#pragma once
// The operator API under "/api/admin": login, logout and the health summary.
// "/api/admin/" is public for the request authentication, so every operator
// route checks the credential itself (admin_auth::require_admin).

#include <string_view>

#include "server/web/app.hpp"

namespace admin::routes::admin_router {

// public_url: the server's public address, an allowed origin of operator calls.
void register_routes(server::App& app, std::string_view public_url);

}  // namespace admin::routes::admin_router
