/*
 * Turns the JSON text of a brand register into entries of a city and its brands. Each brand value
 * passes through one text conversion, so 745, "745" and "745.0" end up equal. Odd items are
 * skipped, flagged or counted instead of failing the whole read.
 */
#include "store/registers/registro_ferros.hpp"

#include "core/text/text_utils.hpp"
#include "store/database.hpp"

namespace registro_ferros {

std::string texto_do_ferro(std::string_view ferro) {
    std::string s = text::trim(ferro);
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.erase(s.size() - 2);
    return text::trim(s);
}

std::optional<std::string> ferro_do_json(const Json& valor) {
    if (valor.is_string()) return texto_do_ferro(valor.get<std::string>());
    if (valor.is_number()) return texto_do_ferro(database::cell_text(valor));
    return std::nullopt;
}

LeituraRegistro ler_registro_ferros(std::string_view conteudo) {
    LeituraRegistro out;
    const std::optional<Json> data = json_utils::parse(text::trim(conteudo));
    if (!data) {
        out.erro = "conteúdo não é um JSON válido";
        return out;
    }
    out.ok = true;
    if (!data->is_array()) return out;
    for (const Json& item : *data) {
        if (!item.is_object()) continue;
        EntradaRegistro e;
        if (auto c = item.find("cidade"); c != item.end()) {
            // A null "cidade" also lands in the else branch, so it is flagged as non-text and not
            // treated as missing.
            if (c->is_string()) e.cidade = text::trim(c->get<std::string>());
            else e.cidade_nao_texto = true;
        }
        if (auto f = item.find("ferros"); f != item.end() && f->is_array()) {
            e.ferros_em_lista = true;
            for (const Json& v : *f) {
                std::optional<std::string> ferro = ferro_do_json(v);
                // Null, booleans and nested values are counted as ignored, while a blank brand or
                // a lone ".0" comes back as empty text and is dropped uncounted.
                if (!ferro) ++out.ferros_ignorados;
                else if (!ferro->empty()) e.ferros.push_back(std::move(*ferro));
            }
        }
        out.entradas.push_back(std::move(e));
    }
    return out;
}

LeituraRegistro ler_registro_ferros_arquivo(const fs::path& caminho) {
    const std::optional<std::string> conteudo = json_utils::read_text(caminho);
    if (!conteudo) {
        LeituraRegistro out;
        out.erro = "não foi possível ler " + caminho.filename().string();
        return out;
    }
    return ler_registro_ferros(*conteudo);
}

}  // namespace registro_ferros
