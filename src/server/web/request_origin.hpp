#pragma once
// Where a browser says a call comes from, judged against this server's own
// hosts. A browser names the page behind every call that changes something
// ("Origin", else "Referer"), and a page of another site cannot set those
// headers nor the forwarding ones, so a session cookie that arrives with a
// foreign page's name was sent by that page, not by our apps.

#include <string>
#include <string_view>

#include "server/web/http.hpp"

namespace server::request_origin {

// The host of a URL or of a "Host" value: lower case, without port, user or
// path; "" when there is none.
std::string host_of(std::string_view url_or_host);

// The host of the public address (PUBLIC_URL at first), one of our own.
void set_public_url(std::string_view url);

// Same: its host is the "Host" header's, the first "X-Forwarded-Host" (a
// tunnel or proxy in front of us) or the public address's. Unsaid when the
// call carries neither "Origin" nor "Referer" (not a browser's).
enum class RequestOrigin { Same, Foreign, Unsaid };
RequestOrigin request_origin(const Request& request);

// GET, HEAD and OPTIONS change nothing.
bool is_safe_method(std::string_view method);

}  // namespace server::request_origin
