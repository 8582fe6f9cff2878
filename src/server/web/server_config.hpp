#pragma once
// The web server's constants and settings: its folders, the desktop registry
// files, the desktop channels and their aliases, a few time limits, the permit
// that serialises record-document drawing, and the environment settings the
// application reads when it is assembled.

#include <array>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/json_utils.hpp"
#include "server/web/trusted_proxies.hpp"

namespace server::server_config {

namespace fs = std::filesystem;

// ---- folders and files, fixed at first use ----

// The web server's own folder among the shipped files ("server" of the program's
// resources): its "static" and "templates" folders live there.
fs::path current_dir();
// The data root of the configuration, created when missing; "dados_locais" in
// the program folder when the configuration cannot be loaded.
fs::path DADOS_CURRAL_DIR();
fs::path DESKTOP_BASE_FILE();       // "desktop_base.json" in the data root
fs::path DESKTOP_COMPANIES_FILE();  // "desktop_companies.json" in the data root
// Fixes the folders again from the current environment (tests).
void reload();

// ---- time limits ----
inline constexpr double DESKTOP_BASE_MAX_AGE_SECS = 420.0;  // a registration older than this is stale
inline constexpr double _DESKTOP_PROXY_TIMEOUT = 15.0;      // a relayed call to a desktop
inline constexpr int _GTA_PARSE_CACHE_TTL = 300;            // a cached GTA portal reading

// ---- desktop channels ----
inline constexpr std::string_view DESKTOP_CHANNEL_APP = "app";
inline constexpr std::string_view DESKTOP_CHANNEL_CONSULTA = "consulta";
inline constexpr std::string_view DESKTOP_CHANNEL_DOCS = "docs";
inline constexpr std::string_view DESKTOP_CHANNEL_ARQUIVOS = "arquivos";
inline constexpr std::array<std::string_view, 4> DESKTOP_CHANNELS{DESKTOP_CHANNEL_APP, DESKTOP_CHANNEL_CONSULTA,
                                                                  DESKTOP_CHANNEL_DOCS, DESKTOP_CHANNEL_ARQUIVOS};
// Lower-case name -> channel.
const std::vector<std::pair<std::string_view, std::string_view>>& DESKTOP_CHANNEL_ALIASES();
// The channel a name stands for (trimmed, lower-cased); any other name is "app".
std::string desktop_channel_for(std::string_view name);

// {"base": null, "lan_base": null, "ts": 0.0}
Json _empty_desktop_base_entry();

// One permit: at most one drawing of record documents at a time.
std::binary_semaphore& CHROMIUM_PDF_SEMAPHORE();

// The longest wait for the permit: a drawing that cannot start by then gives
// up with kPdfPermitBusy instead of holding a request thread without end.
inline constexpr double kPdfPermitLimitSeconds = 120;
inline constexpr const char* kPdfPermitBusy = "Outra geração de documentos está em andamento. Tente novamente.";
// The wait in force (kPdfPermitLimitSeconds; tests shorten it, never beyond
// the limit). A value of 0 or less restores the limit.
double pdf_permit_wait_seconds();
void set_pdf_permit_wait_for_tests(double seconds);

// Waits for the permit at most pdf_permit_wait_seconds() and holds it for its
// lifetime when it got it (held()). Not re-entrant: a holder that asks again
// waits for itself.
class PdfPermit {
public:
    PdfPermit();
    ~PdfPermit() {
        if (held_) CHROMIUM_PDF_SEMAPHORE().release();
    }
    bool held() const { return held_; }
    PdfPermit(const PdfPermit&) = delete;
    PdfPermit& operator=(const PdfPermit&) = delete;

private:
    bool held_ = false;
};

// ---- environment settings of the web application ----

// The operator's public site, PUBLIC_URL's default.
inline constexpr std::string_view DEFAULT_PUBLIC_URL = "https://app.tavernil.com.br";

struct Settings {
    bool hosted = false;         // SERVER_MODE non-empty
    std::string public_url;      // PUBLIC_URL, no final "/"
    std::string session_secret;  // SESSION_SECRET, else the process's random key
    std::string log_level = "INFO";
    bool log_json = true;
    std::optional<std::string> log_file;
    std::string app_version = "1.0.0";  // APP_VERSION
    std::string git_commit;             // GIT_COMMIT
    // The rate limiter's default bucket: RATE_LIMIT_CAPACITY tokens refilled at
    // RATE_LIMIT_REFILL_RATE per second. Tests and benchmarks raise them, so that
    // every client on the loopback address is not throttled as one.
    int rate_limit_capacity = 100;
    double rate_limit_refill_rate = 10.0;
    // TRUSTED_PROXIES: the peers whose "X-Forwarded-For" and "X-Forwarded-Proto"
    // are believed (by default loopback peers, and on the hosted server also
    // private-range peers; logged when the hosted application is built).
    trusted_proxies::ProxyTrust proxy_trust;
};

// Read now from the environment (".env" loaded first).
Settings settings_from_environment();

// 32 random bytes as 64 hexadecimal digits, drawn once per process.
const std::string& process_session_secret();

}  // namespace server::server_config
