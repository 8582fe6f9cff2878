#pragma once
// The feature flags under "/api/feature-flags": the operator lists, reads,
// creates, changes, deletes and forces them (admin_auth::require_admin), and a
// company asks whether a flag is on for it (company_access guard):
//
//     GET    /api/feature-flags                     {"flags": [...]}
//     GET    /api/feature-flags/{name}              one flag
//     POST   /api/feature-flags                     create or replace
//     PATCH  /api/feature-flags/{name}              change the fields given
//     DELETE /api/feature-flags/{name}
//     POST   /api/feature-flags/{name}/kill-switch  ?enabled=true|false
//     GET    /api/feature-flags/check/{name}        {"enabled", "config"}

#include "server/web/app.hpp"

namespace admin::routes::feature_flags {

void register_routes(server::App& app);

}  // namespace admin::routes::feature_flags
