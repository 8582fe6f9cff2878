#include "server/middleware/database_unavailable.hpp"

namespace server::database_unavailable {

namespace {
thread_local bool t_noted = false;
}

void note() { t_noted = true; }
bool noted() { return t_noted; }
void clear() { t_noted = false; }

Response response() {
    Response r = Response::json(503, {{"detail", kDetail}});
    r.set_header("Retry-After", "2");
    return r;
}

}  // namespace server::database_unavailable

namespace server::middleware {

Response answer_database_unavailable(Request& request, const Next& next) {
    Response r;
    try {
        r = next(request);
    } catch (...) {
        // A route that let the database's failure out.
        if (database_unavailable::noted()) return database_unavailable::response();
        throw;
    }
    if (r.status < 300 || !database_unavailable::noted()) return r;
    // The layers outside add their headers; the route's own ones (a cookie
    // that a failed look-up would delete, a redirect's target) must not stay.
    return database_unavailable::response();
}

}  // namespace server::middleware
