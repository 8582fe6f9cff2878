/*
 * Puts the descida and subida orders and the brands by city on HTTP, leaving the calculation and
 * the saving to fluxo_ordem. Each handler resolves the company first and passes it to the service
 * together with the query values or the parsed body. The POST routes have the service check the
 * body's shape before they save or register anything. Failures inside the service become JSON 500
 * answers through one wrapper, except in the subida registration, whose replies carry "success"
 * and "message" and so need their own handling.
 */
#include "server/routes/fluxo.hpp"

#include "core/text/json_utils.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/reports/fluxo_ordem.hpp"
#include "server/web/api_error.hpp"

namespace server::routes::fluxo {

namespace {

namespace fo = reports::fluxo_ordem;

// Shared by the descida routes so that they declare the same default and length limit; species_of
// repeats the default when it reads the value, so the two must change together.
Field species_field() {
    return {
        .name = "species", .type = FieldType::String, .required = false, .default_value = "Bovino", .max_length = 100};
}

// The lookup's default covers only a missing key. With "?species=" the key can be there with empty
// text, which the second line turns into "Bovino" too.
std::string species_of(const Request& r) {
    std::string s = r.query_values.value("species", std::string("Bovino"));
    return s.empty() ? std::string("Bovino") : s;
}

// A body that can't be parsed becomes JSON null instead of an exception, so it is the service's
// body check that refuses it, not the 500 path.
Json body_of(const Request& r) { return json_utils::parse(r.body).value_or(Json()); }

// Every failure of these routes is 500 {"error": ...}; refusals of the gate pass through.
template <class F>
Response or_500(F&& run) {
    try {
        // The callable's answer is returned untouched, so a 400 built inside it stays a 400; only
        // exceptions are translated.
        return run();
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        return Response::json(500, {{"error", e.what()}});
    }
}

Response invalid() { return Response::json(400, {{"error", fo::kInvalid}}); }

void register_descida(App& app) {
    app.get("/api/descida/preview",
            [](Request& r) {
                // The company is resolved before or_500 starts, so a failure at this step isn't
                // given that wrapper's 500 answer.
                const auto company = floor::floor_company(r);
                return or_500([&] { return Response::json(200, fo::descida_preview(species_of(r), company)); });
            },
            {.summary = "Cidades dos registros na ordem da descida", .query = {species_field()}, .tag = "fluxo"});
    app.get("/api/descida/order",
            [](Request& r) {
                const auto company = floor::floor_company(r);
                return or_500([&] { return Response::json(200, fo::descida_order(species_of(r), company)); });
            },
            {.summary = "Ordem das cidades, observação e cor do dia", .query = {species_field()}, .tag = "fluxo"});
    app.post("/api/descida/order",
             [](Request& r) {
                 const auto company = floor::floor_company(r);
                 return or_500([&] {
                     const Json body = body_of(r);
                     // The check must stay ahead of the save, which receives the body as it came
                     // and the company separately.
                     if (!fo::descida_order_body_ok(body)) return invalid();
                     return Response::json(200, fo::save_descida_order(body, company));
                 });
             },
             {.summary = "Salva a ordem das cidades, a observação e a cor do dia", .tag = "fluxo"});
    app.get(
        "/api/descida/ferros",
        [](Request& r) {
            const auto company = floor::floor_company(r);
            return or_500([&] {
                // The route declares the city as required; the empty text is just the lookup's
                // fallback when the key is absent.
                const std::string city = r.query_values.value("city", std::string());
                return Response::json(200, fo::ferros_da_cidade(city, species_of(r), company));
            });
        },
        {.summary = "Ferros de uma cidade com suas quantidades",
         .query = {{.name = "city", .type = FieldType::String, .required = true, .max_length = 200}, species_field()},
         .tag = "fluxo"});
}

void register_subida(App& app) {
    app.get("/api/subida/preview",
            [](Request& r) {
                const auto company = floor::floor_company(r);
                return or_500([&] { return Response::json(200, fo::subida_preview(company)); });
            },
            {.summary = "Lotes de suínos para a ficha de subida", .tag = "fluxo"});
    app.get("/api/subida/order",
            [](Request& r) {
                const auto company = floor::floor_company(r);
                return or_500([&] { return Response::json(200, fo::subida_order(company)); });
            },
            {.summary = "Ordem da subida do dia", .tag = "fluxo"});
    app.post("/api/subida/order",
             [](Request& r) {
                 const auto company = floor::floor_company(r);
                 return or_500([&] {
                     const Json body = body_of(r);
                     if (!fo::subida_order_body_ok(body)) return invalid();
                     // No result is read from the save: getting past this call without an
                     // exception is what counts as success.
                     fo::save_subida_order(body, company);
                     return Response::json(200, {{"success", true}});
                 });
             },
             {.summary = "Salva a ordem da subida do dia", .tag = "fluxo"});
    app.post("/api/subida/register",
             [](Request& r) {
                 const auto company = floor::floor_company(r);
                 // This route doesn't use or_500 because its callers expect "success" and
                 // "message" even on a failure, not a lone "error" field.
                 try {
                     const Json body = body_of(r);
                     // The raw text goes along with the parsed body because body_of gives null
                     // both for text it can't parse and for a literal null, and only the raw text
                     // can tell them apart.
                     if (!fo::subida_register_body_ok(r.body, body))
                         return Response::json(400, {{"success", false}, {"message", fo::kInvalid}});
                     // A failure the service reports through its result and one it throws both end
                     // as 500 with the same two fields, so the client reads them alike.
                     const OpResult done = fo::register_subida(body, company);
                     return Response::json(done.ok ? 200 : 500, {{"success", done.ok}, {"message", done.message}});
                 } catch (const ApiError&) {
                     throw;
                 } catch (const std::exception& e) {
                     return Response::json(500, {{"success", false}, {"message", e.what()}});
                 }
             },
             {.summary = "Registra na balança os lotes subidos", .tag = "fluxo"});
}

void register_brands(App& app) {
    app.get("/api/config/ferros_cidade",
            [](Request& r) {
                const auto company = floor::floor_company(r);
                return or_500([&] { return Response::json(200, fo::ferros_cidade_config(company)); });
            },
            {.summary = "Cadastro de ferros por cidade, como salvo", .tag = "fluxo"});
    app.get("/api/ferros_cidade",
            [](Request& r) {
                const auto company = floor::floor_company(r);
                // This is the grouped view; the route above answers the saved configuration
                // itself, so a change to one doesn't reach callers of the other.
                return or_500([&] { return Response::json(200, fo::ferros_por_cidade(company)); });
            },
            {.summary = "Ferros agrupados por cidade", .tag = "fluxo"});
}

}  // namespace

void register_routes(App& app) {
    register_descida(app);
    register_subida(app);
    register_brands(app);
}

}  // namespace server::routes::fluxo
