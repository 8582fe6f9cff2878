#pragma once
// The desktop token of a company: a short token and a confirmation password
// the company's settings page shows, which its office desktop types once to
// pair with the company. The first machine that pairs is bound to the token;
// a new token unbinds it and revokes the old one, whose holder is then told
// to pair again.
//
// Kept in the company record (written through company_access, the file's one
// writer): "desktop_token" and "desktop_password" sealed like the API token,
// "desktop_token_sha256" (the look-up of a pairing), "desktop_machine_id" and
// "desktop_revoked_sha256" (the digests of the 20 newest replaced tokens).
// Nothing here logs a token or a password.

#include <optional>
#include <string>
#include <string_view>

#include "core/text/json_utils.hpp"

namespace desktop_tokens {

inline constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kTokenLength = 20;
inline constexpr std::size_t kPasswordLength = 8;
inline constexpr std::size_t kRevokedKept = 20;
inline constexpr std::size_t kMachineIdMax = 64;

struct Issued {
    std::string token;
    std::string password;
    bool machine_bound = false;
};

// A random text of `length` characters of kAlphabet (a failing random source
// answers "").
std::string random_text(std::size_t length);

// The company's current token and password, issued (and stored) when it has
// none; nothing when the company is unknown or the record cannot be written
// or opened.
std::optional<Issued> current_or_issue(std::string_view company_id);
// A new token and password; the old token's digest goes to the revoked list
// and the machine binding is dropped. Nothing as above.
std::optional<Issued> regenerate(std::string_view company_id);

enum class PairStatus { Paired, Unknown, Inactive, OtherMachine, Failed };
struct PairResult {
    PairStatus status = PairStatus::Unknown;
    Json company;  // Paired: the answer's identity
};
// Checks the token and password (constant time) and binds the first machine;
// the same machine pairs again. The check and the binding happen in one
// registry transaction, so two machines at once bind one.
PairResult pair(std::string_view token, std::string_view password, std::string_view machine_id);

}  // namespace desktop_tokens
