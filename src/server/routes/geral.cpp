#include "server/routes/geral.hpp"

#include <algorithm>

#include "app/build_info.hpp"
#include "core/config/company_context.hpp"
#include "server/services/company_access.hpp"
#include "server/services/exchange/uploads.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/metas.hpp"
#include "server/services/floor/tv_monitor.hpp"
#include "server/web/api_error.hpp"

namespace server::routes::geral {

namespace {

// ---- the principal app's closed brands ----

void register_principal(App& app) {
    app.get("/api/principal/ferros_fechados",
            [](Request& r) {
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
                    q.exclude_closed = request.query_values.value("exclude_closed", 0LL) != 0;
                    q.desktop = request.query_values.value("desktop", false);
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

// The desktop's history database. The token is checked on the request head
// too: only a caller it admits may send a body this large.
void register_database_upload(App& app) {
    constexpr std::uint64_t kDatabaseLimit = 512ULL * 1024 * 1024;
    const auto guard = [](Request& r) { company_access::require_company_token(r, std::nullopt); };
    app.post(
        "/upload-database",
        [guard](Request& r) {
            guard(r);
            std::optional<std::string> company;
            const std::string named = company_context::canonical_company_id(r.query("company_id").value_or(""));
            if (!named.empty()) company = named;
            else if (r.company_id && !r.company_id->empty()) company = r.company_id;
            const auto files = r.files();
            std::string().swap(r.body);  // not held twice while it is checked and written
            const auto part =
                std::find_if(files.begin(), files.end(), [](const UploadedFile& f) { return f.field == "file"; });
            if (part == files.end()) throw ApiError(422, "Campo \"file\" obrigatório.");
            const auto o = exchange::uploads::store_database(company, part->data);
            if (!o.ok()) throw ApiError(o.status, o.message);
            return Response::json(200, {{"status", "success"}, {"message", "Banco de dados atualizado com sucesso"}});
        },
        {.summary = "Recebe o banco de histórico do desktop",
         .tag = "geral",
         .max_body = kDatabaseLimit,
         .head_check = guard});
}

}  // namespace

void register_routes(App& app) {
    register_floor_totals_routes(app);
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
