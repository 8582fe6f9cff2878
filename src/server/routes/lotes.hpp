#pragma once
// Routes of day and lot closing ("/api/close-lote").

#include "server/web/app.hpp"

namespace server::routes::lotes {

void register_routes(App& app);

}  // namespace server::routes::lotes
