#pragma once
// What the header editor knows of the model store: which documents each
// standard store model prints (so its header form shows their titles), the
// downloaded models of this machine, and the header keys a model's script
// reads (so a custom model's form shows only those).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace header_pdf_editor {

// A standard model of the store: its document keys and their title keys.
struct ModeloDocs {
    std::string nome;  // "Rastreabilidade"
    std::vector<std::string> docs;
    std::vector<std::string> titulos;
};
// The five standard models, in the order of the document table.
const std::vector<ModeloDocs>& MODELO_DOC_KEYS();

// A folder name as the standard models are matched: lower case, accents and
// every character other than a-z and 0-9 dropped ("Descida " -> "descida").
std::string _normalizar_nome_modelo(std::string_view folder);

// The entry of a standard model whose name matches the folder's; nothing for
// any other folder (a custom model) and for an empty name.
std::optional<ModeloDocs> _modelo_doc_keys(std::string_view folder);

// The downloaded models under "ModelosPDF" of the program folder, as (folder,
// display name) in folder-name order. A built-in model folder counts only with
// the download marker; the display name is "nome" of its "modelo.json", else
// the folder name. Never throws (a listing failure ends the list).
std::vector<std::pair<std::string, std::string>> _downloaded_models();

// The header keys the model's script reads from a mapping whose name ends in
// "header" (`header.get("sie")`, `cfg_header['titulo_descida']`), each once,
// sorted; nothing when there is none, no script or the folder is missing.
std::optional<std::vector<std::string>> _modelo_campos_usados(std::string_view folder);
// The same scan over a script's text.
std::vector<std::string> _chaves_header_do_script(std::string_view script);

}  // namespace header_pdf_editor
