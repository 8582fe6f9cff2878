#include "server/middleware/metrics.hpp"

namespace server::middleware {

std::vector<std::string> default_metrics_excluded_paths() { return {"/metrics", "/health", "/health/", "/favicon.ico"}; }

PrometheusMiddleware::PrometheusMiddleware(std::vector<std::string> excluded_paths)
    : excluded_(std::move(excluded_paths)) {}

Response PrometheusMiddleware::operator()(Request& request, const Next& next) const { return next(request); }

}  // namespace server::middleware
