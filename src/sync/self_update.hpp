#pragma once
// The update download and hand-over of the packaged desktop, without a window:
// the release is streamed into a temporary file (hashed on the way), its kind
// decided (a ZIP with a one-folder package, an Inno Setup installer or a single
// executable), the replacer prepared and started. Nothing downloaded runs
// unless its SHA-256 equals the one the release manifest published, checked
// when written and again right before the replacer starts.
//
//     auto out = self_update::run_update({.url = u, .installer_name = n, .expected_sha256 = h}, hooks);
//     if (!out.ok) ...out.error...; else ...end this process (out.powershell: the longer bound)...
//
// The window side (progress, error window, the program's end) is
// ui/cloud_link/self_update_window.hpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/op_result.hpp"
#include "sync/update_scripts.hpp"

namespace self_update {

namespace fs = std::filesystem;

inline constexpr const char* kUserAgent = "Tavernil-Updater";
inline constexpr const char* kTimeLimitText = "O download excedeu o tempo limite (15 minutos).";
inline constexpr const char* kEmptyText = "Instalador vazio";
inline constexpr const char* kZipInvalidText = "ZIP inválido: não encontrou executável nem instalador";
inline constexpr const char* kRefusedText =
    "Atualização recusada: o arquivo baixado não confere com a versão publicada.";
inline constexpr const char* kWindowsOnlyText = "Este tipo de atualização só pode ser instalado no Windows.";
inline constexpr const char* kHttpsOnlyText = "Endereço de download inválido: apenas https é aceito.";
inline constexpr const char* kNoReplacerText = "Não foi possível iniciar o programa de atualização.";

// The update's temporary files in the system's temporary folder.
struct TempNames {
    fs::path download;     // "qzv_download_" + token + ".bin"
    fs::path new_exe;      // "QZV_update_new_" + token + ".exe"
    fs::path extract_dir;  // "qzv_update_" + seconds
    fs::path ps1;          // "qzv_apply_update_" + token + ".ps1"
    fs::path bat;          // "qzv_apply_update_" + token + ".bat"
};
TempNames temp_names(const update_scripts::ScriptContext& c);

enum class Kind { zip, installer, single };
// `head`: the first bytes of the download; `installer_header`: the answer's
// "X-Desktop-Installer" said "inno-setup".
Kind detect_kind(std::string_view head, const std::string& url, const std::string& installer_name,
                 bool installer_header);

// Whether the release may be fetched from this address: https, or plain http
// to a loopback address under the test-only setting OUTGOING_ALLOW_LOOPBACK.
bool download_address_allowed(const std::string& url);

struct DownloadLimits {
    double operation_seconds = 600;  // connecting, and each wait for bytes
    std::chrono::milliseconds total{900000};
    long chunk_bytes = 131072;
};

struct Downloaded {
    bool ok = false;
    std::string error;
    std::string sha256;  // lower-case hexadecimal of the bytes written
    std::uint64_t bytes = 0;
    bool installer_header = false;
    std::string head;  // the first bytes (up to 4)
};

// Called after each piece when the answer gave a positive "Content-Length":
// the fraction received (0..1) and its whole percentage.
using ProgressFn = std::function<void(double fraction, int percent)>;

// Streams the release into `target`, never whole in memory.
Downloaded download(const std::string& url, const fs::path& target, const ProgressFn& progress = {},
                    const DownloadLimits& limits = {});

// The lower-case hexadecimal SHA-256 of a file; "" when it cannot be read.
std::string file_sha256(const fs::path& file);
// Whether the file's digest equals the published one (compared in any case); an empty one never matches.
bool matches_published(const fs::path& file, const std::string& expected_sha256);

struct ZipLimits {
    std::uint64_t max_entries = 20000;
    std::uint64_t max_bytes = 4ull * 1024 * 1024 * 1024;
};
// Extracts every entry inside `target`. Refused as a whole (nothing kept): an
// absolute name, a drive letter, a backslash, a ".." part, a link, too many
// entries, or more real bytes than the cap.
OpResult extract_zip(const fs::path& zip, const fs::path& target, const ZipLimits& limits = {});

// The new package folder in the extraction folder, walking from the top down.
std::optional<fs::path> _find_extracted_app_dir(const fs::path& root, const std::string& exe_name);
// The installer in the extraction folder.
std::optional<fs::path> _find_installer_in_dir(const fs::path& root);

struct BatText {
    bool ok = false;
    std::string text;
    std::string error;
};
BatText _build_single_exe_bat(const fs::path& exe, const fs::path& new_exe);
// The copy lines of the new package's top-level files other than the executable.
std::vector<std::string> _onedir_sidecar_copy_lines(const fs::path& install_dir, const std::string& exe_name,
                                                    const fs::path& new_dir);
BatText _build_onedir_bat(const fs::path& install_dir, const std::string& exe_name, const fs::path& new_dir,
                          const fs::path& extract_dir);

struct UpdateRequest {
    std::string url;
    std::string installer_name;
    std::string expected_sha256;
    fs::path exe{};  // the running executable ("" for this process's)
    update_scripts::ScriptContext context = update_scripts::current_context();
    DownloadLimits limits{};
#ifdef _WIN32
    bool windows = true;
#else
    bool windows = false;
#endif
};

struct UpdateHooks {
    ProgressFn progress{};
    std::function<void()> installing{};  // the download is complete and checked
};

struct Outcome {
    bool ok = false;
    std::string error;
    bool powershell = false;  // a PowerShell script was started (the longer bound)
    std::string route;        // "watcher", "powershell" or "batch"
};

// The whole update short of this process's end. Never throws.
Outcome run_update(const UpdateRequest& request, const UpdateHooks& hooks = {});

}  // namespace self_update
