// Keyboard navigation: the arrow keys between the entry form's fields, and the
// grid's keyboard selection (Ctrl+A with a corral search, Ctrl+Up/Ctrl+Down
// ranges with their repetition).

#include "ui/grid/ui_ops_tree_select.hpp"

#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>
#include <exception>
#include <map>
#include <vector>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/records/grid_rows.hpp"
#include "ui/grid/ui_ops_resumo.hpp"
#include "ui/kit/helpers.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace {

// Field, then its neighbours Up, Down, Left, Right ("" when the key stays).
struct Vizinhos {
    const char* campo;
    const char* cima;
    const char* baixo;
    const char* esquerda;
    const char* direita;
};

// Each row gives the moves out of one field, and the way back need not mirror it: Down from
// "femeas" goes to "curral", but Up from "curral" goes to "curral_femeas". A new field needs its
// own row and also a mention in the rows of its neighbours, or no arrow leads to it.
constexpr Vizinhos kVizinhos[] = {
    {"gta", "", "fazenda", "", "data"},
    {"data", "", "especie", "gta", ""},
    {"fazenda", "gta", "prop_origem", "", "especie"},
    {"especie", "data", "municipio", "fazenda", ""},
    {"prop_origem", "fazenda", "municipio", "", ""},
    {"municipio", "prop_origem", "prop_destino", "", "marca"},
    {"marca", "municipio", "prop_destino", "municipio", ""},
    {"prop_destino", "municipio", "resp_recebimento", "", ""},
    {"resp_recebimento", "prop_destino", "ferro", "", ""},
    {"ferro", "resp_recebimento", "machos", "", "hora"},
    {"hora", "resp_recebimento", "curral_machos", "ferro", ""},
    {"machos", "ferro", "femeas", "", "curral_machos"},
    {"curral_machos", "hora", "curral_femeas", "machos", ""},
    {"femeas", "machos", "curral", "", "curral_femeas"},
    {"curral_femeas", "curral_machos", "curral", "femeas", ""},
    {"curral", "curral_femeas", "observacoes", "", ""},
    {"observacoes", "curral", "", "", ""},
};

// The date field has its own pointer in the window; the others are looked up by name. The result
// may be null, and both callers below test for it.
QWidget* widget_do_campo(MainWindow& w, std::string_view campo) {
    if (campo == "data") return w.entrada_data_principal.data();
    return w.campos_entrada_lote.get(campo);
}

// An arrow key pressed in a field moves the focus to its neighbour; the key's
// own handling in the field goes on (the cursor moves in the field left
// behind), except in the species box, where it would change the species. While
// a field's suggestion list is open the keys belong to the list.
class NavegacaoSetas : public QObject {
public:
    // The field is the filter's parent, so the filter is deleted along with it.
    explicit NavegacaoSetas(QWidget* campo) : QObject(campo), campo_(campo) {}
    // Target by key code. A QPointer turns null when its widget is destroyed, and the key then
    // goes to the field as usual.
    std::map<int, QPointer<QWidget>> destinos;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* ke = static_cast<QKeyEvent*>(event);
        // Arrow keys can carry the keypad modifier on some platforms, so it is left out of the
        // test. With Ctrl, Shift or Alt held the key stays with the field, which keeps shortcuts
        // and text selection working.
        if ((ke->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        auto it = destinos.find(ke->key());
        if (it == destinos.end() || !it->second || !campo_) return false;
        for (auto* ac : campo_->findChildren<AutoComplete*>())
            if (ac->lista_visivel()) return false;
        it->second->setFocus(Qt::OtherFocusReason);
        return qobject_cast<QComboBox*>(campo_.data()) != nullptr;
    }

private:
    QPointer<QWidget> campo_;
};

// Raises the flag for the length of a block and puts the former value back, even when an exception
// leaves the block. Inside an outer guard the former value is true, so the inner one does not
// lower the flag too early.
struct UpdatingSelection {
    explicit UpdatingSelection(MainWindow& w) : w_(w), before_(w._updating_selection) { w._updating_selection = true; }
    ~UpdatingSelection() { w_._updating_selection = before_; }
    MainWindow& w_;
    bool before_;
};

// A search text made of blanks alone counts as no search.
bool busca_de_curral_ativa(MainWindow& w) {
    return w.entrada_busca_curral && !text::trim(w.entrada_busca_curral->text().toStdString()).empty();
}

}  // namespace

