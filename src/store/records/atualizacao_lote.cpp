/*
 * Turns the values of a batch edit into one write per row and sums up the outcome as a notice. The
 * form texts are first read by `valor_do_campo`, `valores_da_linha` then adapts the shared values
 * to each row's corral column, `gravar` writes the rows, and `aviso_do_resultado` words the counts
 * and errors. No state is kept between calls, so the caller carries the count of skipped mixed
 * corrals from one step to the other.
 */
#include "store/records/atualizacao_lote.hpp"

#include <exception>

#include "core/text/text_utils.hpp"
#include "store/database.hpp"

namespace atualizacao_lote {

namespace {

std::string juntar(const std::vector<std::string>& partes, std::string_view separador) {
    std::string out;
    for (const auto& p : partes) {
        if (!out.empty()) out += separador;
        out += p;
    }
    return out;
}

bool mostra_curral_misto(std::string_view curral_exibido) {
    const std::string alto = text::upper(curral_exibido);
    return text::contains(alto, "M:") || text::contains(alto, "F:");
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& CAMPOS() {
    static const std::vector<std::pair<std::string, std::string>> campos = {
        {"gta", "G.T.A."},
        {"fazenda", "NOME DA FAZENDA"},
        {"prop_origem", "PROP. (ORIGEM)"},
        {"resp_recebimento", "RESP. RECEBIMENTO"},
        {"prop_destino", "PROP. (DESTINO)"},
        {"municipio", "MUNICÍPIO (ORIGEM)"},
        {"hora", "HORA"},
        {"curral", "CURRAL"},
    };
    return campos;
}

// The trim comes before the comparison, so " 0 " clears the column too, while "00" is stored as
// text.
std::optional<std::string> valor_do_campo(std::string_view texto) {
    const std::string t = text::trim(texto);
    if (t.empty()) return std::nullopt;
    if (t == "0") return std::string();
    return t;
}

std::string texto_confirmacao(std::size_t registros, const Json& valores) {
    std::string texto = "Deseja atualizar " + std::to_string(registros) + " registros com os dados preenchidos?\n";
    for (auto it = valores.begin(); it != valores.end(); ++it)
        texto += "\n- " + it.key() + ": " + database::cell_text(it.value());
    return texto;
}

// With {"HORA": "08:00", "CURRAL": "5"} and `alvo` "CURRAL_MACHOS", the row receives HORA "08:00"
// and CURRAL_MACHOS "5". The other values pass through unchanged in all cases.
ValoresDaLinha valores_da_linha(const Json& novos, const std::optional<std::string>& alvo,
                                std::string_view curral_exibido) {
    ValoresDaLinha out;
    out.valores = novos;
    auto curral = out.valores.find("CURRAL");
    if (curral == out.valores.end()) return out;
    // Copied before the erase, which ends the life of the element the iterator points to.
    Json valor = *curral;
    out.valores.erase(curral);
    if (alvo == "CURRAL" || alvo == "CURRAL_MACHOS" || alvo == "CURRAL_FEMEAS") {
        out.valores[*alvo] = std::move(valor);
    } else if (mostra_curral_misto(curral_exibido)) {
        out.curral_misto_ignorado = true;
    } else {
        out.valores["CURRAL"] = std::move(valor);
    }
    return out;
}

Resultado gravar(const std::vector<Alvo>& alvos) {
    Resultado r;
    for (const auto& alvo : alvos) {
        // A row with nothing to write counts neither as a success nor as an error.
        if (!alvo.valores.is_object() || alvo.valores.empty()) continue;
        OpResult gravado;
        try {
            gravado = database::atualizar_lote(alvo.id, alvo.valores);
        } catch (const std::exception& e) {
            // An exception becomes this row's failure, so the rows after it are still written.
            gravado = OpResult::failure(e.what());
        }
        if (gravado) ++r.sucessos;
        else if (!gravado.message.empty()) r.erros.push_back(gravado.message);
    }
    return r;
}

Aviso aviso_do_resultado(const Resultado& resultado, int mistos_ignorados) {
    // A single written row is enough for the success notice; errors of other rows are then added
    // to its text. With 2 written and 1 mixed corral skipped, the text starts "2 registros
    // atualizados com sucesso; 1 registro(s)".
    if (resultado.sucessos == 0) {
        return {false, "Erro na Atualização em Lote",
                resultado.erros.empty() ? std::string("Nenhum registro atualizado") : juntar(resultado.erros, "; ")};
    }
    std::string texto = std::to_string(resultado.sucessos) + " registros atualizados com sucesso";
    if (mistos_ignorados > 0)
        texto += "; " + std::to_string(mistos_ignorados) +
                 " registro(s) com curral M/F misto foram ignorados para evitar alterar o outro curral";
    if (!resultado.erros.empty()) texto += "; erros: " + juntar(resultado.erros, "; ");
    return {true, "Sucesso", texto};
}

Aviso aviso_de_falha_fatal(std::string_view erro) { return {false, "Erro Fatal", std::string(erro)}; }

}  // namespace atualizacao_lote
