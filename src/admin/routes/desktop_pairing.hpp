#pragma once
// The desktop token of a company and the pairing of its office desktop
// (hosted server only):
//   GET  "/api/company/desktop-token"             the current token, issued when none
//   POST "/api/company/desktop-token/regenerate"  a new one; the old is revoked,
//                                                 the machine unbound
//        both for the company's panel session or its API token ("X-API-Token"
//        with "company_id"): 200 {"success": true, "desktop_token",
//        "confirm_password", "machine_bound"}
//   POST "/api/desktop/pair" {token, password, machine_id}: 200 {"company_id",
//        "razao_social", "nome_fantasia"[, "cnpj"]}; 404 a wrong token or
//        password, 403 an inactive company, 409 a token bound to another
//        machine, 422 a bad body, 429 too many failures of one token from one
//        address. Errors are {"error": text}.
//   GET  "/empresa/configuracoes/"                the settings page of a panel
//                                                 session: section "Token do desktop"
//   POST "/empresa/configuracoes/desktop-token"   its "Gerar novo token" form: a new
//        token, then back to the page (303); refused (403) unless the form
//        comes from this site's own page

#include "server/web/app.hpp"
#include "server/web/templates.hpp"

namespace admin::routes::desktop_pairing {

inline constexpr const char* kWrongCredentials = "Token ou senha de confirmação inválidos.";
inline constexpr const char* kOtherMachine = "Este token já está vinculado a outra máquina.";
inline constexpr const char* kInactive = "Esta empresa está inativa.";

void register_routes(server::App& app, const server::TemplateRenderer& renderer);

}  // namespace admin::routes::desktop_pairing
