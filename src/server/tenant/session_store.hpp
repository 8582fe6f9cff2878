#pragma once
// The company sessions behind the request authentication: the tenant table
// "sessions" when the tenant database runs on PostgreSQL, else "sessions.json"
// in the company-registry folder. The file maps the SHA-256 digest of each
// session token (tenant_secrets::session_digest) to {company_id, created_at,
// expires_at, panel}; the token itself is never stored.
//
// This is the body of auth_middleware::get_session_from_request; the program
// hands it to the web layer (AppOptions::session_lookup).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/middleware/auth_middleware.hpp"
#include "server/web/http.hpp"

namespace server::session_store {

std::filesystem::path sessions_file();

// The unexpired session of a token; expired entries of "sessions.json" are
// removed while its lock is held. Nothing for an unknown token or on any error.
// On the database the look-up runs bounded in time (db_work), and a digest the
// table did not know is remembered as unknown for kUnknownSeconds (at most
// kMaxUnknown of them), so made-up cookies cost one query each at most
// that often.
std::optional<auth_middleware::CompanySession> find_session(std::string_view token);
inline constexpr int kUnknownSeconds = 30;
inline constexpr std::size_t kMaxUnknown = 100000;
// find_session of the "session_token" cookie.
std::optional<auth_middleware::CompanySession> get_session_from_request(const Request& request);

// Stores a session in "sessions.json" under its token's digest (the file's one
// writer besides the purge above). False when the file cannot be written.
bool save_file_session(std::string_view token, const auth_middleware::CompanySession& session);
// Removes the token's entry from "sessions.json" (under the same lock); false
// when the file cannot be rewritten. An absent entry leaves the file as it is.
bool remove_file_session(std::string_view token);
// Removes every entry of the company (canonical id) from "sessions.json", or
// every entry when `company_id` is nothing (all companies removed); false
// when the file cannot be rewritten.
bool remove_company_file_sessions(const std::optional<std::string>& company_id);

}  // namespace server::session_store
