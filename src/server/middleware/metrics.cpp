#include "server/middleware/metrics.hpp"

#include <chrono>

#include "server/metrics.hpp"
#include "text_utils.hpp"

namespace server::middleware {

namespace {

double header_size(const Request& request) {
    auto v = request.header("Content-Length");
    if (!v) return 0;
    auto n = text::parse_int(*v);
    return n && *n > 0 ? static_cast<double>(*n) : 0;
}

}  // namespace

std::vector<std::string> default_metrics_excluded_paths() { return {"/metrics", "/health", "/health/", "/favicon.ico"}; }

PrometheusMiddleware::PrometheusMiddleware(std::vector<std::string> excluded_paths)
    : excluded_(std::move(excluded_paths)) {}

Response PrometheusMiddleware::operator()(Request& request, const Next& next) const {
    for (const auto& prefix : excluded_)
        if (request.path.starts_with(prefix)) return next(request);

    auto& registry = metrics::METRICS_REGISTRY();
    const auto& f = metrics::families();
    const std::string path = metrics::path_label(request.path);
    const metrics::LabelValues method_path{request.method, path};
    const std::string company = request.company_id && !request.company_id->empty() ? *request.company_id : "unknown";

    registry.observe(f.request_size, method_path, header_size(request));
    registry.inc(f.in_flight, method_path, 1);
    const auto start = std::chrono::steady_clock::now();
    auto finish = [&](int status) {
        registry.inc(f.in_flight, method_path, -1);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        registry.observe(f.request_duration, {request.method, path, company}, seconds);
        registry.inc(f.requests_total, {request.method, path, std::to_string(status), company});
    };
    Response r;
    try {
        r = next(request);
    } catch (...) {
        finish(500);
        throw;
    }
    registry.observe(f.response_size, method_path, static_cast<double>(r.content_length()));
    finish(r.status);
    return r;
}

}  // namespace server::middleware
