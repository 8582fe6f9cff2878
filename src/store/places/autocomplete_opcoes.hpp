#pragma once
// Matching rule of the drop-down completion of entry fields (municipalities,
// farms, owners): accent-free and case-free, whole-text prefixes first, then
// options with a word that begins with the typed text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace autocomplete_opcoes {

inline constexpr std::size_t LIMITE_SUGESTOES = 20;

struct OpcaoNormalizada {
    std::string texto;                // the option, trimmed: what the list shows and the entry gets
    std::string normal;               // accent-free, lower case
    std::vector<std::string> tokens;  // runs of a-z and 0-9 in `normal`
};

// Accents removed, then lower case ("Conceição" -> "conceicao").
std::string normalizar(std::string_view texto);

// Every non-blank option, trimmed and normalised, in list order.
std::vector<OpcaoNormalizada> normalizar_opcoes(const std::vector<std::string>& opcoes);

// The options for a typed text, in list order within each group: those whose
// normalised text begins with it, then those with a token that begins with it;
// at most `limite` in all, and the walk stops at `limite` prefix matches. A blank
// typed text gives none; a typed text holding a blank can only match prefixes.
std::vector<std::string> filtrar(const std::vector<OpcaoNormalizada>& opcoes, std::string_view digitado,
                                 std::size_t limite = LIMITE_SUGESTOES);

}  // namespace autocomplete_opcoes
