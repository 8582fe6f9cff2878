#include "server/middleware/rate_limit.hpp"

namespace server::middleware {

std::vector<std::string> default_rate_limit_excluded_paths() {
    return {"/health", "/health/", "/health/ready", "/health/live", "/docs", "/redoc",
            "/openapi.json", "/admin/login", "/favicon.ico", "/static"};
}

RateLimitMiddleware::RateLimitMiddleware(RateLimitSettings settings, std::vector<std::string> excluded_paths)
    : settings_(settings), excluded_(std::move(excluded_paths)) {}

Response RateLimitMiddleware::operator()(Request& request, const Next& next) const { return next(request); }

}  // namespace server::middleware
