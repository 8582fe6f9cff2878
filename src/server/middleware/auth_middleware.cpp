/*
 * Keeps two process-wide callbacks, one that finds a request's company session and one that
 * recognises the operator, and answers queries through them. Each lives in a function-local static
 * behind its own shared mutex: the setters lock exclusively, the queries take a shared lock. A
 * callback that is not installed or that throws reads as no session or no operator.
 */
#include "server/middleware/auth_middleware.hpp"

#include <mutex>
#include <shared_mutex>

namespace auth_middleware {

namespace {
std::shared_mutex& store_mutex() {
    static std::shared_mutex m;
    return m;
}
SessionStore& store() {
    static SessionStore s;
    return s;
}
}  // namespace

void set_session_store(SessionStore s) {
    std::unique_lock lock(store_mutex());
    store() = std::move(s);
}

std::optional<CompanySession> get_session_from_request(const server::Request& request) {
    SessionStore s;
    {
        // Only the copy happens under the lock; the callback then runs without it, so a slow
        // look-up does not hold up set_session_store.
        std::shared_lock lock(store_mutex());
        s = store();
    }
    if (!s) return std::nullopt;
    try {
        return s(request);
    } catch (...) {
        return std::nullopt;  // a failing store counts as no session
    }
}

namespace {
std::shared_mutex& operator_mutex() {
    static std::shared_mutex m;
    return m;
}
OperatorCheck& operator_check() {
    static OperatorCheck c;
    return c;
}
}  // namespace

std::optional<std::string> get_company_id_from_request(const server::Request& request) {
    if (!request.company_id || request.company_id->empty()) return std::nullopt;
    return request.company_id;
}

void set_operator_check(OperatorCheck check) {
    std::unique_lock lock(operator_mutex());
    operator_check() = std::move(check);
}

bool admin_logged_in(const server::Request& request) {
    OperatorCheck c;
    {
        std::shared_lock lock(operator_mutex());
        c = operator_check();
    }
    if (!c) return false;
    try {
        return c(request);
    } catch (...) {
        return false;
    }
}

}  // namespace auth_middleware
