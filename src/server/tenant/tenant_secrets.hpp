#pragma once
// Secrets the tenant database keeps: company API tokens and the object-storage
// token inside `r2_config` are sealed at rest in the secure store's "enc:"
// AES-256-GCM form; session tokens are kept only as SHA-256 digests.
//
// The key is TENANT_SECRET_KEY (32 bytes in standard Base64) when set; else an
// owner-only key file "tenant_secret.key" in the company-registry folder, made
// on first use, so a first start needs no setting. A hosted server whose disk
// is not kept must set the variable, or the sealed tokens become unreadable
// after a redeploy.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/json_utils.hpp"

namespace server::tenant_secrets {

// The key file used when TENANT_SECRET_KEY is not set.
std::filesystem::path key_file_path();
// True when TENANT_SECRET_KEY is set (valid or not).
bool key_from_environment();
// What is wrong with TENANT_SECRET_KEY when it is set but unusable (nothing
// is then sealed or opened until it is mended); nothing when it is fine or unset.
std::optional<std::string> key_problem();

// The sealed form of a token ("enc:…"), bound to the `field` it is stored
// under so it opens nowhere else; "" stays ""; a value already sealed
// stays as it is. Nothing when it cannot be sealed (logged without the value).
std::optional<std::string> seal(std::string_view plain, std::string_view field);
// The token behind a stored value: a plain value as it is, a sealed one opened;
// nothing (logged without the value) when a sealed value cannot be opened.
std::optional<std::string> open(std::string_view stored, std::string_view field);

// `r2_config` as stored: its "api_token" member sealed (text in, text out; ""
// stays ""). Nothing when the token cannot be sealed.
std::optional<std::string> seal_r2_config(const Json& config);
// The stored `r2_config` text with its "api_token" opened (dropped when it
// cannot be); text that is not a JSON object comes back unchanged.
std::string open_r2_config(std::string_view stored);

// Equal tokens, compared in constant time (over their digests, so the length
// leaks nothing either).
bool tokens_equal(std::string_view a, std::string_view b);

// Lower-case hexadecimal SHA-256 of a session token: what the tables and
// "sessions.json" keep in place of the token.
std::string session_digest(std::string_view token);

}  // namespace server::tenant_secrets
