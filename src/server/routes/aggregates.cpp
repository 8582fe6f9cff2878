#include "server/routes/aggregates.hpp"

namespace server::routes::aggregates {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::aggregates
