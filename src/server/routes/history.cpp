/*
 * Registers the backup history endpoints and maps their failures to answers; the work itself is
 * done in the reads and pending services. Read routes go through array_answer, so a caller gets a
 * JSON array with status 200 even when the read throws. Action routes go through handled, which
 * lets an ApiError pass and turns other standard exceptions into a 500 body. The "/direct"
 * document route also passes a guard before its action runs.
 */
#include "server/routes/history.hpp"

#include "core/text/text_utils.hpp"
#include "server/services/gta_actions.hpp"
#include "server/services/history_pending.hpp"
#include "server/services/history_reads.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"

namespace server::routes::history {

namespace {

namespace reads = history_reads;
namespace pending = history_pending;

constexpr const char* kTag = "Histórico";

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("history");
    return l;
}

// The typed values in query_values win, and the raw query string is the fallback. A parameter that
// is absent from both, or typed as something other than text, ends as the raw value or as "", so
// callers can't tell a missing parameter from an empty one.
std::string query_text(const Request& r, const char* name) {
    const auto& v = r.query_values;
    if (v.contains(name) && v[name].is_string()) return v[name].get<std::string>();
    return r.query(name).value_or("");
}

// The reads answer an array whatever happens; an escape is logged and answers [].
template <class Read>
Response array_answer(Read&& read) {
    try {
        // A read that returns an object or null is replaced by [] without a log line; only a
        // thrown exception is logged. A client therefore sees the same empty list for "no backups"
        // and for a failed read, and the log is the place to tell them apart.
        Json answer = read();
        return Response::json(200, answer.is_array() ? answer : Json::array());
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao ler o histórico: ") + e.what());
        return Response::json(200, Json::array());
    }
}

// Unexpected failures of the actions answer 500 {"success": false, "error"}.
template <class Action>
Response handled(Action&& action) {
    try {
        // An ApiError already carries its own status and body. Without this first clause, one that
        // is also a std::exception would be flattened into the generic 500 below.
        return action();
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        log().error(std::string("Falha na ação do histórico: ") + e.what());
        throw ApiError::whole_body(500, {{"success", false}, {"error", e.what()}});
    }
}

void register_reads(App& app) {
    const Field species{.name = "species", .type = FieldType::String};
    app.get("/api/history/dates",
            [](Request& r) {
                return array_answer([&] {
                    long long limit = reads::kDefaultLimit;
                    // A limit that is absent or not an integer leaves the service default in
                    // place. The integer is passed on as received, with no range check here.
                    if (r.query_values.contains("limit") && r.query_values["limit"].is_number_integer())
                        limit = r.query_values["limit"].get<long long>();
                    return reads::get_history_dates(query_text(r, "species"), limit);
                });
            },
            {.summary = "Backups de uma espécie",
             .query = {species, {.name = "limit", .type = FieldType::Integer, .required = false, .default_value = 10}},
             .tag = kTag});
    app.get(
        "/api/history/data",
        [](Request& r) {
            return array_answer([&] { return reads::get_history_data(query_text(r, "species"), query_text(r, "ts")); });
        },
        {.summary = "Registros de um backup",
         .query = {species, {.name = "ts", .type = FieldType::String}},
         .tag = kTag});
    app.get("/api/history/search",
            [](Request& r) {
                return array_answer(
                    [&] { return reads::search_history(query_text(r, "species"), query_text(r, "query")); });
            },
            {.summary = "Backups em que um ferro ou uma GTA aparece",
             .query = {species, {.name = "query", .type = FieldType::String, .max_length = reads::kMaxQueryLength}},
             .tag = kTag});
}

void register_pending(App& app) {
    app.post("/api/history/generate-rastreabilidade",
             [](Request& r) { return handled([&] { return pending::generate_rastreabilidade(r); }); },
             {.summary = "Gera a rastreabilidade de um backup", .tag = kTag});
    app.post("/api/history/pending/apply-gta",
             [](Request& r) { return handled([&] { return pending::apply_gta(r); }); },
             {.summary = "Aplica a GTA a uma pendência do backup", .tag = kTag});
    app.post("/api/history/pending/split-record",
             [](Request& r) { return handled([&] { return pending::split_record(r); }); },
             {.summary = "Separa uma pendência do backup", .tag = kTag});
    app.post("/api/history/pending/generate-docs",
             [](Request& r) { return handled([&] { return pending::generate_docs(r, false); }); },
             {.summary = "Gera os documentos das pendências do backup", .tag = kTag});
    app.post("/api/history/pending/generate-docs/direct",
             [](Request& r) {
                 // The guard runs before handled, so whatever it throws reaches the app unchanged
                 // and no document work has started. The flag true is then the only difference
                 // from the plain route's call.
                 gta_actions::guard_direct(r);
                 return handled([&] { return pending::generate_docs(r, true); });
             },
             {.summary = "Gera os documentos das pendências do backup (direto no desktop)", .tag = kTag});
    app.get("/api/history/pending/generate-docs/status",
            [](Request& r) { return handled([&] { return pending::docs_status(r); }); },
            {.summary = "Situação de uma geração de documentos",
             .query = {{.name = "job_id", .type = FieldType::String}},
             .tag = kTag});
}

}  // namespace

void register_routes(App& app) {
    register_reads(app);
    register_pending(app);
}

}  // namespace server::routes::history
