/*
 * Prepares options for searching and filters them by a typed text. `normalizar_opcoes` stores each
 * option's normalised text and tokens, and `filtrar` passes the typed text through the same
 * `normalizar`, so both sides compare in one form. Nothing is kept between calls.
 */
#include "store/places/autocomplete_opcoes.hpp"

#include "core/text/text_utils.hpp"

namespace autocomplete_opcoes {

namespace {

bool is_token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Any other character ends a token: "faz. sao joao 2" gives "faz", "sao", "joao" and "2".
std::vector<std::string> tokens_of(const std::string& normal) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : normal) {
        if (is_token_char(c)) {
            cur.push_back(c);
        } else if (!cur.empty()) {
            out.push_back(std::move(cur));
            // A moved-from string has no guaranteed content, so it is emptied before reuse.
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

}  // namespace

std::string normalizar(std::string_view texto) { return text::lower(text::remove_accents(texto)); }

std::vector<OpcaoNormalizada> normalizar_opcoes(const std::vector<std::string>& opcoes) {
    std::vector<OpcaoNormalizada> out;
    out.reserve(opcoes.size());
    for (const auto& opcao : opcoes) {
        std::string texto = text::trim(opcao);
        if (texto.empty()) continue;
        std::string normal = normalizar(texto);
        auto tokens = tokens_of(normal);
        out.push_back({std::move(texto), std::move(normal), std::move(tokens)});
    }
    return out;
}

std::vector<std::string> filtrar(const std::vector<OpcaoNormalizada>& opcoes, std::string_view digitado,
                                 std::size_t limite) {
    const std::string typed = normalizar(text::trim(digitado));
    // An empty text would be a prefix of every option.
    if (typed.empty() || limite == 0) return {};
    // Pointers into `opcoes`; only the texts answered are copied.
    std::vector<const std::string*> prefixos, por_token;
    for (const auto& o : opcoes) {
        if (o.normal.starts_with(typed)) {
            prefixos.push_back(&o.texto);
            // Prefix matches alone fill the answer, so no token match could still appear.
            if (prefixos.size() >= limite) break;
        } else if (por_token.size() < limite) {
            for (const auto& tok : o.tokens) {
                if (tok.starts_with(typed)) {
                    por_token.push_back(&o.texto);
                    // One hit is enough; a second matching token would list the option twice.
                    break;
                }
            }
        }
    }
    std::vector<std::string> out;
    for (const auto* p : prefixos) out.push_back(*p);
    for (const auto* p : por_token) {
        // With a limit of 20 and 15 prefix matches, at most 5 token matches follow.
        if (out.size() >= limite) break;
        out.push_back(*p);
    }
    return out;
}

}  // namespace autocomplete_opcoes
