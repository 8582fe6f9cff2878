#pragma once
// The hosted server's answer to a paired desktop that closes its day: the
// company's day-closing password ("/api/company/close-report-password/{id}").
//
//     GET /api/company/close-report-password/planta   X-API-Token: <PLANTA's token>
//       200 {"close_report_password": "1234"}   ("" when the company has none)
//       403 {"detail": "Token de API inválido para esta empresa"}
//
// The id is upper-cased and checked by the shared company-token guard. The
// password itself is never logged.

#include "server/web/app.hpp"

namespace server::routes::company_close {

// Registered on the hosted server only.
void register_routes(App& app);

}  // namespace server::routes::company_close
