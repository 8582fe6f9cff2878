#pragma once
// The fixed buttons and the home model shortcut buttons of the left panel; the
// windows that lead to them from the options menu: "BOTÕES E ATALHOS" (which
// models get a shortcut, which fixed buttons show), "GERAR DOCUMENTO" (every
// downloaded model with its own button) and "CONFIGURAÇÕES" (a launcher of
// system functions); and the run of one model with its progress window.
//
// The choices are kept per company in two small files of its internal data
// folder (the program folder on the desktop):
//   "atalhos_modelos.json"  a JSON array of model folder names, at most 9, in
//                           the order of the buttons;
//   "botoes_fixos.json"     {"salvar", "apagar", "observacoes", "consulta",
//                           "zerar", "gerar_documentos"}: true/false each.
// Both are written UTF-8 with an indent of 2, non-ASCII as is.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/text/json_utils.hpp"

class QDialog;
class QWidget;

namespace ui {

class MainWindow;

inline constexpr int MAX_ATALHOS = 9;
inline constexpr std::string_view ATALHOS_FILE = "atalhos_modelos.json";
inline constexpr std::string_view BOTOES_FIXOS_FILE = "botoes_fixos.json";
// The fixed-button keys in their order; every one is shown by default.
inline constexpr std::array<std::string_view, 6> BOTOES_FIXOS_DEFAULT{"salvar",     "apagar", "observacoes",
                                                                      "consulta",   "zerar",  "gerar_documentos"};
inline constexpr std::size_t MAX_ROTULO_ATALHO = 24;

using BotoesFixos = std::map<std::string, bool, std::less<>>;  // key -> shown

// ---- the settings files (company id: empty means the current company) ----

// The company the shortcut files and model runs use: the current company of
// the thread (normally none on the desktop), else, when that cannot be read,
// the paired company id.
std::optional<std::string> _company_id_atalhos();
// "atalhos_modelos.json" in the company's data folder; nothing when the folder
// cannot be resolved.
std::optional<std::filesystem::path> caminho_atalhos(const std::optional<std::string>& company_id = std::nullopt);
// The shortcut folders in file order; empty for a missing, unreadable or
// malformed file (no message). Entries that are not texts become their JSON text.
std::vector<std::string> carregar_atalhos(const std::optional<std::string>& company_id = std::nullopt);
// Writes the first 9 folders; false (and the warning "Erro ao salvar atalhos:
// ...") when it cannot.
bool salvar_atalhos(const std::vector<std::string>& folders,
                    const std::optional<std::string>& company_id = std::nullopt);
// The six keys from their defaults, each key present in the stored object
// taking the truth of its value (false, 0, "", [], {}, null are false; anything
// else, the text "false" too, is true). A broken file is logged ("Erro ao
// carregar botões fixos: ...") and what was read so far is kept.
BotoesFixos carregar_botoes_fixos(const std::optional<std::string>& company_id = std::nullopt);
// Writes exactly the six keys, in order (a missing key as true); false (and the
// warning "Erro ao salvar botões fixos: ...") when it cannot.
bool salvar_botoes_fixos(const BotoesFixos& config, const std::optional<std::string>& company_id = std::nullopt);

// ---- the installed models as these windows offer them ----

struct ListaModelos {
    bool ok = true;             // false: the models folder exists but could not be read
    std::vector<Json> modelos;  // model_store::list_local_models, in folder order
};
ListaModelos listar_modelos_locais();
// A downloaded model: a non-empty "arquivo_script", or the "tipo" "script" in any case.
bool modelo_baixado(const Json& modelo);
std::vector<Json> modelos_baixados(const std::vector<Json>& modelos);
// The model's display name: "nome", else its folder.
std::string nome_do_modelo(const Json& modelo);

// ---- rules ----

// A text of at most n characters unchanged; a longer one cut to n - 1
// characters, trailing blanks removed, followed by "…".
std::string cortar_rotulo(std::string_view texto, std::size_t n = MAX_ROTULO_ATALHO);
// The rows of a species: with no species or "TODAS" every row; otherwise rows
// whose "ESPÉCIE" (else "ESPECIE", else "ESPECIE_ANIMAL") contains, upper-cased
// without accents, "BOV" when the asked species does, else "SUI".
Records filtrar_por_especie(const Records& linhas, std::string_view especie);

// ---- operations of the main window ----

// Fills frame_atalhos_modelos: the heading, and a 3 x 3 grid whose first cells
// hold the shortcut buttons (a click runs the model, a right click offers to
// remove it) and whose other cells keep the room of a button.
void montar_atalhos_modelos(MainWindow& w);
// Fills frame_btn with the fixed buttons shown by "botoes_fixos.json", each in
// its own cell (a hidden one leaves its cell empty).
void rebuild_fixed_buttons(MainWindow& w);
// The three windows of the options menu; each answers the window it opened.
QDialog* abrir_janela_atalhos_modelos(MainWindow& w);
QDialog* abrir_janela_gerar_modelo(MainWindow& w);
QDialog* abrir_janela_configuracoes(MainWindow& w);
// Runs one model ("BOVINO" or "SUINO" keep only that species' records) on a
// worker thread, into the day folder, with a progress window stacked on
// `parent` (the root window when none); answers the progress window.
QDialog* _gerar_modelo_individual(MainWindow& w, const std::string& folder, const std::string& especie = "",
                                  QWidget* parent = nullptr);

}  // namespace ui
