/*
 * Answers the actions on a stored history backup: drawing its traceability PDFs, applying a GTA to
 * one record, splitting one record in two, generating documents and telling how a document job
 * stands. The two actions that change a backup pass through the same chain: the record id is
 * parsed, the rewrite loads and stores the text, and edit_record swaps in the result of the
 * action's own function. A rule broken deep in that chain is thrown as a Refusal, which abandons
 * the rewrite and becomes the HTTP answer. The company is worked out per request and handed down,
 * so no request state is kept between calls.
 */
#include "server/services/history_pending.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "documents/traceability/rastreabilidade_pdf.hpp"
#include "server/services/company_access.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/services/envio_automatico.hpp"
#include "server/services/gta_portal.hpp"
#include "server/services/history_reads.hpp"
#include "server/services/history_rows.hpp"
#include "server/services/server_pendencias.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"
#include "store/gta/db_gta.hpp"

namespace server::history_pending {

namespace fs = std::filesystem;
namespace hr = history_rows;
namespace sp = server_pendencias;
namespace relay = desktop_relay;
using Company = std::optional<std::string>;

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("history");
    return l;
}

// Never returns, so callers use it as a guard and go on without an else branch. The error leaves
// as the whole JSON body.
[[noreturn]] void failure(int status, const std::string& error) {
    throw ApiError::whole_body(status, {{"success", false}, {"error", error}});
}

// A refusal decided inside a rewrite: the rewrite is abandoned and the
// action answers it.
struct Refusal : std::runtime_error {
    // The text is read back through what() and becomes the answer's error; the status travels
    // beside it.
    Refusal(int s, const std::string& m) : std::runtime_error(m), status(s) {}
    int status;
};

// A missing key, a null, a non-object and a text of blanks all give "", so callers have one test
// for a field that was not sent.
std::string text_of(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "";
    return text::trim(json_utils::get_text(obj, key));
}

// The body as an object: empty is {}, a body that is not JSON fails.
Json read_body(const Request& request) {
    if (text::trim(request.body).empty()) return Json::object();
    auto parsed = request.json();
    if (!parsed) failure(500, "O corpo da requisição não é um JSON válido.");
    // Valid JSON that is not an object, such as [1,2], is read as {}, and the action's own field
    // checks then refuse it.
    return parsed->is_object() ? std::move(*parsed) : Json::object();
}

// An empty id becomes no company at all, so the code after it has a single form of "none" to deal
// with.
Company company_of(const Request& request) {
    auto c = company_access::_get_company_id_from_request(&request);
    if (c && c->empty()) c.reset();
    return c;
}

// Returns only ids that parsed; a malformed one is logged and answered 500 with the parser's
// reason.
hr::HistoryId parse_id(const std::string& record_id) {
    hr::HistoryId id = hr::_parse_history_pending_record_id(record_id);
    if (!id.ok()) {
        log().error("Pendência do histórico inválida: " + id.error);
        failure(500, id.error);
    }
    return id;
}

// The backup's records as the reads see them, for the request's company.
Json backup_rows(const std::string& species, const std::string& ts, const Company& company) {
    // The read below takes no company argument, so this scope has to stay alive until it returns.
    company_context::CompanyContext scope(company);
    Json rows = history_reads::get_history_data(species, ts);
    return rows.is_array() ? rows : Json::array();
}

std::string now_text() { return time_utils::format_local("%Y-%m-%d %H:%M:%S"); }

// The index is the record's zero-based place in the stored list, so the fourth record's id ends in
// "|3".
std::string history_id(const hr::HistoryId& id, std::size_t index) {
    return "HIST|" + id.species + "|" + id.ts + "|" + std::to_string(index);
}

