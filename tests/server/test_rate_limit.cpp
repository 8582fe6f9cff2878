// Rate limiting: token buckets, the limiter's keys, headers and memory, the
// trusted proxies that may name the client, and the layer over real HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "live_server.hpp"
#include "net_namespace.hpp"
#include "server/middleware/rate_limit.hpp"
#include "server/web/rate_limiter.hpp"
#include "server/web/server_config.hpp"
#include "server/web/trusted_proxies.hpp"
#include "support/test_env.hpp"

namespace rl = server::rate_limit;
namespace tp = server::trusted_proxies;
using server::Request;
using server::Response;
using test_server::LiveServer;
using test_support::http_get;

namespace {

// Whole seconds of the wall clock, cut down and not rounded. The refusal test reads it once before
// the draw and once after, so the reset time can be bounded even when the second changes in
// between.
long long epoch_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Options of a desktop application with a small, slowly refilled bucket, and
// a public JSON route to spend tokens on.
std::shared_ptr<server::App> limited_app(int capacity, double rate,
                                         std::optional<tp::ProxyTrust> trust = std::nullopt, bool hosted = false) {
    auto o = test_server::options(hosted);
    o.settings.rate_limit_capacity = capacity;
    o.settings.rate_limit_refill_rate = rate;
    // Without a trust argument the proxy setting that the options already carry stays in force, so
    // a test that passes none runs under the default rules.
    if (trust) o.settings.proxy_trust = *trust;
    // Only the cookie value empresa1 opens a company session. A request with it is counted under
    // company:EMPRESA1; without it, or with another value, the request has no company and is
    // counted by address.
    o.session_lookup = [](const Request& r) -> std::optional<auth_middleware::CompanySession> {
        if (r.cookie("session_token") != "empresa1") return std::nullopt;
        return auth_middleware::CompanySession{"EMPRESA1", 0, 4e9, false};
    };
    auto app = server::build_app(o);
    // The answer echoes client_ip, so a test can read from the body which address the server
    // settled on after applying the proxy rules.
    app->get("/api/sync/ping", [](Request& r) { return Response::json(200, {{"cliente", r.client_ip}}); });
    return app;
}

}  // namespace

// Each call is handed its own time, so nothing sleeps and the waits can be compared exactly.
TEST(TokenBucket, DrawsRefillsAndRefusesWithTheWaitForTheNextToken) {
    // Times in nanoseconds on a clock far from its start, as a long-running host has it.
    const std::int64_t t0 = 3'000'000'000'000'000;
    // Rounded to the nearest nanosecond: a product such as 0.05 * 1e9 may land just under a whole
    // number in floating point, and a plain cast would then lose a nanosecond and shift a wait
    // that is checked for equality.
    auto at = [&](double seconds) { return t0 + static_cast<std::int64_t>(std::llround(seconds * 1e9)); };
    // The bucket is made 50 s before the first draw. At 10 tokens per second that idle time would
    // be worth 500 tokens, yet the 101st draw at the same instant is refused: saved time is capped
    // at the capacity.
    rl::TokenBucket b(100, 10.0, at(-50));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(b.consume(1, at(0)).allowed) << i;
    auto refused = b.consume(1, at(0));
    EXPECT_FALSE(refused.allowed);
    // The bucket is empty, so one token is missing: 1 / 10 per second = 0.1 s.
    EXPECT_DOUBLE_EQ(refused.retry_after, 0.1);
    // Half a token is back after 0.05 s, so the other half needs 0.5 / 10 = 0.05 s more. Had the
    // refusal cleared the bucket or charged for the failed draw, the wait would be longer.
    EXPECT_DOUBLE_EQ(b.consume(1, at(0.05)).retry_after, 0.05) << "a refusal keeps the tokens it had";
    EXPECT_TRUE(b.consume(1, at(0.1)).allowed) << "0.1 s later one token is back";
    EXPECT_FALSE(b.consume(1, at(0.1)).allowed);

    // The last allowed draw emptied the bucket at 0.1 s. 3.3333 s later 33.333 tokens are back,
    // and the state reports them to two decimals, 33.33.
    auto state = b.get_state(at(0.1 + 3.3333));
    EXPECT_DOUBLE_EQ(state.tokens_remaining, 33.33);
    EXPECT_EQ(state.capacity, 100);
    EXPECT_EQ(state.refill_rate, 10.0);
    EXPECT_EQ(b.get_state(at(500)).tokens_remaining, 100) << "never above capacity";
    EXPECT_TRUE(b.is_full(at(500)));
    EXPECT_FALSE(b.consume(101, at(500)).allowed);
    // The refused draw before this one took nothing, so the bucket still holds 100. One token is
    // missing from 101, and 1 / 10 gives the 0.1 s.
    EXPECT_DOUBLE_EQ(b.consume(101, at(500)).retry_after, 0.1);

    // Fractional rates and a huge one (a benchmark's setting) spend exactly their capacity.
    for (double rate : {0.2, 3.0, 1e8}) {
        // A long idle time before the draws fills the bucket at each rate: even 0.2 per second
        // over 1e6 s is worth 200000 tokens, capped at 7. The ten draws then share one instant, so
        // not even 1e8 per second can add a token between them.
        rl::TokenBucket q(7, rate, at(-1e6));
        int allowed = 0;
        for (int i = 0; i < 10; ++i) allowed += q.consume(1, at(1)).allowed;
        EXPECT_EQ(allowed, 7) << rate;
    }
}

