#pragma once
// In-memory token buckets of the rate-limit layer.
//
// A bucket holds up to `capacity` tokens and gains `refill_rate` tokens per
// second; a request draws one. Its whole state is one number kept atomically:
// the moment at which the bucket was (or would have been) empty, so a draw is a
// single compare-and-swap and two requests of one client never wait for each
// other behind a lock.
//
// The limiter keeps the buckets by key ("company:ID", "token:...", "ip:...") in
// shards, each with its own lock, so clients on different keys meet on no
// common lock. A bucket that has refilled to capacity answers exactly like a new
// one, so full buckets are dropped whenever a shard grows; memory follows the
// number of clients active in the last capacity/rate seconds, and a hard cap
// per shard bounds it even under a flood of made-up keys.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server::rate_limit {

// Nanoseconds on the monotonic clock.
std::int64_t monotonic_ns();

struct ConsumeResult {
    bool allowed = false;
    double retry_after = 0;       // seconds until the tokens asked are there; 0 when allowed
    double tokens_remaining = 0;  // after the draw
};

struct BucketState {
    double tokens_remaining = 0;  // rounded to 2 decimals
    int capacity = 0;
    double refill_rate = 0;
};

// The state is the moment the bucket was (or would have been) empty, in whole
// nanoseconds: a draw of n tokens moves it on by n token intervals, so a burst
// spends exactly `capacity` tokens whatever the clock reads, with no rounding
// drift from one draw to the next.
class TokenBucket {
public:
    // Starts full. `now_ns` is the monotonic time.
    TokenBucket(int capacity, double refill_rate, std::int64_t now_ns = monotonic_ns());

    ConsumeResult consume(double tokens = 1, std::int64_t now_ns = monotonic_ns());
    BucketState get_state(std::int64_t now_ns = monotonic_ns()) const;
    bool is_full(std::int64_t now_ns = monotonic_ns()) const;

    int capacity() const { return capacity_; }
    double refill_rate() const { return refill_rate_; }

private:
    // The fullest the bucket can be at now_ns, as an empty-at moment.
    std::int64_t base(std::int64_t empty_at, std::int64_t now_ns) const;
    double tokens_at(std::int64_t empty_at, std::int64_t now_ns) const;

    const int capacity_;
    const double refill_rate_;
    const std::int64_t interval_ns_;  // one token comes back every interval
    const std::int64_t full_span_ns_;  // capacity intervals (an empty bucket's time to fill)
    std::atomic<std::int64_t> empty_at_;
};

struct Limits {
    int capacity = 100;
    double refill_rate = 10.0;
};

// The answer of check_limit: the four header values ("" when not to be sent).
struct LimitResult {
    bool allowed = false;
    std::string limit;      // "X-RateLimit-Limit"
    std::string remaining;  // "X-RateLimit-Remaining"
    std::string reset;      // "X-RateLimit-Reset"
    std::string retry_after;  // "Retry-After", only when refused
    // The header lines with a value, in the order above.
    std::vector<std::pair<std::string, std::string>> headers() const;
};

class InMemoryRateLimiter {
public:
    explicit InMemoryRateLimiter(int default_capacity = 100, double default_refill_rate = 10.0);

    // Limits of the key's bucket when it is created (the exact key only); a
    // bucket that exists already keeps its limits.
    void set_rule(const std::string& key, int capacity, double refill_rate);
    LimitResult check_limit(std::string_view key, double tokens = 1);
    // The same at a given monotonic time (tests).
    LimitResult check_limit_at(std::string_view key, double tokens, std::int64_t now_ns);

    // True when the key's bucket holds `tokens` now (nothing is drawn); a key
    // without a bucket has a full one.
    bool has_tokens(std::string_view key, double tokens = 1) const;

    Limits defaults() const { return defaults_; }
    std::size_t bucket_count() const;
    // Drops every bucket that is full again; answers how many were dropped.
    std::size_t drop_idle_buckets();

    // Buckets per shard beyond which the oldest-looking ones give way even when
    // not full (a flood of new keys); normal traffic never comes near it.
    static constexpr std::size_t kShardCap = 8192;

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, std::unique_ptr<TokenBucket>, KeyHash, std::equal_to<>> buckets;
        std::size_t sweep_at = 64;
    };
    static constexpr std::size_t kShards = 64;

    Shard& shard_for(std::string_view key);
    const Shard& shard_for(std::string_view key) const;
    Limits limits_for(const std::string& key) const;
    void sweep(Shard& shard, std::int64_t now);

    Limits defaults_;
    mutable std::mutex rules_mutex_;
    std::map<std::string, Limits, std::less<>> rules_;
    Shard shards_[kShards];
};

// The process's limiter, made at first use with the defaults of the settings
// (RATE_LIMIT_CAPACITY, RATE_LIMIT_REFILL_RATE) and the application's rules.
std::shared_ptr<InMemoryRateLimiter> get_rate_limiter();
// The rule table the application registers before serving.
void register_default_rules(InMemoryRateLimiter& limiter);

}  // namespace server::rate_limit
