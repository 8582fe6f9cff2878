/*
 * Encrypts short secrets with AES-256-GCM under a key file kept in the user's program folder, and
 * reads and writes the company configuration with its two API tokens protected. A secret is sealed
 * into bytes, base64-encoded and marked with PREFIX; reading takes the same steps backwards and
 * passes unmarked text through unchanged. Sealing creates the key on first use, whereas opening
 * only reads it. Callers of the configuration functions see plain tokens, as protection is added
 * just before the write and removed just after the read. Writers take the process mutex first and
 * the lock file second.
 */
#include "core/config/secure_store.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/logging_config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/encoding.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"

namespace secure_store {

namespace {

constexpr char KIND_AES = 'x';
// Version 1 authenticated only the kind and version bytes; version 2 also binds
// the field the value belongs to, so a value copied under another field fails
// to open. Version 1 still opens (unbound) and is sealed anew at the next save.
constexpr unsigned char UNBOUND_VERSION = 1;
constexpr unsigned char FORMAT_VERSION = 2;
// These sizes are part of the stored format: open_sealed cuts a value apart by them, so changing
// one makes existing values unreadable. 32 bytes is the key length AES-256 requires.
constexpr size_t KEY_BYTES = 32;
constexpr size_t NONCE_BYTES = 12;
constexpr size_t TAG_BYTES = 16;
// A sealed value is header, nonce, ciphertext and tag in that order, so n bytes of text take 2 +
// 12 + n + 16; a 5-byte secret becomes 35 bytes before base64.
constexpr size_t HEADER_BYTES = 2;  // kind + version

using Key = std::array<unsigned char, KEY_BYTES>;

std::shared_ptr<spdlog::logger> log() { return logging_config::get_logger("secure_store"); }

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    // Anything but 1 means the buffer was not filled with random data; throwing keeps its zeros
    // from becoming a key or a nonce.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("gerador aleatório indisponível");
    return out;
}

// The per-user folder, made readable by its owner only when this creates it
// (create_directories would follow the process umask).
void make_private_folder(const fs::path& dir) {
    std::error_code ec;
    // An existing folder keeps whatever mode it has.
    if (fs::exists(dir, ec)) return;
    fs::create_directories(dir.parent_path());
    // The mode is given at creation, so the folder is at no moment open to others. EEXIST means
    // another process made it since the test above, which is just as good.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("pasta do usuário não pôde ser criada: " + dir.string());
    ::chmod(dir.c_str(), 0700);
}

// A key file that others may read (copied, restored from a backup, made under a
// loose umask by an older version) is narrowed to its owner before use.
void repair_key_mode(const fs::path& path) {
    struct stat st {};
    // 077 covers the group and other bits: 0644 leaves 044 and is repaired, 0600 leaves 0 and
    // returns. A missing file also returns here.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
    // A failed chmod is only logged; the key is still read and used afterwards.
    if (::chmod(path.c_str(), 0600) == 0)
        log()->warn("secure_store: chave local legível por outros usuários ({:o}); permissões corrigidas para 600: {}",
                    st.st_mode & 0777, path.string());
    else
        log()->error(
            "secure_store: chave local legível por outros usuários e as permissões não puderam ser corrigidas: {}",
            path.string());
}

std::optional<Key> read_key(const fs::path& file = key_path()) {
    repair_key_mode(file);
    auto raw = json_utils::read_text(file);
    // Only a file of exactly 32 bytes is a key. Missing, cut short and too long all look alike to
    // the callers.
    if (!raw || raw->size() != KEY_BYTES) return std::nullopt;
    Key k;
    std::copy(raw->begin(), raw->end(), k.begin());
    return k;
}

// The key of this user; made on first use. Two processes making it at once end
// with the same key: the new key is published by a hard link, which never
// replaces a key another process published first. A damaged key file (values
// under it are unreadable anyway) is replaced.
Key load_or_create_key(const fs::path& target = key_path()) {
    if (auto k = read_key(target)) return *k;
    make_private_folder(target.parent_path());
    // Written beside the target because neither a hard link nor a rename can cross file systems,
    // and with mode 0600 from the start.
    const files::TempFile written = files::write_temp_beside(target, random_bytes(KEY_BYTES), 0600);
    if (!written.ok) throw std::runtime_error("chave local não pôde ser criada: " + written.message);
    const fs::path& tmp = written.path;
    std::error_code ec;
    fs::create_hard_link(tmp, target, ec);
    // The link fails when the target exists or when the file system has no hard links. If a usable
    // key is there, another process was first and its key is kept; if the target is absent or
    // damaged, the rename puts the new key in place.
    if (ec && (!fs::exists(target) || !read_key(target))) {
        if (fs::exists(target)) log()->warn("secure_store: chave local danificada substituída: {}", target.string());
        std::error_code rename_ec;
        fs::rename(tmp, target, rename_ec);
    }
    // Drops the temporary name only: after a link the key lives on under the target name, and
    // after a rename there is nothing left to remove.
    fs::remove(tmp, ec);
    // Read back from disk and not taken from the bytes made above, since the key that stands may
    // be another process's.
    if (auto k = read_key(target)) return *k;
    throw std::runtime_error("chave local não pôde ser criada: " + target.string());
}

// Frees the OpenSSL context on every way out, including the throws in seal. The allocation can
// fail, so users test p first.
struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Each call draws a new nonce, because GCM loses its protection when one nonce serves twice under
// the same key. Sealing the same text twice therefore gives different results.
std::string seal(std::string_view plain, std::string_view field, const Key& key) {
    const std::string nonce = random_bytes(NONCE_BYTES);
    const unsigned char header[HEADER_BYTES] = {static_cast<unsigned char>(KIND_AES), FORMAT_VERSION};
    CipherCtx ctx;
    if (!ctx.p) throw std::runtime_error("EVP_CIPHER_CTX_new falhou");
    std::string out(reinterpret_cast<const char*>(header), HEADER_BYTES);
    out += nonce;
    std::string cipher(plain.size(), '\0');
    int len = 0;
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // The order matters: cipher, nonce length, then key and nonce. The two updates without an
    // output buffer feed header and field in as authenticated data, which is not encrypted but
    // must be identical when opening.
    bool ok = EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, key.data(), u(nonce)) == 1 &&
              EVP_EncryptUpdate(ctx.p, nullptr, &len, header, HEADER_BYTES) == 1 &&
              EVP_EncryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(field.data()),
                                static_cast<int>(field.size())) == 1;
    if (ok && !plain.empty())
        ok = EVP_EncryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1;
    unsigned char tag[TAG_BYTES];
    int tail = 0;
    // GCM ciphertext is as long as its text, so the final step has no bytes left to write; it
    // completes the tag, which can be fetched only after it.
    ok = ok && EVP_EncryptFinal_ex(ctx.p, nullptr, &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag) == 1;
    if (!ok) throw std::runtime_error("AES-GCM falhou");
    out += cipher;
    out.append(reinterpret_cast<const char*>(tag), TAG_BYTES);
    return out;
}

