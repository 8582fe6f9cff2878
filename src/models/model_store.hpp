#pragma once
// The document models installed on this machine: the local models folder
// "ModelosPDF" under the program folder, the listing of installed models, the
// rules for model keys and for the file names a "modelo.json" gives, and the
// integrity records that decide whether a model's code may run.
//
// A model is a folder named by its key holding "modelo.json" and its files.
// A copy installed from the store carries the marker ".downloaded". The marker
// is empty for layout-only copies; for code it holds the download record (below).
//
// Integrity of a model's files (a script model's script is code):
// - Models shipped with the program are trusted through the manifest
//   "modelos_manifest.json" among the program's resources (utils::resource_path):
//       { "<model key>": { "<file>": "<sha256 hex>", ... }, ... }
// - A model installed from the store is trusted through its download record,
//   the JSON text of the ".downloaded" marker in its folder:
//       { "sha256": { "<file>": "<sha256 hex>", ... } }
//   The installer writes it (write_download_record) with the digests the store
//   published for the package, after checking the downloaded bytes against them.
// - <file> is a path relative to the model folder with "/" separators, with no
//   ".", ".." or empty segment. Hex digits may be upper or lower case.
// - A record covers a model when it lists the script that is to run and, when
//   the folder holds one, "modelo.json", and every file it lists is in the
//   folder with exactly that digest. A model runs only when the manifest or its
//   download record covers it (verify_model_files).

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_client.hpp"
#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"
#include "sync/r2_service.hpp"

