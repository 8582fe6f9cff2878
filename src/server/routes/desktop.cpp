#include "server/routes/desktop.hpp"

namespace server::routes::desktop {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::desktop
