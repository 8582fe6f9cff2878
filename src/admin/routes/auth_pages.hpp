#pragma once
// The plain login page of one web app and its form ("/login/{slug}"), and the
// logout of an app ("/logout/{slug}"). The form takes the company's master
// password or any of its app passwords, opens a web-app session and grants
// the app whose password was typed. Every text shown is fixed; the slug, the
// only request value written into a page, goes through the auto-escaping
// renderer.

#include "server/web/app.hpp"
#include "server/web/templates.hpp"

namespace admin::routes::auth_pages {

void register_routes(server::App& app, const server::TemplateRenderer& renderer);

}  // namespace admin::routes::auth_pages
