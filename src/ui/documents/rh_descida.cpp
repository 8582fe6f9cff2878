// The reorder callback of the "descida" model.

#include "ui/documents/rh_descida.hpp"

#include <stdexcept>

#include "ui/main_window.hpp"

namespace ui {

model_store::ReorderCallback criar_reorder_callback_modelo(MainWindow& w, const std::string& especie) {
    (void)w;
    (void)especie;
    return [](const model_store::ReorderRequest&) -> std::optional<Json> {
        throw std::runtime_error("A reordenação de cidades ainda não está disponível nesta versão.");
    };
}

}  // namespace ui
