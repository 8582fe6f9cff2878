#pragma once
// The paired company file "company_config.json" in the per-user folder, with its
// two secrets (the company's API token and the object-storage token) protected
// at rest.
//
// A protected value reads "enc:" + standard Base64 of: the kind byte "x", a
// version byte, a random 12-byte nonce, the AES-256-GCM cipher text and its
// 16-byte tag. The kind and version bytes and the name of the field the value
// belongs to are authenticated with it, so a value moved to another field does
// not open (values of the earlier version, which bound no field, still open and
// are sealed anew at the next save). The 32-byte key is random, made on first
// use and kept in "company_config.key" beside the company file, readable by its
// owner only (a key file others may read is narrowed to 0600 and logged); the
// per-user folder is made 0700.
// A value without "enc:" is a plain value and reads unchanged. A protected value
// that cannot be unprotected (another key, a damaged text, an unknown kind) is
// logged without its text and read as missing: it is never sent on as a token.
//
// The file is replaced whole by save_company_config (no merge): a caller that
// changes one key loads the mapping, changes it and saves it whole.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"

namespace secure_store {

namespace fs = std::filesystem;

inline constexpr std::string_view PREFIX = "enc:";
// The fields a protected value is bound to.
inline constexpr std::string_view COMPANY_TOKEN_FIELD = "api_token";
inline constexpr std::string_view STORAGE_TOKEN_FIELD = "r2_config.api_token";

// <per-user folder>/company_config.json: where the file is written and read first.
fs::path company_config_path();
// The read candidates in order: the per-user file, then "company_config.json" in
// the program folder (read only when the first is missing or unreadable).
std::vector<fs::path> _company_config_paths();
// The key file beside the per-user company file.
fs::path key_path();

// True when the text carries the "enc:" prefix.
bool is_protected(std::string_view value);

// The protected form of a secret. An empty value comes back empty, unprotected;
// a failure to protect (logged) answers nothing, never the plain value.
std::optional<std::string> encrypt_secret(std::string_view value, std::string_view field);

// The secret behind a protected value; a plain value unchanged; "" (missing,
// logged without the value) when a protected value cannot be unprotected or was
// sealed for another field.
std::string decrypt_secret(std::string_view value, std::string_view field);
// As decrypt_secret, but nothing when a protected value cannot be unprotected.
std::optional<std::string> try_decrypt_secret(std::string_view value, std::string_view field);

// The mapping of the first readable candidate with "api_token" and the
// "api_token" of "r2_config" unprotected (dropped when they cannot be); an empty
// object when no candidate can be read. Never throws.
Json load_company_config();

// Writes exactly `config` (tokens protected; the caller's mapping untouched)
// through "company_config.json.tmp" and one replace, mode 0600. False (logged)
// on any failure; the earlier file then stays as it was. Never throws.
bool save_company_config(const Json& config);

// One read-modify-write of the file under the same locks as
// save_company_config, held from the read to the write, so two changes at once
// (threads or processes) never undo one another: `change` gets the mapping as
// load_company_config reads it and answers whether to write it. True when
// nothing was to be written or the write succeeded; false (logged) otherwise.
// `change` must not save the file itself.
bool update_company_config(const std::function<bool(Json& config)>& change);

// ---- the same form under a key of the caller's (the tenant database's) ----
// The 32 raw bytes of the key kept in `key_file`, made owner-only on first use
// like the company file's key. Throws when it cannot be read or made.
std::string load_or_create_key_file(const fs::path& key_file);
// encrypt_secret with the given 32-byte key (bound to `field` like it).
std::optional<std::string> encrypt_secret_with_key(std::string_view value, std::string_view field,
                                                   std::string_view key);
// try_decrypt_secret with the given 32-byte key; nothing (not logged) when the
// value cannot be opened with it.
std::optional<std::string> try_decrypt_secret_with_key(std::string_view value, std::string_view field,
                                                       std::string_view key);

// Standard Base64 with padding; the decoder skips characters outside the alphabet.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace secure_store