void _bind_arrow_navigation(MainWindow& w) {
    for (const auto& v : kVizinhos) {
        // The try block is inside the loop, so a field that fails does not keep the others from
        // getting their arrows.
        try {
            QWidget* campo = widget_do_campo(w, v.campo);
            if (!campo) continue;
            auto* filtro = new NavegacaoSetas(campo);
            const std::pair<int, const char*> teclas[] = {
                {Qt::Key_Up, v.cima}, {Qt::Key_Down, v.baixo}, {Qt::Key_Left, v.esquerda}, {Qt::Key_Right, v.direita}};
            for (const auto& [tecla, destino] : teclas) {
                // An empty name gets no entry in the map, and the filter then leaves that key to
                // the field.
                if (!*destino) continue;
                if (QWidget* alvo = widget_do_campo(w, destino)) filtro->destinos[tecla] = alvo;
            }
            campo->installEventFilter(filtro);
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        }
    }
}

// ---- Ctrl+A ----

bool _treeview_ctrl_select_all_if_curral_filter(MainWindow& w) {
    // False means the key was not handled here. Past this point the answer is true, even for an
    // empty grid or after an error.
    if (!w.check_selecao_facil_var.get() || !busca_de_curral_ativa(w)) return false;
    try {
        RecordGrid* grid = w.treeview_dados.data();
        if (!grid || grid->grid_model()->size() == 0) return true;
        RecordGridModel* model = grid->grid_model();
        std::vector<std::string> linhas;
        for (const auto& iid : model->iids())
            if (!grid_rows::is_city_iid(iid)) linhas.push_back(iid);
        {
            // The guard covers just the selection change; focus and scrolling come after it has
            // ended.
            UpdatingSelection guard(w);
            grid->select_iids(linhas);
        }
        const std::string ultima = model->at(model->size() - 1).iid;
        grid->set_focus_row(ultima);
        grid->see(ultima);
        // Added to the stored selection, not put in its place: ids chosen earlier that the current
        // search hides stay selected. Ctrl+Up and Ctrl+Down replace the set instead.
        w.persistent_selection.insert(linhas.begin(), linhas.end());
        atualizar_resumo_selecao(w);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return true;
}

// ---- Ctrl+Up / Ctrl+Down ----

bool _treeview_ctrl_select_start(MainWindow& w, int direction) {
    if (!w.check_selecao_facil_var.get()) return false;
    try {
        auto& st = w.feature_state<CtrlSelectState>();
        // A press counts as held while either timer waits: the first delay, or the repetition that
        // follows it.
        const bool repetindo =
            w.timers.pending(st._ctrl_select_repeat_delay_job) || w.timers.pending(st._ctrl_select_repeat_job);
        // The keyboard's own repetition of the held key adds nothing.
        if (repetindo && st._ctrl_select_repeat_delta == direction) return true;
        // Reached on a new press or a change of direction. Stopping first cancels the timers of
        // the old direction, so two repetitions never run side by side.
        _treeview_ctrl_select_stop(w);
        st._ctrl_select_repeat_delta = direction;
        // The first move is immediate. The second comes after CTRL_SELECT_DELAY_MS plus
        // CTRL_SELECT_REPEAT_MS, because the end of the delay starts the repeat timer without
        // moving.
        _treeview_ctrl_select_move(w, direction);
        st._ctrl_select_repeat_delay_job =
            w.timers.after(CTRL_SELECT_DELAY_MS, [&w] { _treeview_ctrl_select_begin_repeat(w); });
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return true;
}

void _treeview_ctrl_select_begin_repeat(MainWindow& w) {
    try {
        auto& st = w.feature_state<CtrlSelectState>();
        st._ctrl_select_repeat_delay_job = 0;
        // No direction means the state was reset, so the repetition ends here.
        if (!st._ctrl_select_repeat_delta) {
            _treeview_ctrl_select_stop(w);
            return;
        }
        st._ctrl_select_repeat_job = w.timers.after(CTRL_SELECT_REPEAT_MS, [&w] { _treeview_ctrl_select_tick(w); });
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        _treeview_ctrl_select_stop(w);
    }
}

void _treeview_ctrl_select_tick(MainWindow& w) {
    try {
        auto& st = w.feature_state<CtrlSelectState>();
        st._ctrl_select_repeat_job = 0;
        if (!st._ctrl_select_repeat_delta) {
            _treeview_ctrl_select_stop(w);
            return;
        }
        _treeview_ctrl_select_move(w, *st._ctrl_select_repeat_delta);
        // Each tick arms the next one after its move is done, so slow moves space the ticks out
        // and do not pile up.
        st._ctrl_select_repeat_job = w.timers.after(CTRL_SELECT_REPEAT_MS, [&w] { _treeview_ctrl_select_tick(w); });
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        _treeview_ctrl_select_stop(w);
    }
}

// Ends the repetition but keeps the anchor, the base set and the direction, so the next press goes
// on with the same range. _treeview_ctrl_select_reset is the one that forgets them.
void _treeview_ctrl_select_stop(MainWindow& w) {
    auto& st = w.feature_state<CtrlSelectState>();
    try {
        w.timers.cancel(st._ctrl_select_repeat_delay_job);
        w.timers.cancel(st._ctrl_select_repeat_job);
    } catch (...) {
    }
    st._ctrl_select_repeat_delay_job = 0;
    st._ctrl_select_repeat_job = 0;
}

void _treeview_ctrl_select_reset(MainWindow& w) {
    _treeview_ctrl_select_stop(w);
    auto& st = w.feature_state<CtrlSelectState>();
    // With these cleared, the next move takes a new anchor from the row that is current then and a
    // new copy of the stored selection. Until that happens, moves keep working from the old
    // anchor.
    st._ctrl_select_anchor_idx.reset();
    st._ctrl_select_base_set.reset();
    st._ctrl_select_repeat_delta.reset();
}

bool _treeview_ctrl_select_move(MainWindow& w, int direction) {
    if (!w.check_selecao_facil_var.get()) return false;
    try {
        RecordGrid* grid = w.treeview_dados.data();
        if (!grid) return true;
        RecordGridModel* model = grid->grid_model();
        const int n = model->size();
        if (n == 0) return true;

        // The current row: the focused one, else the last selected, else the first.
        int atual = -1;
        if (const QModelIndex foco = grid->currentIndex(); foco.isValid()) atual = foco.row();
        if (atual < 0) {
            const auto selecionadas = grid->selected_iids();
            if (!selecionadas.empty()) atual = model->row_of(selecionadas.back());
        }
        if (atual < 0) {
            atual = 0;
            grid->set_focus_row(model->at(0).iid);
        }

        auto& st = w.feature_state<CtrlSelectState>();
        // Anchor and base set are taken together at the first move of a range, and later moves
        // leave them as they are.
        if (!st._ctrl_select_anchor_idx || !st._ctrl_select_base_set) {
            st._ctrl_select_anchor_idx = atual;
            st._ctrl_select_base_set = w.persistent_selection;
        }
        // At the edges the target stays in place: with 10 rows, going down from row 9 gives 9
        // again.
        const int alvo = std::clamp(atual + direction, 0, n - 1);
        // The anchor is a row position, not an id, and the grid may have fewer rows now than when
        // it was taken.
        const int ancora = std::clamp(*st._ctrl_select_anchor_idx, 0, n - 1);

        // The selection is built anew from the base set each time, which lets the range shrink.
        // With an empty base and the anchor at row 3, two moves down select rows 3 to 5, and one
        // move up leaves 3 and 4.
        std::set<std::string> nova = *st._ctrl_select_base_set;
        for (int i = std::min(ancora, alvo); i <= std::max(ancora, alvo); ++i) {
            const std::string& iid = model->at(i).iid;
            // City headers inside the range are not selected, though the focus can rest on one on
            // its way past.
            if (!grid_rows::is_city_iid(iid)) nova.insert(iid);
        }
        {
            UpdatingSelection guard(w);
            grid->select_iids(std::vector<std::string>(nova.begin(), nova.end()));
        }
        const std::string& destino = model->at(alvo).iid;
        // The next move starts from this focus row, so it has to follow the target even when the
        // selection did not change.
        grid->set_focus_row(destino);
        grid->see(destino);
        grid->viewport()->update();
        // Replaced as a whole, so rows that dropped out of the range leave the stored selection
        // too.
        w.persistent_selection = nova;
        atualizar_resumo_selecao(w);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return true;
}

}  // namespace ui