// Rewrites the backup through `change` (over the stored text); a Refusal
// thrown by it is answered as it is, a backup that is not there 404
// `not_found`, any other failure 500 with its text.
void rewrite(const hr::HistoryId& id, const Company& company, const char* not_found,
             const std::function<std::string(std::string)>& change) {
    // Keeps the refusal's status along with its text, since the result of the persisting call is
    // read here for an ok flag and a message alone.
    std::optional<Refusal> refused;
    const hr::PersistResult saved = hr::_persist_history_rows_text(
        id.species, id.ts,
        [&](std::string stored) {
            try {
                return change(std::move(stored));
            } catch (const Refusal& r) {
                // Copied first, then thrown on: without the second throw this function would have
                // to return a text to be stored.
                refused = r;
                throw;
            }
        },
        company);
    // Looked at before the result, so a refusal is answered with its own status even though the
    // result also reports a failure.
    if (refused) failure(refused->status, refused->what());
    if (saved.ok) return;
    // The missing backup is recognised by the exact wording of these two messages. If the
    // persisting function words them differently, the answer turns from 404 into 500.
    if (saved.message == "Banco histórico não encontrado." ||
        saved.message == "Registro do histórico não encontrado para essa espécie/data.")
        failure(404, not_found);
    failure(500, saved.message.empty() ? "Não foi possível atualizar o histórico." : saved.message);
}

constexpr const char* kOutOfRange = "Índice do registro fora do intervalo.";
constexpr const char* kNoRecords = "Nenhum registro encontrado para essa data no histórico.";
constexpr const char* kNoBackup = "Backup não encontrado no histórico.";

// ---- one record of a stored list, found by its place in the text ----
//
// A backup may hold tens of thousands of records; a change of one of them
// parses and writes that record alone and keeps the others' text as stored.

struct Span {
    // Byte offsets into the stored text, with end one past the last byte.
    std::size_t begin = 0, end = 0;
};
// For [{"a":1}, {"b":2}] the elements are 1 to 8 and 10 to 17, and close is 17. The offsets hold
// for the very text they were measured on, so they are of no use after an edit.
struct ArrayLayout {
    std::vector<Span> elements;
    std::size_t close = 0;  // the closing bracket
};

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Where each element of a JSON array text lies; nothing when the text is not
// an array this walk understands. Only the structure is read: strings (and
// their escapes) are skipped, nothing is decoded.
std::optional<ArrayLayout> array_layout(std::string_view t) {
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < t.size() && blank(t[i])) ++i;
    };
    skip_blanks();
    if (i >= t.size() || t[i] != '[') return std::nullopt;
    ++i;
    ArrayLayout out;
    skip_blanks();
    // The empty array has to be settled here, because the loop below takes an element without text
    // as a sign of a malformed list.
    if (i < t.size() && t[i] == ']') {
        out.close = i;
        return out;
    }
    while (i < t.size()) {
        skip_blanks();
        Span span{i, i};
        // One counter serves braces and brackets alike. In {"a":[1,2]} the inner comma is met at
        // depth 2 and does not end the element; a comma at depth 0 does.
        int depth = 0;
        while (i < t.size()) {
            const char c = t[i];
            if (c == '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the string. Commas and brackets inside strings are passed over here and never
                // reach the depth counter.
                for (++i; i < t.size() && t[i] != '"'; ++i)
                    if (t[i] == '\\') ++i;
                if (i >= t.size()) return std::nullopt;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
            ++i;
        }
        // The text ended before the list was closed, so its offsets cannot be relied on and the
        // caller parses the whole text.
        if (i >= t.size()) return std::nullopt;
        // Blanks before the comma or bracket are left out of the element, while i stays on that
        // delimiter for the test below.
        span.end = i;
        while (span.end > span.begin && blank(t[span.end - 1])) --span.end;
        // Nothing between two delimiters, as in [1,,2] or [1,], is not JSON, so the walk gives up.
        if (span.end == span.begin) return std::nullopt;
        out.elements.push_back(span);
        if (t[i] == ']') {
            out.close = i;
            return out;
        }
        ++i;  // the comma
    }
    return std::nullopt;
}

