#pragma once
// Routes of the scale floor: the record feed ("/api/data", "/api/data/meta",
// "/api/data/balanca", "/api/conferencia_itens") and the scale entry
// ("/api/balanca/").

#include "server/web/app.hpp"

namespace server::routes::balanca {

void register_routes(App& app);

}  // namespace server::routes::balanca
