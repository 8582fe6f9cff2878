#pragma once
// How the register's windows show and search brands: the register brought to
// cities with their brands (any shape the file has had), the tree's city and
// brand filters, and the selection window's search.
//
// A search holding the digit 0 asks for one number: "010" and "10" both find
// 10, 010 and 0010, never 100. Without a 0 the tree's brand filter is a prefix
// ("5" finds 5, 51, 5A, not 15) and the selection window's search a substring.

#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"

namespace ferros_busca {

struct FerroArvore {
    std::string texto;   // the brand's text form
    std::string maiusc;  // upper-cased, what the filter compares
    bool digitos = false;
};

struct CidadeArvore {
    std::string cidade;               // as stored ("Sem cidade", "Desconhecida" for the nameless)
    std::string chave;                // trimmed and upper-cased: the order and the city filter
    std::vector<FerroArvore> ferros;  // in file order
};

// The register's cities as the tree shows them, ordered by `chave` (entries of
// one name keep their file order): the list of {"cidade", "ferros"} entries (an
// element that is not an object becomes "Sem cidade" holding its text; an entry
// without a city shows under "Desconhecida"), or an object of city to brand
// list (an empty city is "Sem cidade"). Anything else has no cities.
std::vector<CidadeArvore> cidades_do_registro(const Json& doc);

// The brand filter of the tree (filter trimmed and upper-cased by the caller).
bool casa_filtro_ferro(const FerroArvore& ferro, std::string_view filtro);

// The cities and brands to show under both filters (each trimmed and
// upper-cased here). A city keeps its matching brands, ordered by number when
// all of them are digits, else as text; a city without a match goes when a
// brand filter is set, and a city without brands shows only without one.
std::vector<CidadeArvore> filtrar(const std::vector<CidadeArvore>& cidades, std::string_view filtro_cidade,
                                  std::string_view filtro_ferro);

// The selection window's search: `busca` trimmed and lower-cased by the caller,
// compared with the brand lower-cased. An empty search finds every brand.
bool casa_busca(std::string_view ferro_minusc, std::string_view busca);

}  // namespace ferros_busca
