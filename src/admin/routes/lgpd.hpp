#pragma once
// The company's own data rights (LGPD) and its API token, under "/api/company":
//
//     POST /api/company/api-token        {"email", "password"} -> {"success", "company_id", "api_token"}
//     GET  /api/company/export-data      the company's files as "LGPD_EXPORT_<id>_<local time>.zip"
//     POST /api/company/delete-me        {"confirmation": "CONFIRMO EXCLUSÃO", "company_id"}
//     GET  /api/company/data-categories  what is kept, why and for how long
//
// The token is issued once and kept; every try goes through the login
// throttle, an unknown e-mail counting like a wrong password. Export,
// deletion and categories take the company the access guards fixed; a
// floor app's session opens none of them. The deletion is refused on the
// desktop, whose data folder is the program folder.

#include "server/web/app.hpp"

namespace admin::routes::lgpd {

void register_routes(server::App& app);

}  // namespace admin::routes::lgpd
