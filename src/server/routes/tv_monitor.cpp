#include "server/routes/tv_monitor.hpp"

namespace server::routes::tv_monitor {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::tv_monitor
