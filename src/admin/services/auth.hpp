#pragma once
// Web-app access of a browser: which app path belongs to which app, whether a
// request may open an app, and the login redirect of an app page that it may
// not open. A browser opens an app when its signed browser session holds
// "auth_" + slug set to true (the app login) or its company session is a panel
// session (the company panel opens every app).

#include <optional>
#include <string>
#include <string_view>

#include "core/text/json_utils.hpp"
#include "server/middleware/auth_middleware.hpp"
#include "server/web/http.hpp"

namespace auth {

// "/balanca/entrada/" for "balanca_entrada", ...; "/" for a slug outside the catalogue.
std::string _app_path_for(std::string_view slug);
// The reverse: an app path with or without its final "/"; "" for any other path.
std::string _slug_from_path(std::string_view path);

// The company's app passwords as stored, slug to value (a hash, or an older
// file's plain value): the tenant row's when the database holds a non-empty
// text, else the file record of that id, then copied (hashed) into the row.
// {} when the company has none or anything fails.
Json _get_company_app_passwords(std::string_view company_id);
// The company's master password hash (row first, then the file record); "".
std::string _get_company_password_hash(std::string_view company_id);
// Opens a 7-day web-app session (not a panel one) with its cookie; nothing,
// and no cookie, when it could not be stored.
std::optional<std::string> _set_session_token(const server::Request& request, server::Response& response,
                                              std::string_view company_id);
// The live company session of the request's cookie.
std::optional<auth_middleware::CompanySession> _get_session(const server::Request& request);

// True when the request's company session (the "session_token" cookie) is a
// live panel session; a failing store counts as none.
bool _session_is_panel(const server::Request& request);
bool _app_access_allowed(const server::Request& request, std::string_view slug);
// Nothing when the app may open, else a 302 to "/login?redirect=" + its path.
std::optional<server::Response> ensure_auth(const server::Request& request, std::string_view slug);

}  // namespace auth
