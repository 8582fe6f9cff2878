#pragma once
// What the header editor rests on, on the document side: the editor's key of
// the company header, the document keys with their title keys and the labels
// the editor shows, the labels of the company and logo fields, the sample
// records, and the sample header page (the traceability report's heading with
// three fixed batches) that "PRÉVIA" opens.
//
// The sample never runs a downloaded model: a model's sample is the same header
// page drawn over the model's effective header, titled by its first title key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_table.hpp"

namespace header_pdf_editor {

namespace fs = std::filesystem;

// The editor's key of the company header.
inline constexpr std::string_view SISTEMA_KEY = "__sistema__";
// Every document key begins with it.
inline constexpr std::string_view DOCUMENTO_PREFIX = "__doc_";

// A document of the header store with the title it prints and the label the
// editor shows for that title, in the order the editor lists them.
struct TituloDocumento {
    std::string doc_key;    // "__doc_descida__"
    std::string title_key;  // "titulo_descida"
    std::string label;      // "Título Descida:"
};
const std::vector<TituloDocumento>& TITULOS_DOCUMENTOS();

// The editor's label of a header key: the title labels above, the company and
// logo fields ("Estabelecimento:", "Arquivo da Logo:", ...), else the key and ":".
std::string rotulo_campo(std::string_view key);

// The four company fields and the three logo fields, in form order.
const std::vector<std::string>& CAMPOS_EMPRESA();
const std::vector<std::string>& CAMPOS_LOGO();

inline constexpr const char* TITULO_PADRAO_PREVIA = "CONTROLE DE RASTREABILIDADE BOVINO / CURRAL";

// Two sample batches in the record files' display names, whole-number counts.
TextTable _dados_exemplo_rastreabilidade();

// The title the sample page prints: `chave_titulo`'s value when given and set,
// else the first non-empty title key in the order of TITULOS_DOCUMENTOS, else
// TITULO_PADRAO_PREVIA.
std::string titulo_da_previa(const Json& header_cfg, const std::optional<std::string>& chave_titulo = std::nullopt);

// Writes the sample header page (A4 landscape) to `output_path` and answers
// it. An unreadable or missing logo prints "[LOGO]"; any other drawing or
// writing failure throws (the editor reports it).
fs::path _gerar_pdf_preview(const Json& header_cfg, const fs::path& output_path,
                            const std::optional<std::string>& chave_titulo = std::nullopt,
                            const config::CompanyArg& company_id = std::nullopt);

}  // namespace header_pdf_editor
