/*
 * Turns stored corral and count texts into what the edit form shows, and guards the later save
 * against a row that changed meanwhile. Corral texts go through limpar_valor and a trim before
 * partes_curral splits them, and both the form filling and the side search decide from that split.
 * The save compares the cells kept at opening with a fresh read and hands the record to the store
 * under the same lock.
 */
#include "store/records/edicao_registro.hpp"

#include <exception>

#include "core/text/text_utils.hpp"
#include "store/database.hpp"
#include "store/records/grid_rows.hpp"

namespace edicao_registro {

namespace {


// The digits after an upper-case "M:" or "F:" (a lower-case one is not a corral side here).
std::optional<std::string> numero_apos(std::string_view s, char letra) {
    return grid_rows::sex_corral_digits(s, letra, false);
}

}  // namespace

std::string limpar_valor(std::string_view valor) {
    std::string v = text::replace_all(std::string(valor), ".0", "");
    // The test runs on a trimmed copy, but the value goes back with its blanks, so callers that
    // compare it trim it themselves.
    if (text::lower(text::trim(v)) == "nan") return "";
    return v;
}

PartesCurral partes_curral(std::string_view curral) { return {numero_apos(curral, 'M'), numero_apos(curral, 'F')}; }

long long contagem(std::string_view valor) {
    const std::string v = text::trim(text::replace_all(std::string(valor), ".0", ""));
    if (!text::is_ascii_digits(v)) return 0;
    return text::parse_int(v).value_or(0);
}

std::string sem_zeros_a_esquerda(std::string_view numero) {
    const auto p = numero.find_first_not_of('0');
    return p == std::string_view::npos ? std::string("0") : std::string(numero.substr(p));
}

CurraisDoFormulario currais_para_edicao(std::string_view curral_armazenado) {
    const std::string curral = text::trim(limpar_valor(curral_armazenado));
    const PartesCurral partes = partes_curral(curral);
    // One side is enough to count as mixed: "M:3" gives an empty default corral, "3" for the males
    // and "" for the females.
    if (partes.misto()) return {"", partes.machos.value_or(""), partes.femeas.value_or("")};
    return {curral, "", ""};
}

char lado_buscado(std::string_view curral_armazenado, std::string_view termo_curral) {
    const std::string termo = text::trim(termo_curral);
    if (termo.empty()) return 0;
    const PartesCurral partes = partes_curral(text::trim(limpar_valor(curral_armazenado)));
    if (!partes.misto()) return 0;
    const std::string chave = sem_zeros_a_esquerda(termo);
    const bool machos = partes.machos && sem_zeros_a_esquerda(*partes.machos) == chave;
    const bool femeas = partes.femeas && sem_zeros_a_esquerda(*partes.femeas) == chave;
    // Equal flags mean that neither side or both sides match; "M:3 F:03" searched for "3" cannot
    // be told apart and gives 0.
    if (machos == femeas) return 0;
    return machos ? 'M' : 'F';
}

const std::vector<std::pair<std::string, std::string>>& CAMPOS_EDICAO() {
    static const std::vector<std::pair<std::string, std::string>> campos = {
        {"gta", "G.T.A."},
        {"fazenda", "NOME DA FAZENDA"},
        {"prop_origem", "PROP. (ORIGEM)"},
        {"resp_recebimento", "RESP. RECEBIMENTO"},
        {"municipio", "MUNICÍPIO (ORIGEM)"},
        {"prop_destino", "PROP. (DESTINO)"},
        {"ferro", "FERRO"},
        {"hora", "HORA"},
        {"machos", "MACHOS"},
        {"femeas", "FÊMEAS"},
        {"marca", "MARCA"},
    };
    return campos;
}

OpResult atualizar_se_inalterado(const RegistroAberto& aberto, const Json& registro) {
    try {
        // Held until the function returns, so no writer that takes this lock can alter the row
        // between the comparison and the update.
        auto hold = database::csv_lock();
        auto agora = database::safe_read_csv(aberto.arquivo);
        if (agora && aberto.linha < agora.table.row_count()) {
            const TextTable& t = agora.table;
            for (const auto& [coluna, valor] : aberto.lido) {
                const auto c = t.column_index(coluna);
                // A column that has since disappeared counts as a change too, just like a
                // differing cell.
                if (!c || t.cell(aberto.linha, *c) != valor) return OpResult::failure(std::string(REGISTRO_ALTERADO));
            }
        }
        return database::atualizar_lote(aberto.id, registro);
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
}

}  // namespace edicao_registro
