#pragma once
// Web-app access of a browser: which app path belongs to which app, whether a
// request may open an app, and the login redirect of an app page that it may
// not open. A browser opens an app when its signed browser session holds
// "auth_" + slug set to true (the app login) or its company session is a panel
// session (the company panel opens every app).

#include <optional>
#include <string>
#include <string_view>

#include "server/web/http.hpp"

namespace auth {

// "/balanca/entrada/" for "balanca_entrada", ...; "/" for a slug outside the catalogue.
std::string _app_path_for(std::string_view slug);
// The reverse: an app path with or without its final "/"; "" for any other path.
std::string _slug_from_path(std::string_view path);

// True when the request's company session (the "session_token" cookie) is a
// live panel session; a failing store counts as none.
bool _session_is_panel(const server::Request& request);
bool _app_access_allowed(const server::Request& request, std::string_view slug);
// Nothing when the app may open, else a 302 to "/login?redirect=" + its path.
std::optional<server::Response> ensure_auth(const server::Request& request, std::string_view slug);

}  // namespace auth
