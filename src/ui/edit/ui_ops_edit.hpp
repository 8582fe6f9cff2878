#pragma once
// Record editing from the grid: the rows' context menu, the double click (edit,
// lot split or automatic split of a mixed corral), loading a record into the
// form for editing, the mark's colour, the reload that keeps the searches, the
// lot split window and the batch update of the selected records.
//
// A record loaded into the form sets item_id_em_edicao and tags its row
// "em_edicao"; the next save of the form updates it (ui_ops_save). While it is
// under edit the default corral entry shows the record's plain corral; the text
// that entry held (kept for the next lot by its keep box) comes back when the
// form is cleared: the save path calls _formulario_limpo after every clearing.
//
// The batch update writes the date only when it differs from the form's date at
// its last clearing, the species only when the species selector was changed
// since then, and the hour only when it was typed or changed since then: the
// form always holds a date, a species and an hour, which would otherwise
// overwrite those of every selected record.

#include <QMouseEvent>

#include <optional>
#include <string>

#include "store/records/edicao_registro.hpp"

namespace ui {

class MainWindow;

// Right mouse button on the grid; true when handled.
bool on_right_click_context_menu(MainWindow& w, QMouseEvent& event);
// The menu's "Editar Registro": a temporary row opens once stored, any other
// row at once; never a split.
void simular_double_click(MainWindow& w, const std::string& item_id);
// Double click on a grid row (passed on by the grid's handler): edit, split or
// automatic split of the row under the pointer.
void on_double_click_edit(MainWindow& w, QMouseEvent& event);
// Loads one record into the form for editing, by grid row id.
void carregar_para_edicao(MainWindow& w, const std::string& item_id);
// Opens the lot split window for a grid row id.
void abrir_janela_desmembramento(MainWindow& w, const std::string& item_id);
// Splits a record whose mixed corral has one side named by the corral search,
// then opens it for editing (only opens it when the search names no single side).
void _auto_split_curral_on_edit(MainWindow& w, const std::string& item_id, const std::string& termo_curral);
// Colours the mark entry's text after the colour word it holds (black without one).
void update_marca_color(MainWindow& w);
// Reloads the grid keeping the texts of both search entries.
void _reload_treeview_preserving_filters(MainWindow& w);
// The batch update: applies the filled form fields to every selected record
// (Enter and "SALVAR (Enter)" in multi-selection mode).
void atualizar_lote_handler(MainWindow& w);

// ---- the form's state around an edit and a batch update ----
// Starts following the form (the species selector and the hour entry) and takes
// its reference values; the window's constructor calls it once the form exists.
void _acompanhar_formulario(MainWindow& w);
// The form was just cleared (after a save or by limpar_tudo). `curral_mantido`:
// the clearing kept the default corral entry (its keep box), which then gets
// back the text it held before a record was loaded for editing.
void _formulario_limpo(MainWindow& w, bool curral_mantido);

// What the editing feature keeps between its operations.
struct EdicaoState {
    // The record loaded into the form, as read: its save goes through only while
    // its row still holds it (another writer may have removed rows meanwhile).
    std::optional<edicao_registro::RegistroAberto> registro_aberto;
    // The default corral entry's text put aside while a record is under edit.
    std::optional<std::string> curral_guardado;
    // The corral the load put into the default corral entry (not a batch value).
    std::optional<std::string> curral_carregado;
    // The form's reference values, taken at its last clearing or load.
    std::string data_base;
    std::string hora_base;
    std::string especie_vista;
    bool especie_alterada = false;
    bool hora_digitada = false;
    bool acompanhando = false;
};

}  // namespace ui
