#include "server/routes/active_data.hpp"

namespace server::routes::active_data {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::active_data
