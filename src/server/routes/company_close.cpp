/*
 * Normalises the id once and uses that text for both the token check and the lookup, so the token
 * is proven for the company whose password is read.
 */
#include "server/routes/company_close.hpp"

#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/web/api_error.hpp"

namespace server::routes::company_close {

void register_routes(App& app) {
    if (!app.hosted()) return;
    app.get("/api/company/close-report-password/{id}",
            [](Request& r) {
                // " planta " becomes "PLANTA"; a missing id becomes empty text.
                const std::string id = text::upper(text::trim(r.path_param("id").value_or("")));
                company_access::require_company_token(r, id);
                auto password = company_access::get_company_close_report_password(id);
                // No value is an error, unlike an empty password, which is a valid answer.
                if (!password) throw ApiError(500, "Senha de fechamento ilegível no cadastro");
                return Response::json(200, {{"close_report_password", *password}});
            },
            {.summary = "Senha de fechamento do dia da empresa", .tag = "company"});
}

}  // namespace server::routes::company_close
