// The grid's mouse and selection handlers (multi-selection toggling, the
// selection kept across reloads and filters) and the species switch of the form
// and the grid.

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>

#include <exception>
#include <unordered_set>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/records/grid_rows.hpp"
#include "ui/edit/ui_ops_edit.hpp"
#include "ui/form/fm_campos.hpp"
#include "ui/grid/ui_ops_resumo.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"
#include "ui/window/ui_ops_interface.hpp"

namespace ui {

namespace {

auto log() { return logging_config::get_logger("ui_ops_treeview"); }

// While one of these lives, on_treeview_select returns at once, so selection changes made by this
// code do not re-enter it. The destructor puts back the earlier value instead of false: an inner
// guard that ends leaves the flag set for the outer one, and an exception still restores it.
struct UpdatingSelection {
    explicit UpdatingSelection(MainWindow& w) : w_(w), before_(w._updating_selection) { w._updating_selection = true; }
    ~UpdatingSelection() { w_._updating_selection = before_; }
    MainWindow& w_;
    bool before_;
};

// The focus is where the user types: a search entry or a field of the form.
bool focus_in_entry(MainWindow& w) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return false;
    if (focus == w.entrada_busca_ferro.data() || focus == w.entrada_busca_curral.data()) return true;
    // A field may be built from several widgets, so a focused child counts as well as the field
    // itself.
    for (const auto& [key, field] : w.campos_entrada_lote)
        if (field && (field.data() == focus || field->isAncestorOf(focus))) return true;
    return false;
}

// ---- species switch ----

constexpr const char* kObservacoes = "Observações";
// The fields an observation-only entry hides (keeping their place in the form).
constexpr const char* kCamposOcultosObservacao[] = {"gta",    "fazenda",       "prop_origem",   "resp_recebimento",
                                                     "municipio", "prop_destino", "ferro",         "hora",
                                                     "machos", "curral_machos", "femeas",        "curral_femeas",
                                                     "curral"};
// These are shown again after the visibility configuration has run; see apply_field_visibility.
constexpr const char* kCamposLote[] = {"ferro",         "hora",   "machos", "curral_machos",
                                       "femeas",        "curral_femeas", "curral"};

bool is_cattle(const std::string& especie) { return text::contains(text::upper(especie), "BOVINO"); }
// Both spellings are tested, with and without the accent, anywhere in the text.
bool is_pig(const std::string& especie) {
    const std::string up = text::upper(especie);
    return text::contains(up, "SUINO") || text::contains(up, "SUÍNO");
}

void set_text_colour(QWidget* widget, const QString& colour) {
    if (widget) widget->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
}

void apply_colours(MainWindow& w, bool cattle) {
    // The toolkit's default text colour of the light appearance ("gray10").
    const QString plain = "#1A1A1A";
    struct Paint {
        const char* field;
        const char* cattle;
    } paints[] = {{"hora", "brown"},          {"curral", "green"}, {"curral_machos", "green"},
                  {"curral_femeas", "green"}, {"ferro", "red"},    {"machos", "blue"},
                  {"femeas", "purple"}};
    // Every painted field is set on each call: switching away from cattle writes the plain colour
    // over the one left by the previous species.
    for (const auto& p : paints) set_text_colour(w.campos_entrada_lote.get(p.field), cattle ? p.cattle : plain);
    set_text_colour(w.lbl_total_animais, cattle ? "black" : plain);
}

void apply_column_widths(MainWindow& w, bool cattle) {
    RecordGrid* grid = w.treeview_dados.data();
    if (!grid) return;
    try {
        // One minimum for every column: the toolkit's header has no per-column minimum.
        grid->header()->setMinimumSectionSize(40);
        grid->header()->setStretchLastSection(false);
        if (cattle) {
            // A column without a recorded width gets 80. The four fixed widths come after the loop
            // so that they win over recorded ones.
            for (const auto& c : grid->grid_model()->columns()) {
                auto it = w.larguras_colunas.find(c);
                grid->set_column_width(c, it == w.larguras_colunas.end() ? 80 : it->second);
            }
            grid->set_column_width("MUNICÍPIO (ORIGEM)", 135);
            grid->set_column_width("G.T.A.", 110);
            grid->set_column_width("PROP. (ORIGEM)", 148);
            grid->set_column_width("PROP. (DESTINO)", 152);
        } else {
            // Recorded widths may name columns the grid does not have at the moment; those are
            // skipped.
            for (const auto& [c, width] : w.larguras_colunas)
                if (grid->column_index(c) >= 0) grid->set_column_width(c, width);
        }
    } catch (const std::exception& e) {
        log()->warn("{}{}", cattle ? "Erro ao ajustar colunas Bovino: " : "Erro ao restaurar colunas: ", e.what());
    }
    // A try of its own: the rebalancing still runs when setting the widths failed, and its own
    // failure does not stop the species switch.
    try {
        _rebalance_tree_columns(w);
    } catch (...) {
    }
}

// Field and label change together, and either may be missing. The retained size keeps the row and
// column from collapsing, so the other fields do not move when this one disappears.
void show_field(MainWindow& w, const char* key, bool visible) {
    for (QWidget* widget : {w.campos_entrada_lote.get(key), w.labels_lote.get(key)}) {
        if (!widget) continue;
        QSizePolicy policy = widget->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        widget->setSizePolicy(policy);
        widget->setVisible(visible);
    }
}

void apply_field_visibility(MainWindow& w, const std::string& especie) {
    if (especie == kObservacoes) {
        for (const char* key : kCamposOcultosObservacao) show_field(w, key, false);
        return;
    }
    // The order matters: the configuration is applied first and the batch fields are shown after
    // it, so they end up visible whatever it did with them. This also brings them back after an
    // observation hid them.
    try {
        apply_visibility_config(w);
        for (const char* key : kCamposLote) show_field(w, key, true);
    } catch (...) {
    }
}

// Row 5 of the form: the destination owner alone across three columns, or,
// for pigs, beside the mark.
void apply_mark_row(MainWindow& w, bool pig) {
    auto* form = w.frame_formulario ? qobject_cast<QGridLayout*>(w.frame_formulario->layout()) : nullptr;
    QWidget* destino = w.campos_entrada_lote.get("prop_destino");
    if (!form || !destino) return;
    // All three widgets leave the layout before any is added again, since the same widget must not
    // sit in two cells. Removing one neither hides nor deletes it.
    form->removeWidget(destino);
    if (w.lbl_marca) form->removeWidget(w.lbl_marca);
    if (w.entry_marca) form->removeWidget(w.entry_marca);
    if (pig) {
        form->addWidget(destino, 5, 1, 1, 1);
        if (w.lbl_marca) {
            form->addWidget(w.lbl_marca, 5, 2, Qt::AlignRight | Qt::AlignVCenter);
            w.lbl_marca->show();
        }
        if (w.entry_marca) {
            form->addWidget(w.entry_marca, 5, 3);
            w.entry_marca->show();
        }
    } else {
        // The owner now spans columns 1 to 3, the cells the mark's label and entry use for pigs,
        // so both are hidden. The mark is also cleared, or text typed for a pig would stay behind
        // in a field nobody sees.
        form->addWidget(destino, 5, 1, 1, 3);
        if (w.lbl_marca) w.lbl_marca->hide();
        if (w.entry_marca) {
            w.entry_marca->hide();
            w.entry_marca->clear();
        }
    }
}

}  // namespace

