/*
 * Gathers what is known about a GTA into one context, from a stored GTA or from a whole table of
 * records indexed by chave_busca, so a lookup in that index has to build its key the same way.
 */
#include "store/gta/gta_context.hpp"

#include <optional>

#include "core/text/text_utils.hpp"
#include "core/utils.hpp"

namespace gta_context {

std::string chave_busca(std::string_view gta) { return utils::formatar_para_impressao(text::trim(gta)); }

Contexto de_gta_guardada(const db_gta::GtaGuardada& g) {
    return {{"ESPÉCIE", text::trim(g.especie)},
            {"NOME DA FAZENDA", text::trim(g.fazenda)},
            {"PROP. (ORIGEM)", text::trim(g.prop_origem)},
            {"MUNICÍPIO (ORIGEM)", text::trim(g.municipio)},
            {"PROP. (DESTINO)", text::trim(g.prop_destino)}};
}

std::map<std::string, Contexto> indexar(const TextTable& tabela) {
    std::map<std::string, Contexto> indice;
    auto c_gta = tabela.column_index("G.T.A.");
    if (!c_gta) c_gta = tabela.column_index("GTA");
    if (!c_gta) return indice;
    auto c_municipio = tabela.column_index("MUNICÍPIO (ORIGEM)");
    if (!c_municipio) c_municipio = tabela.column_index("MUNICIPIO (ORIGEM)");
    // Same order as CAMPOS, because the loop below pairs the two arrays by position; reordering
    // one alone would put values under the wrong names.
    const std::optional<std::size_t> colunas[4] = {tabela.column_index("NOME DA FAZENDA"),
                                                   tabela.column_index("PROP. (ORIGEM)"), c_municipio,
                                                   tabela.column_index("PROP. (DESTINO)")};
    for (std::size_t r = 0; r < tabela.row_count(); ++r) {
        const std::string gta = text::trim(tabela.cell(r, *c_gta));
        if (gta.empty()) continue;
        const std::string chave = chave_busca(gta);
        // The key decides what a duplicate is: "640388.0" after "640388" is skipped and the
        // earlier row stays.
        if (indice.count(chave)) continue;
        Contexto ctx;
        // A column the table lacks still gives its field, as empty text.
        for (int i = 0; i < 4; ++i) ctx[CAMPOS[i]] = colunas[i] ? text::trim(tabela.cell(r, *colunas[i])) : "";
        indice.emplace(chave, std::move(ctx));
    }
    return indice;
}

}  // namespace gta_context