// What a change makes of the record: its new form and a record to append.
struct Edited {
    // The record takes the old one's place in the list; without an appended record the list keeps
    // its length.
    Json record;
    std::optional<Json> appended;
};
// `length` is the list's length as stored: the index an appended record takes.
using Edit = std::function<Edited(const Json& record, std::size_t length)>;

// The stored list with the record at `index` changed by `edit`. An empty
// list is refused 404 with `not_found`, an index outside the list 400.
std::string edit_record(const std::string& stored, long long index, const char* not_found, const Edit& edit) {
    const auto layout = array_layout(stored);
    if (!layout) {  // a text the walk does not understand: the whole list, parsed
        // A text that does not parse counts as an empty list and is refused, so it is never
        // overwritten with a new list.
        Json rows = json_utils::parse(stored).value_or(Json::array());
        if (!rows.is_array() || rows.empty()) throw Refusal(404, not_found);
        // The range tests must come before rows[index], which may not be read outside the list.
        if (index < 0 || static_cast<std::size_t>(index) >= rows.size() || !rows[index].is_object())
            throw Refusal(400, kOutOfRange);
        Edited e = edit(rows[index], rows.size());
        rows[index] = std::move(e.record);
        if (e.appended) rows.push_back(std::move(*e.appended));
        return json_utils::dumps(rows);
    }
    // The refusals keep the order of the branch above, so both ways of reading a list give the
    // same answers.
    if (layout->elements.empty()) throw Refusal(404, not_found);
    if (index < 0 || static_cast<std::size_t>(index) >= layout->elements.size()) throw Refusal(400, kOutOfRange);
    const Span span = layout->elements[static_cast<std::size_t>(index)];
    const auto record = json_utils::parse(std::string_view(stored).substr(span.begin, span.end - span.begin));
    // The walk checks structure alone, so the chosen element gets its real parse here. One that is
    // broken or not an object is answered like an index outside the list.
    if (!record || !record->is_object()) throw Refusal(400, kOutOfRange);
    // The length is taken before anything is appended: with three records at 0 to 2, a new one
    // takes index 3.
    const Edited e = edit(*record, layout->elements.size());
    std::string out;
    // The extra room is for a longer record and an appended one; it merely saves reallocations and
    // sets no limit.
    out.reserve(stored.size() + 4096);
    out.append(stored, 0, span.begin);
    out += json_utils::dumps(e.record);
    if (!e.appended) {
        out.append(stored, span.end, std::string::npos);
        return out;
    }
    // Copies the later records up to the bracket, then adds the new one. With [A, B], index 0 and
    // a new C, the pieces are "[", the changed A, ", B", ", C" and "]". The leading comma is right
    // because an empty list was refused earlier.
    out.append(stored, span.end, layout->close - span.end);
    out += ", " + json_utils::dumps(*e.appended);
    out.append(stored, layout->close, std::string::npos);
    return out;
}

// ---- split ----

struct Counts {
    long long machos = 0, femeas = 0, total = 0;
};

// The accented key wins whenever it is present, whatever it holds. A TOTAL read as zero or less is
// replaced by the sum, so 3 males and 2 females without a usable total give 5.
Counts available(const Json& row) {
    Counts c;
    c.machos = sp::_parse_pending_split_qty(row.value("MACHOS", Json()));
    c.femeas = sp::_parse_pending_split_qty(row.contains("FÊMEAS") ? row["FÊMEAS"] : row.value("FEMEAS", Json()));
    c.total = sp::_parse_pending_split_qty(row.value("TOTAL", Json()));
    if (c.total <= 0) c.total = c.machos + c.femeas;
    return c;
}