TEST(RateLimiter, HeadersOfANewKeyAndOfARefusal) {
    rl::InMemoryRateLimiter limiter(100, 10.0);
    auto first = limiter.check_limit("ip:10.0.0.1");
    EXPECT_TRUE(first.allowed);
    // An allowed answer carries just these two headers, without a reset or retry time. The count
    // is taken after the draw: 100 - 1 = 99.
    EXPECT_EQ(first.headers(), (std::vector<std::pair<std::string, std::string>>{
                                   {"X-RateLimit-Limit", "100"}, {"X-RateLimit-Remaining", "99"}}));
    // With the first call these make 100 draws, which empty the bucket. The refusal below relies
    // on the loop ending within 0.1 s of the first draw, since at 10 per second one token is back
    // by then.
    for (int i = 0; i < 99; ++i) limiter.check_limit("ip:10.0.0.1");
    const long long before = epoch_seconds();
    auto refused = limiter.check_limit("ip:10.0.0.1");
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.limit, "100");
    EXPECT_EQ(refused.remaining, "0");
    // The true wait is 0.1 s at most, but the header holds whole seconds, so it goes out as 1 and
    // not as 0, which would invite an immediate retry.
    EXPECT_EQ(refused.retry_after, "1");
    // The reset is a point in wall-clock time, in epoch seconds, unlike the retry value, which is
    // a duration. The extra second in the upper bound leaves room for the wait and for rounding
    // up.
    const long long reset = std::stoll(refused.reset);
    EXPECT_TRUE(reset >= before && reset <= epoch_seconds() + 1) << reset;
    EXPECT_EQ(limiter.check_limit("ip:10.0.0.2").remaining, "99") << "each key has its own bucket";
}

TEST(RateLimiter, ARefusalNeverSaysThatATokenRemains) {
    // 99.6 ms after the last token went, 0.996 is back: still a refusal, and
    // its whole part is 0 (the two-decimal rounding would make it 1).
    rl::InMemoryRateLimiter limiter(1, 10.0);
    // The limiter's own clock gives the base, and the later calls add exact offsets to it, so the
    // test can stand 0.4 ms before a token is due without sleeping.
    const std::int64_t t0 = rl::monotonic_ns();
    ASSERT_TRUE(limiter.check_limit_at("ip:10.0.0.9", 1, t0).allowed);
    auto refused = limiter.check_limit_at("ip:10.0.0.9", 1, t0 + 99'600'000);
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.remaining, "0");
    // At 100 ms the token is whole: 0.1 * 10 = 1. The refusal at 99.6 ms neither took the 0.996
    // nor restarted the count.
    EXPECT_TRUE(limiter.check_limit_at("ip:10.0.0.9", 1, t0 + 100'000'000).allowed);
}

