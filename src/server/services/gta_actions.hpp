#pragma once
// The GTA actions of the phone apps and the office web app: read a GTA page,
// hand a GTA to the desktop's entry form (the prefill slot), keep a GTA for
// later, apply one to a pending record, split a pending record and print the
// documents of resolved records.
//
// Each action is written once for its public path and its "/direct" twin:
//   - public, hosted server: relay to the company's desktop twin first; a
//     relayed object whose "success" is not false is the answer; otherwise the
//     action's fall-back (the prefill slot, a 503, or documents drawn here);
//   - public, desktop: the relays answer nothing, so the action runs here;
//   - twin: the desktop branch at once, "delivery" "direct_desktop".
// Validation runs first, after the caller's check, with fixed 400 bodies.
// Failures of the local actions answer 500 {"success": false, "error"}.

#include "server/web/http.hpp"

namespace server::gta_actions {

// Which door the call came in by.
enum class Door { Public, Direct };

// The caller's check of a public action: the company access guard.
void guard_public(Request& request);
// The caller's check of a twin, one check per request: the gate's relay mark,
// else a relay signature checked here once, else a company session, else the
// paired (or named company's) token. Throws ApiError 403
// "Assinatura do relay inválida." otherwise.
void guard_direct(Request& request);

Response parse(Request& request);
Response prefill(Request& request, Door door);
Response prefill_from_url(Request& request, Door door);
Response store(Request& request, Door door);
Response store_from_url(Request& request, Door door);
Response apply_to_record(Request& request, Door door);
Response split_record(Request& request, Door door);
Response generate_pdf_for_records(Request& request, Door door);
// The prefill slot, consumed; {} without one.
Response retrieve_prefill(Request& request);
// Deletes the slot when it holds the acknowledged (or any, for an empty "gta")
// GTA; always {"success": true}.
Response ack_prefill(Request& request);

// The largest "record_ids" list taken by the generation.
inline constexpr std::size_t kMaxRecordIds = 500;

}  // namespace server::gta_actions
