/*
 * Lets a company's desktop announce its address and lets clients ask for it. Registering parses
 * the body, names the company, asks for a refusal and then stores; looking up checks access and
 * then picks a channel or a company answer. Both depend on whether the process runs in server
 * mode, which is read from the configuration on each call.
 */
#include "server/routes/desktop.hpp"

#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/services/exchange/desktop_registry.hpp"
#include "server/web/api_error.hpp"

namespace server::routes::desktop {

namespace {

namespace reg = exchange::desktop_registry;

Response error_500(const std::exception& e) { return Response::json(500, {{"error", e.what()}}); }

Response register_base(Request& request) {
    Json body;
    try {
        auto parsed = request.json();
        // The members are looked up with find() below, so an array or a bare value is refused
        // here. The throw lands in the handler just below and is answered with 500.
        if (!parsed || !parsed->is_object()) throw std::runtime_error("corpo JSON inválido");
        body = std::move(*parsed);
    } catch (const std::exception& e) {
        return error_500(e);
    }
    const auto given = body.find("company_id");
    // Only text counts: a numeric company_id such as 12 gives an empty company and so the 400
    // answer, while " planta " becomes "PLANTA".
    const std::string company =
        given != body.end() && given->is_string() ? text::upper(text::trim(given->get<std::string>())) : "";
    if (company.empty()) return Response::json(400, {{"error", reg::kNoCompany}});
    const bool hosted = config::is_server_mode();
    // Asked before anything is stored; a value is the finished refusal answer, and no value means
    // go on.
    if (auto refused = reg::registration_refusal(request, company, hosted)) return *refused;
    try {
        return Response::json(200, reg::register_desktop(company, body, hosted));
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        return error_500(e);
    }
}

Response base(Request& request) {
    const bool hosted = config::is_server_mode();
    const std::string named = text::trim(request.query("company_id").value_or(""));
    // The desktop's own callers need nothing; one from outside proves the
    // paired company, as the addresses are the plant's own.
    company_access::require_company_access(request, named.empty() ? std::nullopt : std::optional<std::string>(named));
    // Off the hosted server, a call that names no company is about this desktop itself, so the
    // channel decides the answer.
    if (!hosted && named.empty())
        return Response::json(200, reg::channel_base(request.query("channel").value_or("app")));
    std::string company = text::upper(named);
    // Reached without a name on the hosted server only; the company attached to the request is
    // used then, or empty text if there is none.
    if (company.empty()) company = request.company_id.value_or("");
    return Response::json(200, reg::company_base(company, hosted));
}

Response update(Request&) {
    try {
        return Response::json(200, reg::update_info());
    } catch (const std::exception& e) {
        return error_500(e);
    }
}

}  // namespace

void register_routes(App& app) {
    app.post("/api/desktop/register", register_base,
             {.summary = "Registra o endereço do desktop da empresa", .tag = "desktop"});
    app.get("/api/desktop/base", base,
            {.summary = "Endereço atual do desktop da empresa",
             .query = {{.name = "company_id", .required = false},
                       {.name = "channel", .required = false, .default_value = "app"}},
             .tag = "desktop"});
    app.get("/api/desktop/update", update, {.summary = "Versão atual do programa do desktop", .tag = "desktop"});
}

}  // namespace server::routes::desktop
