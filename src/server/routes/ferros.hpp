#pragma once
// Routes of the company's species list ("/api/species").

#include "server/web/app.hpp"

namespace server::routes::ferros {

void register_routes(App& app);

}  // namespace server::routes::ferros
