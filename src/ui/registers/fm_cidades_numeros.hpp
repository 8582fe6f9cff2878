#pragma once
// The company's municipality numbers as the main window uses them: the entry
// form's "Nº:" box turns a number into a municipality and shows the number of a
// typed municipality. The rules live in city_numbers.hpp; this module adds the
// company's file and the window's cache of it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/text/json_utils.hpp"
#include "store/places/city_numbers.hpp"

class QDialog;
class QWidget;

namespace ui {

class MainWindow;

// Opens the city numbering window "Números de Cidades" over `parent_top` (the
// register window; the main window when null). Answers the window, or null when
// it could not be built (the error box was shown).
QDialog* abrir_janela_numeros_cidades(MainWindow& w, QWidget* parent_top = nullptr);

// The renumbering of a save, on the company's "city_numbers" as read (`base`:
// city -> whole number, in file order). `linhas` are the rows shown, in row
// order: the city, its previous number (nothing when unknown) and the number
// typed. The typed numbers are set; a city that held a typed number moves
// above the highest number; numbers still held twice stay on the first city
// and the others move above the highest. Answers the new map.
struct LinhaNumero {
    std::string cidade;
    std::optional<long long> anterior;
    long long desejado = 0;
};
Json renumerar_cidades(const Json& base, const std::vector<LinhaNumero>& linhas);
// "city_numbers" as the save reads it: keys trimmed, values cut to whole
// numbers (text that is no number skipped), anything but an object empty.
Json numeros_base(const Json& city_numbers);

// The company's "city_order_config.json" (its key "city_numbers" holds the numbers).
std::filesystem::path _city_numbers_config_path(MainWindow& w);
// A copy of the saved-number map (city_numbers::mapa_numeros_salvos of the file);
// empty on any error. The file is read again only when its modification time
// changed since the cached read (kept in _city_numbers_cache and
// _city_numbers_cache_mtime).
Json _get_city_numbers_map(MainWindow& w);
// One canonical city per number of the numbered municipality table.
const city_numbers::TabelaCanonica& _get_municipios_numerados_canon(MainWindow& w);
// The number of a city, or nothing (city_numbers::numero_por_cidade). Never throws.
std::optional<std::string> _numero_por_cidade_runtime(MainWindow& w, const std::string& cidade);
// The city of a number, or nothing (city_numbers::cidade_por_numero). Never throws.
std::optional<std::string> _cidade_por_numero_runtime(MainWindow& w, const std::string& numero);

}  // namespace ui
