#pragma once
// Layer 4, request metrics: sits inside request authentication (it sees the
// request's company) and outside every other layer (it sees their refusals).
// Every request not excluded is counted with its method, normalised path,
// status and company, timed, and its request and answer sizes observed; a
// failure of the inner layers counts as 500 and goes on outwards.

#include <string>
#include <vector>

#include "server/web/app.hpp"

namespace server::middleware {

// Paths the metrics never count (a path is excluded when it begins with one).
std::vector<std::string> default_metrics_excluded_paths();

class PrometheusMiddleware {
public:
    explicit PrometheusMiddleware(std::vector<std::string> excluded_paths = default_metrics_excluded_paths());
    Response operator()(Request& request, const Next& next) const;

private:
    std::vector<std::string> excluded_;
};

}  // namespace server::middleware
