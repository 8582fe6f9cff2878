#include "server/routes/files.hpp"

namespace server::routes::files {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::files