TEST(RateLimiter, RulesApplyByExactKeyWhenABucketIsMade) {
    rl::InMemoryRateLimiter limiter(100, 10.0);
    rl::register_default_rules(limiter);
    // A key named in the table takes its rule's capacity, here 200; a key without a rule falls
    // back to the 100 given to the constructor.
    EXPECT_EQ(limiter.check_limit("company:default").limit, "200");
    EXPECT_EQ(limiter.check_limit("company:EMPRESA1").limit, "100") << "real keys never meet the table";
    // The rule is set before this key is first seen, so its bucket is made with 5 tokens and the
    // first draw leaves 4.
    limiter.set_rule("company:EMPRESA2", 5, 1);
    EXPECT_EQ(limiter.check_limit("company:EMPRESA2").remaining, "4");
    limiter.set_rule("company:EMPRESA2", 50, 1);
    EXPECT_EQ(limiter.check_limit("company:EMPRESA2").limit, "5") << "an existing bucket keeps its limits";
}

TEST(RateLimiter, ConcurrentDrawsOnOneKeyNeverOverspend) {
    // At 1e-6 per second one token takes 1e6 s to come back, so nothing is refilled during the
    // test and the expected total is exact.
    rl::InMemoryRateLimiter limiter(10000, 1e-6);
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Eight threads with 2000 tries each ask for 16000 tokens of 10000. If two threads
            // could read the same count before either wrote it back, more than 10000 would be
            // allowed; the exact match also shows that none is lost.
            for (int i = 0; i < 2000; ++i)
                if (limiter.check_limit("company:MESMA").allowed) ++allowed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(allowed.load(), 10000);
}

