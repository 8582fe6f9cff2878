#include "server/routes/balanca.hpp"

namespace server::routes::balanca {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::balanca