// ---- mouse and selection ----

bool on_treeview_click_override(MainWindow& w, QMouseEvent& event) {
    // With the easy selection on, a plain click toggles one row. The result is true when the click
    // was dealt with here and false when it is left to the grid.
    if (!w.check_selecao_facil_var.get()) return false;
    RecordGrid* grid = w.treeview_dados.data();
    if (!grid) return false;
    try {
        grid->setFocus();
    } catch (...) {
    }
    // Tested after the focus is set, so Shift and Ctrl clicks focus the grid too. Their selection
    // is left to the grid and merged later by on_treeview_select.
    if (event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) return false;
    const std::string iid = grid->iid_at(event.position().toPoint());
    if (iid.empty()) return false;
    // A click on a city header counts as handled but changes nothing, so the header is never
    // toggled.
    if (grid_rows::is_city_iid(iid)) return true;

    {
        UpdatingSelection guard(w);
        // The erase doubles as the membership test. Clicking A, B and A again gives {A}, {A, B},
        // {B}. The set and the grid's selection change together under the guard, which ends before
        // the summary is refreshed.
        if (w.persistent_selection.erase(iid) > 0) {
            grid->remove_from_selection({iid});
        } else {
            w.persistent_selection.insert(iid);
            grid->add_to_selection({iid});
            grid->set_focus_row(iid);
        }
    }
    atualizar_resumo_selecao(w);
    return true;
}