std::optional<std::string> open_sealed(std::string_view raw, std::string_view field, const Key& key) {
    // Also guards the length arithmetic below: with fewer than 30 bytes the unsigned subtraction
    // would wrap around. 35 bytes leave 35 - 2 - 12 - 16 = 5 of ciphertext.
    if (raw.size() < HEADER_BYTES + NONCE_BYTES + TAG_BYTES) return std::nullopt;
    const auto version = static_cast<unsigned char>(raw[1]);
    if (raw[0] != KIND_AES || (version != FORMAT_VERSION && version != UNBOUND_VERSION)) return std::nullopt;
    const std::string_view bound = version == FORMAT_VERSION ? field : std::string_view();
    auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    const std::string_view header = raw.substr(0, HEADER_BYTES);
    const std::string_view nonce = raw.substr(HEADER_BYTES, NONCE_BYTES);
    const std::string_view cipher =
        raw.substr(HEADER_BYTES + NONCE_BYTES, raw.size() - HEADER_BYTES - NONCE_BYTES - TAG_BYTES);
    // A copy, because OpenSSL takes the tag through a non-const pointer.
    std::string tag(raw.substr(raw.size() - TAG_BYTES));
    CipherCtx ctx;
    if (!ctx.p) return std::nullopt;
    std::string plain(cipher.size(), '\0');
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, key.data(), u(nonce)) == 1 &&
              EVP_DecryptUpdate(ctx.p, nullptr, &len, u(header), HEADER_BYTES) == 1 &&
              EVP_DecryptUpdate(ctx.p, nullptr, &len, u(bound), static_cast<int>(bound.size())) == 1;
    if (ok && !cipher.empty())
        ok = EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(plain.data()), &len, u(cipher),
                               static_cast<int>(cipher.size())) == 1;
    int tail = 0;
    // The tag must be set before the final step, which succeeds only if key, nonce, header, field
    // and ciphertext all match it. Until then the decrypted bytes are unverified and must not be
    // used.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.p, nullptr, &tail) == 1;
    if (!ok || !text::is_valid_utf8(plain)) return std::nullopt;
    return plain;
}

