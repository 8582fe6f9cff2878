#include "server/routes/meta.hpp"

namespace server::routes::meta {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::meta
