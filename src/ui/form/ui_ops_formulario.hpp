#pragma once
// The entry form at the top of the left panel: "DADOS GERAIS" (GTA, date,
// farm, species, owners, municipality with its number box, the pig mark) and
// "DADOS DO LOTE" (receiver, brand, hour, counts and corrals, multiple
// selection, default corral), then the observation box.
//
// The form collects and shapes input: name fields are upper-cased as typed,
// Tab follows the order in which a GTA is typed, the municipality and its
// number fill each other, keep boxes set vars_manter_dados, and the
// observation is written to "current_observation.txt" as it is typed. Enter
// in the GTA, date, brand, hour, count, corral, receiver and mark entries saves
// (salvar_handler); in the farm, owner and municipality entries Enter belongs to
// their suggestion list.
//
// Names added to lista_fazendas or lista_proprietarios reach the suggestions of
// their fields at the next key typed there; carregar_listas refreshes them at once.

#include <set>
#include <string>

#include "ui/kit/helpers.hpp"

class QWidget;

namespace ui {

class MainWindow;

inline constexpr const char* COR_NUMERO_CONFERE = "#166534";   // number and municipality agree
inline constexpr const char* COR_NUMERO_INVALIDO = "#991b1b";  // the number names no municipality

// Builds the form into `host` (an empty widget without a layout: the form sets
// its own) and registers its widgets in campos_entrada_lote and labels_lote.
void construir_formulario_entrada(MainWindow& w, QWidget* host);

// Refreshes the farm and owner lists in place from the store, then builds the
// options menu. A failure of the store reaches the caller.
void carregar_listas(MainWindow& w);
// Copies the keep-all flag into every keep flag except the hour's.
void toggle_todos_manter(MainWindow& w);

// The number box typed (key release): digits fill the municipality and turn the
// "Nº:" label green, or red when they name no municipality; an empty box or
// other text gives the label back its colour at build.
void _sync_municipio_por_numero(MainWindow& w);
// The municipality typed: shows its number in the box. On leaving the field or
// picking a suggestion (`final`), a different written form of the number's
// municipality is replaced by the canonical one. Failures are ignored.
void _sync_numero_por_municipio(MainWindow& w, bool final);
// The observation box typed: the stored copy (upper case) and the observation
// file follow it, and the cloud pull leaves it alone for 10 seconds.
void _on_observacao_digitada(MainWindow& w);

// Private state of the form: the suggestion lists its entries complete from.
struct FormularioState {
    ListaOpcoesPtr opcoes_fazendas = std::make_shared<ListaOpcoes>();
    ListaOpcoesPtr opcoes_proprietarios = std::make_shared<ListaOpcoes>();
    ListaOpcoesPtr opcoes_municipios = std::make_shared<ListaOpcoes>();
    // Municipalities the table does not know that the clerk chose to save as
    // typed ("Salvar mesmo assim"), upper-cased; not asked again this run.
    std::set<std::string> municipios_confirmados;
};

}  // namespace ui
