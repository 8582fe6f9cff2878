#pragma once
// The company panel's own calls under "/api/company" (hosted server only):
//
//     GET  /api/company/models                      the model catalogue
//     GET  /api/company/models/{folder}/image       a model's background image
//     GET  /api/company/models/{folder}/download    a model's files as a ZIP
//     POST /api/company/update-password             {"current_password", "new_password"}
//     POST /api/company/update-app-passwords        {"passwords": {slug: password}}
//     POST /api/company/sync-passwords?company_id=  {"master_password", "app_passwords"} with the API token
//
// All but the last take a panel session alone (a web-app session is 401);
// the texts of the two password routes carry HTML character references, as
// the panel inserts them into its page. A password change checks the table
// and the file before either is written, table first, in one registry
// transaction. App passwords are stored hashed; an empty one removes that
// app's password.

#include "server/web/app.hpp"

namespace admin::routes::company_router {

void register_routes(server::App& app);

}  // namespace admin::routes::company_router
