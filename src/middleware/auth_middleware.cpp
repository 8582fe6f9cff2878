#include "middleware/auth_middleware.hpp"

namespace auth_middleware {

std::optional<CompanySession> get_session_from_request(const server::Request&) {
    // No session store yet: nobody is signed in.
    return std::nullopt;
}

}  // namespace auth_middleware
