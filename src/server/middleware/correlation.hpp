#pragma once
// Layer 5: the correlation id and the access record. The caller's
// "X-Correlation-ID" is kept when it is a short safe id (at most 64 letters,
// digits, "-" and "_"); otherwise a new one is made. The id is echoed in the
// answer, stored on the request and written into every log record of the
// request. Each request ends with one access record on "http.access"; a route
// that throws is logged once on "middleware.correlation" and answered with a
// plain 500 that still carries the id.

#include <string>

#include "server/web/app.hpp"

namespace server::middleware {

class CorrelationIdMiddleware {
public:
    explicit CorrelationIdMiddleware(std::string header_name = "X-Correlation-ID");
    Response operator()(Request& request, const Next& next) const;

private:
    std::string header_name_;
};

}  // namespace server::middleware
