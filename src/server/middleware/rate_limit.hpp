#pragma once
// Layer 6, rate limiting: one token per request from the bucket of its
// company, API token or client address; an empty bucket answers 429 before the
// route runs. Its place in the chain and its settings are kept; it limits
// nothing yet.

#include <string>
#include <vector>

#include "server/app.hpp"

namespace server::middleware {

struct RateLimitSettings {
    int capacity = 100;        // tokens of a full bucket (RATE_LIMIT_CAPACITY)
    double refill_rate = 10.0;  // tokens per second (RATE_LIMIT_REFILL_RATE)
};

// Path prefixes never limited.
std::vector<std::string> default_rate_limit_excluded_paths();

class RateLimitMiddleware {
public:
    explicit RateLimitMiddleware(RateLimitSettings settings,
                                 std::vector<std::string> excluded_paths = default_rate_limit_excluded_paths());
    Response operator()(Request& request, const Next& next) const;
    const RateLimitSettings& settings() const { return settings_; }

private:
    RateLimitSettings settings_;
    std::vector<std::string> excluded_;
};

}  // namespace server::middleware
