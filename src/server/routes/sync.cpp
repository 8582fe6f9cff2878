/*
 * Three upload routes rebuild a company's corral data from what a client sends. The two JSON
 * routes share write_copies, which checks access, resolves the reports folder and writes the
 * species copies; the full variant then replaces the scale files and triggers the cloud sync. The
 * archive route takes a multipart zip, checks the company's token and unpacks the file into the
 * company's data folder. Before a handler runs, a head check decides whether the request may use
 * the larger body limit; the handler then applies its own guard again.
 */
#include "server/routes/sync.hpp"

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/services/exchange/corral_sync.hpp"
#include "server/services/r2_sync.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"

namespace server::routes::sync {

namespace {

namespace cs = exchange::corral_sync;

// The function-local static is built once, on first use, and C++ makes that initialisation
// thread-safe, so handlers on several threads can share it.
const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("sync");
    return l;
}

constexpr const char* kNoCompany = "Empresa não identificada.";

// Records of every species of a day travel as JSON: room for a busy plant.
constexpr std::uint64_t kRecordsBodyLimit = 64ull * 1024 * 1024;
// Room for the multipart's boundaries and headers around an archive at the cap,
// so that an archive just over it is answered here ("zip muito grande").
constexpr std::uint64_t kArchiveBodyLimit = cs::kMaxUploadBytes + 64 * 1024;

// The company the guard admitted (or, on the desktop, the one the request names).
std::optional<std::string> guarded_company(Request& request) {
    // The guard runs before the id is read, and a refusal leaves by exception, so callers see an
    // id only for a request that was let through.
    company_access::require_company_access(request, std::nullopt);
    return company_access::_get_company_id_from_request(&request);
}

// The larger body limit only for a request whose head already proves its
// company (the paths are public, so the gate proves nothing); a company named
// only in the body gets the default limit. The guard's side effect on the
// thread's current company is undone.
bool head_proves_company(Request& request, bool token_only) {
    // Holds the current company for this scope, so the probe below can't leave another one set on
    // the thread.
    company_context::CompanyContext keep(company_context::get_current_company());
    // The guard works on a copy, so the handler later receives the request object that was passed
    // in here.
    Request probe = request;
    try {
        if (token_only) company_access::require_company_token(probe, probe.query("company_id"));
        else company_access::require_company_access(probe, std::nullopt);
        // Reaching this line means the guard did not throw. Its result is not needed, as the
        // handler runs the guard again itself.
        return true;
    } catch (...) {
        // Any exception counts as "not proven": the request is not refused here, it merely stays
        // under the default body limit.
        return false;
    }
}
bool records_head(Request& request) { return head_proves_company(request, false); }
bool archive_head(Request& request) { return head_proves_company(request, true); }

// Returns the body only when it parses to a JSON object; an array, a bare value or a missing body
// throws, which the sync handlers turn into a 500 carrying this text.
Json body_object(const Request& request) {
    auto body = request.json();
    if (!body || !body->is_object()) throw std::runtime_error("corpo JSON inválido");
    return *body;
}

// What the record syncs need after the common part: the parsed body, so that the scale lists can
// be read without parsing again, the admitted company, and the names of the copies written, which
// feed the reply.
struct Copies {
    Json body;
    std::optional<std::string> company;
    std::vector<std::string> written;
};

// The two record syncs' common part; nothing when no reports folder resolves.
std::optional<Copies> write_copies(Request& request) {
    // The order matters: access first, then the folder, then the body. A request whose company has
    // no folder gets its 400 before any JSON is parsed, and nothing is written for it.
    Copies c;
    c.company = guarded_company(request);
    const auto folder = config::get_company_reports_dir(c.company);
    if (!folder) return std::nullopt;
    c.body = body_object(request);
    // A body without "species_data" is treated as an empty object, not as an error.
    c.written = cs::write_internal_copies(c.body.value("species_data", Json::object()), *folder);
    return c;
}

// Replaces one scale file when the body holds its list; the rows received.
std::size_t replace_scale_file(const Json& body, const char* key, const std::optional<fs::path>& path) {
    // A missing key or a value that isn't a list leaves the file untouched and counts 0 rows. An
    // empty list also counts 0 but still goes to the write.
    auto it = body.find(key);
    if (it == body.end() || !it->is_array()) return 0;
    if (path) {
        const auto r = database::safe_to_csv(cs::scale_table(*it), *path);
        if (!r.ok) log().error(std::string("Erro ao sincronizar ") + key + ": " + r.message);
    }
    // Counts rows received, not rows saved: a list of 3 yields 3 even when there is no path or the
    // write failed, which is only logged.
    return it->size();
}

Response sync_curral(Request& request) {
    try {
        auto copies = write_copies(request);
        if (!copies) return Response::json(400, {{"success", false}, {"error", kNoCompany}});
        return Response::json(200,
                              {{"success", true}, {"message", "Sincronizado: " + text::join(copies->written, ", ")}});
    } catch (const ApiError&) {
        // Rethrown ahead of the general handler, so that a refusal by the guard keeps its own
        // status and does not become a 500.
        throw;
    } catch (const std::exception& e) {
        log().error(std::string("Erro em sync/curral: ") + e.what());
        return Response::json(500, {{"success", false}, {"error", e.what()}});
    }
}

Response sync_full(Request& request) {
    try {
        auto copies = write_copies(request);
        if (!copies) return Response::json(400, {{"success", false}, {"error", kNoCompany}});
        std::size_t session_rows = 0, entry_rows = 0;
        // The species copies are already on disk here, so an exception from the scale files is
        // logged and the request goes on. A count assigned before the exception is kept; the other
        // stays 0.
        try {
            session_rows = replace_scale_file(copies->body, "balanca_session",
                                              config::get_company_balanca_session_path(copies->company));
            entry_rows = replace_scale_file(copies->body, "balanca_entrada",
                                            config::get_company_balanca_entrada_path(copies->company));
        } catch (const std::exception& e) {
            log().error(std::string("Erro ao sincronizar arquivos da balança: ") + e.what());
        }
        // Runs after the local writes, and also when the scale files failed.
        r2_sync::_trigger_cloud_sync(copies->company);
        return Response::json(200, {{"success", true},
                                    {"message", "Sincronizado: espécies=" + std::to_string(copies->written.size()) +
                                                    ", balanca_session=" + std::to_string(session_rows) +
                                                    ", balanca_entrada=" + std::to_string(entry_rows)}});
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        log().error(std::string("Erro em sync/full: ") + e.what());
        return Response::json(500, {{"success", false}, {"message", e.what()}});
    }
}

Response archive(Request& request) {
    const auto named = request.query("company_id");
    // Stands outside the try below, so a refusal reaches the caller as thrown instead of being
    // reported as a 500.
    company_access::require_company_token(request, named);
    // The id is normalised before it picks a folder: " abc1 " becomes "ABC1", so spelling variants
    // share one folder.
    const std::string company = text::upper(text::trim(named.value_or("")));
    // Only server mode insists on a company; elsewhere an empty id falls through to the default
    // CompanyArg, and no company folders are created.
    if (config::is_server_mode() && company.empty()) return Response::json(400, {{"ok", false}, {"error", kNoCompany}});
    try {
        if (!company.empty()) config::ensure_company_dirs(company);
        const fs::path folder = config::get_company_data_dir(company.empty() ? config::CompanyArg{} : company);
        const auto files = request.files();
        const auto part =
            std::find_if(files.begin(), files.end(), [](const UploadedFile& f) { return f.field == "file"; });
        // The view points into `files`, which must stay alive until unpacking is done. Without a
        // part named "file" the view is empty, and unpack_archive decides the outcome.
        const std::string_view bytes = part == files.end() ? std::string_view() : std::string_view(part->data);
        const auto done = cs::unpack_archive(bytes, folder);
        switch (done.outcome) {
            case cs::Unpacked::Outcome::Written:
                log().info("dados-curral-zip recebido",
                           {{"company_id", company}, {"gravados", done.written}, {"ignorados", done.skipped}});
                return Response::json(200, {{"ok", true}});
            case cs::Unpacked::Outcome::Empty: return Response::json(400, {{"ok", false}, {"error", "zip vazio"}});
            case cs::Unpacked::Outcome::TooLarge:
                return Response::json(413, {{"ok", false}, {"error", "zip muito grande"}});
            case cs::Unpacked::Outcome::Failed: throw std::runtime_error(done.error);
        }
        // Reached only if the outcome matches none of the cases; like Failed, it ends in the 500
        // below.
        throw std::runtime_error("resultado desconhecido");
    } catch (const std::exception& e) {
        log().error(std::string("Erro upload dados-curral-zip: ") + e.what());
        return Response::json(500, {{"ok", false}, {"error", e.what()}});
    }
}

}  // namespace

// Each route's head check must use the same guard as its handler: records_head goes with
// require_company_access, archive_head with require_company_token.
void register_routes(App& app) {
    app.post("/api/sync/curral", sync_curral,
             {.summary = "Recria as cópias internas das espécies a partir dos registros enviados",
              .query = {{.name = "company_id", .required = false}},
              .tag = "sync",
              .max_body = kRecordsBodyLimit,
              .admit_large_body = records_head});
    app.post("/api/sync/full", sync_full,
             {.summary = "Recria as cópias internas e os arquivos da balança",
              .query = {{.name = "company_id", .required = false}},
              .tag = "sync",
              .max_body = kRecordsBodyLimit,
              .admit_large_body = records_head});
    app.post("/api/sync/dados-curral-zip", archive,
             {.summary = "Recebe o arquivo dados_curral.zip da pasta DADOS DO CURRAL",
              .query = {{.name = "company_id", .required = false}},
              .tag = "sync",
              .max_body = kArchiveBodyLimit,
              .admit_large_body = archive_head});
}

}  // namespace server::routes::sync
