/*
 * Runs the inner chain first, then marks the finished answer; two paths match by prefix, so
 * "/api/database" counts too, while "/api/conferencia_itens" must match exactly.
 */
#include "server/middleware/no_store.hpp"

namespace server::middleware {

Response no_store_middleware(Request& request, const Next& next) {
    Response r = next(request);
    if (request.path.starts_with("/api/data") || request.path.starts_with("/api/history") ||
        request.path == "/api/conferencia_itens") {
        r.set_header("Cache-Control", "no-store");
        r.set_header("Pragma", "no-cache");
        r.set_header("Expires", "0");
    }
    return r;
}

}  // namespace server::middleware
