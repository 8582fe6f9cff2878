#include "server/startup.hpp"

namespace server::startup {

void lifespan() {
    // The steps arrive with the tenant database, the desktop registry and the
    // cloud link; until then a start has nothing to prepare.
}

}  // namespace server::startup