// A copy of the record with these counts and no GTA.
Json without_gta(const Json& row, long long machos, long long femeas, const std::string& now) {
    // Starting from a copy carries all other fields over to both halves of a split.
    Json r = row;
    r["MACHOS"] = std::to_string(machos);
    // Each spelling the record already has is updated, so the two cannot disagree; a record with
    // neither gets the plain one.
    const bool accented = row.contains("FÊMEAS"), plain = row.contains("FEMEAS");
    if (accented) r["FÊMEAS"] = std::to_string(femeas);
    if (plain || !accented) r["FEMEAS"] = std::to_string(femeas);
    r["TOTAL"] = std::to_string(machos + femeas);
    // Clears whichever GTA keys exist; the next loop adds the first two when absent, but "GTA" is
    // never added.
    for (const char* k : {"G.T.A.", "G_T_A", "GTA"})
        if (r.contains(k)) r[k] = "";
    for (const char* k : {"G.T.A.", "G_T_A"})
        if (!r.contains(k)) r[k] = "";
    r["TIMESTAMP_GTA"] = "";
    r["TIMESTAMP_MODIFICACAO"] = now;
    return r;
}

// The refusals of a split, in their order.
void check_split(const Counts& have, long long machos, long long femeas) {
    // Each sex is tested by itself, since a sum within the total could still take more males than
    // there are.
    if (machos > have.machos || femeas > have.femeas)
        throw Refusal(400, "A separação informada é maior que a quantidade disponível.");
    // The recorded total need not equal the sum of both sexes, hence two tests. With 3 males, 2
    // females and a TOTAL of 6, separating all 5 passes this one and is stopped by the next, as no
    // animal would remain.
    if (machos + femeas >= have.total) throw Refusal(400, "A separação precisa deixar um restante sem GTA.");
    if (have.machos + have.femeas - machos - femeas <= 0)
        throw Refusal(400, "A separação precisa deixar uma pendência restante sem GTA.");
}

// A reply that is not an object becomes {}, so the delivery mark can be set without a type error.
Json docs_answer(const sp::RespostaHistorico& r, bool direct) {
    Json reply = r.reply.is_object() ? r.reply : Json::object();
    if (direct) reply["delivery"] = "direct_desktop";
    return reply;
}

}  // namespace

Response generate_rastreabilidade(Request& request) {
    const Json body = read_body(request);
    const std::string species = text_of(body, "species");
    const std::string ts = text_of(body, "ts");
    if (species.empty()) failure(400, "Espécie não informada.");
    if (ts.empty()) failure(400, "Data do histórico não informada.");
    const Company company = company_of(request);
    const Json rows = backup_rows(species, ts, company);
    if (rows.empty()) failure(404, "Nenhum registro encontrado para essa data no histórico.");

    // The first value is the date given to the drawing and the answer; the second names the folder
    // under the company's reports.
    const auto [printed, folder_day] = hr::_resolve_report_folder_date(text_of(body, "date"), rows, ts);
    const std::optional<fs::path> reports = config::get_company_reports_dir(company);
    if (!reports) failure(400, "Empresa não identificada.");
    const fs::path out = *reports / folder_day;
    // A folder that cannot be created does not throw here; it shows later as no PDF written.
    std::error_code ec;
    fs::create_directories(out, ec);

    DocumentResult drawn;
    {
        // The drawing call gets no company argument, so the company is set around it.
        company_context::CompanyContext scope(company);
        drawn = rastreabilidade_pdf::gerar_relatorio_rastreabilidade_por_registros(rows, species, printed, out);
    }
    std::vector<fs::path> written;
    // A path is reported and sent only if its file exists on disk; the error-code form keeps a
    // failed check from throwing.
    for (const auto& p : drawn.paths)
        if (fs::is_regular_file(p, ec)) written.push_back(p);
    if (written.empty())
        failure(500, drawn.error.empty() ? "Nenhum PDF foi gerado para a data selecionada." : drawn.error);
    envio_automatico::_trigger_auto_send_generated_artifacts(written, 0.8, company);

    Json files = Json::array();
    for (const auto& p : written) files.push_back(p.filename().string());
    // "count" is the number of records read, not the number of PDFs.
    return Response::json(200, {{"success", true},
                                {"message", "PDF histórico gerado com sucesso."},
                                {"folder", folder_day},
                                {"date", printed},
                                {"species", species},
                                {"ts", ts},
                                {"files", files},
                                {"count", rows.size()}});
}

