/*
 * Decides whether a request may pass by drawing tokens from its key's bucket, with balances kept
 * as nanoseconds of refill. A check draws under the shard's shared lock when the bucket exists and
 * takes the exclusive lock only to create one, which is also what can trigger a sweep. Draws on
 * one bucket settle among themselves by compare-and-swap, so the shard lock guards the map and the
 * buckets' lifetimes, not the balances.
 */
#include "server/web/rate_limiter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "server/web/server_config.hpp"

namespace server::rate_limit {

namespace {

double wall_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// The longest time an empty bucket may take to fill (about 146 years); a
// slower rate is taken as this one, so that the bucket still holds exactly its
// capacity.
constexpr std::int64_t kLongest = std::int64_t{1} << 62;

// Nanoseconds per token: 10 tokens a second give 100,000,000. The negated comparison also catches
// NaN, and the floor of 1 keeps later divisions from dividing by zero. The upper bound of kLongest
// / capacity keeps capacity * interval within 64 bits in the constructor.
std::int64_t interval_for(int capacity, double rate) {
    const double ns = 1e9 / rate;
    const double longest = static_cast<double>(kLongest / std::max(1, capacity));
    if (!(ns >= 1)) return 1;
    return ns >= longest ? static_cast<std::int64_t>(longest) : static_cast<std::int64_t>(std::llround(ns));
}

}  // namespace

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The order of the members matters: the span needs the interval, and the empty-at moment needs the
// span. Capacity 100 at 10 per second gives a span of 10 seconds, so a new bucket looks as if it
// had been empty 10 seconds ago, which is full.
TokenBucket::TokenBucket(int capacity, double refill_rate, std::int64_t now_ns)
    : capacity_(capacity),
      refill_rate_(refill_rate),
      interval_ns_(interval_for(capacity, refill_rate)),
      full_span_ns_(static_cast<std::int64_t>(capacity) * interval_ns_),
      empty_at_(now_ns - full_span_ns_) {}

// An empty-at moment older than one full span would count as more than the capacity, so the later
// of the two wins. This is where idle time stops earning tokens.
std::int64_t TokenBucket::base(std::int64_t empty_at, std::int64_t now_ns) const {
    return std::max(empty_at, now_ns - full_span_ns_);
}

double TokenBucket::tokens_at(std::int64_t empty_at, std::int64_t now_ns) const {
    return static_cast<double>(now_ns - base(empty_at, now_ns)) / static_cast<double>(interval_ns_);
}

// With an interval of 100 ms and a bucket that was empty 250 ms ago, a draw of 1 moves the moment
// on by 100 ms and leaves 1.5 tokens. A draw of 3 lacks 50 ms, so it is refused with retry_after
// 0.05 and stores nothing.
ConsumeResult TokenBucket::consume(double tokens, std::int64_t now_ns) {
    const double wanted = static_cast<double>(interval_ns_) * tokens;
    // Capped before rounding, because llround has no defined result outside the 64-bit range.
    const std::int64_t need =
        wanted >= static_cast<double>(kLongest) ? kLongest : static_cast<std::int64_t>(std::llround(wanted));
    std::int64_t empty_at = empty_at_.load(std::memory_order_relaxed);
    while (true) {
        const std::int64_t from = base(empty_at, now_ns);
        // Can be negative when a thread with a later clock reading drew first; that counts as a
        // refusal, and it is why readers of the remaining tokens clamp them at 0.
        const std::int64_t have = now_ns - from;  // in nanoseconds of refill
        if (have < need) {
            return {false, static_cast<double>(need - have) / 1e9,
                    static_cast<double>(have) / static_cast<double>(interval_ns_)};
        }
        const std::int64_t after = from + need;
        // On failure the exchange reloads empty_at, and the loop judges the draw again from the
        // new balance. Relaxed order is enough because no other data is published through this
        // value.
        if (empty_at_.compare_exchange_weak(empty_at, after, std::memory_order_relaxed))
            return {true, 0, static_cast<double>(now_ns - after) / static_cast<double>(interval_ns_)};
    }
}

BucketState TokenBucket::get_state(std::int64_t now_ns) const {
    return {round2(std::max(0.0, tokens_at(empty_at_.load(std::memory_order_relaxed), now_ns))), capacity_,
            refill_rate_};
}

// Compares whole nanoseconds, so a bucket just short of full is not taken for a full one and
// dropped with its last draw forgotten.
bool TokenBucket::is_full(std::int64_t now_ns) const {
    return now_ns - base(empty_at_.load(std::memory_order_relaxed), now_ns) >= full_span_ns_;
}

std::vector<std::pair<std::string, std::string>> LimitResult::headers() const {
    std::vector<std::pair<std::string, std::string>> out;
    const std::pair<const char*, const std::string*> all[] = {{"X-RateLimit-Limit", &limit},
                                                              {"X-RateLimit-Remaining", &remaining},
                                                              {"X-RateLimit-Reset", &reset},
                                                              {"Retry-After", &retry_after}};
    for (const auto& [name, value] : all)
        if (!value->empty()) out.emplace_back(name, *value);
    return out;
}

InMemoryRateLimiter::InMemoryRateLimiter(int default_capacity, double default_refill_rate)
    : defaults_{std::max(1, default_capacity), default_refill_rate > 0 ? default_refill_rate : 10.0} {}

// Invalid limits, NaN included, are ignored and any earlier rule for the key stays.
void InMemoryRateLimiter::set_rule(const std::string& key, int capacity, double refill_rate) {
    if (capacity < 1 || !(refill_rate > 0)) return;
    std::lock_guard lock(rules_mutex_);
    rules_[key] = {capacity, refill_rate};
}

Limits InMemoryRateLimiter::limits_for(const std::string& key) const {
    std::lock_guard lock(rules_mutex_);
    auto it = rules_.find(key);
    return it == rules_.end() ? defaults_ : it->second;
}

InMemoryRateLimiter::Shard& InMemoryRateLimiter::shard_for(std::string_view key) {
    return shards_[KeyHash{}(key) % kShards];
}

const InMemoryRateLimiter::Shard& InMemoryRateLimiter::shard_for(std::string_view key) const {
    return shards_[KeyHash{}(key) % kShards];
}

LimitResult InMemoryRateLimiter::check_limit(std::string_view key, double tokens) {
    return check_limit_at(key, tokens, monotonic_ns());
}

bool InMemoryRateLimiter::has_tokens(std::string_view key, double tokens) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.buckets.find(key);
    return it == shard.buckets.end() || it->second->get_state().tokens_remaining >= tokens;
}

