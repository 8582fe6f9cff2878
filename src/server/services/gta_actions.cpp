/*
 * Answers the requests that read a GTA page, hand its payload on as a prefill, store it, apply it
 * to a pending record, split such a record or make its PDF. The guards settle request.company_id,
 * so they have to run before an action picks its company. Apart from parse, an action called
 * through Door::Public first offers the work to the registered desktop with relayed, then falls
 * back to doing it here or to a 503; Door::Direct works here at once and marks the answer. These
 * actions report failures by throwing ApiError, while the two prefill slot functions at the end
 * build their own answers.
 */
#include "server/services/gta_actions.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/services/gta_portal.hpp"
#include "server/services/server_misc.hpp"
#include "server/services/server_pendencias.hpp"
#include "server/web/api_error.hpp"
#include "server/web/server_config.hpp"
#include "server/web/structured_logging.hpp"
#include "sync/cloud_link.hpp"

namespace server::gta_actions {

namespace fs = std::filesystem;
namespace gp = gta_portal;
namespace sp = server_pendencias;
namespace relay = desktop_relay;
using Company = std::optional<std::string>;

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("gta_actions");
    return l;
}

bool hosted() { return config::is_server_mode(); }

// Missing, null and blank all come back as "", which callers read as "not given". The contains
// test has to precede the indexing, since a const JSON object cannot be indexed by an absent key.
std::string trimmed(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "";
    return text::trim(json_utils::get_text(obj, key));
}

// Both helpers throw, so the code after a check can rely on it having passed, and functions that
// return a value, such as fetch_page and handled, may end on them without a return.
[[noreturn]] void bad_request(Json body) { throw ApiError::whole_body(400, std::move(body)); }
[[noreturn]] void failure(int status, const std::string& error) {
    throw ApiError::whole_body(status, {{"success", false}, {"error", error}});
}

std::string detail_text(const ApiError& e) {
    return e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump();
}

// The body as an object: an empty body is {}, a body that is not JSON fails.
Json read_body(const Request& request) {
    // Valid JSON that is not an object, such as [1], gets through here; as_object or
    // require_payload deals with it afterwards.
    if (text::trim(request.body).empty()) return Json::object();
    auto parsed = request.json();
    if (!parsed) failure(500, "O corpo da requisição não é um JSON válido.");
    return std::move(*parsed);
}

// Turns a list or a bare value into {}, so the caller's own check answers with its "not given"
// message instead of a JSON type error.
Json as_object(const Json& body) { return body.is_object() ? body : Json::object(); }

// The action's company: the request's (the guard's, or the one it names),
// else for the intake actions the body's; nothing lets the services use the
// current (on the desktop, the paired) company.
Company company_of(const Request& request, const Json& body, bool intake) {
    // What a guard has settled comes first, so a company named elsewhere in the request cannot
    // replace it.
    if (request.company_id && !request.company_id->empty()) return request.company_id;
    // In server mode the query and the header are ignored here. On the desktop the query is tried
    // before the header, and a blank value counts as not named.
    if (!hosted()) {
        for (const auto& named : {request.query("company_id"), request.header("X-Company-Id")}) {
            const std::string id = text::trim(named.value_or(""));
            if (!id.empty()) return id;
        }
    }
    if (intake) {
        const std::string id = trimmed(body, "company_id");
        if (!id.empty()) return id;
    }
    return std::nullopt;
}

// Local time without an offset; the actions stamp it on payloads as "importado_em".
std::string now_iso() { return time_utils::format_local("%Y-%m-%dT%H:%M:%S"); }

// ---- validation ----

std::string require_url(const Json& body) {
    std::string url = trimmed(body, "url");
    if (url.empty()) bad_request({{"error", "URL da GTA não informada."}});
    return url;
}

// "payload" when the body has that key, else the body itself.
Json require_payload(const Json& body) {
    // The key decides, not its type: {"payload": 5, "gta": "1"} is refused as an invalid payload
    // and does not fall back to the body. The result is a copy, which callers may stamp without
    // changing the body.
    const Json payload = body.is_object() && body.contains("payload") ? body["payload"] : body;
    if (!payload.is_object()) bad_request({{"error", "Payload inválido."}});
    if (trimmed(payload, "gta").empty()) bad_request({{"error", "Número da GTA obrigatório."}});
    return payload;
}

// ---- the relay and the page reader ----

