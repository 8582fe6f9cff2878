#pragma once
// The write actions over the history snapshots ("backups") that the office web
// app uses to resolve records saved without a GTA after the fact: apply a GTA
// to one, split one so that part of its animals can take a GTA, print the
// documents of resolved ones, and print the traceability report of a whole
// backup. They change the snapshot's records in the history database itself;
// the live record files are not touched.
//
// On the hosted server only the GTA application is relayed first to the
// company's desktop (the same path, signed); everything else works on the copy
// of the process that takes the call, until the desktop's next upload
// replaces it.
//
// Apply and split change one record of a list that others may be changing at
// the same moment: each runs its change inside the rewrite's transaction over
// the list as stored then (history_rows::_persist_history_rows), so two of them
// on one backup both keep their change, and a split's new record is appended
// at the length the list has inside that transaction.
//
// Each action answers its Response, or throws ApiError with the whole body
// {"success": false, "error"} and its status.

#include "server/web/http.hpp"

namespace server::history_pending {

// POST "/api/history/generate-rastreabilidade" {"species", "ts", "date"?}.
Response generate_rastreabilidade(Request& request);
// POST "/api/history/pending/apply-gta" {"record_id", "payload"?, "url"?}.
Response apply_gta(Request& request);
// POST "/api/history/pending/split-record" {"record_id", "machos", "femeas"}.
Response split_record(Request& request);
// POST "/api/history/pending/generate-docs" and its "/direct" twin (the
// caller checked as the GTA actions' twins are): {"record_ids", "date"?}.
Response generate_docs(Request& request, bool direct);
// GET "/api/history/pending/generate-docs/status?job_id=".
Response docs_status(Request& request);

}  // namespace server::history_pending
