#pragma once
// Layer 4, request metrics: sits inside request authentication (it sees the
// request's company) and outside every other layer (it sees their refusals).
// Every request not excluded is counted with its method, normalised path,
// status and company, timed, and its request and answer sizes observed; a
// failure of the inner layers counts as 500 and goes on outwards. Requests the
// gate refused or no route answers share the path label "/:other", so made-up
// paths never become series of their own.

#include <string>
#include <vector>

#include "server/web/app.hpp"
#include "server/web/path_policy.hpp"

namespace server::middleware {

class PrometheusMiddleware {
public:
    explicit PrometheusMiddleware(std::vector<std::string> excluded_paths = path_policy::metrics_excluded_paths());
    Response operator()(Request& request, const Next& next) const;

private:
    std::vector<std::string> excluded_;
};

}  // namespace server::middleware
