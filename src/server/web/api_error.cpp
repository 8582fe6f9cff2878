/*
 * Carries a status and a JSON detail through a throw and builds the HTTP answer from them once
 * App::run_route() catches it.
 */
#include "server/web/api_error.hpp"

namespace server {

namespace {

// A text detail is added bare, as in "HTTP 404: gone"; dump() would put it in quotes.
std::string what_of(int status, const Json& detail) {
    return "HTTP " + std::to_string(status) + ": " + (detail.is_string() ? detail.get<std::string>() : detail.dump());
}

}  // namespace

// The base class is initialised first, so what_of() reads `detail` before it is moved into the
// member.
ApiError::ApiError(int status, Json detail, std::vector<std::pair<std::string, std::string>> headers)
    : std::runtime_error(what_of(status, detail)),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

ApiError ApiError::whole_body(int status, Json body, std::vector<std::pair<std::string, std::string>> headers) {
    ApiError e(status, std::move(body), std::move(headers));
    e.whole_body_ = true;
    return e;
}

Response ApiError::response() const {
    Response r = whole_body_ ? Response::json(status_, detail_) : Response::json(status_, {{"detail", detail_}});
    for (const auto& [name, value] : headers_) r.set_header(name, value);
    return r;
}

void throw_if_failed(const OpResult& result, int failure_status) {
    if (!result.ok) throw ApiError(failure_status, result.message);
}

}  // namespace server
