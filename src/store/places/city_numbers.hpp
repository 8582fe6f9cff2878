#pragma once
// Municipality numbers: the office types a short number in place of a city of
// origin. Every municipality has a number in the numbered table (municipios.hpp),
// where eleven cities of the plant's region carry the quick numbers 0 to 10, and
// a company can give any city a number of its own ("city_numbers" of its
// "city_order_config.json"). The two look-ups below combine both: the company's
// numbers first, then one canonical city per number of the table, then the
// table's own entries.
//
// Numbers are answered as text: a whole number in decimal ("0", "27"), except the
// last fall-back of the city look-up, which answers the table's own number text
// ("02").

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text/json_utils.hpp"
#include "store/places/municipios.hpp"

namespace city_numbers {

// The saved-number map of a company, built from the value of "city_numbers": an
// ordered JSON object from city text to a whole number. Entries whose key ends
// in "- BA" (upper-cased) come first, each group in file order; every entry is
// recorded under its key as written (trimmed) and upper-cased, and under its
// normalised city key when that is not recorded yet, so of names that normalise
// alike the Bahia one wins. Values written as text or with a fraction are cut to
// whole numbers; keys that are empty and values that are no number are skipped.
// Anything but an object gives an empty map.
Json mapa_numeros_salvos(const Json& city_numbers);

// One city per number of the numbered table, with the look-up aids built from it.
struct TabelaCanonica {
    std::vector<std::string> cidades;                              // in order of number
    std::unordered_map<std::string, long long> cidade_para_numero;  // as in the table
    std::unordered_map<std::string, long long> maiuscula_para_numero;
    std::unordered_map<std::string, long long> normalizada_para_numero;
    std::map<long long, std::string> numero_para_cidade;
    // The table's own entries, for the last steps of the look-ups.
    std::unordered_map<std::string, std::string> propria_cidade_por_texto;      // number text -> city
    std::unordered_map<std::string, std::string> propria_numero_por_maiuscula;  // upper city -> number text
    std::unordered_map<std::string, std::string> propria_numero_por_normalizada;  // first in table order
    bool empty() const { return numero_para_cidade.empty() && propria_cidade_por_texto.empty(); }
};

// Builds the canonical table from numbered entries. For each number the best
// candidate is kept: a city ending in "- BA" first, then the key with fewer
// leading zeros ("0" has none), then the shorter key; a later candidate replaces
// the kept one only when strictly better. Keys that are no whole number and
// empty cities are skipped.
TabelaCanonica construir_tabela_canonica(std::span<const municipios::MunicipioNumerado> entradas);

// The canonical table of the program's numbered municipality table, built once.
const TabelaCanonica& tabela_canonica();

// Whether a name ends in a state part: optional blanks, a hyphen, optional
// blanks and two letters ("Serrinha - BA", "SERRINHA-ba").
bool termina_em_estado(std::string_view nome);

// The number of a city, first hit wins: the saved numbers (the trimmed name,
// upper-cased, normalised), the canonical table (the same three), the table's own
// entry (read as a whole number), the first table number of a municipality that
// normalises alike (as its text). Nothing for an empty or unknown name.
std::optional<std::string> numero_por_cidade(std::string_view cidade, const Json& salvos, const TabelaCanonica& tabela);

// The city of a number. Text that is not decimal digits only goes to the table's
// own entries as received. For digits: among the saved keys holding the number, in
// map order, the first that ends in a state part, else the first; then the
// canonical city; then the table's own entry of the text received ("02").
std::optional<std::string> cidade_por_numero(std::string_view numero, const Json& salvos, const TabelaCanonica& tabela);

}  // namespace city_numbers