TEST(RateLimiter, FullBucketsAreDroppedAndAFloodOfKeysStaysBounded) {
    // Refilled in 5 ms: idle buckets go as soon as a shard grows.
    rl::InMemoryRateLimiter quick(5, 1000.0);
    for (int i = 0; i < 3000; ++i) quick.check_limit("ip:a" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 3000; ++i) quick.check_limit("ip:b" + std::to_string(i));
    // 6000 different keys were used. A count under 4500 without a call to drop_idle_buckets means
    // that adding the second wave removed refilled buckets of the first.
    EXPECT_LT(quick.bucket_count(), 4500u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // After the pause each bucket is full again, so the sweep may remove them all, and it returns
    // how many went.
    EXPECT_GT(quick.drop_idle_buckets(), 0u);
    EXPECT_EQ(quick.bucket_count(), 0u);
    // Dropping a full bucket loses nothing: the key gets a new one with 5 tokens, and the first
    // draw leaves 4 either way. A partly spent bucket would give its client free tokens if it were
    // dropped.
    EXPECT_EQ(quick.check_limit("ip:a1").remaining, "4") << "a dropped key starts full, as it was";

    // Never refilled: made-up keys still cannot grow the map without bound.
    rl::InMemoryRateLimiter slow(100, 1e-6);
    const std::size_t most = 64 * (rl::InMemoryRateLimiter::kShardCap + 1);
    // The loop makes 100000 more keys than the bound. None of them refills in time to count as
    // idle, so the limiter has to discard buckets that are still partly spent.
    for (std::size_t i = 0; i < most + 100000; ++i) slow.check_limit("token:" + std::to_string(i));
    EXPECT_LE(slow.bucket_count(), most);
    // 51 draws take this key from 100 to 49, and the next leaves 48. Had its bucket been discarded
    // between the draws, the key would have started again and shown 99.
    for (int i = 0; i < 51; ++i) slow.check_limit("token:x");
    EXPECT_EQ(slow.check_limit("token:x").remaining, "48") << "a bucket in use is kept";
}

TEST(RateLimitKeys, VerifiedCompanyElseClientAddressWhateverTheToken) {
    struct Case {
        std::optional<std::string> company;
        std::optional<std::string> token;
        std::string client_ip, key;
    };
    // A company that is present and not empty wins; otherwise the address names the bucket. The
    // token never enters the key, so changing it brings no new bucket. An empty company counts as
    // none, and requests without an address share the one key ip:unknown.
    const Case cases[] = {
        {"EMPRESA1", "abcdefghijklmnopqrstu", "10.0.0.5", "company:EMPRESA1"},
        {std::nullopt, "abcdefghijklmnopqrstu", "10.0.0.5", "ip:10.0.0.5"},
        {std::nullopt, "curto", "10.0.0.5", "ip:10.0.0.5"},
        {std::nullopt, "", "10.0.0.5", "ip:10.0.0.5"},
        {std::string(), std::nullopt, "10.0.0.5", "ip:10.0.0.5"},
        {std::nullopt, std::nullopt, "", "ip:unknown"},
    };
    for (const auto& c : cases) {
        Request r;
        r.company_id = c.company;
        if (c.token) r.headers.emplace_back("x-api-token", *c.token);
        r.client_ip = c.client_ip;
        EXPECT_EQ(server::middleware::rate_limit_key(r), c.key);
    }
}

TEST(TrustedProxies, RangesAndTheSetting) {
    struct Case {
        std::string range, address;
        bool inside;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.200.3.4", true},    {"10.0.0.0/8", "11.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},      {"127.0.0.1", "127.0.0.2", false},
        {"192.168.1.0/25", "192.168.1.127", true}, {"192.168.1.0/25", "192.168.1.128", false},
        {"0.0.0.0/0", "8.8.8.8", true},        {"0.0.0.0/0", "::1", false},
        {"::1", "::1", true},                  {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},        {"10.0.0.0/8", "::ffff:10.1.1.1", true},
    };
    for (const auto& c : cases) {
        auto r = tp::parse_range(c.range);
        auto a = tp::parse_address(c.address);
        ASSERT_TRUE(r && a) << c.range << " " << c.address;
        EXPECT_EQ(r->contains(*a), c.inside) << c.range << " " << c.address;
    }
    // A prefix length must be present, not negative and no longer than the address, 32 bits or
    // 128, with one slash at most and an address before it. Anything else yields no range instead
    // of a corrected one.
    for (const char* bad : {"", "lixo", "10.0.0.0/33", "10.0.0.0/", "/8", "10.0.0.0/-1", "::1/129", "10.0.0.0/8/8"})
        EXPECT_FALSE(tp::parse_range(bad)) << bad;

    // A blank setting selects the built-in rules. The two flags of trusts say whether the peer is
    // on loopback and whether the server is hosted: on the desktop loopback alone is believed, on
    // a hosted server private ranges are too.
    const tp::ProxyTrust builtin = tp::parse_setting("  ");
    EXPECT_FALSE(builtin.has_ranges());
    EXPECT_TRUE(builtin.trusts("127.0.0.1", true, false));
    EXPECT_FALSE(builtin.trusts("192.168.0.20", false, false)) << "a LAN peer on the desktop";
    EXPECT_TRUE(builtin.trusts("192.168.0.20", false, true)) << "the hosted server's platform proxy";
    for (const char* proxy : {"10.1.2.3", "172.31.0.1", "100.64.0.7", "fd00::7", "::1"})
        EXPECT_TRUE(builtin.trusts(proxy, false, true)) << proxy;
    for (const char* client : {"203.0.113.9", "172.32.0.1", "8.8.8.8", "2001:db8::1", "lixo"})
        EXPECT_FALSE(builtin.trusts(client, false, true)) << "a client past the platform's proxy: " << client;
    EXPECT_EQ(builtin.describe(false), "loopback");
    EXPECT_EQ(builtin.describe(true),
              "127.0.0.0/8, ::1/128, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, fc00::/7");
    // The word is read without regard to case and turns trust off altogether, for loopback and for
    // the hosted server's private ranges.
    const tp::ProxyTrust nobody = tp::parse_setting("None");
    EXPECT_FALSE(nobody.trusts("127.0.0.1", true, false));
    EXPECT_FALSE(nobody.trusts("10.0.0.1", false, true));
    std::vector<std::string> rejected;
    // Pieces are trimmed, and the empty one after the last comma is passed over without being
    // reported. An unreadable piece goes to the rejected list while the good ones stay in force.
    const tp::ProxyTrust listed = tp::parse_setting("10.0.0.0/8, lixo ,127.0.0.1/32,", &rejected);
    EXPECT_EQ(rejected, std::vector<std::string>{"lixo"});
    EXPECT_TRUE(listed.trusts("10.9.9.9", false, true));
    EXPECT_TRUE(listed.trusts("127.0.0.1", true, false));
    EXPECT_FALSE(listed.trusts("172.16.0.1", false, true)) << "only the listed peers, also on the hosted server";
    EXPECT_FALSE(listed.trusts("::1", true, false));
    EXPECT_FALSE(tp::parse_setting("lixo").trusts("127.0.0.1", true, true)) << "a typo never widens the trust";
    EXPECT_EQ(nobody.describe(true), "nenhum");
    EXPECT_EQ(listed.describe(true), "10.0.0.0/8, 127.0.0.1/32");

    test_support::TestEnv env;
    env.set("TRUSTED_PROXIES", "10.0.0.0/8");
    EXPECT_FALSE(server::server_config::settings_from_environment().proxy_trust.trusts("127.0.0.1", true, false));
    env.set("TRUSTED_PROXIES", std::nullopt);
    EXPECT_TRUE(server::server_config::settings_from_environment().proxy_trust.trusts("127.0.0.1", true, false));
    // The hosted server says at start whom it believes.
    testing::internal::CaptureStdout();
    // The line is printed while the app is built, so the capture has to be running before this
    // call. The app itself is not kept.
    server::build_app(test_server::options(true));
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("X-Forwarded-For accepted only from: 127.0.0.0/8, ::1/128, 10.0.0.0/8"), std::string::npos)
        << logged;
}

