#pragma once
// The company a request speaks for, the guards that check that its caller may
// act for it, and the companies' API tokens.
//
// Company records come from the tenant database when it runs on PostgreSQL,
// else from "companies.json" in the company-registry folder. The file is parsed
// again only when its fingerprint changes, so a guarded request costs a stat
// and a look-up, and a token change or a new company still counts at once.
// This module is the file's one writer: every rewrite holds
// "companies.json.lock" and goes through the atomic writer, so concurrent
// saves (threads or processes) never lose one another's records. The list
// the last rewrite stored stays in memory: the next rewrite starts from it
// while the file still holds exactly those bytes, and keeps the text of every
// record it leaves alone, so a change to one company costs neither a parse of
// the file nor a dump of all the others.
//
// API tokens are 64 lower-case hexadecimal characters; at rest they are sealed
// (tenant_secrets), and a plain stored token still reads as it is.
//
// Guards refuse by throwing ApiError(403, text) with one of the texts
// "company_id obrigatório", "Empresa não encontrada", "company_id não confere
// com a sessão", "Token de API inválido para esta empresa".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/json_utils.hpp"
#include "server/middleware/auth_middleware.hpp"
#include "server/web/http.hpp"

namespace server::company_access {

std::filesystem::path companies_file();

// The company record (a copy): the table's row merged over the file's record
// (merge_company_record), else the file's; nothing when neither holds it. Any
// read error counts as not found.
std::optional<Json> get_company_record(std::string_view company_id);
// The "companies.json" record alone (the database is not asked), or nothing.
std::optional<Json> get_file_company_record(std::string_view company_id);
// The record of the e-mail (trimmed, any letter case) in "companies.json": the
// first such record, or nothing.
std::optional<Json> get_file_company_by_email(std::string_view email);
// Merges the record into "companies.json" (and mirrors its token into the
// database when the record names one); nothing for an empty id.
void save_company_record(const Json& record);

// The one writer's transaction: runs `change` on the file's list (a file
// holding one record object gives that record as the list's first; tokens as
// stored, sealed) while holding the in-process lock and "companies.json.lock" from the
// read to the write, and writes the list (tokens sealed, indent 2, non-ASCII
// and unknown keys kept; a plain token is sealed) when `change` answers true. False, logged "Erro ao
// salvar companies.json: ", when the file cannot be locked or written, or when
// called again from inside `change` (which must not write the registry).
bool update_company_list(const std::function<bool(Json& companies)>& change);
// Appends one new record to the file's list through the same writer: nothing
// is written when a record of its canonical id or of its e-mail (trimmed, any
// letter case) is there (Taken), or when `admit`, run under the writer's locks
// just before the write, answers false (Refused). Failed when the file cannot
// be locked or written, or for a record that is not an object. The list is
// neither copied nor dumped again: the record's text joins the file's.
// With `ahead` begun on the registry the append finds, only the record's
// own text is written after the locks are taken.
enum class AppendOutcome { Appended, Taken, Refused, Failed };
class AppendAhead;
AppendOutcome append_company_record(Json record, const std::function<bool()>& admit = {}, AppendAhead* ahead = nullptr);
// The registry's text as this process last wrote it, less its closing
// bracket, written ahead to a temporary beside the file and forced to disk: a
// creation begins it while its password is derived. Nothing when the registry
// is not one this process wrote or the file has changed since; an append that
// finds another registry under its locks writes the whole file instead. The
// temporary goes with the last copy of the pointer.
std::shared_ptr<AppendAhead> begin_append();
// Rewrites the whole file from the list.
bool save_company_list(const Json& companies);

// One company as every reader sees it when both stores hold it: the table's
// values, and the file's where the table's are blank (and keys the table has
// not). get_company_record answers this merge.
Json merge_company_record(const Json& row, const std::optional<Json>& file);

std::string get_company_api_token(std::string_view company_id);
// The company's day-closing password ("close_report_password" of its record,
// sealed at rest like the token), trimmed; "" when the company or the field is
// missing; nothing when a stored value cannot be opened.
std::optional<std::string> get_company_close_report_password(std::string_view company_id);
void set_company_api_token(std::string_view company_id, std::string_view token);
std::string generate_company_api_token(std::string_view company_id);
// The token is the company's API token or its current desktop token (both
// non-empty, compared in constant time).
bool verify_company_api_token(std::string_view company_id, std::string_view token);
// The record's current desktop token ("desktop_token", sealed at rest) is this one.
bool desktop_token_matches(const Json& record, std::string_view token);
// The token is one the company's desktop held before a regeneration (its
// digest is in "desktop_revoked_sha256").
bool desktop_token_revoked(std::string_view company_id, std::string_view token);
inline constexpr const char* kRevokedDesktopToken = "Token do desktop revogado. Vincule novamente este computador.";
// The company's API token, or on the desktop the paired company's token.
bool token_admits(std::string_view company_id, std::string_view token);

// The token a request carries: "X-API-Token", else the query parameter "token".
std::string request_token(const Request& request);
// The session of the request's "session_token" cookie (the program's store;
// replaceable for tests). A failing store counts as no session.
using SessionLookup = std::function<std::optional<auth_middleware::CompanySession>(const Request&)>;
void set_session_lookup(SessionLookup lookup);
std::optional<std::string> session_company(const Request& request);

// Route guards: return when allowed, else throw ApiError 403 (401 with
// kRevokedDesktopToken for a revoked desktop token of the named company).
void require_company_token(Request& request, const std::optional<std::string>& company_id);
void require_company_access(Request& request, const std::optional<std::string>& company_id);

std::optional<std::string> _get_company_id_from_request(const Request* request);
std::string _resolve_company_id(const Request& request);
// Nothing when the app may open, else a 302 to "/hub/".
std::optional<Response> _check_app_access(const Request& request, std::string_view slug);

// Drops the parsed registry (tests that rewrite the file within one clock tick).
void forget_registry_cache();

}  // namespace server::company_access
