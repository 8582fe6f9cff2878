/*
 * Receives files and lists over POST and passes their bytes to the exchange::uploads stores, whose
 * Outcome decides the reply. The guard is both the head check of a route and the first step of its
 * handler, where it may set r.company_id from the session; upload_company reads that field, so it
 * has to run afterwards. Multipart handlers then take the parts out of the request, release the
 * body and only then call the store.
 */
#include "server/routes/upload.hpp"

#include <algorithm>

#include "core/config/company_context.hpp"
#include "server/services/company_access.hpp"
#include "server/services/exchange/uploads.hpp"
#include "server/web/api_error.hpp"

namespace server::routes::upload {

namespace {

namespace up = exchange::uploads;

constexpr std::uint64_t kMiB = 1024 * 1024;
// 64 * 1,048,576 = 67,108,864 bytes, applied to the request body as max_body.
constexpr std::uint64_t kFileLimit = 64 * kMiB;  // record files and reports
constexpr std::uint64_t kJsonLimit = 8 * kMiB;   // the registers and lists

// The company token, checked on the request head already, so that a caller
// without it never gets the larger body limit.
void guard(Request& r) { company_access::require_company_token(r, std::nullopt); }

std::optional<std::string> query_company(const Request& r) {
    // An absent parameter is treated like an empty one and ends as nullopt. Exceptions from the
    // canonical form are not caught here.
    const std::string named = company_context::canonical_company_id(r.query("company_id").value_or(""));
    if (!named.empty()) return named;
    return std::nullopt;
}

// The query's company, else the request's, else the current one.
up::Company upload_company(const Request& r) {
    if (auto named = query_company(r)) return named;
    if (r.company_id && !r.company_id->empty()) return r.company_id;
    return company_context::get_current_company();
}

// A failure keeps the store's own status and message; on success o.message is dropped in favour of
// the caller's text.
Response answer(const up::Outcome& o, const std::string& success) {
    if (!o.ok()) return Response::json(o.status, {{"status", "error"}, {"message", o.message}});
    return Response::json(200, {{"status", "success"}, {"message", success}});
}

// The file parts; the raw body is let go at once, so that a large upload is
// not held twice while it is checked and written.
std::vector<UploadedFile> take_files(Request& r) {
    // The parts must be parsed before the body is released below.
    auto files = r.files();
    // Swapping with a temporary gives the buffer back, where clear() would usually keep its
    // capacity.
    std::string().swap(r.body);
    r.body_file.reset();
    return files;
}

// The reference points into `files`, so the caller must keep that vector in a named variable while
// it uses the part. The first part named "file" wins and others are ignored.
const UploadedFile& file_part(const std::vector<UploadedFile>& files) {
    const auto part = std::find_if(files.begin(), files.end(), [](const UploadedFile& f) { return f.field == "file"; });
    if (part == files.end()) throw ApiError(422, "Campo \"file\" obrigatório.");
    return *part;
}

// A form field, else the query parameter of that name.
std::string form_or_query(const Request& r, const Params& form, std::string_view name) {
    // A form field that is present but empty still wins: with report_date="" in the form and a
    // date in the query, the result is "".
    for (const auto& [k, v] : form)
        if (k == name) return v;
    return r.query(name).value_or("");
}

// One multipart upload whose file part goes to `store`.
template <class Store>
void file_route(App& app, const char* path, const char* summary, std::uint64_t limit, std::string success,
                Store store) {
    // The handler outlives this call, so it captures the store and the success text by value.
    app.post(path,
             [store, success](Request& r) {
                 guard(r);
                 const auto company = upload_company(r);
                 const auto files = take_files(r);
                 // A missing part throws the 422 while the arguments are evaluated, before the
                 // store runs.
                 return answer(store(company, file_part(files).bytes()), success);
             },
             {.summary = summary, .tag = "upload", .max_body = limit, .head_check = guard, .spool_body = true});
}

void register_csv(App& app) {
    app.post("/upload-csv",
             [](Request& r) {
                 guard(r);
                 const auto company = upload_company(r);
                 // No default species here: a missing one reaches store_record_csv as "".
                 const std::string species = r.query("species").value_or("");
                 const auto files = take_files(r);
                 const auto o = up::store_record_csv(species, company, file_part(files).bytes());
                 return answer(o, "CSV " + species + " atualizado com sucesso");
             },
             {.summary = "Recebe o arquivo de registros de uma espécie",
              .query = {{.name = "species", .required = false}, {.name = "company_id", .required = false}},
              .tag = "upload",
              .max_body = kFileLimit,
              .head_check = guard,
              .spool_body = true});
}

void register_report(App& app) {
    app.post("/upload-report",
             [](Request& r) {
                 guard(r);
                 // Only a company named in the query counts for reports; otherwise store_report
                 // gets nullopt, without the fallbacks of upload_company.
                 const auto company = query_company(r);
                 // The whole multipart body is parsed, not just its files, because the form fields
                 // are needed below.
                 const auto body = r.multipart();
                 std::string().swap(r.body);
                 r.body_file.reset();
                 if (!body) throw ApiError(422, "Campo \"file\" obrigatório.");
                 // `part` refers into `body`, which lives until the handler returns.
                 const auto& part = file_part(body->files);
                 const up::Report report{.filename = part.filename,
                                         .report_date = form_or_query(r, body->fields, "report_date"),
                                         .subfolder = form_or_query(r, body->fields, "subfolder")};
                 const auto o = up::store_report(company, report, part.bytes());
                 // The success text of a report comes from the store, so answer() serves only the
                 // failure here.
                 if (!o.ok()) return answer(o, "");
                 return Response::json(200, {{"status", "success"}, {"message", o.message}});
             },
             {.summary = "Recebe um relatório gerado no desktop",
              .tag = "upload",
              .max_body = kFileLimit,
              .head_check = guard,
              .spool_body = true});
}

void register_ferros_fechados(App& app) {
    app.post("/upload-ferros-fechados",
             [](Request& r) {
                 guard(r);
                 // The body is passed on as received, with no multipart parsing, so this route
                 // does not ask for spooling and uses the smaller limit.
                 const auto o = up::store_ferros_fechados(upload_company(r), r.body);
                 if (!o.ok()) return Response::json(o.status, {{"status", "error"}, {"message", o.message}});
                 return Response::json(200, {{"status", "success"}});
             },
             {.summary = "Recebe os ferros fechados do desktop",
              .tag = "upload",
              .max_body = kJsonLimit,
              .head_check = guard});
}

}  // namespace

void register_routes(App& app) {
    register_csv(app);
    file_route(app, "/upload-species", "Recebe a lista de espécies", kJsonLimit,
               "Lista de especies atualizada com sucesso", up::store_species);
    file_route(app, "/upload-ferros-cidade", "Recebe o mapeamento de ferros por cidade", kJsonLimit,
               "Mapeamento de ferros/cidades atualizado com sucesso", up::store_ferros_cidade);
    file_route(app, "/upload-city-order", "Recebe a ordenação das cidades", kJsonLimit,
               "Ordenacao de cidades atualizada com sucesso", up::store_city_order);
    register_ferros_fechados(app);
    register_report(app);
}

}  // namespace server::routes::upload
