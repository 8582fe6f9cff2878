#include "server/routes/fluxo.hpp"

namespace server::routes::fluxo {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::fluxo
