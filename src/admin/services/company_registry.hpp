#pragma once
// The hosted server's companies, in their two stores: "companies.json" of the
// company-registry folder (always) and the tenant table "companies" (when the
// tenant database runs on PostgreSQL). Reads ask the table first and fill
// from the file; writes go to both, the file through company_access, its one
// writer.
//
// Records come back with their API token opened (sealed at rest) and, from
// the look-ups, with password_hash. Ids are compared and stored canonical
// (company_context::canonical_company_id): "acme" names "ACME" in both stores.
// Values named "app_passwords" are written as hashes (security).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/json_utils.hpp"

namespace server::company_access {
class AppendAhead;
}

namespace company_registry {

// The file's list: [] when the file is missing, unreadable, not JSON or not a
// list (the warning "Erro ao ler companies.json: " + why, except for a
// missing file).
Json get_companies();
// Rewrites the whole file from the list (folder made when missing); false,
// logged "Erro ao salvar companies.json: ", when it cannot.
bool save_companies(const Json& companies);

// The company of the e-mail (trimmed, any letter case): the table's row, else
// the file's first record of it; nothing when neither has it.
std::optional<Json> get_company_by_email(std::string_view email);
// The company of the id (canonicalised), table first; nothing when absent.
std::optional<Json> get_company_by_id(std::string_view company_id);

// Holds the file's writer from the read to the write: `change` gets the file's
// list (tokens as stored, sealed) and answers whether to write it. Other registry writes must not be
// called from inside `change`.
bool registry_transaction(const std::function<bool(Json& companies)>& change);

enum class AddOutcome {
    Added,
    Duplicate,  // the id or the e-mail is taken (in the file or the table)
    InvalidId,  // not one safe path segment after canonicalisation
    Failed,     // neither store took it
};
// Registers a new company: the id canonicalised and checked, the e-mail
// trimmed; the check for a taken id or e-mail and the append happen in one
// registry transaction, so two registrations of one e-mail at once give one
// company. With the table on, the row goes first and a unique violation is a
// duplicate with the file untouched; another table failure is logged and the
// file change stands.
// With `ahead` (company_access::begin_append) the file's write was begun
// while the caller derived the record's password.
AddOutcome add_company(Json record, server::company_access::AppendAhead* ahead = nullptr);

enum class UpdateOutcome { Updated, NotFound, Failed };
// Changes only the named fields of the company (never its id) in the file
// record of the canonical id and, with the table on, in its row (fields that
// are not columns are skipped with the table's warning).
UpdateOutcome update_company(std::string_view company_id, const Json& fields);

// The operator's list: the file's records in file order (each the table's
// version when the table holds it), then the table's other rows, newest first;
// without the day-closing password and the desktop's token, password and digests.
Json merged_company_list();

// The company's own object-storage credentials from a stored value (the object
// itself or its JSON text; a sealed token opened); nothing for anything else.
std::optional<Json> read_r2_config(const Json& value);
// The credentials as the registry file keeps them: their JSON text with the
// token sealed (tenant_secrets), the plain text when no seal can be made.
std::string sealed_r2_text(const Json& config);
// The stored address (JSON text or object) as an object, its texts trimmed;
// {} when absent or unreadable.
Json read_address(const Json& value);

}  // namespace company_registry
