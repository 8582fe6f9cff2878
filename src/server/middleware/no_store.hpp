#pragma once
// Layer 1: answers of the real-time API ("/api/data...", "/api/history...",
// and "/api/conferencia_itens", the scale rows of "/api/data/balanca") always leave with "Cache-Control: no-store",
// "Pragma: no-cache" and "Expires: 0", whatever the route or an inner layer set.

#include "server/web/app.hpp"

namespace server::middleware {

Response no_store_middleware(Request& request, const Next& next);

}  // namespace server::middleware