// A relayed answer counts when it is an object whose "success" is not false.
// A failure is logged and kept (its text) for the caller's own message.
template <class Call>
std::optional<Json> relayed(Call&& call, const char* default_message, std::string* kept = nullptr) {
    try {
        std::optional<Json> got = call();
        // nullopt tells the caller that the desktop did not do the work, so it goes on with its
        // own fallback. An absent answer and one that is not an object are treated alike.
        if (!got || !got->is_object()) return std::nullopt;
        const auto it = got->find("success");
        // A boolean false is what counts as a refusal; an answer with no "success", or with
        // another type there, is accepted.
        if (it != got->end() && it->is_boolean() && !it->get<bool>()) return std::nullopt;
        Json answer = std::move(*got);
        // Fills gaps only: a "success" or "message" sent by the desktop is kept.
        if (!answer.contains("success")) answer["success"] = true;
        if (!answer.contains("message")) answer["message"] = default_message;
        return answer;
    } catch (const std::exception& e) {
        // An exception from the relay must not fail the request, so it ends here as nullopt. kept
        // is written on this path alone; a desktop that simply refuses leaves it empty.
        log().warning("Falha ao repassar ao desktop", {{"error", e.what()}});
        if (kept) *kept = e.what();
    }
    return std::nullopt;
}

// The page read here: a portal time-out answers 504, every other failure 500.
Json fetch_page(const std::string& url, const Company& company) {
    try {
        return gp::_fetch_gta_payload_from_url(url, company);
    } catch (const ApiError& e) {
        failure(e.status() == 504 ? 504 : 500, detail_text(e));
    }
}

// The page read by the registered desktop, else here.
Json page_payload(const std::string& url, const Company& company, Door door) {
    // Door::Direct skips the relay and reads the page in this process. For Door::Public a relay
    // exception, or an answer without an object under "payload", leads to the same local read.
    if (door == Door::Public) {
        try {
            auto proxied = relay::_proxy_gta_parse_to_registered_desktop(url, company);
            if (proxied && proxied->contains("payload") && (*proxied)["payload"].is_object())
                return (*proxied)["payload"];
        } catch (const std::exception& e) {
            log().warning("Falha ao ler a GTA pelo desktop", {{"error", e.what()}});
        }
    }
    return fetch_page(url, company);
}

Response ok(Json answer, Door door) {
    // Overwrites any "delivery" the service has set; through Door::Public the answer goes out as
    // it came.
    if (door == Door::Direct) answer["delivery"] = "direct_desktop";
    return Response::json(200, answer);
}

// Unexpected failures answer 500 {"success": false, "error"}.
template <class Run>
Response handled(Run&& run) {
    try {
        return run();
    } catch (const ApiError&) {
        // Passed on untouched, so that a 503 or 504 raised inside run keeps its status and body
        // instead of becoming a plain 500.
        throw;
    } catch (const std::exception& e) {
        log().warning("Falha na ação de GTA", {{"error", e.what()}});
        failure(500, e.what());
    }
}

constexpr const char* kPrefillSent = "Dados da GTA enviados ao desktop.";
constexpr const char* kStoredOnDesktop = "GTA guardada no desktop.";

// If no desktop takes a public request, the payload is delivered locally, in server mode too;
// store_here refuses in that case.
Response deliver_prefill(const Json& payload, const Company& company, Door door) {
    if (door == Door::Public) {
        if (auto a = relayed([&] { return relay::_forward_gta_prefill_to_registered_desktop(payload, company); },
                             kPrefillSent))
            return Response::json(200, *a);
    }
    return ok(gp::_deliver_gta_prefill_locally(payload, company), door);
}

Response store_here(const Json& payload, const Company& company, Door door) {
    // Both callers have already tried the relay for a public request, so reaching this point means
    // no desktop took it. A server then refuses instead of keeping the GTA itself.
    if (door == Door::Public && hosted()) failure(503, "Desktop indisponível para guardar a GTA agora.");
    try {
        return ok(gp::_store_gta_locally(payload, company), door);
    } catch (const ApiError& e) {
        // Gives the store's failures one status: without this handler an ApiError would pass
        // through handled with its own.
        failure(500, detail_text(e));
    }
}

}  // namespace

// ---- guards ----

void guard_public(Request& request) { company_access::require_company_access(request, std::nullopt); }

