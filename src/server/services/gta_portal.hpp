#pragma once
// The GTA portal reader and the two local ends of a GTA: the prefill hand-off
// file through which a GTA reaches the entry form of the company's desktop,
// and storing a GTA in the company's stored-GTA database.
//
// Reading a page: an address is accepted by its signs (a government or agency
// host, a GTA word, a GTA parameter), never by a list of agencies, and never
// when it names this machine or its networks. Every fetch goes through the
// HTTP client's guarded mode (each resolved address and each redirect checked,
// no proxy, 2 MiB at most), so whatever the address test lets through
// still cannot reach an inside address. The page is decoded, turned into
// visible lines, and its fields read with PCRE2 patterns (UTF mode, case
// folding by code point, match limits). A reading with a GTA number stays in
// the history routes' response cache for 300 s per address and company.
//
// The prefill file ("gta_prefill_payload.json" of the company) holds exactly
// eight keys. Writes and pops of one file take the same lock file beside it
// (shared by every process of the user, threads included), and a pop first
// renames the file to "….consumed": a payload is handed out at most once, even
// when deleting the consumed copy fails.

#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"
#include "server/web/api_error.hpp"

namespace server::gta_portal {

using config::CompanyArg;

// The keys of the prefill file, in their order.
inline constexpr const char* kPrefillKeys[] = {"gta",          "fazenda", "prop_origem",  "municipio",
                                               "prop_destino", "especie", "importado_em", "source_url"};

// Writes the prefill file from the payload's fields (missing ones as empty
// text, white space normalised, nothing else kept). Throws std::runtime_error
// with the writer's Portuguese message when the file cannot be written.
void _save_gta_prefill_payload(const Json& payload, const CompanyArg& company_id = std::nullopt);

// The prefill file's object, the file gone afterwards; {} when there is no
// file, and {} for an unreadable file or a value that is not an object.
// Never throws.
Json _pop_gta_prefill_payload(const CompanyArg& company_id = std::nullopt);

// Writes the prefill file from a copy of the payload whose "importado_em" is
// now (local time, to the second) and answers
// {"success": true, "delivery": "local_file", "message": "Dados da GTA enviados ao desktop.",
//  "payload": {"gta", "fazenda", "prop_origem", "municipio", "prop_destino"}}.
// Throws std::runtime_error when the file cannot be written.
Json _deliver_gta_prefill_locally(const Json& payload, const CompanyArg& company_id = std::nullopt);

// ---- the portal reader ----

// A GTA portal answered with a server error (status 500 or above): answered
// with 503 and the code "adab_indisponivel".
class AdabIndisponivelError : public ApiError {
public:
    AdabIndisponivelError();
    static constexpr const char* kCode = "adab_indisponivel";
    static constexpr const char* kMessage =
        "O site da ADAB está com instabilidade (erro interno do portal). Aguarde alguns minutos e tente novamente.";
};

// The invalid-input error of a refused address.
inline constexpr const char* kInvalidGtaUrl = "A URL informada não é uma URL válida de consulta de GTA.";

// The keys of a page payload, in their order.
inline constexpr const char* kPageKeys[] = {
    "source_url",  "gta",          "serie",      "documento",    "especie",
    "prop_origem", "fazenda",      "municipio",  "prop_destino", "estabelecimento_destino",
    "finalidade",  "importado_em", "texto_bruto"};

// Whether the address is a GTA consultation address of a portal outside this
// machine and its networks.
bool _is_likely_gta_url(const std::string& page_url);

// Reads the page (from the cache of the last 300 s when there is one) into a
// page payload. Throws ApiError: 400 for a refused address or a page without a
// GTA number, 504 for a portal that did not answer in time,
// AdabIndisponivelError, 502 for another error status or a transport failure.
// The company (else the current one) only separates cache entries.
Json _fetch_gta_payload_from_url(const std::string& page_url, const CompanyArg& company_id = std::nullopt);

// The page payload of a page already fetched (`html_text` as UTF-8).
Json _parse_gta_page_payload(const std::string& page_url, const std::string& html_text);

// The reading steps.
std::string _html_to_visible_text(const std::string& html);
std::string _extract_line_block(const std::string& text, const std::vector<std::string>& start_labels,
                                const std::vector<std::string>& end_labels);
std::string _extract_labeled_value(const std::string& text, const std::vector<std::string>& labels);
std::string _extract_first_match(const std::string& text, const std::vector<std::string>& patterns);
std::string _extract_first_match_dotall(const std::string& text, const std::vector<std::string>& patterns);
struct GtaSeed {
    std::string numero, serie, documento;
};
GtaSeed _extract_gta_seed_from_url(const std::string& page_url);
std::string _species_from_gta_label(const std::string& value);
std::string _normalize_label(const std::string& value);
std::string _strip_accents(const std::string& value);

// The page's bytes as UTF-8: as they are when they are valid UTF-8, else from
// the charset the answer or the page declares, else from Windows-1252.
std::string _decode_page(const std::string& bytes, const std::string& content_type);

// Stores a copy of the payload, "importado_em" now, in the stored-GTA database
// and answers {"success": true, "delivery": "local_db", "message", "payload"};
// ApiError 400 with the store's reason when it refuses.
Json _store_gta_locally(const Json& payload, const CompanyArg& company_id = std::nullopt);

// Tests and benchmarks: the waits between tries (2.5 s after a server error,
// 0.45 s after a time-out) are multiplied by this factor.
void set_retry_wait_scale_for_tests(double factor);

}  // namespace server::gta_portal
