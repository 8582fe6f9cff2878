#pragma once
// Layer 3: the browser security headers on every answer (a header the route
// set itself is kept), HSTS on the hosted server, and "Cache-Control: no-store"
// for the API, uploads and downloads unless the route chose a policy.

#include "server/web/app.hpp"

namespace server::middleware {

class SecurityHeadersMiddleware {
public:
    explicit SecurityHeadersMiddleware(bool hosted) : hosted_(hosted) {}
    Response operator()(Request& request, const Next& next) const;

private:
    bool hosted_;
};

}  // namespace server::middleware
