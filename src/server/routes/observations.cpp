/*
 * Answers the observation endpoints without keeping any state: GET returns a fixed text with the
 * current local time, and POST logs the received text and reports success. The text passes through
 * loggable first, so one request stays one bounded log line.
 */
#include "server/routes/observations.hpp"

#include "core/text/time_utils.hpp"
#include "server/web/structured_logging.hpp"

namespace server::routes::observations {

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("observations");
    return l;
}

// The text as one log line may carry it: control characters as blanks, at
// most 500 characters' worth of bytes.
std::string loggable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (text.size() <= 500) return text;
    // text[cut] is the first byte to be dropped. If a two-byte letter sits at bytes 499 and 500,
    // byte 500 is a continuation byte, so cut moves to 499 and the whole letter goes.
    std::size_t cut = 500;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return text.substr(0, cut) + "…";
}

// ---- the observation placeholder: answers, stores nothing ----

void register_placeholder(App& app) {
    app.get("/api/obs",
            [](Request&) {
                return Response::json(200, {{"observation", "Sistema operacional"},
                                            {"timestamp", time_utils::format_local("%d/%m/%Y %H:%M:%S")}});
            },
            {.summary = "Observação atual",
             .query = {{.name = "type", .type = FieldType::String, .required = false}},
             .tag = "observations"});
    app.post("/api/obs",
             [](Request& r) {
                 std::string observation;
                 // A body that is not JSON, or has no text "observation", leaves the string empty;
                 // it is logged and answered like any other.
                 if (auto j = r.json(); j && j->is_object())
                     if (auto it = j->find("observation"); it != j->end() && it->is_string()) observation = *it;
                 log().info("Observação recebida: " + loggable(observation));
                 return Response::json(200, {{"success", true}, {"message", "Observacao salva"}});
             },
             {.summary = "Recebe uma observação", .tag = "observations"});
}

}  // namespace

void register_routes(App& app) { register_placeholder(app); }

}  // namespace server::routes::observations