void on_treeview_select(MainWindow& w) {
    if (w._updating_selection) return;
    RecordGrid* grid = w.treeview_dados.data();
    if (!grid) return;
    try {
        // The focus stays put while a record is being edited or the user types in an entry;
        // otherwise a selection change caused by a reload would take the keyboard away in
        // mid-word.
        if (!w.item_id_em_edicao && !focus_in_entry(w)) grid->setFocus();
    } catch (...) {
    }

    // City headers are never part of a selection.
    std::vector<std::string> selected = grid->selected_iids();
    std::vector<std::string> headers;
    // Splits the selection: headers move to their own list, to be unselected in the grid, and only
    // record rows remain in selected.
    std::erase_if(selected, [&](const std::string& iid) {
        if (!grid_rows::is_city_iid(iid)) return false;
        headers.push_back(iid);
        return true;
    });
    if (!headers.empty()) {
        UpdatingSelection guard(w);
        grid->remove_from_selection(headers);
    }
    std::erase_if(w.persistent_selection, [](const std::string& iid) { return grid_rows::is_city_iid(iid); });

    const std::unordered_set<std::string> now(selected.begin(), selected.end());
    RecordGridModel* model = grid->grid_model();
    if (w.check_selecao_facil_var.get()) {
        // A row the toolkit unselected (Ctrl+click) stays selected: only the plain click toggles.
        w.persistent_selection.insert(selected.begin(), selected.end());
        // With {A, B} kept, a Ctrl+click on B leaves only A selected in the grid; B is then
        // missing and is selected again. A kept row that the model does not hold now stays in the
        // set but cannot be selected.
        std::vector<std::string> missing;
        for (const auto& iid : w.persistent_selection)
            if (!now.contains(iid) && model->exists(iid)) missing.push_back(iid);
        if (!missing.empty()) {
            try {
                UpdatingSelection guard(w);
                grid->add_to_selection(missing);
            } catch (const std::exception& e) {
                log()->warn("Erro ao restaurar seleção: {}", e.what());
            }
        }
    } else {
        // Rows hidden by a filter keep their place in the selection.
        std::erase_if(w.persistent_selection,
                      [&](const std::string& iid) { return model->exists(iid) && !now.contains(iid); });
        // With {A, B, C} kept, C filtered out and only A selected, B is dropped because it is
        // present yet unselected, while C stays. The insert then adds rows that are newly
        // selected.
        w.persistent_selection.insert(selected.begin(), selected.end());
    }
    atualizar_resumo_selecao(w);
}

bool on_treeview_double_click(MainWindow& w, QMouseEvent& event) {
    on_double_click_edit(w, event);
    // The toolkit's own double click would select the row again and undo a
    // multi-selection toggle.
    return true;
}

// ---- species switch ----

void on_especie_change(MainWindow& w, const std::string& especie_texto, bool skip_reload) {
    // 1. The manager entry of the species box.
    if (especie_texto == GERENCIAR_ESPECIES) {
        abrir_gerenciador_especies(w);
        // The manager entry is not a species, so it must not remain the chosen value: the first
        // species replaces it, or an empty text when there is none. This path returns before the
        // form, filter or grid is touched.
        if (w.especie_selecionada_var.get() == GERENCIAR_ESPECIES)
            w.especie_selecionada_var.set(w.especies.empty() ? std::string()
                                                             : _get_species_with_icon(w, w.especies.front()));
        return;
    }

    // 2-4. Colours and column widths.
    const std::string especie = _clean_species(w, especie_texto);
    const bool cattle = is_cattle(especie);
    apply_column_widths(w, cattle);
    apply_colours(w, cattle);

    // 5-6. The fields shown and the mark's row.
    apply_field_visibility(w, especie);
    // Runs after the visibility step and only moves the destination owner, never showing or hiding
    // it, so an observation keeps that field hidden.
    apply_mark_row(w, is_pig(especie));

    // 7-9. The grid's species filter, the statistics, the grid.
    w.especie_filtro_var.set(especie_texto);
    try {
        agendar_atualizacao_estatisticas(w, 0);
    } catch (...) {
    }
    // skip_reload leaves out only this refresh; the filter value is already set and the statistics
    // are already scheduled.
    if (!skip_reload) filtrar_treeview(w);
}

}  // namespace ui