namespace model_store {

namespace fs = std::filesystem;

inline constexpr std::string_view MODELOS_FOLDER = "MODELOS";
inline constexpr std::string_view MODELOS_META = "modelo.json";
inline constexpr std::string_view DOWNLOAD_MARKER = ".downloaded";
inline constexpr std::string_view LOCAL_MODELS_FOLDER = "ModelosPDF";
inline constexpr std::string_view MODELS_MANIFEST = "modelos_manifest.json";
inline constexpr std::string_view DEFAULT_SCRIPT = "modelo.py";
inline constexpr std::string_view PUBLISHED_DIGESTS = ".sha256.json";

// Keys of the built-in documents: such a local folder is an installed model
// only when it carries the download marker.
inline constexpr std::array<std::string_view, 6> DEFAULT_MODEL_FOLDERS{
    "Currais", "Descida", "ImagemResumo", "Tavernil", "Rastreabilidade", "FichaTavernil"};

// A key is one path segment: not empty, not "." or "..", no "/" or "\" (nor a
// NUL byte).
bool is_valid_model_key(std::string_view key);
bool is_default_model_folder(std::string_view key);

// "ModelosPDF" in the program folder (the working folder when the program
// folder cannot be determined). Not created here.
fs::path local_models_dir();

// The installed copy of a valid key, when its folder exists inside the local
// models folder (a link that leads out of it does not count); else nothing.
std::optional<fs::path> installed_model_dir(std::string_view key);

// The installed models, in ascending folder-name order: each sub-folder with a
// "modelo.json" object (built-in keys only with the marker; unfinished
// "<key>.partial-..." installs never), with "folder" the folder's name (the key
// a run asks for, whatever the metadata says), "nome" defaulting to the
// metadata's "folder", else the folder name, "descricao" to "", "tipo" to
// "rastreabilidade", "imagem" to "", and "local" true. Unreadable or invalid
// metadata skips the folder with a warning; no folder gives an empty list.
std::vector<Json> list_local_models();

// A file named by "modelo.json" (or an integrity record), inside the model
// folder: "\" counts as "/", "." segments are dropped; a name that is empty,
// absolute, with a drive or ":" or a ".." segment, or that leads out of the
// folder through a link, gives nothing. The file need not exist.
std::optional<fs::path> resolve_model_file(const fs::path& model_dir, std::string_view name);

// The record form of a file name: the relative path with "/" separators, or
// "" when resolve_model_file would refuse it.
std::string normalized_file_name(std::string_view name);

// ---- integrity ----
using FileDigests = std::map<std::string, std::string, std::less<>>;  // file -> sha256 hex

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// The manifest entry of a key; nothing when the manifest or the entry is missing or malformed.
std::optional<FileDigests> manifest_entry(std::string_view key);

// The download record in a model folder's marker; nothing when the marker is
// missing, empty (a layout-only install) or not a record.
std::optional<FileDigests> read_download_record(const fs::path& model_dir);

// Writes the marker with the record (atomically). File names are normalised; a
// name that cannot be normalised, or a digest that is not 64 hex digits, fails.
OpResult write_download_record(const fs::path& model_dir, const FileDigests& digests);

// Bytes a run already holds in memory (read once), by normalised file name;
// they are hashed instead of being read again, so what was checked is what runs.
using LoadedFiles = std::map<std::string, std::string_view, std::less<>>;

// Whether the manifest or the download record covers the model (see above).
// `script` is the normalised name of the script to run; `loaded` must hold it,
// and "modelo.json" when it was read. Answers the Portuguese refusal otherwise.
OpResult verify_model_files(std::string_view key, const fs::path& model_dir, std::string_view script,
                            const LoadedFiles& loaded);

// ---- the catalogue ----
//
// The store's models live in the global object storage under
// "MODELOS/<key>/": the folder marker, "modelo.json", every other file under
// its relative path, and last ".sha256.json", the published record
// {"sha256": {"<file>": "<hex>"}} of the bytes stored ("modelo.json"
// included), the same form as the download record an installer writes.
// Operations answer values (OpResult, Json, bytes) and never throw.

// The connected storage client of the company's configuration (the global one
// without a company), or nothing.
std::unique_ptr<r2_service::CloudflareR2Service> _get_r2(const std::optional<std::string>& company_id = std::nullopt);

// Fills the defaults of a catalogue entry ("nome" and "folder" the key,
// "descricao" "", "tipo" "rastreabilidade", "imagem" "").
void fill_model_defaults(Json& model, const std::string& key);

// The image name a "modelo.json" gives: "imagem", else "background", else "fundo.png".
std::string image_name(const Json& meta);

// {"models": [...]} (plus "error" when nothing is listed and something
// failed). The desktop asks the hosted server first; the hosted server goes
// straight to storage (asking its own address would only wait on itself).
// Storage models come in key order, then the installed ones not among them.
Json list_models();

// The models of the catalogue, in key order, with their defaults.
std::vector<Json> list_catalogue_models(r2_service::CloudflareR2Service& r2);

struct PublishFields {
    std::optional<std::string> nome, descricao, tipo;
    std::optional<Json> coords;
};

// Publishes every file of a local folder under the key (links and the
// ".downloaded" and ".sha256.json" files are not sent), then the merged
// "modelo.json" and the published record.
OpResult publish_model_folder(const std::string& key, const fs::path& folder, const PublishFields& fields = {});

// Publishes a layout or script model from separate files, each under its base name.
OpResult publish_model(const std::string& key, const std::string& nome, const fs::path& work_dir, const Json& coords,
                       const std::optional<fs::path>& background = std::nullopt, const std::string& descricao = "",
                       const std::string& tipo = "rastreabilidade",
                       const std::optional<fs::path>& script = std::nullopt);

OpResult delete_model(const std::string& key);

// A model's image in the catalogue.
struct CatalogueImage {
    enum class Outcome { Found, NoModel, NoImage, BadMetadata } outcome = Outcome::NoModel;
    std::string name;   // the image's file name
    std::string bytes;  // when Found
    std::string error;  // when BadMetadata
};
CatalogueImage read_catalogue_image(r2_service::CloudflareR2Service& r2, const std::string& key);

// "image/png", "image/jpeg" or "application/octet-stream" by the name's extension.
std::string image_content_type(std::string_view name);

// The image file of an installed copy (the one its "modelo.json" names, else
// "fundo.png"), when it exists; nothing else is asked.
std::optional<fs::path> installed_model_image(const std::string& key);

// The preview image: the installed copy, then (desktop) the hosted server,
// then the catalogue; nothing when none has it.
std::optional<std::string> get_model_image(const std::string& key);

// The download package of a model: a ZIP whose entries are the model's
// catalogue objects in key order under their paths inside the model folder
// (folder markers skipped, the published record included), "modelo.json"
// written from the defaults when the catalogue lacks it. Entries are stored
// (the files are mostly images, which do not shrink), each object read once
// and appended, so memory holds the archive and one object.
struct Package {
    int status = 200;  // 400 invalid key, 404 no such model, 500 storage failure
    std::string error;
    std::string zip;
    std::vector<std::string> entries;
};
Package build_model_package(const std::string& key, r2_service::CloudflareR2Service& r2);
Package build_model_package(const std::string& key);

// ---- installing on the desktop ----
//
// A desktop reaches the store through the hosted server it is paired with
// (GET "/api/desktop/models", ".../{folder}/download", ".../{folder}/image",
// each with "X-API-Token" and "company_id" when it has them) and falls back to
// the global object storage when the server cannot deliver.
//
// A package is installed through a folder of its own beside the target,
// "<key>.partial-<pid>-<n>", renamed into place only once it is whole and
// checked, so a failed or refused install leaves nothing behind and a retry
// downloads again. Its entries are cleaned (drive letters, leading separators,
// "." and ".." dropped: "../../evil.py" lands as "evil.py"), links are refused,
// and at most MAX_PACKAGE_ENTRIES entries and MAX_PACKAGE_BYTES real bytes are
// written. A package with the published record (".sha256.json") must list every
// other file with its digest, and every listed file must be in it; its record
// then goes into the marker (write_download_record). Without a record the
// marker is empty: the copy is a layout, and verify_model_files refuses its code.

inline constexpr std::size_t MAX_PACKAGE_ENTRIES = 2000;
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 200ull * 1024 * 1024;

// The hosted server as this desktop reaches it: config::server_url() trimmed,
// final "/" cut; the paired company's id and token (cloud link), "" without.
struct ServerAccess {
    std::string base, company_id, token;
};
ServerAccess server_access();

// GET of a path of the hosted server with the desktop's credentials; the
// company id goes percent-encoded as "company_id".
http_client::Reply ask_server(const std::string& path, double timeout_seconds,
                              std::size_t max_body = 32u * 1024 * 1024);

// "Token do desktop inválido. Vincule novamente nas Configurações."
inline constexpr const char* kRevokedDownload = "Token do desktop inválido. Vincule novamente nas Configurações.";

// The published record's text ({"sha256": {file: hex}}) as digests; nothing
// when it is no such record.
std::optional<FileDigests> parse_digest_record(std::string_view text);

// One step of an install: `server_unavailable` when the hosted server could
// not deliver (no answer, or a status other than 200 that is no revocation),
// so that another source may be tried; a refusal or a revocation is final.
struct InstallStep {
    bool ok = false;
    bool server_unavailable = false;
    std::string message;
    fs::path folder;  // the installed copy, on success
};

// Installs package bytes as <dest_dir>/<key> (see above).
InstallStep install_package(const std::string& key, std::string_view zip, const fs::path& dest_dir);

// Downloads the package from the hosted server (180 s) and installs it.
InstallStep download_package(const std::string& key, const fs::path& dest_dir);

// Integrates an installed copy: the layout template of its "modelo.json"
// ("nome", else the key; "coords"; the image of "imagem", else "background",
// when the file exists) is registered for the company. `local_copy`: a copy
// found in place, which gets an empty marker only when it has none (a record
// or the shipped models' marker is never replaced).
OpResult integrate_model(const std::string& key, const fs::path& folder, const std::optional<std::string>& company_id,
                         bool local_copy);

// Installs from the catalogue in storage: "modelo.json" and the image (each
// checked against the published record when there is one), an empty marker,
// then the template.
OpResult install_from_storage(const std::string& key, const fs::path& dest_dir,
                              const std::optional<std::string>& company_id);

// Installs a model into dest_dir (local_models_dir() when not given): a copy
// already there is only integrated (no network), else the server's package,
// else the catalogue in storage when the server cannot deliver.
OpResult download_model(const std::string& key, const std::optional<fs::path>& dest_dir = std::nullopt,
                        const std::optional<std::string>& company_id = std::nullopt);

}  // namespace model_store
