#include "server/routes/lotes.hpp"

namespace server::routes::lotes {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::lotes
