#pragma once
// The company-and-session store of the tenant database, used by the tenant
// routers, the request authentication, the access guards and the company's
// object-storage settings. Every operation first makes sure of its six tables
// (once per engine and process), catches its own errors, logs them with its
// text and answers false, nothing or an empty list: none throws.
//
// At rest: `api_token`, `close_report_password`, `desktop_token`,
// `desktop_password` and the "api_token" inside `r2_config` are sealed
// (tenant_secrets) and handed back opened; a plain stored value reads as it is.
// Session rows hold the SHA-256 digest of the token, never the token.
//
// Company dictionary: company_id, name, email, phone, status, allowed_apps,
// app_passwords, api_token, r2_config (JSON text), cpf_cnpj, address,
// created_at ("YYYY-MM-DDTHH:MM:SS", UTC), close_report_password, desktop_token,
// desktop_password, desktop_token_sha256, desktop_machine_id,
// desktop_revoked_sha256 (a list, kept as its JSON text) and, unless left out,
// password_hash. A listing of every company leaves out the day-closing
// password and the desktop's token, password and digests.
// Session dictionary: session_token, company_id, created_at and expires_at
// (epoch seconds), panel.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/json_utils.hpp"
#include "server/web/http.hpp"

namespace soci {
class session;
}

namespace server::db_auth {

inline constexpr long long SESSION_MAX_AGE = 604800;  // 7 days, in seconds

// True only when the tenant database runs on PostgreSQL (db_models::db_enabled).
bool db_enabled();

// Creates the six tables of this store when missing; false (logged "Erro ao
// criar tabelas de autenticacao: ") on failure, tried again at the next call.
bool ensure_auth_tables();

// Updates the company of the record's (upper-cased) id, else inserts it.
bool save_company_db(const Json& company);
// Inserts a new company only: a row with the same id or the same e-mail
// (whatever the letter case: "companies_email_key") is a duplicate, and the
// table is left as it was. Failures other than a duplicate are logged.
enum class InsertOutcome { Inserted, Duplicate, Failed };
InsertOutcome insert_company_db(const Json& company);
// Sets the company's object-storage settings; false when it does not exist.
bool save_company_r2_db(std::string_view company_id, const Json& r2_config);
// The company whose e-mail equals `email` whatever the letter case, compared
// as plain text ("%" and "_" are letters like any other).
std::optional<Json> get_company_by_email_db(std::string_view email, bool include_password_hash = true);
std::optional<Json> get_company_by_id_db(std::string_view company_id, bool include_password_hash = true);
// Every company, without password_hash (nor the secrets above), newest first; [] on error.
Json get_all_companies_db();
// Sets the allowed columns among `updates`; other keys are ignored with the
// warning "Coluna nao permitida ignorada: " + key. False when the company does
// not exist or on error.
bool update_company_db(std::string_view company_id, const Json& updates);
// Deletes the company's sessions and then its row, in one transaction, so
// its logins stop at once. False (logged "Erro ao excluir empresa <id> no
// DB: ") on error; true also when the company was not there.
bool delete_company_db(std::string_view company_id);
// Deletes every session and then every company, in one transaction.
bool delete_all_companies_db();

// A new session token: 32 bytes of the system's random source as 64
// lower-case hexadecimal characters. Throws std::runtime_error when the source
// fails.
std::string new_session_token();

// The one writer of the "session_token" cookie: HttpOnly, SameSite=Lax,
// Max-Age=604800, Path=/, Secure on the hosted server (SERVER_MODE), for a
// request that came over https, or with HTTPS set ("1", "true", "yes").
bool session_cookie_secure(const Request& request);
void set_session_cookie(const Request& request, Response& response, std::string_view token);
// Tells the browser to drop the cookie (Max-Age=0, Path=/).
void clear_session_cookie(Response& response);

// A new session of the company (expired rows are purged first): its token,
// with the cookie set on `response` (set_session_cookie). Nothing, and no
// cookie, when the row could not be stored.
std::optional<std::string> create_session_db(std::string_view company_id, const Request& request, Response& response,
                                             bool panel = false);
// The session of the token whose expires_at is strictly later than now.
std::optional<Json> get_session_db(std::string_view session_token);
std::optional<Json> get_session_db(std::string_view session_token, double now);
// Deletes the token's rows and tells the answer to delete the cookie.
void destroy_session_db(std::string_view session_token, Response& response);

// A PostgreSQL connection outside the pool (connect time-out 5 s), closed when
// the pointer goes. Throws "DATABASE_URL/NEON_DATABASE_URL nao configurado"
// without an address, or the connection's error.
std::unique_ptr<soci::session> _connect();

}  // namespace server::db_auth