LimitResult InMemoryRateLimiter::check_limit_at(std::string_view key, double tokens, std::int64_t now) {
    Shard& shard = shard_for(key);
    ConsumeResult r;
    int capacity = 0;
    bool found = false;
    {
        // Shared: buckets are drawn from without waiting for one another; the
        // sweep (exclusive) never drops a bucket while a draw is under way.
        std::shared_lock lock(shard.mutex);
        auto it = shard.buckets.find(key);
        if (it != shard.buckets.end()) {
            r = it->second->consume(tokens, now);
            capacity = it->second->capacity();
            found = true;
        }
    }
    if (!found) {
        const std::string k(key);
        // Read before the shard is locked, so the rules mutex is never held together with a
        // shard's lock here.
        const Limits limits = limits_for(k);
        std::unique_lock lock(shard.mutex);
        // Another thread may have created the bucket between the two locks; try_emplace then finds
        // it and its earlier draws still count. The null placeholder is filled under the same
        // exclusive lock, so no reader meets it.
        auto [it, inserted] = shard.buckets.try_emplace(k, nullptr);
        if (inserted) it->second = std::make_unique<TokenBucket>(limits.capacity, limits.refill_rate, now);
        r = it->second->consume(tokens, now);
        capacity = it->second->capacity();
        // Comes after the draw and after the results are copied, since a sweep may erase the very
        // bucket that was just used.
        if (inserted && shard.buckets.size() >= shard.sweep_at) sweep(shard, now);
    }

    LimitResult out;
    out.allowed = r.allowed;
    out.limit = std::to_string(capacity);
    // The whole part of what is left, not of its two-decimal rounding: 0.996
    // tokens is a refusal, and the answer must not say that one remains.
    out.remaining = std::to_string(static_cast<long long>(std::max(0.0, std::floor(r.tokens_remaining))));
    // Reset is a wall-clock time because a client cannot read our monotonic clock. Retry-After is
    // rounded up past the wait, so that a client obeying it does not return too early: 0.05 gives
    // 1, and 2.0 gives 3.
    if (r.retry_after > 0) {
        out.reset = std::to_string(static_cast<long long>(std::floor(wall_clock_seconds() + r.retry_after)));
        out.retry_after = std::to_string(static_cast<long long>(std::floor(r.retry_after)) + 1);
    }
    return out;
}

