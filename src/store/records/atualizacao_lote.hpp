#pragma once
// The batch update of the record grid: the values filled into the entry form
// applied to every selected record. This module holds its rules: which form
// fields it takes, the confirmation text, where each row's corral goes, the
// writes (one record after the other, each through the store) and the text of
// the result. The window (ui_ops_edit) reads the form and shows the boxes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/json_utils.hpp"

namespace atualizacao_lote {

// Form key to record column, in the order the values are collected ("curral" is
// the default corral entry). The date and the species follow them.
const std::vector<std::pair<std::string, std::string>>& CAMPOS();

// A field's text, trimmed: "0" clears the column, an empty text leaves it
// alone (nothing), any other text sets it.
std::optional<std::string> valor_do_campo(std::string_view texto);

// "Deseja atualizar <n> registros com os dados preenchidos?", a blank line, then
// one line "- <column>: <value>" per value, in the values' order.
std::string texto_confirmacao(std::size_t registros, const Json& valores);

// The values one row receives. "CURRAL" goes under the column through which the
// row shows its corral (`alvo`: "CURRAL", "CURRAL_MACHOS" or "CURRAL_FEMEAS");
// without one, a row showing a mixed corral ("M:"/"F:" in its corral cell, any
// case) leaves its corral alone, so the other sex's corral is never overwritten.
struct ValoresDaLinha {
    Json valores = Json::object();
    bool curral_misto_ignorado = false;
};
ValoresDaLinha valores_da_linha(const Json& novos, const std::optional<std::string>& alvo,
                                std::string_view curral_exibido);

struct Alvo {
    std::string id;  // grid row id
    Json valores;    // empty: nothing to write for this row
};

struct Resultado {
    int sucessos = 0;
    std::vector<std::string> erros;  // the store's messages, the empty ones left out
};

// Writes each row with values through the store (`atualizar_lote`, which writes
// only the columns its file has), in order; a failure does not stop the others.
Resultado gravar(const std::vector<Alvo>& alvos);

// What the window shows at the end.
struct Aviso {
    bool sucesso = false;
    std::string titulo;
    std::string texto;
};
Aviso aviso_do_resultado(const Resultado& resultado, int mistos_ignorados);
Aviso aviso_de_falha_fatal(std::string_view erro);

}  // namespace atualizacao_lote
