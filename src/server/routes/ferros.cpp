#include "server/routes/ferros.hpp"

namespace server::routes::ferros {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::ferros
