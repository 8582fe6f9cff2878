/*
 * Works on the answer coming back from the inner chain, where a default can be told from a value
 * already chosen. The no-store default goes by path prefix: "/uploads/x" matches "/upload", but
 * "/api" without its trailing slash does not match.
 */
#include "server/middleware/security_headers.hpp"

namespace server::middleware {

Response SecurityHeadersMiddleware::operator()(Request& request, const Next& next) const {
    Response r = next(request);
    r.set_default_header("X-Content-Type-Options", "nosniff");
    r.set_default_header("X-Frame-Options", "SAMEORIGIN");
    r.set_default_header("Referrer-Policy", "strict-origin-when-cross-origin");
    r.set_default_header("Permissions-Policy", "camera=(self), microphone=(self), geolocation=(self)");
    if (hosted_) r.set_default_header("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    const auto& p = request.path;
    if (p.starts_with("/api/") || p.starts_with("/upload") || p.starts_with("/download"))
        r.set_default_header("Cache-Control", "no-store");
    return r;
}

}  // namespace server::middleware
