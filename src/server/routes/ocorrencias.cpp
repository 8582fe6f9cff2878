#include "server/routes/ocorrencias.hpp"

namespace server::routes::ocorrencias {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::ocorrencias
