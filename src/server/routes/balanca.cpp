/*
 * Connects the scale floor's addresses to the floor services. Handlers resolve the company first
 * and pass it on; the feed routes then run inside a wrapper that turns exceptions into JSON, while
 * inserts and updates go through the idempotency store. Feed answers may come from a shared cache,
 * already compressed, and are sent without building the JSON again.
 */
#include "server/routes/balanca.hpp"

#include "core/text/text_utils.hpp"
#include "server/middleware/gzip.hpp"
#include "server/services/floor/balanca_rows.hpp"
#include "server/services/floor/data_feed.hpp"
#include "server/services/floor/fechamento.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/idempotency.hpp"
#include "server/web/api_error.hpp"

namespace server::routes::balanca {

namespace {

namespace feed = floor::data_feed;

// Absent, non-text and blank values all become "no species", so "?species=%20" reads the same as
// no parameter. The feed services receive that as an empty optional, not as empty text.
std::optional<std::string> species_of(const Request& r) {
    const auto& v = r.query_values;
    if (!v.contains("species") || !v["species"].is_string()) return std::nullopt;
    std::string s = text::trim(v["species"].get<std::string>());
    if (s.empty()) return std::nullopt;
    return s;
}

// Reads a parsed boolean, so the parameter must be declared with bool_field on the route. Anything
// else, including text such as "true" left unparsed, counts as false.
bool flag(const Request& r, const char* name) {
    const auto& v = r.query_values;
    return v.contains(name) && v[name].is_boolean() && v[name].get<bool>();
}

// The cached gzip bytes for a client that takes them; else the JSON text.
Response answer(const Request& request, feed::FeedAnswer&& a) {
    Response r;
    r.status = 200;
    r.set_header("Content-Type", "application/json");
    const auto accept = request.header("Accept-Encoding");
    // Four conditions must hold: a cached entry, compressed bytes in it, an Accept-Encoding
    // header, and gzip accepted by that header. If one fails, the plain text is sent, so a client
    // without gzip still gets the same data.
    if (a.cached && !a.cached->gzip.empty() && accept && middleware::accepts_gzip(*accept)) {
        // Copied, not moved, because the cached entry has to stay whole for later requests.
        r.body = a.cached->gzip;
        r.set_header("Content-Encoding", "gzip");
        r.set_header("Vary", "Accept-Encoding");
    } else {
        // Without a cached entry the text belongs to this answer alone and can be moved out.
        r.body = a.cached ? a.cached->json : std::move(a.json);
    }
    return r;
}

// Failures other than the company's are answered {"error": text}.
template <class F>
Response guarded(F&& run) {
    try {
        return run();
    } catch (const ApiError&) {
        // Comes before the general handler so that an ApiError keeps its own status and body
        // instead of becoming a 500.
        throw;
    } catch (const std::exception& e) {
        return Response::json(500, {{"error", e.what()}});
    }
}

Field text_field(const char* name) { return {.name = name, .type = FieldType::String, .required = false}; }
Field bool_field(const char* name) {
    return {.name = name, .type = FieldType::Boolean, .required = false, .default_value = false};
}

// A scale write, answered once per "Idempotency-Key" of the company.
Handler scale_write(Response (*write)(std::string_view, const std::optional<std::string>&)) {
    // The function pointer is captured by value because the handler outlives this call. The inner
    // lambda captures by reference, so it may run only while this handler is still active.
    return [write](Request& r) {
        const auto company = floor::floor_company(r);
        // Without a company the idempotency key is scoped to the empty name, while the write
        // itself still receives the empty optional and can tell the difference.
        return floor::idempotency::run_once(r, company.value_or(""), [&] { return write(r.body, company); });
    };
}

void register_scale_entry(App& app) {
    app.post("/api/balanca/insert", scale_write(floor::balanca_rows::insert),
             {.summary = "Adiciona um registro da balança (confere o ferro com o backup do dia)", .tag = "balanca"});
    app.post("/api/balanca/update", scale_write(floor::balanca_rows::update),
             {.summary = "Corrige um registro da balança", .tag = "balanca"});
}

// ---- the day close and the finished signal ----

void register_closing(App& app) {
    namespace fechamento = floor::fechamento;
    // The close and the signal below take the raw body; parsing it and choosing the status are
    // left to the fechamento service.
    app.post("/api/balanca/fechar",
             [](Request& r) {
                 const auto company = floor::floor_company(r);
                 return fechamento::fechar_dia(r.body, company);
             },
             {.summary = "Fecha o dia da balança (arquiva e esvazia os arquivos)", .tag = "balanca"});
    app.post("/api/balanca/finalizado",
             [](Request& r) {
                 const auto company = floor::floor_company(r);
                 return fechamento::set_finalizado(r.body, company);
             },
             {.summary = "Sinaliza que o ferro em pesagem terminou", .tag = "balanca"});
    app.get("/api/balanca/finalizado",
            [](Request& r) {
                const auto company = floor::floor_company(r);
                // Read from the raw query, without the trimming that species_of does; Bovino is
                // used when the parameter is absent.
                return fechamento::get_finalizado(r.query("species").value_or("Bovino"), company);
            },
            {.summary = "Sinal de ferro finalizado", .query = {text_field("species")}, .tag = "balanca"});
}

}  // namespace

void register_routes(App& app) {
    register_scale_entry(app);
    register_closing(app);
    app.get("/api/data",
            [](Request& request) {
                // Resolved outside guarded(), so a failure here is not rewritten as an {"error"}
                // answer. The other feed routes keep the same order.
                const auto company = floor::floor_company(request);
                return guarded([&] {
                    feed::DataQuery q;
                    q.species = species_of(request);
                    q.today = flag(request, "today");
                    q.desktop = flag(request, "desktop");
                    q.rt = flag(request, "rt");
                    // The LL suffix matters: value() returns the type of its default, so a plain 0
                    // would narrow a large limit to int.
                    q.limit = request.query_values.value("limit", 0LL);
                    return answer(request, feed::get_all_data(q, company));
                });
            },
            {.summary = "Registros do curral para os aplicativos",
             .query = {text_field("species"),
                       bool_field("today"),
                       bool_field("desktop"),
                       bool_field("rt"),
                       text_field("desktop_base"),
                       {.name = "limit", .type = FieldType::Integer, .required = false, .default_value = 0}},
             .tag = "balanca"});
    app.get("/api/data/meta",
            [](Request& request) {
                const auto company = floor::floor_company(request);
                return guarded([&] {
                    // Shares answer() with "/api/data", so this reply can also come from the cache
                    // in compressed form.
                    return answer(request, feed::get_data_meta(species_of(request), flag(request, "desktop"),
                                                               flag(request, "rt"), company));
                });
            },
            {.summary = "Mudanças nos arquivos de registros",
             .query = {text_field("species"), bool_field("desktop"), bool_field("rt"), text_field("desktop_base")},
             .tag = "balanca"});
    app.get(
        "/api/data/balanca",
        [](Request& request) {
            const auto company = floor::floor_company(request);
            return guarded([&] { return Response::json(200, feed::get_balanca_data(species_of(request), company)); });
        },
        {.summary = "Linhas da balança", .query = {text_field("species")}, .tag = "balanca"});
    app.get("/api/conferencia_itens",
            [](Request& request) {
                const auto company = floor::floor_company(request);
                // Calls the same service as "/api/data/balanca" with no species, so both give the
                // same rows when that route is called without one.
                return guarded([&] { return Response::json(200, feed::get_balanca_data(std::nullopt, company)); });
            },
            {.summary = "Itens da conferência", .tag = "balanca"});
}

}  // namespace server::routes::balanca
