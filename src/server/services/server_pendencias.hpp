#pragma once
// The services behind the pending records of the web apps: a corral record that
// arrived without a GTA gets one applied, a record whose animals travel under two
// GTAs is split, and the records resolved this way are printed (traceability
// report, corral sheets, daily control sheet) into the day's "PENDENCIAS" folder
// under fixed names, then sent on (server/services/envio_automatico).
//
// Live records are addressed "<record file>|<row>" (split at the last "|"; the
// file part is reduced to its base name, so no folder part is ever honoured);
// history rows "HIST|<species>|<ts>|<index>" (server/services/history_rows).
// Every operation takes an optional company; without one it uses the current
// company (on the desktop, else the paired one).
//
// Failures are values: a `Resultado` carries the success reply or the
// Portuguese reason, which the routes put into their replies. The history
// documents run answers its own 400/404/500 replies (`RespostaHistorico`) and
// gives id and output-folder failures back as `error`.
//
// Locks. The split holds the store lock from its read of the file to its
// rewrite, and refuses when the row no longer holds the record that was found
// (its "TIMESTAMP_MODIFICACAO", "FERRO" and "HORA"). The documents runs take the
// document permit (server::PdfPermit) around the drawing only, never around the
// uploads that follow: a caller must not hold the permit when it calls them.
// A run that does not get the permit within its wait (at most 120 s) fails with
// server_config::kPdfPermitBusy.
//
// On the hosted server the split reads only the company folder's files, and
// nothing is uploaded to a central server nor any push scheduled (it is the
// central server); the object-storage copy of the documents still runs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"

namespace server::server_pendencias {

namespace fs = std::filesystem;
using config::CompanyArg;

inline constexpr std::string_view PENDENCIAS_FOLDER = "PENDENCIAS";

// A live-record operation's answer: the reply, or why it failed.
struct Resultado {
    Json reply = Json::object();
    std::string error;
    bool ok() const { return error.empty(); }
};

// The history documents run: 200 with the reply, or 400/404/500 with an error
// reply {"success": false, "error"}; `error` set (status 0) for the id and
// output-folder failures that the route answers itself.
struct RespostaHistorico {
    int status = 200;
    Json reply = Json::object();
    std::string error;
};

// ---- small rules ----

// Quantity text of a split: trimmed, "," as the decimal point, truncated toward
// zero; empty, invalid and negative values give 0. Numbers count as themselves.
long long _parse_pending_split_qty(const Json& value);

// Species key of a document row: white space collapsed, accents removed, upper
// case; "BOV…" -> "BOVINO", "SUI…" -> "SUINO", "CAP…" -> "CAPRINO", "OVI…" ->
// "OVINO"; an empty text gives "".
std::string _pending_species_key(std::string_view species);
// The species key as one safe file-name segment: letters, digits, blanks, "_"
// and "-" kept, every run of anything else (a "/", a "..") one "_", "_" and
// blanks trimmed at both ends; "ESPECIE" when nothing is left. It names the
// pending documents, so a species text never names a folder.
std::string _pending_species_file_part(std::string_view key);
// "BOVINO" -> "Bovino", "SUINO" -> "Suíno", "CAPRINO" -> "Caprino", "OVINO" ->
// "Ovino", any other key in title case, "" -> "Bovino".
std::string _pending_species_display(std::string_view key);

// A record for the document generators: the thirteen fields under all their
// target names (first non-empty source key wins), then "TOTAL" from males plus
// females when it is blank.
Json _canonicalize_pending_doc_row(const Json& row);

// ---- live records ----

// {"record_id", "source_file", "original_idx", "species", "date", "row"} of the
// record in the company's merged display view; nothing when the id has no file
// or row part, the view is empty or lacks its id columns, or no row matches.
std::optional<Json> _find_record_context(std::string_view record_id, const CompanyArg& company_id = std::nullopt);

// Applies a GTA page payload ("gta", "fazenda", "prop_origem", "municipio",
// "prop_destino") to the record: stored GTA, the record's columns, the internal
// copy, the push, and the desktop's prefill hand-off.
Resultado _apply_gta_payload_to_record_locally(std::string_view record_id, const Json& payload,
                                               const CompanyArg& company_id = std::nullopt);

// Splits `machos` and `femeas` off the record: the row keeps them, a copy with
// the rest is appended as the file's last row, both without GTA.
Resultado _split_pending_record_locally(std::string_view record_id, long long machos, long long femeas,
                                        const CompanyArg& company_id = std::nullopt);
// The same split for a record found earlier: `context` is what
// `_find_record_context` gave then (an empty object when it found nothing).
Resultado _split_pending_record_as_found(std::string_view record_id, const Json& context, long long machos,
                                         long long femeas, const CompanyArg& company_id = std::nullopt);

// ---- documents ----

struct LinhasSelecionadas {
    std::vector<Json> rows;  // the matched view rows, each with "_RECORD_ID"
    std::string error;
};
// The rows of the current company's merged display view named by the ids,
// sorted by their first readable time ("TIMESTAMP_MODIFICACAO",
// "TIMESTAMP_GTA", "timestamp"; rows without one first), then row, then file.
LinhasSelecionadas _load_rows_for_record_ids(const std::vector<std::string>& record_ids);

struct PastaPendencias {
    fs::path folder;      // reports folder / "PENDENCIAS" / day (created)
    std::string day;      // "YYYY-MM-DD"
    std::string printed;  // "DD/MM/YYYY"
    std::string error;
};
// The day: the preferred date, else the rows' "DATA" (else "data"), else the
// history timestamp hint.
PastaPendencias _resolve_output_dir_for_pending_rows(const std::vector<Json>& rows, std::string_view preferred_date,
                                                     std::string_view ts_hint = "",
                                                     const CompanyArg& company_id = std::nullopt);

// Documents of live records; `date` is an optional preferred day.
Resultado _generate_pending_documents_for_record_ids(const std::vector<std::string>& record_ids,
                                                     std::string_view date = "",
                                                     const CompanyArg& company_id = std::nullopt);
Resultado _generate_rastreabilidade_for_record_ids(const std::vector<std::string>& record_ids,
                                                   std::string_view date = "",
                                                   const CompanyArg& company_id = std::nullopt);

// Documents of history rows. Body: "record_ids" (history ids of one backup),
// "date" (optional preferred day).
RespostaHistorico _generate_history_pending_docs_locally(const Json& body, const CompanyArg& company_id = std::nullopt);

// ---- documents jobs ----

// A copy of the job's entry {"status", "result", "error", "updated_at"}, or
// nothing. Documents are produced within the request, so no job is ever made
// and the table stays empty.
std::optional<Json> _pending_docs_job_get(std::string_view job_id);

}  // namespace server::server_pendencias
