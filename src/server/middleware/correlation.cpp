/*
 * Wraps the inner layers of a request with a correlation id, a timer and a catch for whatever they
 * throw. The id is settled before next runs and set on the response afterwards, on the normal and
 * the failed path alike. A normal return ends in an access record, an exception in an error record
 * and a plain 500 instead.
 */
#include "server/middleware/correlation.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "server/web/structured_logging.hpp"

namespace server::middleware {

namespace {

namespace sl = structured_logging;

// The demangled name arrives in a malloc buffer, hence free, which also accepts the null left by a
// failure; the mangled name is used then.
std::string type_name(const std::type_info& t) {
    int status = 0;
    char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : t.name();
    std::free(d);
    return out;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Response failed(const Request& request, const std::string& header, const std::string& id, const std::string& error_type,
                const std::string& message, double ms) {
    static const sl::StructuredLogger log("middleware.correlation");
    // The duration is rounded to two decimals: 12.3456 ms is logged as 12.35.
    log.error("Unhandled exception: " + error_type,
              {{"request",
                {{"method", request.method},
                 {"path", request.path},
                 {"client_ip", request.peer_ip.empty() ? Json(nullptr) : Json(request.peer_ip)}}},
               {"response", {{"status_code", 500}, {"duration_ms", std::round(ms * 100.0) / 100.0}}},
               {"error_type", error_type},
               {"error_message", message}});
    Response r = Response::text(500, "Internal Server Error");
    r.set_header(header, id);
    return r;
}

}  // namespace

CorrelationIdMiddleware::CorrelationIdMiddleware(std::string header_name) : header_name_(std::move(header_name)) {}

Response CorrelationIdMiddleware::operator()(Request& request, const Next& next) const {
    static const sl::StructuredLogger access("http.access");
    auto incoming = request.header(header_name_);
    // A missing or unacceptable header becomes an empty string here, so everything below takes the
    // id from the scope, not from the header.
    sl::CorrelationScope scope(incoming && sl::is_acceptable_correlation_id(*incoming) ? *incoming : "");
    request.correlation_id = scope.id();
    const auto start = std::chrono::steady_clock::now();
    Response r;
    try {
        r = next(request);
    } catch (const std::exception& e) {
        return failed(request, header_name_, scope.id(), type_name(typeid(e)), e.what(), ms_since(start));
    } catch (...) {
        return failed(request, header_name_, scope.id(), "unknown", "", ms_since(start));
    }
    r.set_header(header_name_, scope.id());
    access.log_request(request, r, ms_since(start));
    return r;
}

}  // namespace server::middleware
