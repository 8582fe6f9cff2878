#pragma once
// Routes of occurrence photos ("/api/ocorrencia/").

#include "server/web/app.hpp"

namespace server::routes::ocorrencias {

void register_routes(App& app);

}  // namespace server::routes::ocorrencias