// Replaces a protected token of `obj` by its secret; drops it when it cannot be read.
void unprotect_member(Json& obj, const char* key, std::string_view field) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) return;
    // A token stored without the prefix comes back as it is. Erasing an unreadable one lets
    // callers see a missing token and not take the ciphertext for a real one.
    if (auto secret = try_decrypt_secret(it->get<std::string>(), field); secret && !secret->empty()) *it = *secret;
    else obj.erase(key);
}

// Protects a non-empty token of `obj` in place; throws when it cannot.
void protect_member(Json& obj, const char* key, std::string_view field) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    std::string value = json_utils::get_text(obj, key);
    if (value.empty()) return;
    // encrypt_secret does not look for the prefix, so the value must be plain, as
    // load_company_config delivers it; one already protected would be sealed a second time.
    auto sealed = encrypt_secret(value, field);
    // Stops the whole save, so a token is never written in the clear because encryption failed.
    if (!sealed) throw std::runtime_error("não foi possível proteger \"" + std::string(key) + "\"");
    *it = *sealed;
}

// Saves one at a time: they share the temporary name, and two writers on it at
// once would leave a mix of both mappings. The mutex orders this process's
// threads, the lock file beside the company file the other processes of the
// program (the channel servers' web logins write the file too).
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

fs::path company_config_path() { return platform::user_program_dir() / "company_config.json"; }

// The order is the priority: load_company_config takes the first usable file, while saves go only
// to the user's own.
std::vector<fs::path> _company_config_paths() {
    return {company_config_path(), utils::get_app_path() / "company_config.json"};
}

fs::path key_path() { return platform::user_program_dir() / "company_config.key"; }

// A value shorter than the prefix is compared as it stands and gives false.
bool is_protected(std::string_view value) { return value.substr(0, PREFIX.size()) == PREFIX; }

std::optional<std::string> encrypt_secret(std::string_view value, std::string_view field) {
    // Empty stays empty and needs no key, so nullopt always means a failure.
    if (value.empty()) return std::string();
    try {
        return std::string(PREFIX) + base64_encode(seal(value, field, load_or_create_key()));
    } catch (const std::exception& e) {
        log()->warn("secure_store: falha ao criptografar: {}", e.what());
        return std::nullopt;
    }
}

std::optional<std::string> try_decrypt_secret(std::string_view value, std::string_view field) {
    if (!is_protected(value)) return std::string(value);
    try {
        const std::string raw = base64_decode(value.substr(PREFIX.size()));
        // Uses read_key and not load_or_create_key: a newly made key could not open anything
        // sealed earlier.
        auto key = read_key();
        if (key) {
            if (auto plain = open_sealed(raw, field, *key)) return plain;
        }
        log()->warn(
            "secure_store: valor protegido não pôde ser lido ({}); tratado como ausente",
            key ? "chave diferente, outro campo, tipo desconhecido ou texto danificado" : "chave local ausente");
    } catch (const std::exception& e) {
        log()->warn("secure_store: valor protegido não pôde ser lido ({}); tratado como ausente", e.what());
    }
    return std::nullopt;
}

// An unreadable value and an empty one both give ""; callers that must tell them apart use
// try_decrypt_secret.
std::string decrypt_secret(std::string_view value, std::string_view field) {
    return try_decrypt_secret(value, field).value_or("");
}

Json load_company_config() {
    for (const fs::path& path : _company_config_paths()) {
        try {
            std::error_code ec;
            if (!fs::exists(path, ec)) continue;
            auto parsed = json_utils::read_file(path);
            // An unreadable file, or one whose content is not an object, passes the turn to the
            // next path. A JSON null counts as an empty configuration and ends the search.
            if (!parsed) continue;
            Json cfg = parsed->is_null() ? Json::object() : *parsed;
            if (!cfg.is_object()) continue;
            unprotect_member(cfg, "api_token", COMPANY_TOKEN_FIELD);
            if (auto r2 = cfg.find("r2_config"); r2 != cfg.end() && r2->is_object())
                unprotect_member(*r2, "api_token", STORAGE_TOKEN_FIELD);
            return cfg;
        } catch (const std::exception& e) {
            log()->warn("secure_store: falha ao ler {}: {}", path.string(), e.what());
        }
    }
    return Json::object();
}

