/*
 * Answers two read-only scale questions, the day's totals and the count for a lot. Both handlers
 * check access, resolve the company, take their parameters from the parsed query and leave the
 * computing to the resumos service.
 */
#include "server/routes/aggregates.hpp"

#include "server/services/company_access.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/resumos.hpp"

namespace server::routes::aggregates {

namespace {

namespace resumos = floor::resumos;

// Length limit shared by the text parameters declared below.
constexpr std::size_t kMaxText = 100;

// The parameter is optional, so a request without it takes the fallback.
Field text_field(const char* name, const char* fallback) {
    return {
        .name = name, .type = FieldType::String, .required = false, .default_value = fallback, .max_length = kMaxText};
}

// The caller must be allowed to act for the company before a figure is read.
std::optional<std::string> guarded_company(Request& request) {
    // Throws on refusal, so the company is not resolved and no file is read for a caller who is
    // turned away.
    company_access::require_company_access(request, std::nullopt);
    return floor::floor_company(request);
}

void register_summary_routes(App& app) {
    app.get("/api/balanca/summary",
            [](Request& request) {
                const auto company = guarded_company(request);
                // The default is written both here and in the route's field list; change the two
                // together.
                return Response::json(
                    200, resumos::balanca_summary(request.query_values.value("species", "Bovino"), company));
            },
            {.summary = "Meta, realizado e restante do dia na balança",
             .query = {text_field("species", "Bovino")},
             .tag = "aggregates"});
    app.get("/api/balanca/lote-stats",
            [](Request& request) {
                const auto company = guarded_company(request);
                // The default species here is Suíno, unlike the summary's Bovino, and a missing
                // ferro is passed on as empty text.
                return Response::json(200,
                                      resumos::balanca_lote_stats(request.query_values.value("species", "Suíno"),
                                                                  request.query_values.value("ferro", ""), company));
            },
            {.summary = "Animais lançados no lote aberto do ferro",
             .query = {text_field("species", "Suíno"), text_field("ferro", "")},
             .tag = "aggregates"});
}

}  // namespace

void register_routes(App& app) { register_summary_routes(app); }

}  // namespace server::routes::aggregates
