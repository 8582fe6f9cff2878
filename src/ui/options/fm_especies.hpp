#pragma once
// How every desktop feature shows, reads and compares species names, the entry
// form's species selector kept in step with the company's species list, and the
// "Gerenciar Espécies" dialog where the office adds and removes its own species.

#include <string>
#include <string_view>

#include "core/text/text_table.hpp"
#include "ui/kit/ui_var.hpp"

class QDialog;

namespace ui {

class MainWindow;

// The selector's last entry, which opens the species manager.
inline constexpr const char* GERENCIAR_ESPECIES = "Gerenciar Espécies...";

// The display form of a species: the name itself ("" for an empty name).
std::string _get_species_with_icon(MainWindow& w, const std::string& especie);
// The species behind a display or selector text: "" for an empty text,
// "Gerenciar Espécies..." unchanged; a text whose first character is not ASCII
// and that holds a blank gives the part after the first blank, trimmed (a
// pictogram before the name); anything else the text trimmed.
std::string _clean_species(MainWindow& w, const std::string& texto);
// The comparison form: trimmed, upper case, accents removed ("suíno " -> "SUINO").
std::string _norm_species_key(MainWindow& w, std::string_view valor);
// The rows of the table whose "ESPÉCIE" belongs to the species, in their order:
// for "Suíno" every key containing "SUINO", for "Bovino" the keys "BOVINO",
// "BOVINOS", "BOI" and "BOIS", for any other species an equal key. A table
// without rows or without the column is answered unchanged.
TextTable _filter_df_by_species(MainWindow& w, const TextTable& tabela, const std::string& especie);
// Gives the form's selector the display forms of `especies` followed by
// "Gerenciar Espécies..."; the chosen species stays chosen.
void update_species_combobox(MainWindow& w);
// Opens the species manager over the main window (it holds the input until
// closed) and answers it; nothing when it cannot be built.
QDialog* abrir_gerenciador_especies(MainWindow& w);

// The manager's own state: the name chosen in its list ("" when it opens).
struct GerenciadorEspeciesState {
    StringVar radio_var;
};

}  // namespace ui
