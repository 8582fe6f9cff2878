#include "server/routes/upload.hpp"

namespace server::routes::upload {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::upload
