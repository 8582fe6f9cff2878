#pragma once
// The HTML pages of the web apps: the landing page with the company login, the
// company panel (login, hub, models), the per-app login, the six app shells
// behind their guards, the installation page, the remote-access QR code, the
// options page, the terms and the privacy policy, and the short legacy
// addresses that redirect.
//
// Template pages come from the renderer's folders (resources/server/templates,
// auto-escaped); the landing, QR-code, options, terms and privacy pages are
// built here, from texts of this module, through the same renderer so that
// every value is escaped the same way. The icons are Font Awesome 4.7, served
// under "/static/font-awesome/"; nothing is fetched from elsewhere.
//
// An app page checks, in this order, the app login (auth::ensure_auth) and the
// company's allowed apps (company_access::_check_app_access).

#include <optional>
#include <string>
#include <string_view>

#include "server/web/app.hpp"
#include "server/web/templates.hpp"

namespace server::routes::paginas {

struct PageSettings {
    std::string public_url;     // PUBLIC_URL (og:url)
    std::string contact_email;  // CONTACT_EMAIL, on the terms and the privacy policy
    bool is_server = false;     // the hosted server
};

// CONTACT_EMAIL, else "contato@" + the host of the default public address.
std::string contact_email_from_environment();

// The company as the panel pages show it: the tenant database's record, else
// the "companies.json" entry of that id (compared trimmed and upper-cased),
// reduced to company_id, name, email, phone, status, status_label and
// r2_config (true when it has storage credentials). Nothing when there is no
// record or the look-up fails.
std::optional<Json> _load_company_for_panel(std::string_view company_id);

// "Ativa" for "active"; any other status with each word capitalised.
std::string status_label(std::string_view status);

// The QR code of `text` as a PNG (module 8 pixels, border 4 modules, black on
// white); nothing when it cannot be encoded (too long for a QR code).
std::optional<std::string> qr_png(std::string_view text);

void register_routes(App& app, const TemplateRenderer& renderer, const PageSettings& settings);

}  // namespace server::routes::paginas
