/*
 * Serves a company's record files by species: list, read, download and replace. The handlers
 * resolve the company through the guard first and then pass it with the species to the exchange
 * service, which does the file work. Failures leave as ApiError with a status and a text.
 */
#include "server/routes/active_data.hpp"

#include "core/config/company_context.hpp"
#include "server/services/company_access.hpp"
#include "server/services/exchange/active_data.hpp"
#include "server/web/api_error.hpp"
#include "store/records/db_curral.hpp"

namespace server::routes::active_data {

namespace {

namespace ad = exchange::active_data;

// A save replaces a whole record file: it may be as large as one.
constexpr std::uint64_t kSaveLimit = 64ULL * 1024 * 1024;

// No company is named here, so the check works from the request alone. It throws when the caller
// is refused, and it has the shape that head_check takes.
void guard(Request& r) { company_access::require_company_token(r, std::nullopt); }

// The company the guard admitted.
std::string guarded_company(Request& r) {
    // Must come first: the query's company_id used as a fallback below is the caller's own text
    // and may be read only after admission.
    guard(r);
    if (auto c = company_access::_get_company_id_from_request(&r); c && !c->empty()) return *c;
    return company_context::canonical_company_id(r.query("company_id").value_or(""));
}

std::string species_of(const Request& r) { return r.path_param("species").value_or(""); }

Response download(Request& r) {
    const std::string company = guarded_company(r);
    try {
        // An empty result means that there is no such file. A file that was found but cannot be
        // served gets the same 404 further down, so a client handles one case for both.
        const auto file = ad::record_file(species_of(r), company);
        if (!file) throw ApiError(404, ad::kNotFound);
        Response out = Response::from_file(*file, "text/csv");
        if (out.status != 200) throw ApiError(404, ad::kNotFound);
        out.set_header("Content-Disposition", "attachment; filename=\"" + file->filename().string() + "\"");
        return out;
    } catch (const ApiError&) {
        // Listed before the std::exception handler so that the 404s thrown above keep their
        // status.
        throw;
    } catch (const std::exception& e) {
        throw ApiError(500, e.what());
    }
}

Response save_all(Request& r) {
    const std::string company = guarded_company(r);
    const auto body = r.json();
    // Catches a body that yields no JSON at all; whether the JSON is a usable list of rows is
    // decided by ad::save_all, whose own status and text are passed on.
    if (!body) throw ApiError(400, "Envie uma lista de linhas.");
    const auto saved = ad::save_all(species_of(r), company, *body);
    if (!saved.ok()) throw ApiError(saved.status, saved.detail);
    return Response::json(200, {{"status", "success"}});
}

}  // namespace

// The fixed names come before "{species}", so a species called "status" is
// answered by the status route.
void register_routes(App& app) {
    const std::string tag = "Dados Ativos";
    app.get("/api/active-data/{species}/download", download,
            {.summary = "Arquivo de registros da espécie", .tag = tag});
    app.get("/api/active-data/status", [](Request& r) { return Response::json(200, ad::status(guarded_company(r))); },
            {.summary = "Hora de modificação de cada arquivo de registros", .tag = tag});
    app.get("/api/active-data/species", [](Request& r) { return Response::json(200, ad::species(guarded_company(r))); },
            {.summary = "Espécies da empresa", .tag = tag});
    app.get("/api/active-data/columns", [](Request&) { return Response::json(200, Json(db_curral::COLUNAS_CSV())); },
            {.summary = "Colunas do arquivo de registros", .tag = tag});
    app.get("/api/active-data/{species}",
            [](Request& r) {
                const std::string company = guarded_company(r);
                return Response::json(200, ad::rows(species_of(r), company));
            },
            {.summary = "Linhas do arquivo de registros da espécie", .tag = tag});
    // The guard is given as head_check and runs again inside save_all, which needs the company it
    // admits. The larger body limit applies to this route alone.
    app.post("/api/active-data/{species}/save-all", save_all,
             {.summary = "Substitui o arquivo de registros da espécie pelas linhas enviadas",
              .tag = tag,
              .max_body = kSaveLimit,
              .head_check = guard});
}

}  // namespace server::routes::active_data