// Tries the ways in by turn: an already proven relay, a signature, a session, then a token.
// Whichever admits the request leaves its company in request.company_id, and a request that none
// admits gets the 403.
void guard_direct(Request& request) {
    if (request.relay_proven && request.company_id && !request.company_id->empty()) return;
    // Once the header is present, require_relay_signature alone decides; the session and the token
    // are not tried after it.
    if (request.header("X-Relay-Signature")) {
        request.company_id = services::require_relay_signature(request);
        return;
    }
    if (auto session = company_access::session_company(request)) {
        request.company_id = *session;
        return;
    }
    const std::string token = company_access::request_token(request);
    // The token is tested against one company: the query's, else the header's, else, outside
    // server mode, the local one. It is assigned to the request after token_admits accepts the
    // pair, so a company merely named in the request is not enough.
    std::string company = text::trim(request.query("company_id").value_or(""));
    if (company.empty()) company = text::trim(request.header("X-Company-Id").value_or(""));
    if (company.empty() && !hosted()) company = text::trim(db_server_sync::_get_local_company_id());
    if (!token.empty() && !company.empty() && company_access::token_admits(company, token)) {
        request.company_id = company;
        return;
    }
    throw ApiError(403, "Assinatura do relay inválida.");
}

// ---- actions ----

Response parse(Request& request) {
    // Taken before the body is read, so "total" also covers parsing and checking the request,
    // while "fetch" covers the page read alone.
    const auto started = std::chrono::steady_clock::now();
    const Json body = as_object(read_body(request));
    const std::string url = require_url(body);
    // With intake false, a company_id in the body is not considered.
    const Company company = company_of(request, body, false);
    auto ms_since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    };
    Json payload;
    const auto fetch_started = std::chrono::steady_clock::now();
    try {
        // Reads the page in this process; unlike the actions that use page_payload, it does not
        // ask the desktop's parse relay.
        payload = gp::_fetch_gta_payload_from_url(url, company);
    } catch (const gp::AdabIndisponivelError& e) {
        // This case needs its own handler ahead of the general ApiError one. Both answer 503, and
        // "codigo" is what lets the client tell an unavailable portal from another failed read.
        log().warning("Portal da GTA indisponível", {{"url", url}});
        throw ApiError::whole_body(
            503, {{"success", false}, {"error", detail_text(e)}, {"codigo", gp::AdabIndisponivelError::kCode}});
    } catch (const ApiError& e) {
        // The phone shows one "try again" answer: a time-out is no gateway fault here.
        log().warning("Falha ao ler a GTA", {{"url", url}, {"error", detail_text(e)}});
        failure(503, detail_text(e));
    }
    const long long fetch_ms = ms_since(fetch_started);
    const long long total_ms = ms_since(started);
    log().info("GTA parse via app_direct: fetch_ms=" + std::to_string(fetch_ms) +
               " total_ms=" + std::to_string(total_ms));
    return Response::json(200, {{"success", true},
                                {"payload", std::move(payload)},
                                {"via", "app_direct"},
                                {"perf_ms", {{"fetch", fetch_ms}, {"total", total_ms}}}});
}

Response prefill(Request& request, Door door) {
    const Json body = read_body(request);
    Json payload = require_payload(body);
    return handled([&] {
        // Stamped before delivery, so the desktop and the local path receive the same time. A
        // value sent by the client is overwritten.
        payload["importado_em"] = now_iso();
        return deliver_prefill(payload, company_of(request, as_object(body), true), door);
    });
}

Response prefill_from_url(Request& request, Door door) {
    const Json body = as_object(read_body(request));
    const std::string url = require_url(body);
    return handled([&] {
        const Company company = company_of(request, body, true);
        // A public request can reach the relay three times: first with the URL, then for the page
        // in page_payload, and last with the finished payload in deliver_prefill. Each step is
        // tried when the one before did not settle the request.
        if (door == Door::Public) {
            if (auto a = relayed([&] { return relay::_forward_gta_prefill_url_to_registered_desktop(url, company); },
                                 kPrefillSent))
                return Response::json(200, *a);
        }
        Json payload = page_payload(url, company, door);
        // The payload exists in this process only from here on; when the desktop took the URL
        // above, no time was stamped here.
        payload["importado_em"] = now_iso();
        return deliver_prefill(payload, company, door);
    });
}

Response store(Request& request, Door door) {
    const Json body = read_body(request);
    Json payload = require_payload(body);
    return handled([&] {
        // The stamp comes before the relay, so a GTA stored by the desktop and one stored by
        // store_here carry it alike.
        payload["importado_em"] = now_iso();
        const Company company = company_of(request, as_object(body), true);
        if (door == Door::Public) {
            if (auto a = relayed([&] { return relay::_forward_gta_store_to_registered_desktop(payload, company); },
                                 kStoredOnDesktop))
                return Response::json(200, *a);
        }
        return store_here(payload, company, door);
    });
}

