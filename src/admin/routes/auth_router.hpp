#pragma once
// The company authentication API under "/api/auth": sign-up, the company
// login (master password, or an app password for the web app being opened),
// the per-app login, logout, and who the browser is. Wrong credentials answer
// 200 with "success": false; throttling 429, an unknown app 404, a bad body
// 422. Every path here is public for the request authentication.

#include <optional>
#include <string>
#include <string_view>

#include "server/web/app.hpp"

namespace admin::routes::auth_router {

// A redirect target taken from a request: a path of this site with one
// leading "/", without "//", a backslash or a control character; nothing for
// anything else.
std::optional<std::string> safe_redirect(std::string_view target);

void register_routes(server::App& app);

}  // namespace admin::routes::auth_router
