/*
 * Turns the register's JSON into cities with their brands and decides which of them a filter or a
 * search text finds. cidades_do_registro stores the upper-cased forms and the digit flag beside
 * each text, so filtrar works on those and needs no JSON. filtrar copies what matches into a new
 * list and leaves its input as it was, asking casa_filtro_ferro about each brand. casa_busca
 * stands apart and compares plain texts. No state is kept between calls.
 */
#include "store/registers/ferros_busca.hpp"

#include <algorithm>

#include "core/text/text_utils.hpp"
#include "store/registers/ferros_cidade_store.hpp"

namespace ferros_busca {

namespace {

FerroArvore ferro_de(const Json& valor) {
    FerroArvore f;
    f.texto = ferros_cidade::texto_ferro(valor);
    f.maiusc = text::upper(f.texto);
    f.digitos = text::is_ascii_digits(f.texto);
    return f;
}

CidadeArvore cidade(std::string nome, const Json* ferros) {
    CidadeArvore c;
    // The key is made before the name is moved away on the next line; swapped, it would come from
    // a moved-from string.
    c.chave = text::upper(text::trim(nome));
    c.cidade = std::move(nome);
    // A null pointer or a value that is not a list leaves the city without brands.
    if (ferros && ferros->is_array()) {
        c.ferros.reserve(ferros->size());
        for (const auto& f : *ferros) c.ferros.push_back(ferro_de(f));
    }
    return c;
}

// A text without its leading zeros; a text of zeros alone is "0".
std::string_view sem_zeros(std::string_view s) {
    const auto p = s.find_first_not_of('0');
    return p == std::string_view::npos ? std::string_view("0") : s.substr(p);
}

bool so_zeros(std::string_view s) { return !s.empty() && s.find_first_not_of('0') == std::string_view::npos; }

// Digits compared as numbers of any length: fewer significant digits first.
bool menor_numero(const FerroArvore& a, const FerroArvore& b) {
    const auto x = sem_zeros(a.texto), y = sem_zeros(b.texto);
    // Without leading zeros the longer number is the larger, so 9 stands before 10; at equal
    // length text order is number order. 007 and 7 tie and keep their file order.
    if (x.size() != y.size()) return x.size() < y.size();
    return x < y;
}

}  // namespace

std::vector<CidadeArvore> cidades_do_registro(const Json& doc) {
    std::vector<CidadeArvore> out;
    if (doc.is_array()) {
        out.reserve(doc.size());
        for (const auto& e : doc) {
            if (!e.is_object()) {
                const Json unico = Json::array({e});
                out.push_back(cidade("Sem cidade", &unico));
                continue;
            }
            std::string nome = json_utils::get_text(e, "cidade");
            if (text::trim(nome).empty()) nome = "Desconhecida";
            const auto it = e.find("ferros");
            out.push_back(cidade(std::move(nome), it == e.end() ? nullptr : &*it));
        }
    } else if (doc.is_object()) {
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            std::string nome = text::trim(it.key());
            if (nome.empty()) nome = "Sem cidade";
            out.push_back(cidade(std::move(nome), &it.value()));
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const CidadeArvore& a, const CidadeArvore& b) { return a.chave < b.chave; });
    return out;
}

bool casa_filtro_ferro(const FerroArvore& ferro, std::string_view filtro) {
    if (filtro.empty()) return true;
    if (filtro.find('0') == std::string_view::npos)
        return std::string_view(ferro.maiusc).substr(0, filtro.size()) == filtro;
    if (ferro.maiusc == filtro) return true;
    if (so_zeros(ferro.maiusc)) return false;
    return sem_zeros(ferro.maiusc) == sem_zeros(filtro);
}

std::vector<CidadeArvore> filtrar(const std::vector<CidadeArvore>& cidades, std::string_view filtro_cidade,
                                  std::string_view filtro_ferro) {
    const std::string fc = text::upper(text::trim(filtro_cidade));
    const std::string ff = text::upper(text::trim(filtro_ferro));
    std::vector<CidadeArvore> out;
    for (const auto& c : cidades) {
        if (!fc.empty() && c.chave.find(fc) == std::string::npos) continue;
        CidadeArvore mostrada;
        mostrada.cidade = c.cidade;
        mostrada.chave = c.chave;
        for (const auto& f : c.ferros)
            if (casa_filtro_ferro(f, ff)) mostrada.ferros.push_back(f);
        if (!ff.empty() && mostrada.ferros.empty()) continue;
        // Judged on the brands left after the filter: 9, 10 and 5A sort as text (10, 5A, 9), while
        // a filter that drops 5A gives 9, 10. An empty list counts as all digits, with nothing to
        // sort.
        const bool numeros =
            std::all_of(mostrada.ferros.begin(), mostrada.ferros.end(), [](const FerroArvore& f) { return f.digitos; });
        if (numeros) std::stable_sort(mostrada.ferros.begin(), mostrada.ferros.end(), menor_numero);
        else
            std::stable_sort(mostrada.ferros.begin(), mostrada.ferros.end(),
                             [](const FerroArvore& a, const FerroArvore& b) { return a.texto < b.texto; });
        out.push_back(std::move(mostrada));
    }
    return out;
}

bool casa_busca(std::string_view ferro_minusc, std::string_view busca) {
    if (busca.empty()) return true;
    if (busca.find('0') == std::string_view::npos) return ferro_minusc.find(busca) != std::string_view::npos;
    return ferro_minusc == busca || sem_zeros(ferro_minusc) == sem_zeros(busca);
}

}  // namespace ferros_busca