Response store_from_url(Request& request, Door door) {
    const Json body = as_object(read_body(request));
    const std::string url = require_url(body);
    return handled([&] {
        // This company, which may come from the body, is used for the URL relay and for the store;
        // the page read below picks its own.
        const Company company = company_of(request, body, true);
        if (door == Door::Public) {
            if (auto a = relayed([&] { return relay::_forward_gta_store_url_to_registered_desktop(url, company); },
                                 kStoredOnDesktop))
                return Response::json(200, *a);
        }
        // The desktop's parse relay speaks only for the request's own company.
        Json payload = page_payload(url, company_of(request, body, false), door);
        payload["importado_em"] = now_iso();
        return store_here(payload, company, door);
    });
}

Response apply_to_record(Request& request, Door door) {
    const Json body = as_object(read_body(request));
    const std::string record_id = trimmed(body, "record_id");
    if (record_id.empty()) bad_request({{"error", "Registro pendente não informado."}});
    // A payload that is not an object counts as absent, so the request then needs a URL. When both
    // are usable, the payload wins and the page is not read here.
    const bool has_payload = body.contains("payload") && body["payload"].is_object();
    const std::string url = trimmed(body, "url");
    if (!has_payload && url.empty()) bad_request({{"error", "Dados da GTA não informados."}});
    return handled([&] {
        const Company company = company_of(request, body, false);
        // Null when just a URL came; the relay call is given the URL as well, so the desktop
        // receives whichever was sent.
        const Json sent = has_payload ? body["payload"] : Json();
        if (door == Door::Public) {
            if (auto a = relayed(
                    [&] { return relay::_forward_gta_apply_to_registered_desktop(record_id, sent, url, company); },
                    "GTA aplicada à pendência."))
                return Response::json(200, *a);
        }
        // Uses fetch_page, so the parse relay is not tried. The page is read before the check
        // below: when that read fails, a public request on a server gets its 504 or 500 and not
        // the 503.
        const Json payload = has_payload ? sent : fetch_page(url, company);
        if (door == Door::Public && hosted()) failure(503, "Desktop indisponível para aplicar a GTA agora.");
        sp::Resultado r = sp::_apply_gta_payload_to_record_locally(record_id, payload, company);
        if (!r.ok()) failure(500, r.error);
        return ok(std::move(r.reply), door);
    });
}

Response split_record(Request& request, Door door) {
    const Json body = as_object(read_body(request));
    const std::string record_id = trimmed(body, "record_id");
    if (record_id.empty()) bad_request({{"success", false}, {"error", "Registro pendente não informado."}});
    // A missing count is handed to the parser as null.
    const long long machos = sp::_parse_pending_split_qty(body.value("machos", Json()));
    const long long femeas = sp::_parse_pending_split_qty(body.value("femeas", Json()));
    // The sum is tested, so separating 0 machos and 2 femeas is fine while 0 and 0 is refused.
    if (machos + femeas <= 0) bad_request({{"success", false}, {"error", "Informe ao menos 1 animal para separar."}});
    return handled([&] {
        const Company company = company_of(request, body, false);
        if (door == Door::Public) {
            if (auto a = relayed(
                    [&] {
                        return relay::_forward_gta_split_to_registered_desktop(record_id, Json(machos), Json(femeas),
                                                                               company);
                    },
                    "Pendência separada com sucesso."))
                return Response::json(200, *a);
            // Reached when the relay gave no usable answer. Outside server mode the split goes on
            // locally, and Door::Direct does not pass this check at all.
            if (hosted()) failure(503, "Desktop indisponível para separar a pendência agora.");
        }
        sp::Resultado r = sp::_split_pending_record_locally(record_id, machos, femeas, company);
        if (!r.ok()) failure(500, r.error);
        return ok(std::move(r.reply), door);
    });
}

