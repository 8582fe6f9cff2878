#pragma once
// Layer 9, CORS: answers preflights and adds the CORS headers for allowed
// origins. Credentials allowed; methods GET, POST, PUT, DELETE; any request header.

#include <string>
#include <vector>

#include "server/web/app.hpp"

namespace server::middleware {

// OPTIONS with "Origin" and "Access-Control-Request-Method".
bool is_cors_preflight(const Request& request);

// Hosted server: the public site only. Desktop: its own pages on ports 8000 and
// 8002 by name and by address, and the public site when it is not among them.
std::vector<std::string> cors_origins(bool hosted, const std::string& public_url);

class CORSMiddleware {
public:
    explicit CORSMiddleware(std::vector<std::string> allowed_origins);
    Response operator()(Request& request, const Next& next) const;

private:
    bool allowed(const std::string& origin) const;
    Response preflight(const Request& request) const;
    std::vector<std::string> origins_;
};

}  // namespace server::middleware
