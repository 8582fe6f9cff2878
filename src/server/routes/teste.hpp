#pragma once
// Routes of the brand smoke test ("/api/teste_ferros").

#include "server/web/app.hpp"

namespace server::routes::teste {

void register_routes(App& app);

}  // namespace server::routes::teste
