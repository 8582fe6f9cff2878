/*
 * Seals and opens stored tokens with the key of this process, and hashes tokens for comparison and
 * storage. seal() and open() fetch the key through current_key() on each call, while the two
 * r2_config functions apply them to a single JSON member under one fixed field name, which must
 * stay the same on both sides. Errors raised by the key or the cipher are logged there and come
 * back as nothing.
 */
#include "server/tenant/tenant_secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cctype>
#include <mutex>
#include <stdexcept>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/platform/platform.hpp"
#include "server/web/structured_logging.hpp"

namespace server::tenant_secrets {

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("tenant.secrets");
    return l;
}

// Checks the shape only: "QUI=" passes, "QUI" (length not a multiple of 4) and "Q=I=" (text after
// padding) do not.
bool is_base64_text(std::string_view s) {
    if (s.empty() || s.size() % 4 != 0) return false;
    size_t pad = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad) return false;  // padding only at the end
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
    }
    return pad <= 2;
}

std::string trimmed(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    const auto e = s.find_last_not_of(" \t\r\n");
    // For blank text both searches find nothing, so `b` is tested before the subtraction is used.
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The key of this process: the variable's when set, else the key file's. The
// file's key is read once per file path (tests move the registry folder).
std::string current_key() {
    // Read on every call and never cached. A blank variable counts as unset, but a malformed one
    // throws instead of falling back to the key file, which would seal values under a different
    // key.
    if (auto env = platform::get_env("TENANT_SECRET_KEY"); env && !trimmed(*env).empty()) {
        const std::string text = trimmed(*env);
        const std::string raw = is_base64_text(text) ? secure_store::base64_decode(text) : "";
        // 32 bytes are the key size of AES-256; in Base64 they take 44 characters, the last one
        // "=".
        if (raw.size() != 32) throw std::invalid_argument("TENANT_SECRET_KEY must be 32 bytes in standard Base64");
        return raw;
    }
    static std::mutex m;
    static std::filesystem::path cached_path;
    static std::string cached_key;
    const auto path = key_file_path();
    // Also keeps two threads from creating the key file at the same time.
    std::lock_guard lock(m);
    if (cached_path != path || cached_key.empty()) {
        // The path is noted only after the load succeeded, so a failed load is tried again on the
        // next call.
        cached_key = secure_store::load_or_create_key_file(path);
        cached_path = path;
    }
    return cached_key;
}

}  // namespace

std::filesystem::path key_file_path() { return config::get_license_dir() / "tenant_secret.key"; }

bool key_from_environment() {
    auto env = platform::get_env("TENANT_SECRET_KEY");
    return env && !trimmed(*env).empty();
}

std::optional<std::string> key_problem() {
    // Returning early for an unset variable also keeps this check from creating the key file.
    if (!key_from_environment()) return std::nullopt;
    try {
        current_key();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::optional<std::string> seal(std::string_view plain, std::string_view field) {
    // Passing sealed values through makes sealing repeatable: saving a value that was read back
    // sealed does not wrap it twice.
    if (plain.empty() || secure_store::is_protected(plain)) return std::string(plain);
    try {
        return secure_store::encrypt_secret_with_key(plain, field, current_key());
    } catch (const std::exception& e) {
        log().error(std::string("Could not seal a token: ") + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> open(std::string_view stored, std::string_view field) {
    if (!secure_store::is_protected(stored)) return std::string(stored);
    try {
        // A wrong key or damaged value gives nothing and a warning; an exception, such as a
        // malformed key variable, is logged as an error. Callers see nothing in both cases.
        if (auto plain = secure_store::try_decrypt_secret_with_key(stored, field, current_key())) return plain;
        log().warning("A sealed token could not be opened (another key or a damaged value); read as missing");
    } catch (const std::exception& e) {
        log().error(std::string("Could not open a sealed token: ") + e.what());
    }
    return std::nullopt;
}

std::optional<std::string> seal_r2_config(const Json& config) {
    if (config.is_null()) return std::string();
    if (config.is_string()) {
        const std::string text = config.get<std::string>();
        if (text.empty()) return std::string();
        auto parsed = json_utils::parse(text);
        if (!parsed || !parsed->is_object()) return text;  // not settings: kept as given
        // Recurses once at most, since the argument is now an object. Null, "" and {} all end as
        // "".
        return seal_r2_config(*parsed);
    }
    if (!config.is_object()) return json_utils::dumps(config);
    if (config.empty()) return std::string();
    Json out = config;
    if (auto it = out.find("api_token"); it != out.end() && it->is_string()) {
        auto sealed = seal(it->get<std::string>(), "r2_config.api_token");
        // The whole config is refused, so the token is never stored in plain text for want of a
        // key.
        if (!sealed) return std::nullopt;
        *it = *sealed;
    }
    return json_utils::dumps(out);
}

std::string open_r2_config(std::string_view stored) {
    if (stored.empty()) return std::string();
    auto parsed = json_utils::parse(stored);
    if (!parsed || !parsed->is_object()) return std::string(stored);
    auto it = parsed->find("api_token");
    // With nothing to open, the stored text is returned as it was, not parsed and written out
    // anew.
    if (it == parsed->end() || !it->is_string() || !secure_store::is_protected(it->get<std::string>()))
        return std::string(stored);
    // A token that cannot be opened is removed, so readers find it missing and do not use the
    // sealed text as a token.
    if (auto plain = open(it->get<std::string>(), "r2_config.api_token")) *it = *plain;
    else parsed->erase("api_token");
    return json_utils::dumps(*parsed);
}

bool tokens_equal(std::string_view a, std::string_view b) {
    unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    // Both digests have the same length and CRYPTO_memcmp does not stop at the first difference.
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

std::string session_digest(std::string_view token) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof d);
    // Each byte gives two digits, high half first: 0xAF becomes "af", 32 bytes become 64
    // characters.
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace server::tenant_secrets
