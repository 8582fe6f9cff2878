#include "server/routes/history.hpp"

namespace server::routes::history {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::history
