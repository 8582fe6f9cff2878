#include "server/routes/teste.hpp"

namespace server::routes::teste {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::teste