TEST(TrustedProxies, ClientAddressIsTheLastForwardedOneFromATrustedPeerOnly) {
    struct Fwd {
        std::vector<std::string> values;
        std::optional<std::string> last;
    };
    const Fwd fwds[] = {
        {{"1.1.1.1, 203.0.113.9"}, "203.0.113.9"}, {{"1.1.1.1", "203.0.113.9"}, "203.0.113.9"},
        {{"203.0.113.9, "}, "203.0.113.9"},       {{"203.0.113.9:51234"}, "203.0.113.9"},
        {{"[2001:db8::1]"}, "2001:db8::1"},        {{"1.1.1.1, nao-e-ip"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& f : fwds) EXPECT_EQ(tp::last_forwarded_address(f.values), f.last);

    struct Case {
        std::string peer;
        bool loopback, hosted;
        std::string trust, forwarded_for, proto, client_ip, scheme;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false, "", "1.1.1.1, 203.0.113.9", "https", "203.0.113.9", "https"},
        {"192.168.0.20", false, false, "", "203.0.113.9", "https", "192.168.0.20", "http"},
        {"10.1.2.3", false, true, "", "203.0.113.9", "https", "203.0.113.9", "https"},
        {"10.1.2.3", false, true, "10.0.0.0/8", "203.0.113.9", "https", "203.0.113.9", "https"},
        {"172.20.0.9", false, true, "10.0.0.0/8", "203.0.113.9", "https", "172.20.0.9", "http"},
        {"127.0.0.1", true, false, "none", "203.0.113.9", "https", "127.0.0.1", "http"},
        {"127.0.0.1", true, false, "", "lixo", "", "127.0.0.1", "http"},
    };
    for (const auto& c : cases) {
        Request r;
        r.peer_ip = c.peer;
        r.peer_loopback = c.loopback;
        r.headers = {{"X-Forwarded-For", c.forwarded_for}};
        if (!c.proto.empty()) r.headers.emplace_back("X-Forwarded-Proto", c.proto);
        server::classify_request(r, c.hosted, tp::parse_setting(c.trust));
        EXPECT_EQ(r.client_ip, c.client_ip) << c.peer << " trust=" << c.trust;
        EXPECT_EQ(r.scheme, c.scheme) << c.peer << " trust=" << c.trust;
        EXPECT_TRUE(r.from_outside);
    }
}

class RateLimitOverHttp : public ::testing::Test {
protected:
    // A new one is made for each test and outlives the server, which is local to the test body.
    test_support::TestEnv env;
};

TEST_F(RateLimitOverHttp, ANewClientGetsItsHeadersAndAQuickBurstIsStoppedAtTheLimit) {
    LiveServer srv(limited_app(100, 10.0));
    ASSERT_TRUE(srv.ready());
    auto first = http_get(srv.url("/api/sync/ping"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("x-ratelimit-limit"), "100");
    EXPECT_EQ(first.header("x-ratelimit-remaining"), "99");
    EXPECT_EQ(first.header("x-ratelimit-reset"), "");
    EXPECT_EQ(first.header("retry-after"), "");

    // The bucket refills at 10 per second while the burst runs, so the first
    // refusal comes after 100 answers plus what came back meanwhile.
    const auto start = std::chrono::steady_clock::now();
    // Starts at 1 for the request made above, which drew from the same bucket.
    int allowed = 1;
    test_support::HttpResult refused;
    for (int i = 0; i < 200; ++i) {
        auto r = http_get(srv.url("/api/sync/ping"));
        if (r.status == 429) {
            refused = r;
            break;
        }
        ASSERT_EQ(r.status, 200);
        EXPECT_GE(std::stoi(r.header("x-ratelimit-remaining")), 0);
        ++allowed;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(allowed, 100);
    // A burst of 0.35 s may see 100 + 3 + 1 = 104 answers. The added 1 covers the fraction that
    // the cast cuts off and what came back between the first request and the start of the clock.
    EXPECT_LE(allowed, 100 + static_cast<int>(elapsed * 10.0) + 1) << elapsed << " s";
    ASSERT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("retry-after"), "1");
    EXPECT_EQ(refused.header("x-ratelimit-limit"), "100");
    EXPECT_EQ(refused.header("x-ratelimit-remaining"), "0");
    EXPECT_FALSE(refused.header("x-ratelimit-reset").empty());
    EXPECT_EQ(refused.header("content-type"), "application/json");
    EXPECT_FALSE(refused.header("x-correlation-id").empty());
    EXPECT_EQ(Json::parse(refused.body), (Json{{"error", "Rate limit exceeded"},
                                               {"message", "Too many requests. Limit: 100 req/s"},
                                               {"retry_after", "1"}}));
    // 150 ms at 10 per second bring back 1.5 tokens, enough for one request whatever fraction the
    // refusal left.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(http_get(srv.url("/api/sync/ping")).status, 200) << "a token is back 0.1 s later";
}

TEST_F(RateLimitOverHttp, ExcludedPrefixesAreNeverLimited) {
    // At 0.001 per second one token takes 1000 s to return, so a bucket is good for two requests
    // in the whole test.
    LiveServer srv(limited_app(2, 0.001));
    ASSERT_TRUE(srv.ready());
    // With a company session the gate lets every path through to the limiter.
    const std::vector<std::string> cookie{"Cookie: session_token=empresa1"};
    int spent = 0;
    while (spent < 5 && http_get(srv.url("/api/sync/ping"), cookie).status != 429) ++spent;
    // The company's bucket is now empty, and from here on a request that draws from it answers
    // 429. That is what makes the status of the next paths tell whether they are counted.
    ASSERT_EQ(spent, 2);
    // Matching is by prefix, so /healthz and /staticx pass too. Some paths may not exist, which is
    // why the check is for anything but 429, together with the missing limit header.
    for (const char* path : {"/health", "/health/", "/health/ready", "/health/live", "/healthz", "/docs", "/redoc",
                             "/openapi.json", "/admin/login", "/favicon.ico", "/static/nada.js", "/staticx",
                             "/docs/oauth2-redirect"}) {
        auto r = http_get(srv.url(path), cookie);
        EXPECT_NE(r.status, 429) << path;
        EXPECT_EQ(r.header("x-ratelimit-limit"), "") << path;
    }
    for (const char* path : {"/metrics", "/api/sync/ping"})
        EXPECT_EQ(http_get(srv.url(path), cookie).status, 429) << path;
    // The app files look up no session: they draw from the address's bucket.
    std::vector<long> manifest;
    for (int i = 0; i < 3; ++i) manifest.push_back(http_get(srv.url("/manifest.json"), cookie).status);
    // The same cookie is sent, yet two requests pass although the company's bucket is empty, so
    // these draws come from another bucket with its own two tokens.
    EXPECT_EQ(manifest, (std::vector<long>{200, 200, 429}));
}

TEST_F(RateLimitOverHttp, ForwardedAddressesCountOnlyFromTrustedProxies) {
    // Untrusted (a setting that trusts nobody): a spoofed address changes nothing.
    {
        LiveServer srv(limited_app(2, 0.001, tp::parse_setting("none")));
        ASSERT_TRUE(srv.ready());
        for (int i = 0; i < 2; ++i) EXPECT_EQ(http_get(srv.url("/api/sync/ping")).status, 200);
        // The two requests above emptied the bucket of the connection's address. Either forwarded
        // address would have a full bucket if it were believed, so a 429 shows that it was not.
        for (const char* spoofed : {"203.0.113.9", "198.51.100.1, 203.0.113.10"}) {
            auto r = http_get(srv.url("/api/sync/ping"), {std::string("X-Forwarded-For: ") + spoofed});
            EXPECT_EQ(r.status, 429) << spoofed;
        }
    }
    // The tunnel client on loopback is trusted on the desktop: each client it
    // relays has its own bucket, named by the address it appended last.
    {
        LiveServer srv(limited_app(2, 0.001));
        ASSERT_TRUE(srv.ready());
        // Sent without a forwarded header, these are counted under the loopback address and empty
        // its bucket. The relayed request that follows can then pass only if it has a bucket of
        // its own.
        for (int i = 0; i < 2; ++i) http_get(srv.url("/api/sync/ping"));
        EXPECT_EQ(http_get(srv.url("/api/sync/ping")).status, 429);
        auto relayed = http_get(srv.url("/api/sync/ping"), {"X-Forwarded-For: 198.51.100.1, 203.0.113.9"});
        EXPECT_EQ(relayed.status, 200);
        EXPECT_EQ(relayed.header("x-ratelimit-remaining"), "1");
        EXPECT_EQ(Json::parse(relayed.body)["cliente"], "203.0.113.9");
        // A different chain with the same last address lands in the same bucket, which goes from 1
        // to 0. The entries before the last do not split a client's count.
        EXPECT_EQ(http_get(srv.url("/api/sync/ping"), {"X-Forwarded-For: 203.0.113.9"}).header("x-ratelimit-remaining"),
                  "0");
        // Every phone of a company shares the company's bucket, whatever its address.
        for (const char* phone : {"203.0.113.20", "203.0.113.21"}) {
            auto r = http_get(srv.url("/api/sync/ping"),
                              {"Cookie: session_token=empresa1", std::string("X-Forwarded-For: ") + phone});
            EXPECT_EQ(r.status, 200) << phone;
        }
        // The two phones spent the company's two tokens between them, so a third request with the
        // cookie is refused.
        EXPECT_EQ(http_get(srv.url("/api/sync/ping"), {"Cookie: session_token=empresa1"}).status, 429);
    }
}

// The hosted server reached past its platform's proxy, from a public address:
// the forwarded address it names is not believed, so it cannot give itself a
// fresh bucket per request.
TEST_F(RateLimitOverHttp, AHostedServerIgnoresForwardedAddressesFromPublicPeers) {
    test_server::NetNamespace peer("203.0.113.1", "203.0.113.2");
    if (!peer.available()) GTEST_SKIP() << "network namespaces unavailable (needs root and iproute2)";
    LiveServer srv(limited_app(2, 0.001, std::nullopt, true), "0.0.0.0");
    ASSERT_TRUE(srv.ready());
    std::vector<int> statuses;
    std::string client;
    for (int i = 0; i < 4; ++i) {
        const std::string answer = test_server::exchange_on(
            peer.connect_from(srv.port()), "GET /api/sync/ping HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100." +
                                               std::to_string(i) + "\r\nConnection: close\r\n\r\n");
        statuses.push_back(test_server::raw_status(answer));
        // The body starts after the blank line, four characters past where it is found. Only the
        // first answer is kept, since it is an allowed one and carries the echoed address.
        if (i == 0) client = answer.substr(answer.find("\r\n\r\n") + 4);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429, 429}));
    EXPECT_NE(client.find("203.0.113.2"), std::string::npos) << client;
}
