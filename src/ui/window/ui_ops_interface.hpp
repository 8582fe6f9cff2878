#pragma once
// The main window's layout and the operations that keep it fitted to the
// screen: the two panels, the statistics and search bars, the record grid and
// its column widths, the automatic widget scale, the city grouping of the grid
// with its brand-to-city map, the GTA filter, and the window's own states.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"

namespace ui {

class MainWindow;

// ---- the window ----
// Enters the UI event loop; returns its exit code once the root window is gone.
int run(MainWindow& w);
void maximizar_tela(MainWindow& w);  // failures ignored
void minimizar_tela(MainWindow& w);
// Builds every widget of the window, once (called by the constructor).
void construir_interface(MainWindow& w);
// Builds the menu bar with its "Opções" menu, once; later calls do nothing.
void setup_options_menu(MainWindow& w);

// ---- fitting ----
void _apply_left_width(MainWindow& w);
// One step of the automatic widget scale (0.6 to 1.0) that makes the left panel
// fit its height; re-arms itself 90 ms later while the scale still moves.
void _auto_scale_ui_fit(MainWindow& w);
// Gives the grid's columns their widths for the grid's current width.
void _rebalance_tree_columns(MainWindow& w);

// ---- city grouping ----
void toggle_cidades_tabela(MainWindow& w);
void _update_cidades_tabela_button(MainWindow& w);
// Brand -> normalised city of the brand register; re-read only when the file changes.
std::map<std::string, std::string> _get_ferro_city_map(MainWindow& w);
// The city of a record row ("FERRO"), or "NAO MAPEADO".
std::string _get_city_for_row(MainWindow& w, const Record& row, const std::map<std::string, std::string>& city_map);

// ---- GTA filter and searches ----
// "TODOS", "COM GTA" or "SEM GTA" (any case, blanks around); anything else is "TODOS".
void on_gta_filter_change(MainWindow& w, const std::optional<std::string>& value = std::nullopt);
void toggle_filtro_sem_gta(MainWindow& w);  // TODOS -> SEM GTA -> COM GTA -> TODOS
void limpar_filtros(MainWindow& w);

// ---- the rules behind them, as plain functions ----
inline constexpr const char* CIDADE_NAO_MAPEADA = "NAO MAPEADO";

struct RootGeometry {
    int width, height, x, y, min_width, min_height;
    bool operator==(const RootGeometry&) const = default;
};
// Size, place and minimum of the root window on a screen of width x height
// pixels; nothing (an unreadable screen) gives 1200 x 850 with 1024 x 768.
RootGeometry root_window_geometry(std::optional<std::pair<int, int>> screen);

// Cap of the left panel's minimum width: 560 without a screen width, else the
// larger of 400 and 30 % of it.
int left_max_for_screen(std::optional<int> screen_width);
// The left panel's minimum width: the larger of 420 and what it requests,
// capped at left_max.
int left_panel_min_width(int requested, int left_max);

// The next widget scale for a height ratio (available / required).
double next_ui_scale(double current, double ratio);

// Column widths for a grid `available` pixels wide; empty when nothing is to be
// done (under 80 pixels, no base width). Columns missing from `base` count as 80.
std::vector<int> rebalanced_column_widths(const std::vector<std::string>& columns,
                                          const std::map<std::string, int>& base, int available);

// The key of a brand in the brand-to-city map: trimmed, one trailing ".0"
// removed, trimmed again.
std::string brand_key(std::string_view brand);

}  // namespace ui
