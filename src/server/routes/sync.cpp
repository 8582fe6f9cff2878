#include "server/routes/sync.hpp"

namespace server::routes::sync {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::sync
