/*
 * Turns stored corral and count text into values for an edit form, and tells which half of a mixed
 * corral a search term names. Both corral functions clean and trim the stored text, split it by
 * its "M:" and "F:" numbers, and let misto() choose the branch. The only state kept between calls
 * is a constant table of field names.
 */
#include "edicao_registro.hpp"

#include "text_utils.hpp"

namespace edicao_registro {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Case-sensitive, with the colon directly after the letter. A match without digits doesn't end the
// scan, and zeros are kept: "M: 05 F:7" gives "05" for 'M'.
std::optional<std::string> numero_apos(std::string_view s, char letra) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] != letra || s[i + 1] != ':') continue;
        std::size_t j = i + 2;
        while (j < s.size() && is_blank(s[j])) ++j;
        std::size_t k = j;
        while (k < s.size() && is_digit(s[k])) ++k;
        if (k > j) return std::string(s.substr(j, k - j));
    }
    return std::nullopt;
}

}  // namespace

// The result isn't trimmed, only the "nan" test is, so callers trim it themselves.
std::string limpar_valor(std::string_view valor) {
    std::string v = text::replace_all(std::string(valor), ".0", "");
    if (text::lower(text::trim(v)) == "nan") return "";
    return v;
}

PartesCurral partes_curral(std::string_view curral) { return {numero_apos(curral, 'M'), numero_apos(curral, 'F')}; }

long long contagem(std::string_view valor) {
    const std::string v = text::trim(text::replace_all(std::string(valor), ".0", ""));
    // Signs, letters or inner blanks make the count 0, as does a number parse_int rejects; "12.0"
    // has already become "12" here.
    if (!text::is_ascii_digits(v)) return 0;
    return text::parse_int(v).value_or(0);
}

std::string sem_zeros_a_esquerda(std::string_view numero) {
    const auto p = numero.find_first_not_of('0');
    // Empty and all-zero input both find no other digit and give "0".
    return p == std::string_view::npos ? std::string("0") : std::string(numero.substr(p));
}

CurraisDoFormulario currais_para_edicao(std::string_view curral_armazenado) {
    const std::string curral = text::trim(limpar_valor(curral_armazenado));
    const PartesCurral partes = partes_curral(curral);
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
    // Equal flags mean that both halves match or neither does, so the term singles out no side.
    // With "M:05 F:7", "5" gives 'M', while "M:5 F:05" gives 0.
    if (machos == femeas) return 0;
    return machos ? 'M' : 'F';
}

const std::vector<std::pair<std::string, std::string>>& CAMPOS_EDICAO() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Each pair is form key, then record column.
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

}  // namespace edicao_registro
