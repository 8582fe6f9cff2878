#pragma once
// The printed header of every document: built-in defaults, overlaid by the
// company's "header_config.json", then by a model's or document's entry of
// "modelos_header_config.json". A value that is absent or the empty text never
// overrides a lower layer; every other value does (also 0, false, []).
//
// Nothing is cached: each call reads the files again, so a saved header takes
// effect at the next document. Both files are written atomically.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"

namespace config {

// The defaults, key order as the header file writes them.
const Json& DEFAULT_HEADER_CONFIG();

// One document of the system: its key in "modelos_header_config.json", the label
// the header editor shows, and its title key.
struct DocumentKey {
    std::string key;        // "__doc_descida__"
    std::string label;      // "Descida"
    std::string title_key;  // "titulo_descida"
};
const std::vector<DocumentKey>& DOCUMENT_KEYS();

// The effective header of a company (all arguments optional). Never throws.
Json load_header_config(const CompanyArg& company_id = std::nullopt,
                        const std::optional<std::string>& model_name = std::nullopt,
                        const std::optional<std::string>& doc_key = std::nullopt);

// What save_header_config wrote (also when the write failed), with the failure.
struct HeaderSaveResult {
    Json header;
    bool ok = true;
    std::string error;  // Portuguese, for the settings dialogs
};
// Writes the defaults overlaid with `config` as the company header, then drops
// the header entries named like a layout template.
HeaderSaveResult save_header_config(const Json& config, const CompanyArg& company_id = std::nullopt);

// Sets (or, for absent/empty values, removes) single keys of the company file;
// answers the effective company header after the change.
Json update_header_config(const Json& config, const CompanyArg& company_id = std::nullopt);

std::optional<Json> load_model_header_config(const std::string& model_name,
                                             const CompanyArg& company_id = std::nullopt);
// Replaces (or with nothing removes) one entry; false when the write failed.
bool save_model_header_config(const std::string& model_name, const std::optional<Json>& config,
                              const CompanyArg& company_id = std::nullopt);

// True when the document takes the company's header data (docs_usam_padrao).
bool _doc_usa_padrao(const Json& header_cfg, const std::string& doc_key);
// The establishment name, trimmed; never the paired company's name.
std::string resolve_estabelecimento(const std::optional<Json>& header_cfg = std::nullopt);

// The logo file to draw. Only files inside the company's folder or the program's
// shipped files are drawn; any other path (another company's folder, a system
// file) falls through to the shipped logo LOGO_PATH.
std::filesystem::path resolve_logo_path(const std::optional<Json>& header_cfg = std::nullopt,
                                        const CompanyArg& company_id = std::nullopt);

struct LogoSettings {
    std::filesystem::path path;
    double width_cm = 3.5;
    double height_cm = 1.6;
};
LogoSettings get_logo_settings(const std::optional<std::string>& model_name = std::nullopt,
                               const CompanyArg& company_id = std::nullopt);

// Copies an image the user picked (anywhere on the computer) into the company's
// "logos" folder, so resolve_logo_path will draw it; `path` is what logo_path
// should then hold.
struct LogoImport {
    bool ok = false;
    std::filesystem::path path;
    std::string message;  // Portuguese, when not ok
};
LogoImport importar_logo(const std::filesystem::path& origem, const CompanyArg& company_id = std::nullopt);

// ---- columns of the pig lift sheet ("formulario_subida_fields") ----

// One column of the pig lift sheet as stored in the header.
struct CampoSubida {
    std::string id;      // "label" (older files: "campo"): which item value prints ("CURRAL", "P_DESTINO", ...)
    std::string titulo;  // "title": the printed heading (the id when empty)
    bool ativo = true;   // "enabled": printed or not (true when absent)
    bool operator==(const CampoSubida&) const = default;
};

// The header's default list: "CURRAL", "FERRO", "MARCA", "QUANTIDADE",
// "P_DESTINO" ("P. DESTINO"), "OBSERVACAO" ("DESCRIÇÃO"), all printed.
std::vector<CampoSubida> campos_subida_padrao();
// The entries of a stored list, in order. An entry that is not an object or
// names no column (neither "label" nor "campo") is skipped and logged; a value
// that is not a list gives nothing.
std::vector<CampoSubida> ler_lista_campos_subida(const Json& lista);
// The columns the settings dialog edits: the header's stored list, or the
// defaults when it is absent or holds no usable entry.
std::vector<CampoSubida> ler_campos_subida(const Json& header);

// Writes JSON (4 spaces, non-ASCII kept) through the one atomic writer
// (core/text/files.hpp); throws when it fails, leaving no temporary behind.
void _write_json_atomic(const std::filesystem::path& path, const Json& data);
void _clean_layout_template_headers(const CompanyArg& company_id = std::nullopt);

}  // namespace config
