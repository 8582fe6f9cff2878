#pragma once
// Routes of merge and zip of selected documents ("/api/merge-selected", "/api/zip-selected", "/api/merge-pdf/").

#include "server/web/app.hpp"

namespace server::routes::merge_pdf {

void register_routes(App& app);

}  // namespace server::routes::merge_pdf