// The desktop gets the first chance, with the body as it came. When it answers with an object,
// that answer is returned and nothing is changed here; no answer or an exception leads to the
// local path below.
Response apply_gta(Request& request) {
    const Json body = read_body(request);
    const Company company = company_of(request);
    try {
        auto relayed = relay::_forward_json_to_registered_desktop("/api/history/pending/apply-gta", body, {6, 120},
                                                                  true, 4, 0.8, "direct_desktop", "app", company);
        if (relayed && relayed->is_object()) return Response::json(200, *relayed);
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao repassar a GTA do histórico ao desktop: ") + e.what());
    }

    const std::string record_id = text_of(body, "record_id");
    const hr::HistoryId id = parse_id(record_id);
    // A payload in the body wins over an address, so no page is read when both are sent.
    const bool has_payload = body.contains("payload") && body["payload"].is_object();
    const std::string url = text_of(body, "url");
    if (!has_payload && url.empty()) failure(400, "Dados da GTA não informados.");

    Json payload;
    if (has_payload) {
        payload = body["payload"];
    } else {
        try {
            auto proxied = relay::_proxy_gta_parse_to_registered_desktop(url, company);
            if (proxied && proxied->contains("payload") && (*proxied)["payload"].is_object())
                payload = (*proxied)["payload"];
        } catch (const std::exception& e) {
            log().warning(std::string("Falha ao ler a GTA pelo desktop: ") + e.what());
        }
        // Still null when the desktop gave no payload or failed; this process then reads the page
        // itself.
        if (!payload.is_object()) {
            try {
                payload = gta_portal::_fetch_gta_payload_from_url(url, company);
            } catch (const ApiError& e) {
                // The error's detail may be a text or a structured value, and the answer needs a
                // text. The reader's own status is not passed on: a portal time-out, 504 there, is
                // answered 500 here.
                const std::string why = e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump();
                log().error("Falha ao ler a página da GTA: " + why);
                failure(500, why);
            }
        }
    }

    // Replaces any time the client or the page reading put there, and is set before the rewrite so
    // the history record and the stored GTA work from the same payload.
    payload["importado_em"] = time_utils::format_local("%Y-%m-%dT%H:%M:%S");
    Json summary;
    rewrite(id, company, kNoRecords, [&](std::string stored) {
        return edit_record(stored, id.index, kNoRecords, [&](const Json& record, std::size_t) {
            hr::GtaApplied applied = hr::_apply_gta_payload_to_history_row(record, payload);
            if (!applied.ok()) throw Refusal(400, applied.error);
            // Carried out of the rewrite for the answer, which is built after the record has been
            // saved.
            summary = std::move(applied.summary);
            return Edited{std::move(applied.row), std::nullopt};
        });
    });
    // Kept for later forms too; a failure there leaves the history record changed.
    try {
        // Reached only after a successful rewrite, which throws otherwise, so a GTA the record
        // refused is not stored.
        db_gta::salvar_gta_guardada(payload, company);
    } catch (...) {}
    return Response::json(200, {{"success", true},
                                {"message", "GTA aplicada à pendência do backup com sucesso."},
                                // Relayed from the hosted server, this is the desktop answering it.
                                {"delivery", request.relay_proven ? "direct_desktop" : "local_db"},
                                {"record_id", record_id},
                                {"species", id.species},
                                {"ts", id.ts},
                                {"index", id.index},
                                {"payload", summary}});
}