namespace {

// The file written from `config` (tokens protected); the caller holds both locks.
void write_company_config_locked(const fs::path& target, const Json& config) {
    if (!config.is_object()) throw std::invalid_argument("company_config deve ser um objeto JSON");
    // Works on a copy, so the caller's object keeps its plain tokens. Both are protected before
    // the write, and a failure on either leaves the file as it was.
    Json out = config;
    protect_member(out, "api_token", COMPANY_TOKEN_FIELD);
    if (auto r2 = out.find("r2_config"); r2 != out.end() && r2->is_object())
        protect_member(*r2, "api_token", STORAGE_TOKEN_FIELD);
    files::write_atomic_or_throw(target, json_utils::dumps_indented(out, 2), {.mode = 0600});
}

// Set while this thread holds the locks inside update_company_config: a save
// from inside `change` would wait for itself.
thread_local bool g_inside_update = false;

}  // namespace

bool save_company_config(const Json& config) {
    try {
        // save_mutex is not recursive: a nested save on this thread would block on it forever, so
        // it is refused before any lock is taken.
        if (g_inside_update) throw std::logic_error("escrita aninhada em update_company_config");
        if (!config.is_object()) throw std::invalid_argument("company_config deve ser um objeto JSON");
        const fs::path target = company_config_path();
        // The lock file lives in this folder, so the folder has to exist first.
        make_private_folder(target.parent_path());
        std::lock_guard lock(save_mutex());
        platform::ExclusiveFileLock across_processes(target.string() + ".lock");
        write_company_config_locked(target, config);
        return true;
    } catch (const std::exception& e) {
        log()->error("Falha ao salvar company_config seguro: {}", e.what());
        return false;
    }
}

// Reads, changes and writes under both locks, so no other save through this module can slip in
// between and be overwritten. An exception from `change` is logged, leaves the file alone and
// gives false.
bool update_company_config(const std::function<bool(Json& config)>& change) {
    try {
        if (g_inside_update) throw std::logic_error("escrita aninhada em update_company_config");
        const fs::path target = company_config_path();
        make_private_folder(target.parent_path());
        std::lock_guard lock(save_mutex());
        platform::ExclusiveFileLock across_processes(target.string() + ".lock");
        g_inside_update = true;
        // Clears the flag on every exit, exceptions included; left set, it would make this thread
        // refuse all later saves.
        struct Leave {
            ~Leave() { g_inside_update = false; }
        } leave;
        Json config = load_company_config();
        // A false from `change` means nothing to write, which is not a failure: true from this
        // function does not prove the file was written.
        if (!change(config)) return true;
        write_company_config_locked(target, config);
        return true;
    } catch (const std::exception& e) {
        log()->error("Falha ao salvar company_config seguro: {}", e.what());
        return false;
    }
}

// Returns 32 raw bytes, which may include zeros, so it is not printable text. Creation and
// replacement follow load_or_create_key, and a failure is thrown, not returned.
std::string load_or_create_key_file(const fs::path& key_file) {
    const Key k = load_or_create_key(key_file);
    return std::string(k.begin(), k.end());
}

std::optional<std::string> encrypt_secret_with_key(std::string_view value, std::string_view field,
                                                   std::string_view key) {
    if (value.empty()) return std::string();
    try {
        // Thrown inside the try, so a key of the wrong length ends as a logged nullopt like other
        // sealing failures.
        if (key.size() != KEY_BYTES) throw std::invalid_argument("chave de tamanho errado");
        Key k;
        std::copy(key.begin(), key.end(), k.begin());
        return std::string(PREFIX) + base64_encode(seal(value, field, k));
    } catch (const std::exception& e) {
        log()->warn("secure_store: falha ao criptografar: {}", e.what());
        return std::nullopt;
    }
}

std::optional<std::string> try_decrypt_secret_with_key(std::string_view value, std::string_view field,
                                                       std::string_view key) {
    // Tested before the key, so unprotected text comes back even when the key has the wrong
    // length.
    if (!is_protected(value)) return std::string(value);
    if (key.size() != KEY_BYTES) return std::nullopt;
    Key k;
    std::copy(key.begin(), key.end(), k.begin());
    // Unlike try_decrypt_secret, logs nothing when the value does not open; the caller only gets
    // nullopt.
    return open_sealed(base64_decode(value.substr(PREFIX.size())), field, k);
}

std::string base64_encode(std::string_view bytes) { return encoding::base64_encode(bytes); }

std::string base64_decode(std::string_view text) { return encoding::base64_decode(text); }

}  // namespace secure_store
