/*
 * Gathers the general routes: health, floor totals, the day's documents, and maintenance of the
 * company's data. Handlers settle which company the request is for, hand the work to a service and
 * turn its result into JSON. How the company is found differs: the floor and document routes ask
 * floor_company, the clearing route adds a fallback to the current company, and the database
 * upload prefers the one named in the query. The cloud copy works on all registered companies in
 * server mode, so there it depends on the operator check given at registration. The health answer
 * needs no company.
 */
#include "server/routes/geral.hpp"

#include <algorithm>
#include <thread>

#include "admin/services/company_registry.hpp"
#include "app/build_info.hpp"
#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/services/exchange/uploads.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/metas.hpp"
#include "server/services/floor/tv_monitor.hpp"
#include "server/services/r2_sync.hpp"
#include "server/services/reports/web_documents.hpp"
#include "server/web/api_error.hpp"
#include "store/database.hpp"

namespace server::routes::geral {

namespace {

// ---- the principal app's closed brands ----

void register_principal(App& app) {
    app.get("/api/principal/ferros_fechados",
            [](Request& r) {
                // Resolved outside the try, so a refused request keeps the error raised here and
                // only a failure in the calculation gets the 500 below.
                const auto company = floor::floor_company(r);
                try {
                    return Response::json(200, floor::tv_monitor::principal_ferros_fechados(company));
                } catch (const std::exception& e) {
                    return Response::json(500, {{"error", e.what()}});
                }
            },
            {.summary = "Ferros fechados do aplicativo principal", .tag = "geral"});
}

namespace metas = floor::metas;

Field species_field() {
    return {
        .name = "species", .type = FieldType::String, .required = false, .default_value = "Bovino", .max_length = 100};
}

// ApiError passes through with its own status; other standard exceptions become a JSON 500. An
// answer the callable builds itself is returned unchanged.
template <class F>
Response or_500(F&& run) {
    try {
        return run();
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        return Response::json(500, {{"error", e.what()}});
    }
}

// The desktop's record total and the brands still to weigh.
void register_floor_totals_routes(App& app) {
    app.get("/api/desktop-total",
            [](Request& request) {
                const auto company = floor::floor_company(request);
                return or_500([&] {
                    const std::string species = request.query_values.value("species", std::string("Bovino"));
                    return Response::json(200, {{"meta", metas::get_desktop_total(species, company)}});
                });
            },
            {.summary = "Animais nos registros do desktop", .query = {species_field()}, .tag = "geral"});
    app.get("/api/ferros-restantes",
            [](Request& request) {
                const auto company = floor::floor_company(request);
                return or_500([&] {
                    metas::RestantesQuery q;
                    q.species = request.query_values.value("species", std::string("Bovino"));
                    // The 0LL default makes the lookup read a whole number, matching the field's
                    // declared type. Any value other than zero turns the option on, so
                    // exclude_closed=2 works like 1.
                    q.exclude_closed = request.query_values.value("exclude_closed", 0LL) != 0;
                    q.desktop = request.query_values.value("desktop", false);
                    // The service returns finished JSON text, so the response is put together by
                    // hand. Passing that text to Response::json would encode it a second time, as
                    // one quoted string.
                    Response r;
                    r.status = 200;
                    r.set_header("Content-Type", "application/json");
                    r.body = metas::ferros_restantes_text(q, company);
                    return r;
                });
            },
            {.summary = "Ferros que faltam pesar, por cidade",
             .query = {species_field(),
                       {.name = "t", .type = FieldType::String, .required = false},
                       {.name = "exclude_closed", .type = FieldType::Integer, .required = false, .default_value = 0},
                       {.name = "desktop", .type = FieldType::Boolean, .required = false, .default_value = false}},
             .tag = "geral"});
}

// ---- the day's documents drawn from the web ----

namespace wd = reports::web_documents;

Response no_company() { return Response::json(400, {{"success", false}, {"error", wd::kCompanyNotIdentified}}); }

// The company's reports folder, or nothing when the request names no company
// the server keeps documents for (nothing is drawn then).
std::optional<std::filesystem::path> documents_folder(Request& request, std::optional<std::string>& company) {
    // The company goes back through the reference and the folder through the return value. The
    // company may already be set when the folder lookup throws, so callers must use it only when
    // they get a folder. Any standard exception, from either call, leads to the same "no company"
    // answer.
    try {
        company = floor::floor_company(request);
        return config::get_company_reports_dir(company);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void register_generate_routes(App& app) {
    // Before "/api/generate/{gen_type}", which would take the path otherwise.
    app.post("/api/generate/subida_custom",
             [](Request& request) {
                 std::optional<std::string> company;
                 const auto folder = documents_folder(request, company);
                 // Returning here keeps the body unparsed and the generator uncalled when there is
                 // no folder to write to.
                 if (!folder) return no_company();
                 const auto a = wd::generate_subida_custom(json_utils::parse(request.body).value_or(Json::object()),
                                                           company, *folder);
                 // The service decides both the status and the body, so its refusals and its
                 // results leave by this same line.
                 return Response::json(a.status, a.body);
             },
             {.summary = "Ficha de subida de suínos de uma lista editada", .tag = "geral"});
    app.post("/api/generate/{gen_type}",
             [](Request& request) {
                 std::optional<std::string> company;
                 const auto folder = documents_folder(request, company);
                 if (!folder) return no_company();
                 // An unknown document type isn't filtered here: the path text goes to the service
                 // as it is, and an unreadable body becomes an empty object.
                 const auto a =
                     wd::generate(request.path_param("gen_type").value_or(""),
                                  json_utils::parse(request.body).value_or(Json::object()), company, *folder);
                 return Response::json(a.status, a.body);
             },
             {.summary = "Gera os documentos do dia", .tag = "geral"});
}

// ---- maintenance: clearing the records, the object-storage copy ----

// The desktop's clear of all records clears the company's copy here too.
Response zerar_banco(Request& request) {
    try {
        // Access is checked before the company is worked out and before anything is cleared; a
        // refusal is thrown and rethrown below with its status.
        company_access::require_company_access(request, std::nullopt);
        auto company = company_access::_get_company_id_from_request(&request);
        // The request's own company goes first, and the current one is used only when the request
        // yields none.
        if (!company) company = company_context::get_current_company();
        // In server mode a clear must have a company, and an empty id counts as none. Outside
        // server mode the call may go on without one.
        if (config::is_server_mode() && (!company || company->empty()))
            return Response::json(403, {{"success", false}, {"message", "Empresa não identificada"}});
        const auto done = database::zerar_banco({.company_id = company});
        return Response::json(done.ok ? 200 : 500, {{"success", done.ok}, {"message", done.message}});
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        return Response::json(500, {{"success", false}, {"message", e.what()}});
    }
}

// Starts the copy of the data to object storage and answers at once. On the
// hosted server it copies every company's files, so only the operator starts
// it; each company goes to its own folder with its own credentials.
Handler cloud_sync(OperatorCheck operator_check) {
    // The handler keeps its own copy of the check, because it runs long after cloud_sync has
    // returned.
    return [operator_check](Request& request) {
        if (config::is_server_mode()) {
            bool allowed = false;
            try {
                // An empty std::function tests as false, so in server mode a registration without
                // a check refuses everyone. A check that throws refuses as well: the catch-all
                // leaves the answer at 403 instead of letting the error out.
                allowed = operator_check && operator_check(request);
            } catch (...) {
                allowed = false;
            }
            if (!allowed) return Response::json(403, {{"detail", "Não autorizado"}});
            std::vector<std::string> ids;
            for (const auto& c : company_registry::get_companies()) {
                // Ids are trimmed and put in upper case, so " ab1 " becomes "AB1". Entries that
                // aren't objects or have no id are skipped, since the id is what the copy is
                // started with.
                const std::string id =
                    c.is_object() ? text::upper(text::trim(json_utils::get_text(c, "company_id"))) : "";
                if (!id.empty()) ids.push_back(id);
            }
            // The thread takes the list by value because the handler returns, and its local list
            // dies, while the copy still runs. Companies are copied one after another. The answer
            // therefore says that the copy was started, not that it finished.
            std::thread([ids] {
                for (const auto& id : ids) r2_sync::_sync_company_to_r2(id);
            }).detach();
        } else {
            // Outside server mode there is no list of companies to walk and no operator check: one
            // call starts the copy.
            r2_sync::_trigger_cloud_sync();
        }
        return Response::json(200, {{"success", true}, {"message", "Sincronização em nuvem disparada."}});
    };
}

// The desktop's history database. The token is checked on the request head
// too: only a caller it admits may send a body this large.
void register_database_upload(App& app) {
    // The limit is 536,870,912 bytes, given to this route alone through max_body.
    constexpr std::uint64_t kDatabaseLimit = 512ULL * 1024 * 1024;
    // One check used in two places, as the head check and at the start of the handler, so the two
    // can't drift apart.
    const auto guard = [](Request& r) { company_access::require_company_token(r, std::nullopt); };
    app.post(
        "/upload-database",
        [guard](Request& r) {
            guard(r);
            std::optional<std::string> company;
            // A company named in the query wins over the one already set on the request, after
            // being brought to canonical form. When neither is there the value stays empty and the
            // upload service receives it that way.
            const std::string named = company_context::canonical_company_id(r.query("company_id").value_or(""));
            if (!named.empty()) company = named;
            else if (r.company_id && !r.company_id->empty()) company = r.company_id;
            // The parts must be taken out before the body is dropped, because the request has
            // nothing left to read them from afterwards. Swapping with an empty string gives the
            // body's memory back at once, which clear() isn't bound to do.
            const auto files = r.files();
            // Not held twice while it is checked and written.
            std::string().swap(r.body);
            r.body_file.reset();
            // The first part whose field is "file" is used and further ones are ignored. An upload
            // without such a part ends in 422 before anything is stored.
            const auto part =
                std::find_if(files.begin(), files.end(), [](const UploadedFile& f) { return f.field == "file"; });
            if (part == files.end()) throw ApiError(422, "Campo \"file\" obrigatório.");
            // A large upload came to disk: it is moved into place, never read into memory.
            const auto o = part->file ? exchange::uploads::store_database_file(company, part->file->path())
                                      : exchange::uploads::store_database(company, part->data);
            // The service's refusal keeps the status and message it chose; the success answer
            // below is fixed.
            if (!o.ok()) throw ApiError(o.status, o.message);
            return Response::json(200, {{"status", "success"}, {"message", "Banco de dados atualizado com sucesso"}});
        },
        {.summary = "Recebe o banco de histórico do desktop",
         .tag = "geral",
         .max_body = kDatabaseLimit,
         .head_check = guard,
         .spool_body = true});
}

}  // namespace

void register_routes(App& app, OperatorCheck operator_check) {
    app.post("/api/principal/zerar-banco", zerar_banco,
             {.summary = "Limpa os registros da empresa",
              .query = {{.name = "company_id", .required = false}},
              .tag = "geral"});
    // The check is moved into the sync handler, its only user, so operator_check must not be read
    // after this line.
    app.post("/api/cloud/sync", cloud_sync(std::move(operator_check)),
             {.summary = "Dispara a cópia dos arquivos para o armazenamento em nuvem", .tag = "geral"});
    register_floor_totals_routes(app);
    register_generate_routes(app);
    register_database_upload(app);
    // The version is the build's tag: desktops tell their own server from another
    // program's (which answers "2.0.0") by it.
    app.get(
        "/health",
        [](Request&) { return Response::json(200, {{"status", "ok"}, {"version", build_info::build_tag()}}); },
        {.summary = "Estado do servidor", .tag = "geral"});
    register_principal(app);
}

}  // namespace server::routes::geral
