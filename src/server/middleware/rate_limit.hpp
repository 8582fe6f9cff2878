#pragma once
// Layer 6, rate limiting: one token per request from the bucket of its
// company, else its API token, else its client address; an empty bucket answers
// 429 before the route runs. Other answers carry the bucket's limit and the
// tokens left. Paths that begin with an excluded prefix are never limited.

#include <memory>
#include <string>
#include <vector>

#include "server/web/app.hpp"
#include "server/web/path_policy.hpp"
#include "server/web/rate_limiter.hpp"

namespace server::middleware {

// "company:" + the request's company; else "token:" + the first 16 characters
// of "X-API-Token"; else "ip:" + the client address ("unknown" without one).
std::string rate_limit_key(const Request& request);

// The 429 answer of a refused draw, with its headers.
Response rate_limited(const rate_limit::LimitResult& verdict);

class RateLimitMiddleware {
public:
    explicit RateLimitMiddleware(std::shared_ptr<rate_limit::InMemoryRateLimiter> limiter,
                                 std::vector<std::string> excluded_paths = path_policy::rate_limit_excluded_paths());
    Response operator()(Request& request, const Next& next) const;
    const rate_limit::InMemoryRateLimiter& limiter() const { return *limiter_; }

private:
    std::shared_ptr<rate_limit::InMemoryRateLimiter> limiter_;
    std::vector<std::string> excluded_;
};

}  // namespace server::middleware
