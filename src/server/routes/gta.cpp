#include "server/routes/gta.hpp"

namespace server::routes::gta {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::gta
