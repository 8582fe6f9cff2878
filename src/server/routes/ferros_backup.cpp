#include "server/routes/ferros_backup.hpp"

namespace server::routes::ferros_backup {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::ferros_backup
