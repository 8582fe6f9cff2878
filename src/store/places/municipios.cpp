/*
 * Translates between a municipality's number and its name using the built-in table
 * MUNICIPIOS_BRASILEIROS_NUMERADO. Numbers go through a hash index and names through a scan of
 * upper-cased texts; each helper structure is built on its first use and then kept for the life of
 * the process. A look-up without a match answers nothing.
 */
#include "store/places/municipios.hpp"

#include <unordered_map>
#include <vector>

#include "core/text/text_utils.hpp"

namespace municipios {

namespace {

const std::unordered_map<std::string_view, std::string_view>& cidade_por_numero() {
    static const auto tabela = [] {
        std::unordered_map<std::string_view, std::string_view> m;
        m.reserve(MUNICIPIOS_BRASILEIROS_NUMERADO.size());
        for (const auto& [numero, cidade] : MUNICIPIOS_BRASILEIROS_NUMERADO) m.emplace(numero, cidade);
        return m;
    }();
    return tabela;
}

// Upper-cased entries in table order, made once: the reverse look-up compares
// against them instead of upper-casing 5,571 texts per call.
const std::vector<std::string>& cidades_maiusculas() {
    static const auto lista = [] {
        std::vector<std::string> v;
        v.reserve(MUNICIPIOS_BRASILEIROS_NUMERADO.size());
        for (const auto& m : MUNICIPIOS_BRASILEIROS_NUMERADO) v.push_back(text::upper(m.cidade));
        return v;
    }();
    return lista;
}

}  // namespace

// The number must match the table's text exactly, leading zeros and spaces included.
std::optional<std::string> get_cidade_por_numero(std::string_view numero) {
    const auto& tabela = cidade_por_numero();
    auto it = tabela.find(numero);
    if (it == tabela.end()) return std::nullopt;
    return std::string(it->second);
}

std::optional<std::string> get_cidade_por_numero(long long numero) {
    return get_cidade_por_numero(std::to_string(numero));
}

// Case does not matter. The position found in the upper-cased list also addresses the table, so
// both must keep the same order.
std::optional<std::string> get_numero_por_cidade(std::string_view cidade) {
    const std::string alvo = text::upper(cidade);
    const auto& maiusculas = cidades_maiusculas();
    for (std::size_t i = 0; i < maiusculas.size(); ++i)
        if (maiusculas[i] == alvo) return std::string(MUNICIPIOS_BRASILEIROS_NUMERADO[i].numero);
    return std::nullopt;
}

}  // namespace municipios