Response generate_pdf_for_records(Request& request, Door door) {
    const Json body = as_object(read_body(request));
    std::vector<std::string> ids;
    // A missing "record_ids" becomes null, which is no array, so it ends in the same 400 as an
    // empty list.
    const Json listed = body.value("record_ids", Json());
    if (listed.is_array()) {
        for (const auto& v : listed) {
            if (v.is_null() || v.is_object() || v.is_array()) continue;
            // get_text reads by key, so the bare value is wrapped in an object first; this lets an
            // id sent as the number 12 join the list as "12". Blank ids are dropped.
            if (std::string id = text::trim(json_utils::get_text(Json{{"v", v}}, "v")); !id.empty())
                ids.push_back(std::move(id));
        }
    }
    if (ids.empty()) bad_request({{"error", "Nenhuma pendência resolvida foi informada."}});
    // Counts the entries as sent, including those skipped above, so blanks use up the limit too. A
    // list with no usable id has already been refused with the other message.
    if (listed.size() > kMaxRecordIds)
        bad_request({{"error", "Informe no máximo " + std::to_string(kMaxRecordIds) + " pendências por vez."}});
    return handled([&] {
        const Company company = company_of(request, body, false);
        // Holds the text of a relay exception for the failure answer below; it stays empty for
        // Door::Direct and when the desktop merely refused.
        std::string kept;
        if (door == Door::Public) {
            if (auto a = relayed(
                    [&] { return relay::_forward_generate_pending_gta_pdf_to_registered_desktop(Json(ids), company); },
                    "PDF de rastreabilidade gerado com sucesso.", &kept))
                return Response::json(200, *a);
        }
        // The documents run takes the drawing permit itself (not re-entrant).
        sp::Resultado r = sp::_generate_rastreabilidade_for_record_ids(ids, trimmed(body, "date"), company);
        if (!r.ok()) {
            if (!hosted()) failure(500, r.error);
            // A busy permit is this process's own answer, whatever the relay said.
            const bool busy = r.error == server_config::kPdfPermitBusy;
            // On a server the relay's failure explains more than the local one, so it is shown
            // when there is one. With kept empty, or the permit busy, the local error goes out.
            failure(503, !kept.empty() && !busy ? relay::_desktop_forward_error_message(kept) : r.error);
        }
        // Set before ok runs, so through Door::Direct this value is replaced by "direct_desktop".
        if (!r.reply.contains("delivery")) r.reply["delivery"] = "server_local";
        return ok(std::move(r.reply), door);
    });
}

namespace {

// The slot's company: the request's, else the query's; else the current one.
Company slot_company(const Request& request) {
    // In server mode company_of does not look at the query, which is why it is read again below.
    // An empty result leaves the choice of company to the service.
    if (auto c = company_of(request, Json::object(), false)) return c;
    const std::string q = text::trim(request.query("company_id").value_or(""));
    return q.empty() ? Company() : Company(q);
}

// Evens out white space so that the number being confirmed and the one held can be compared; a
// missing or null number gives "".
std::string normalized_gta(const Json& obj) {
    if (!obj.is_object() || !obj.contains("gta") || obj["gta"].is_null()) return "";
    return server_misc::_normalize_ws(json_utils::get_text(obj, "gta"));
}

}  // namespace

Response retrieve_prefill(Request& request) {
    try {
        return Response::json(200, gp::_pop_gta_prefill_payload(slot_company(request)));
    } catch (const std::exception& e) {
        return Response::json(500, {{"error", e.what()}});
    }
}

// Each return here is a 200 with success, even when the slot could not be removed; such failures
// are just logged.
Response ack_prefill(Request& request) {
    try {
        const fs::path slot = config::get_company_gta_prefill_path(slot_company(request));
        Json body = Json::object();
        // A missing or malformed body is taken as {}, that is, a confirmation without a number.
        if (auto parsed = request.json(); parsed && parsed->is_object()) body = std::move(*parsed);
        std::error_code ec;
        if (!fs::exists(slot, ec)) return Response::json(200, {{"success", true}});
        const Json held = json_utils::read_file(slot).value_or(Json::object());
        const std::string acked = normalized_gta(body);
        const std::string kept = normalized_gta(held);
        // Protects a payload that is not the one confirmed: confirming "123" while the slot holds
        // "456" leaves the slot alone. If either number is missing, or the slot's file cannot be
        // read, there is nothing to compare and the slot is removed.
        if (!acked.empty() && !kept.empty() && acked != kept) return Response::json(200, {{"success", true}});
        for (int attempt = 1; attempt <= 3; ++attempt) {
            ec.clear();
            // remove also returns false when the file is already gone, so the exists test counts
            // that as done. Otherwise there are three tries with two pauses of 100 ms, at most
            // about 200 ms of waiting.
            if (fs::remove(slot, ec) || !fs::exists(slot)) return Response::json(200, {{"success", true}});
            if (attempt < 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        log().warning("Não foi possível remover o prefill da GTA: " + slot.string(),
                      {{"gta", kept}, {"error", ec.message()}});
    } catch (const std::exception& e) {
        log().warning("Falha ao confirmar o prefill da GTA", {{"error", e.what()}});
    }
    return Response::json(200, {{"success", true}});
}

}  // namespace server::gta_actions
