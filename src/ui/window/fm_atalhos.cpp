// The root window's shortcuts: species cycling and the jumps into form fields
// and search entries.

#include "ui/window/fm_atalhos.hpp"

#include <QKeySequence>
#include <QLineEdit>
#include <QShortcut>

#include <exception>
#include <functional>
#include <vector>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"
#include "ui/save/ui_ops_save.hpp"

namespace ui {

namespace {

// The shortcuts made by the last registration, deleted by the next one.
struct AtalhosState {
    // QPointer turns null once its shortcut is destroyed, for instance together with the parent
    // window, so deleting an entry later does nothing in that case.
    std::vector<QPointer<QShortcut>> atalhos;
};

// A shortcut that fails to bind is logged and skipped, and the remaining ones are still
// registered.
void ligar(MainWindow& w, const QKeySequence& teclas, std::function<void()> acao) {
    try {
        auto* atalho = new QShortcut(teclas, w.janela_principal);
        atalho->setContext(Qt::WindowShortcut);
        // The shortcut is also the context object of the connection, so deleting it drops the
        // stored action and the reference to w inside it.
        QObject::connect(atalho, &QShortcut::activated, atalho, std::move(acao));
        w.feature_state<AtalhosState>().atalhos.emplace_back(atalho);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

// Each letter as typed and with Shift.
const Qt::KeyboardModifiers kAlt[] = {Qt::AltModifier, Qt::AltModifier | Qt::ShiftModifier};

// A null widget, such as a form field that is not there, leaves the focus where it was.
void focar(MainWindow& w, QWidget* widget) {
    if (widget) _focus_and_select(w, widget);
}

}  // namespace

void registrar_atalhos_especies(MainWindow& w) {
    if (!w.janela_principal) return;
    auto& st = w.feature_state<AtalhosState>();
    // The old shortcuts must go before the new ones are bound: with two on the same keys in one
    // window, Qt reports the key as ambiguous and does not emit activated.
    for (auto& a : st.atalhos) delete a.data();
    st.atalhos.clear();

    ligar(w, QKeySequence(Qt::CTRL | Qt::Key_Tab), [&w] { ciclar_especie_via_atalho(w); });
    struct Campo {
        Qt::Key tecla;
        const char* campo;
    };
    for (const Campo c : {Campo{Qt::Key_G, "gta"}, Campo{Qt::Key_C, "curral"}, Campo{Qt::Key_M, "machos"},
                          Campo{Qt::Key_F, "femeas"}, Campo{Qt::Key_R, "ferro"}, Campo{Qt::Key_O, "municipio"}}) {
        // The lambda keeps its own copy of the key, because c ends with each pass of the loop
        // while the shortcut lives on.
        const std::string campo = c.campo;
        for (const Qt::KeyboardModifiers mods : kAlt)
            ligar(w, QKeySequence(mods | c.tecla), [&w, campo] { _atalho_focar_campo(w, campo); });
    }
    for (const Qt::KeyboardModifiers mods : kAlt) {
        ligar(w, QKeySequence(mods | Qt::Key_X), [&w] { _atalho_focar_busca(w, "ferro"); });
        ligar(w, QKeySequence(mods | Qt::Key_Z), [&w] { _atalho_focar_busca(w, "curral"); });
    }
}

bool _atalho_focar_campo(MainWindow& w, const std::string& campo) {
    try {
        focar(w, w.campos_entrada_lote.get(campo));
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    // True is returned even when the field is missing or focusing threw.
    return true;
}

bool _atalho_focar_gta(MainWindow& w) { return _atalho_focar_campo(w, "gta"); }

bool _atalho_focar_busca(MainWindow& w, const std::string& qual) {
    try {
        // Case is ignored but blanks are not trimmed, so " ferro" leads to the corral entry.
        focar(w, text::lower(qual) == "ferro" ? w.entrada_busca_ferro.data() : w.entrada_busca_curral.data());
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return true;
}

void mudar_especie_via_atalho(MainWindow& w, const std::string& especie) {
    const std::string alvo = _get_species_with_icon(w, especie);
    // Both sides are in display form; when they match, on_especie_change is not run again.
    if (alvo == w.especie_selecionada_var.get()) return;
    w.especie_selecionada_var.set(alvo);
    on_especie_change(w, alvo);
}

bool ciclar_especie_via_atalho(MainWindow& w) {
    try {
        std::vector<std::string> nomes;
        for (const auto& e : w.especies)
            if (!text::trim(e).empty()) nomes.push_back(e);
        if (nomes.empty()) return true;
        // Both names are compared cleaned, so a difference in icon does not hide the match.
        const std::string atual = _clean_species(w, w.especie_selecionada_var.get());
        // If no name matches, p stays 0 and the step below goes to the second name.
        std::size_t p = 0;
        for (std::size_t i = 0; i < nomes.size(); ++i) {
            if (_clean_species(w, nomes[i]) == atual) {
                p = i;
                break;
            }
        }
        // With three names and the last shown, (2 + 1) % 3 gives 0, the first; a single name leads
        // back to itself.
        mudar_especie_via_atalho(w, nomes[(p + 1) % nomes.size()]);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return true;
}

}  // namespace ui
