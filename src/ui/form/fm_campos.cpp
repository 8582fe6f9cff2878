/*
 * Keeps the map of shown and hidden form fields in step with a JSON file and the form's widgets,
 * and separately builds a short description of a brand from the cattle records. Loading and saving
 * touch only config_visibility and the file; a change reaches the screen when
 * apply_visibility_config runs. The brand lookup shares none of that state and reads the record
 * file again on each call. Exceptions stay inside the loading, saving and lookup functions:
 * loading ignores them, saving logs and returns them, and the lookup logs them and answers
 * nothing.
 */
#include "ui/form/fm_campos.hpp"

#include <QWidget>

#include <exception>
#include <system_error>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// A stored value as shown (true) or hidden (false); true and false are what the
// file holds, other values count as their truth.
bool mostrado(const Json& valor) {
    // The type decides the test: 0, an empty text, an empty list and null hide the field, while a
    // non-empty text shows it, even "0" or "false".
    if (valor.is_boolean()) return valor.get<bool>();
    if (valor.is_number()) return valor.get<double>() != 0.0;
    if (valor.is_string()) return !valor.get<std::string>().empty();
    if (valor.is_array() || valor.is_object()) return !valor.empty();
    return false;
}

void mostrar(QWidget* widget, bool visivel) {
    // The map may hold a key that has no label or entry in the form, so a null widget is passed
    // over.
    if (widget) widget->setVisible(visivel);
}

}  // namespace

fs::path visibility_config_path() { return utils::get_app_path() / "visibility_config.json"; }

void load_visibility_config(MainWindow& w) {
    try {
        const auto lido = json_utils::read_file(visibility_config_path());
        if (!lido || !lido->is_object()) return;
        if (!w.config_visibility.is_object()) w.config_visibility = Json::object();
        // Merged key by key, so keys missing from the file keep their value: {a: true, b: true}
        // with a file of {b: false} becomes {a: true, b: false}.
        for (const auto& [chave, valor] : lido->items()) w.config_visibility[chave] = valor;
    } catch (const std::exception&) {
    }
}

OpResult save_visibility_config(MainWindow& w) {
    try {
        const fs::path path = visibility_config_path();
        fs::create_directories(path.parent_path());
        json_utils::atomic_write_text(path, json_utils::dumps(w.config_visibility, /*ensure_ascii=*/true));
        return OpResult::success();
    } catch (const std::exception& e) {
        logging_config::get_logger("fm_campos")->warn("Erro ao salvar visibilidade: {}", e.what());
        return OpResult::failure(std::string("Erro ao salvar visibilidade: ") + e.what());
    }
}

void apply_visibility_config(MainWindow& w) {
    if (w.labels_lote.empty() || w.campos_entrada_lote.empty() || !w.config_visibility.is_object()) return;
    // A field whose key isn't in the map is left as it is, neither shown nor hidden.
    for (const auto& [chave, valor] : w.config_visibility.items()) {
        const bool visivel = mostrado(valor);
        mostrar(w.labels_lote.get(chave), visivel);
        mostrar(w.campos_entrada_lote.get(chave), visivel);
        // This frame is a separate member outside both maps, so it has to follow its key
        // explicitly.
        if (chave == "municipio") mostrar(w.frame_num_municipio, visivel);
    }
}

std::optional<std::string> buscar_info_ferro_csv(MainWindow&, const std::string& ferro) {
    try {
        const auto path = config::get_csv_path("BOVINO");
        std::error_code ec;
        if (!path || !fs::exists(*path, ec)) return std::nullopt;
        const auto lido = database::safe_read_csv(*path);
        if (!lido) throw std::runtime_error(lido.error);
        const TextTable& tabela = lido.table;
        // Both sides are trimmed for the comparison, but the answer starts with ferro exactly as
        // it was passed in.
        const std::string alvo = text::trim(ferro);
        for (std::size_t i = 0; i < tabela.row_count(); ++i) {
            if (text::trim(tabela.get(i, "FERRO")) != alvo) continue;
            const std::string obs = text::trim(tabela.get(i, "OBSERVACOES"));
            const std::string curral = text::trim(tabela.get(i, "CURRAL"));
            const std::string machos = text::trim(tabela.get(i, "MACHOS"));
            const std::string femeas = text::trim(tabela.get(i, "FÊMEAS"));
            // The first matching row decides, even if a later one is fuller. Its observation wins
            // over corral and counts.
            if (!obs.empty()) return ferro + " " + obs;
            if (curral.empty()) return ferro;
            std::string info = ferro + " " + curral;
            // Counts are handled as text and only blank ones are left out: brand "12", corral "A",
            // males "3" and blank females give "12 A (3M)", while females "0" give "12 A (3M 0F)".
            if (!machos.empty() && !femeas.empty()) info += " (" + machos + "M " + femeas + "F)";
            else if (!machos.empty()) info += " (" + machos + "M)";
            else if (!femeas.empty()) info += " (" + femeas + "F)";
            return info;
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        logging_config::get_logger("fm_campos")
            ->warn("Erro ao buscar info do ferro {} no CSV: {}", ferro, e.what());
        return std::nullopt;
    }
}

}  // namespace ui
