/*
 * Connects the GTA paths to the functions in gta_actions, which do the work and build the answers.
 * Apart from the status route, each handler runs a guard before its action, so a new route here
 * must bring its own. Several actions are registered twice, and the Door value tells the shared
 * function which of the two paths the request took.
 */
#include "server/routes/gta.hpp"

#include "server/services/gta_actions.hpp"

namespace server::routes::gta {

namespace {

namespace actions = gta_actions;
using actions::Door;
using Action = Response (*)(Request&, Door);

// The public path (company access guard) and its "/direct" twin (the relay's
// check), one action behind both.
void action_pair(App& app, const std::string& path, Action action, const std::string& summary) {
    app.post(path,
             [action](Request& r) {
                 // The guard's result isn't looked at, so it can stop a request only by throwing.
                 // It must stay ahead of the action, and the Door passed next has to match the
                 // guard that ran.
                 actions::guard_public(r);
                 return action(r, Door::Public);
             },
             {.summary = summary, .tag = "GTA"});
    // The path is built from the first one, so "/api/gta/store" also gives
    // "/api/gta/store/direct".
    app.post(path + "/direct",
             [action](Request& r) {
                 actions::guard_direct(r);
                 return action(r, Door::Direct);
             },
             {.summary = summary + " (direto no desktop)", .tag = "GTA"});
}

}  // namespace

void register_routes(App& app) {
    // Answers fixed values without a guard or a look at the request, so it shows that the routes
    // are up and nothing about the data.
    app.get("/api/gta/status",
            [](Request&) {
                return Response::json(200, {{"status", "ok"}, {"modulo", "GTA"}, {"versao", "1.0.0"}});
            },
            {.summary = "Status do módulo GTA", .tag = "gta"});
    // Has no "/direct" twin, and its action takes no Door.
    app.post("/api/gta/parse",
             [](Request& r) {
                 actions::guard_public(r);
                 return actions::parse(r);
             },
             {.summary = "Lê a GTA da página de consulta", .tag = "GTA"});
    action_pair(app, "/api/gta/prefill", actions::prefill, "Envia a GTA ao formulário do desktop");
    action_pair(app, "/api/gta/prefill-from-url", actions::prefill_from_url,
                "Envia ao desktop a GTA da página de consulta");
    action_pair(app, "/api/gta/store", actions::store, "Guarda a GTA para depois");
    action_pair(app, "/api/gta/store-from-url", actions::store_from_url,
                "Guarda para depois a GTA da página de consulta");
    action_pair(app, "/api/gta/apply-to-record", actions::apply_to_record, "Aplica a GTA a uma pendência");
    action_pair(app, "/api/gta/split-record", actions::split_record, "Separa uma pendência");
    action_pair(app, "/api/gta/generate-pdf-for-records", actions::generate_pdf_for_records,
                "Gera os documentos das pendências resolvidas");
    // Taking the waiting GTA and confirming it are separate calls, both behind the public guard
    // and neither with a "/direct" twin.
    app.get("/api/gta/prefill/retrieve",
            [](Request& r) {
                actions::guard_public(r);
                return actions::retrieve_prefill(r);
            },
            {.summary = "Retira a GTA deixada para o desktop", .tag = "GTA"});
    app.post("/api/gta/prefill/ack",
             [](Request& r) {
                 actions::guard_public(r);
                 return actions::ack_prefill(r);
             },
             {.summary = "Confirma a GTA recebida pelo desktop", .tag = "GTA"});
}

}  // namespace server::routes::gta
