#include "server/middleware/metrics.hpp"

#include <chrono>
#include <unordered_map>

#include "core/text/text_utils.hpp"
#include "server/web/metrics.hpp"

namespace server::middleware {

namespace {

using metrics::Registry;

double header_size(const Request& request) {
    auto v = request.header("Content-Length");
    if (!v) return 0;
    auto n = text::parse_int(*v);
    return n && *n > 0 ? static_cast<double>(*n) : 0;
}

// The series one kind of request updates: found once per thread, then used
// directly, so a request costs a single look-up.
struct RequestSeries {
    Registry::Handle request_size, response_size, in_flight, duration;
    std::vector<std::pair<int, Registry::Handle>> totals;  // by status
    std::string method, path, company;

    Registry::Handle total(int status) {
        for (const auto& [s, h] : totals)
            if (s == status) return h;
        const auto& f = metrics::families();
        auto h = metrics::METRICS_REGISTRY().handle(f.requests_total, {method, path, std::to_string(status), company});
        totals.emplace_back(status, h);
        return h;
    }
};

// Requests the gate refused or no route answers are counted under one shape:
// their paths are whatever a peer made up, and each would be a new series.
RequestSeries& series_for(const Request& request, const std::string& company, const Next& next) {
    // By the raw path: ids in paths make many keys, so the cache starts over
    // when it grows large.
    thread_local std::unordered_map<std::string, RequestSeries> cache;
    const bool refused = request.refusal.has_value();
    std::string key;
    key.reserve(request.method.size() + company.size() + request.path.size() + 3);
    if (refused) key.push_back('!');
    key.append(request.method).push_back(' ');
    key.append(company).push_back(' ');
    key.append(request.path);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    if (cache.size() >= 4096) cache.clear();

    auto& reg = metrics::METRICS_REGISTRY();
    const auto& f = metrics::families();
    RequestSeries s;
    s.method = request.method;
    s.path = refused || !next.routes(request) ? std::string(metrics::kOtherPath) : metrics::path_label(request.path);
    s.company = company;
    s.request_size = reg.handle(f.request_size, {s.method, s.path});
    s.response_size = reg.handle(f.response_size, {s.method, s.path});
    s.in_flight = reg.handle(f.in_flight, {s.method, s.path});
    s.duration = reg.handle(f.request_duration, {s.method, s.path, s.company});
    return cache.emplace(std::move(key), std::move(s)).first->second;
}

}  // namespace

PrometheusMiddleware::PrometheusMiddleware(std::vector<std::string> excluded_paths)
    : excluded_(std::move(excluded_paths)) {}

Response PrometheusMiddleware::operator()(Request& request, const Next& next) const {
    for (const auto& prefix : excluded_)
        if (request.path.starts_with(prefix)) return next(request);

    static const std::string unknown = "unknown";
    const std::string& company = request.company_id && !request.company_id->empty() ? *request.company_id : unknown;
    // The handles outlive the thread's cache entry (which a nested request
    // could push out); the status is looked up again at the end.
    const RequestSeries& found = series_for(request, company, next);
    const Registry::Handle request_size = found.request_size, response_size = found.response_size,
                           in_flight = found.in_flight, duration = found.duration;

    Registry::observe(request_size, header_size(request));
    Registry::inc(in_flight, 1);
    const auto start = std::chrono::steady_clock::now();
    auto finish = [&](int status) {
        Registry::inc(in_flight, -1);
        Registry::observe(duration, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        Registry::inc(series_for(request, company, next).total(status));
    };
    Response r;
    try {
        r = next(request);
    } catch (...) {
        finish(500);
        throw;
    }
    Registry::observe(response_size, static_cast<double>(r.content_length()));
    finish(r.status);
    return r;
}

}  // namespace server::middleware
