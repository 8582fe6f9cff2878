#pragma once
// Routes of the scale summaries and lot statistics, computed from the permanent scale file.

#include "server/web/app.hpp"

namespace server::routes::aggregates {

void register_routes(App& app);

}  // namespace server::routes::aggregates