Response split_record(Request& request) {
    const Json body = read_body(request);
    const std::string record_id = text_of(body, "record_id");
    const hr::HistoryId id = parse_id(record_id);
    const long long machos = sp::_parse_pending_split_qty(body.value("machos", Json()));
    const long long femeas = sp::_parse_pending_split_qty(body.value("femeas", Json()));
    if (machos + femeas <= 0) failure(400, "Informe ao menos 1 animal para separar.");
    const Company company = company_of(request);

    Json updated, created;
    std::size_t created_index = 0;
    rewrite(id, company, kNoBackup, [&](std::string stored) {
        return edit_record(stored, id.index, kNoBackup, [&](const Json& row, std::size_t length) {
            // The quantities come from the record being rewritten, not from the request, so the
            // check and the subtraction use the same numbers.
            const Counts have = available(row);
            check_split(have, machos, femeas);
            const std::string now = now_text();
            // The separated animals stay at the original index and the remainder is appended. From
            // 5 males and 4 females, separating 2 and 1 leaves 2, 1 and TOTAL 3 here, and 3, 3 and
            // TOTAL 6 in the new record.
            updated = without_gta(row, machos, femeas, now);
            created = without_gta(row, have.machos - machos, have.femeas - femeas, now);
            created_index = length;
            return Edited{updated, created};
        });
    });
    // Added after the rewrite, so these ids go into the answer without being written to the backup
    // by this action.
    updated["_RECORD_ID"] = history_id(id, static_cast<std::size_t>(id.index));
    created["_RECORD_ID"] = history_id(id, created_index);
    return Response::json(200, {{"success", true},
                                {"message", "Pendência separada com sucesso no backup."},
                                {"record_id", record_id},
                                {"species", id.species},
                                {"ts", id.ts},
                                {"index", id.index},
                                {"created_index", created_index},
                                {"updated_record", updated},
                                {"created_record", created}});
}

Response generate_docs(Request& request, bool direct) {
    Json body = read_body(request);
    const Company company = company_of(request);
    // The company worked out from the request replaces any company_id in the body; without one the
    // key is removed, so the body cannot choose a company by itself.
    if (company) body["company_id"] = *company;
    else body.erase("company_id");
    const sp::RespostaHistorico r = sp::_generate_history_pending_docs_locally(body, company);
    // Status 0 marks a failure that has no HTTP status of its own and becomes 500; other results
    // keep their status and reply.
    if (r.status == 0) {
        log().error("Documentos das pendências do histórico não gerados: " + r.error);
        Json reply = {{"success", false}, {"error", r.error}};
        if (direct) reply["delivery"] = "direct_desktop";
        throw ApiError::whole_body(500, reply);
    }
    return Response::json(r.status, docs_answer(r, direct));
}

Response docs_status(Request& request) {
    const std::string job_id = text::trim(request.query("job_id").value_or(""));
    const std::optional<Json> job = sp::_pending_docs_job_get(job_id);
    if (!job || !job->is_object())
        throw ApiError::whole_body(404, {{"success", false}, {"error", "job_id não encontrado ou expirado."}});
    const std::string status = text_of(*job, "status");
    if (status == "done") {
        // The result's fields go to the top level of the answer, and the two keys set next
        // override any of the same name.
        Json result = job->contains("result") && (*job)["result"].is_object() ? (*job)["result"] : Json::object();
        result["success"] = true;
        result["status"] = "done";
        return Response::json(200, result);
    }
    // A failed job is still answered 200, because the status query itself worked; the caller has
    // to read "success" or "status".
    if (status == "error") {
        const std::string error = text_of(*job, "error");
        return Response::json(200, {{"success", false},
                                    {"status", "error"},
                                    {"error", error.empty() ? "Falha ao gerar os documentos." : error}});
    }
    // Any state other than done or error, a missing one included, is reported as running, so the
    // caller keeps asking.
    return Response::json(200, {{"success", true}, {"status", "running"}});
}

}  // namespace server::history_pending
