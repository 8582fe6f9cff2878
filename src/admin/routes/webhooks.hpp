#pragma once
// The company's webhook configurations under "/api/company/webhooks":
//
//     GET    /api/company/webhooks                      {"webhooks": [...], "supported_events": [...]}
//     GET    /api/company/webhooks/{id}                 one configuration
//     POST   /api/company/webhooks                      create (one per event type)
//     PATCH  /api/company/webhooks/{id}                 change the fields given
//     DELETE /api/company/webhooks/{id}
//     POST   /api/company/webhooks/{id}/test            a signed test delivery
//     POST   /api/company/webhooks/verify-signature     ?signature=&webhook_id= with the received body
//     GET    /api/company/webhooks/{id}/history         ?limit=&status=
//
// Reads take the company access guard, changes the company token guard; a
// change opened by a browser session must come from this site's own page, and
// a floor app's session changes nothing here. Configurations are found only
// by their id together with the caller's company.

#include "server/web/app.hpp"

namespace admin::routes::webhooks {

void register_routes(server::App& app);

}  // namespace admin::routes::webhooks
