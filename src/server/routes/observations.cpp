#include "server/routes/observations.hpp"

namespace server::routes::observations {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::observations
