/*
 * Takes in and serves occurrence photos, grouped by ferro and kept per company. Every route starts
 * with guarded_company, which checks access and yields the company that the photo service then
 * works with. Uploads additionally run inside run_once, so the idempotency layer decides whether
 * receive is executed. Listing and single-photo requests go straight to the service.
 */
#include "server/routes/ocorrencias.hpp"

#include "server/services/company_access.hpp"
#include "server/services/floor/idempotency.hpp"
#include "server/services/reports/ocorrencias.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"

namespace server::routes::ocorrencias {

namespace {

namespace oc = reports::ocorrencias;

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("ocorrencias");
    return l;
}

// The access check must precede the lookup. A non-empty company already set on the request wins,
// and only otherwise is it derived from the request; the result can still be empty, which callers
// pass on as it is.
std::optional<std::string> guarded_company(Request& request) {
    company_access::require_company_access(request, std::nullopt);
    if (request.company_id && !request.company_id->empty()) return request.company_id;
    return company_access::_get_company_id_from_request(&request);
}

// Room for the multipart's boundaries and headers around a photo at the limit.
constexpr std::uint64_t kUploadBodyLimit = oc::kMaxPhotoBytes + 256 * 1024;

Response receive(Request& r, const std::optional<std::string>& company) {
    const std::string ferro = r.query("ferro").value_or("");
    const auto files = r.files();
    // Takes the first part whose field is named "file" and ignores the others. The iterator points
    // into files, so that vector must live until save_photo has returned.
    const auto part = std::find_if(files.begin(), files.end(), [](const UploadedFile& f) { return f.field == "file"; });
    if (part == files.end()) throw ApiError(422, "Campo \"file\" obrigatório.");
    try {
        const auto saved = oc::save_photo(ferro, part->filename, part->data, company);
        log().info("Ocorrência salva: " + saved.path.string());
        // The answer carries the folder and file name that save_photo actually used, which need
        // not equal the ferro and file name that were sent.
        return Response::json(200, {{"status", "success"}, {"ferro", saved.folder}, {"filename", saved.filename}});
    } catch (const ApiError&) {
        // Errors the service raised on purpose keep their status; the clause below would report
        // them as 500.
        throw;
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao registrar ocorrência: ") + e.what());
        throw ApiError(500, e.what());
    }
}

}  // namespace

void register_routes(App& app) {
    app.post("/api/ocorrencia/registrar",
             [](Request& r) {
                 const auto company = guarded_company(r);
                 // The company is part of the call, with "" when there is none, while receive gets
                 // the original optional and can still tell the two apart.
                 return floor::idempotency::run_once(r, company.value_or(""), [&] { return receive(r, company); });
             },
             {.summary = "Registra a foto de uma ocorrência do ferro",
              .query = {{.name = "ferro"}},
              .tag = "ocorrencias",
              .max_body = kUploadBodyLimit});
    app.get("/api/ocorrencia/fotos",
            [](Request& r) {
                const auto company = guarded_company(r);
                try {
                    const Json found = oc::list_brand(r.query("ferro").value_or(""), company);
                    return Response::json(
                        200, {{"status", "success"}, {"ferro", found["folder"]}, {"fotos", found["fotos"]}});
                } catch (const std::exception& e) {
                    log().error(std::string("Erro ao listar ocorrências: ") + e.what());
                    throw ApiError(500, e.what());
                }
            },
            {.summary = "Fotos de ocorrência de um ferro", .query = {{.name = "ferro"}}, .tag = "ocorrencias"});
    app.get("/api/ocorrencia/todas",
            [](Request& r) {
                const auto company = guarded_company(r);
                // list_all reports trouble through this string instead of throwing. The failure is
                // logged, yet the client still gets status 200 with whatever list was returned.
                std::string failure;
                Json all = oc::list_all(company, &failure);
                if (!failure.empty()) log().error("Erro ao listar todas as ocorrências: " + failure);
                return Response::json(200, {{"status", "success"}, {"ocorrencias", std::move(all)}});
            },
            {.summary = "Fotos de ocorrência de todos os ferros", .tag = "ocorrencias"});
    app.get("/api/ocorrencia/foto/{ferro}/{name}",
            [](Request& r) {
                const auto company = guarded_company(r);
                const auto path =
                    oc::photo_path(r.path_param("ferro").value_or(""), r.path_param("name").value_or(""), company);
                // No path means there is no photo to serve for this ferro, name and company; the
                // answer is the same 404 whatever the cause.
                if (!path) throw ApiError(404, oc::kNoPhoto);
                return Response::from_file(*path);
            },
            {.summary = "Uma foto de ocorrência", .tag = "ocorrencias"});
}

}  // namespace server::routes::ocorrencias
