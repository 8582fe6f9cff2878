#pragma once
// The store's catalogue as a paired desktop reads it ("/api/desktop/models"):
// the listing, a model's download package (ZIP) and its image. Each route
// takes the company's API or desktop token ("X-API-Token") with its
// "company_id"; other failures answer {"error": text}.

#include "server/web/app.hpp"

namespace server::routes::desktop_models {

void register_routes(App& app);

}  // namespace server::routes::desktop_models
