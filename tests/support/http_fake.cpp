/*
 * Turns each raw request from the loopback listener into a decoded one, keeps a copy and converts
 * the handler's answer back into a raw reply. The listener's threads run reply_to side by side, so
 * mutex_ guards the kept list and the in-flight counts are atomic.
 */
#include "support/http_fake.hpp"

namespace test_support {

HttpFake::HttpFake(Handler handler)
    : handler_(std::move(handler)),
      server_(std::make_unique<LoopbackHttpServer>([this](const RawRequest& raw) { return reply_to(raw); })) {}

std::string HttpFake::base() const { return server_->base(); }

std::vector<FakeRequest> HttpFake::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeRequest> HttpFake::requests_to(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

RawReply HttpFake::reply_to(const RawRequest& raw) {
    FakeRequest req;
    req.method = raw.method;
    req.path = url_decode(raw.path());
    req.body = raw.body;
    for (const auto& [k, v] : raw.headers) req.headers[k] = v;
    const std::string query = raw.query();
    // A repeated name keeps its last value and a part without "=" gets an empty one: "a=1&a=2&b"
    // gives a as "2" and b as "".
    for (size_t p = 0; !query.empty() && p <= query.size();) {
        size_t amp = query.find('&', p);
        if (amp == std::string::npos) amp = query.size();
        const std::string part = query.substr(p, amp - p);
        const auto eq = part.find('=');
        if (!part.empty())
            req.query[url_decode(part.substr(0, eq))] = eq == std::string::npos ? "" : url_decode(part.substr(eq + 1));
        p = amp + 1;
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    const int now = ++in_flight_;
    // A failed exchange reloads seen, so the loop stops once another thread has set a maximum as
    // high: with now at 3 and seen reloaded as 4, nothing is written.
    for (int seen = max_in_flight_; now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {}
    const FakeReply reply = handler_(req);
    --in_flight_;
    RawReply out{reply.status, reply.body, reply.content_type};
    out.cut_after = reply.cut_after;
    return out;
}

}  // namespace test_support
