#pragma once
// The operator's administration of the hosted companies, under "/api/admin":
// the list (secrets masked), creation and update, login and password changes,
// the web apps and their passwords, the company's object storage, removal,
// the registry's export, the temporary files and the recent login lines of
// the log. Every route checks the operator first (admin_auth::require_admin).

#include <string>
#include <string_view>

#include "core/text/json_utils.hpp"
#include "server/web/app.hpp"

namespace admin::routes::admin_companies {

void register_routes(server::App& app);

// "****" and the last 4 characters of a secret (a secret of 4 characters or
// fewer shows whole after "****").
std::string masked(std::string_view secret);

// The stored address (an object, or its JSON text) as an object; {} otherwise.
Json _company_address(const Json& record);
// The address of `record` with the body's six fields trimmed over it: when
// creating, an absent field becomes ""; when updating, it keeps the stored one.
Json _merge_address(const Json& record, const Json& body, bool is_create);

}  // namespace admin::routes::admin_companies
