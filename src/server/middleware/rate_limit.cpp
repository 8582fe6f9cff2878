/*
 * A request outside the excluded prefixes draws from the limiter under a key built from its
 * company or its client address. A refused draw is answered here without running the inner chain;
 * an allowed one runs it first and then adds the verdict's figures to the answer. The limiter is
 * held by shared_ptr, so copies of the middleware draw on the same buckets.
 */
#include "server/middleware/rate_limit.hpp"

namespace server::middleware {

std::string rate_limit_key(const Request& request) {
    // An empty company id counts as none; otherwise such requests would all share the key
    // "company:".
    if (request.company_id && !request.company_id->empty()) return "company:" + *request.company_id;
    // A token alone proves nothing: only a company that request authentication
    // verified gets a bucket of its own, so random tokens share the address's.
    return "ip:" + (request.client_ip.empty() ? std::string("unknown") : request.client_ip);
}

Response rate_limited(const rate_limit::LimitResult& verdict) {
    Response r = Response::json(429, {{"error", "Rate limit exceeded"},
                                      {"message", "Too many requests. Limit: " + verdict.limit + " req/s"},
                                      {"retry_after", verdict.retry_after}});
    for (auto& [name, value] : verdict.headers()) r.set_header(name, value);
    return r;
}

RateLimitMiddleware::RateLimitMiddleware(std::shared_ptr<rate_limit::InMemoryRateLimiter> limiter,
                                         std::vector<std::string> excluded_paths)
    : limiter_(std::move(limiter)), excluded_(std::move(excluded_paths)) {}

Response RateLimitMiddleware::operator()(Request& request, const Next& next) const {
    for (const auto& prefix : excluded_)
        if (request.path.starts_with(prefix)) return next(request);

    // request.company_id must be set before this point, or a company's calls are counted under its
    // address.
    const auto verdict = limiter_->check_limit(rate_limit_key(request));
    if (!verdict.allowed) return rate_limited(verdict);
    Response r = next(request);
    r.set_header("X-RateLimit-Limit", verdict.limit);
    r.set_header("X-RateLimit-Remaining", verdict.remaining);
    if (!verdict.reset.empty()) r.set_header("X-RateLimit-Reset", verdict.reset);
    return r;
}

}  // namespace server::middleware