// The caller must hold the shard's exclusive lock. Dropping full buckets loses nothing; the second
// step, which forgets real draws, runs only when the shard is still over its cap.
void InMemoryRateLimiter::sweep(Shard& shard, std::int64_t now) {
    std::erase_if(shard.buckets, [now](const auto& entry) { return entry.second->is_full(now); });
    if (shard.buckets.size() > kShardCap) {
        // Only a flood of new keys gets here: give way to the buckets with the
        // most tokens left, which are the closest to full.
        std::vector<std::pair<double, const std::string*>> by_tokens;
        by_tokens.reserve(shard.buckets.size());
        for (const auto& [key, bucket] : shard.buckets)
            by_tokens.emplace_back(bucket->get_state(now).tokens_remaining / bucket->capacity(), &key);
        // Goes down to three quarters of the cap, so that the next new key does not force another
        // pass: 8193 buckets lose 2049 and leave 6144.
        const std::size_t drop = shard.buckets.size() - kShardCap * 3 / 4;
        std::nth_element(by_tokens.begin(), by_tokens.begin() + static_cast<std::ptrdiff_t>(drop), by_tokens.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        // The names are copied because the pointers lead into map nodes that erase destroys.
        std::vector<std::string> doomed;
        doomed.reserve(drop);
        for (std::size_t i = 0; i < drop; ++i) doomed.push_back(*by_tokens[i].second);
        for (const auto& key : doomed) shard.buckets.erase(key);
    }
    // Waiting for the shard to double spreads the cost of sweeping over many insertions: 100
    // survivors put the next sweep at 200. The upper bound makes it run as soon as the cap is
    // passed.
    shard.sweep_at = std::min(std::max<std::size_t>(64, 2 * shard.buckets.size()), kShardCap + 1);
}

// Shards are locked one after another, so under traffic the sum is not a snapshot of one moment.
std::size_t InMemoryRateLimiter::bucket_count() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
        std::shared_lock lock(s.mutex);
        n += s.buckets.size();
    }
    return n;
}

std::size_t InMemoryRateLimiter::drop_idle_buckets() {
    const std::int64_t now = monotonic_ns();
    std::size_t dropped = 0;
    for (auto& s : shards_) {
        std::unique_lock lock(s.mutex);
        dropped += std::erase_if(s.buckets, [now](const auto& entry) { return entry.second->is_full(now); });
    }
    return dropped;
}

void register_default_rules(InMemoryRateLimiter& limiter) {
    // Kept as the application's table of limits by kind; bucket keys carry a
    // company id, a token prefix or an address, so none of them meets these
    // exact keys and every bucket takes the defaults.
    limiter.set_rule("company:default", 200, 20);
    limiter.set_rule("ip:default", 50, 5);
    limiter.set_rule("token:default", 100, 10);
    limiter.set_rule("company:sync", 50, 2);
    limiter.set_rule("company:upload", 20, 0.5);
    limiter.set_rule("company:export", 10, 0.2);
    limiter.set_rule("company:balanca", 100, 10);
}

// The static is initialised once even with concurrent first callers, so later changes to the
// environment do not reach this limiter.
std::shared_ptr<InMemoryRateLimiter> get_rate_limiter() {
    static const std::shared_ptr<InMemoryRateLimiter> limiter = [] {
        const auto s = server_config::settings_from_environment();
        auto l = std::make_shared<InMemoryRateLimiter>(s.rate_limit_capacity, s.rate_limit_refill_rate);
        register_default_rules(*l);
        return l;
    }();
    return limiter;
}

}  // namespace server::rate_limit
