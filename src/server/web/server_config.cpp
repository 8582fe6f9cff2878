/*
 * Supplies the web server's folders, desktop channel names, PDF permit, session secret and
 * settings. The folders are loaded at first use and kept until reload, and the generated secret
 * lasts as long as the process, while settings_from_environment reads the environment anew at each
 * call. Shared values sit in function-local statics, so they are built on first use.
 */
#include "server/web/server_config.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "server/web/structured_logging.hpp"

namespace server::server_config {

namespace {

struct Folders {
    fs::path current_dir;
    fs::path data_root;
};

// Any failure, in the configuration or in creating its folder, falls back to a local folder. That
// one is created through an error code, so a second failure does not throw and the path is
// returned even if the folder could not be made.
Folders load_folders() {
    structured_logging::StructuredLogger log("server_config");
    Folders f;
    f.current_dir = utils::resource_path("server");
    try {
        config::ensure_loaded();
        f.data_root = config::globals().DADOS_CURRAL_DIR;
        fs::create_directories(f.data_root);
    } catch (const std::exception& e) {
        log.error(std::string("Erro ao importar config: ") + e.what());
        f.data_root = utils::get_app_path() / "dados_locais";
        std::error_code ec;
        fs::create_directories(f.data_root, ec);
    }
    log.info("Configurações carregadas. DADOS_CURRAL_DIR: " + f.data_root.string());
    return f;
}

std::mutex& folders_mutex() {
    static std::mutex m;
    return m;
}

std::optional<Folders>& folders_slot() {
    static std::optional<Folders> f;
    return f;
}

// Loading happens under the lock, so concurrent first callers load once; load_folders must
// therefore not call back in here. The result is a copy, which a later reload cannot invalidate.
Folders folders() {
    std::lock_guard lock(folders_mutex());
    auto& slot = folders_slot();
    if (!slot) slot = load_folders();
    return *slot;
}

std::optional<std::string> env(const char* name) { return platform::get_env(name); }

// A blank value counts as unset, and surrounding spaces are removed from a real one.
std::string env_or(const char* name, std::string fallback) {
    auto v = env(name);
    return v && !text::trim(*v).empty() ? text::trim(*v) : fallback;
}

}  // namespace

fs::path current_dir() { return folders().current_dir; }
fs::path DADOS_CURRAL_DIR() { return folders().data_root; }
fs::path DESKTOP_BASE_FILE() { return folders().data_root / "desktop_base.json"; }
fs::path DESKTOP_COMPANIES_FILE() { return folders().data_root / "desktop_companies.json"; }

// Only empties the slot; the next accessor call does the loading.
void reload() {
    std::lock_guard lock(folders_mutex());
    folders_slot().reset();
}

const std::vector<std::pair<std::string_view, std::string_view>>& DESKTOP_CHANNEL_ALIASES() {
    static const std::vector<std::pair<std::string_view, std::string_view>> aliases = {
        {"", DESKTOP_CHANNEL_APP},           {"default", DESKTOP_CHANNEL_APP},
        {"principal", DESKTOP_CHANNEL_APP},  {"app", DESKTOP_CHANNEL_APP},
        {"dados", DESKTOP_CHANNEL_APP},      {"data", DESKTOP_CHANNEL_APP},
        {"consulta", DESKTOP_CHANNEL_CONSULTA},
        {"docs", DESKTOP_CHANNEL_DOCS},      {"documentos", DESKTOP_CHANNEL_DOCS},
        {"arquivos", DESKTOP_CHANNEL_ARQUIVOS}, {"files", DESKTOP_CHANNEL_ARQUIVOS},
        {"pastas", DESKTOP_CHANNEL_ARQUIVOS},
    };
    return aliases;
}

// The name is trimmed and lower-cased before the comparison, so aliases in the table must be lower
// case: " Files " finds "files". An unknown name gets the app channel, as an empty one does.
std::string desktop_channel_for(std::string_view name) {
    const std::string key = text::lower(text::trim(name));
    for (const auto& [alias, channel] : DESKTOP_CHANNEL_ALIASES())
        if (alias == key) return std::string(channel);
    return std::string(DESKTOP_CHANNEL_APP);
}

Json _empty_desktop_base_entry() { return Json{{"base", nullptr}, {"lan_base", nullptr}, {"ts", 0.0}}; }

// A single permit for the whole process, so one holder at a time.
std::binary_semaphore& CHROMIUM_PDF_SEMAPHORE() {
    static std::binary_semaphore permit{1};
    return permit;
}

namespace {
std::atomic<double>& permit_wait() {
    static std::atomic<double> seconds{kPdfPermitLimitSeconds};
    return seconds;
}
}  // namespace

double pdf_permit_wait_seconds() { return permit_wait().load(); }

// Zero or less restores the limit, and a longer wait is cut to it, so the wait never exceeds
// kPdfPermitLimitSeconds.
void set_pdf_permit_wait_for_tests(double seconds) {
    permit_wait() = seconds > 0 ? std::min(seconds, kPdfPermitLimitSeconds) : kPdfPermitLimitSeconds;
}

// Blocks the calling thread for up to the wait. Running out of time does not throw: held_ stays
// false, and that is the only sign that no permit was obtained.
PdfPermit::PdfPermit() {
    const auto wait = std::chrono::duration<double>(pdf_permit_wait_seconds());
    held_ = CHROMIUM_PDF_SEMAPHORE().try_acquire_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
}

// Turns 32 random bytes into 64 hex digits, high half first: byte 0xA7 becomes "a7". If the random
// source fails, the exception leaves the static unset and the next call tries again.
const std::string& process_session_secret() {
    static const std::string secret = [] {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("sem fonte de números aleatórios");
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (unsigned char b : bytes) {
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
        return out;
    }();
    return secret;
}

Settings settings_from_environment() {
    try {
        // A failure here is ignored, so the settings then come from the variables already set.
        config::ensure_loaded();  // ".env" without overriding what is set
    } catch (...) {
    }
    Settings s;
    s.hosted = config::is_server_mode();
    s.public_url = env_or("PUBLIC_URL", std::string(DEFAULT_PUBLIC_URL));
    while (!s.public_url.empty() && s.public_url.back() == '/') s.public_url.pop_back();
    s.session_secret = env_or("SESSION_SECRET", "");
    // A generated secret differs after every restart and between processes; only SESSION_SECRET
    // keeps it the same.
    if (s.session_secret.empty()) s.session_secret = process_session_secret();
    s.log_level = env_or("LOG_LEVEL", "INFO");
    s.log_json = structured_logging::env_flag(env_or("LOG_JSON", "true"));
    if (auto f = env("LOG_FILE"); f && !text::trim(*f).empty()) s.log_file = text::trim(*f);
    s.app_version = env_or("APP_VERSION", "1.0.0");
    s.git_commit = env_or("GIT_COMMIT", "");
    // The upper bound keeps the cast to int in range; a missing, malformed or out-of-range value
    // leaves the default of Settings in place.
    if (auto c = text::parse_int(env_or("RATE_LIMIT_CAPACITY", "")); c && *c > 0 && *c <= 1000000000)
        s.rate_limit_capacity = static_cast<int>(*c);
    if (auto r = text::parse_double(env_or("RATE_LIMIT_REFILL_RATE", "")); r && *r > 0)
        s.rate_limit_refill_rate = *r;
    std::vector<std::string> rejected;
    // Bad entries do not stop the start: they are collected and logged in one warning.
    s.proxy_trust = trusted_proxies::parse_setting(env_or("TRUSTED_PROXIES", ""), &rejected);
    if (!rejected.empty())
        structured_logging::StructuredLogger("server_config")
            .warning("TRUSTED_PROXIES entries ignored (not an address or range): " + text::join(rejected, ", "));
    return s;
}

}  // namespace server::server_config
