#include "server/middleware/auth_middleware.hpp"

namespace auth_middleware {

std::optional<CompanySession> get_session_from_request(const server::Request&) {
    // No session store yet: nobody is signed in.
    return std::nullopt;
}

bool admin_logged_in(const server::Request&) {
    // No operator sign-in yet: nobody is an operator.
    return false;
}

}  // namespace auth_middleware
