/*
 * Converts both ways between the entry form and stored records. On saving, typed fields become a
 * JSON record with display column names, a combined corral and a computed total. On display, a
 * record becomes one row of grid texts, where the corral is worked out first because it can blank
 * the count of one sex. Both directions read counts through the same digit-only parser, so
 * malformed numbers count as zero either way.
 */
#include "form_record.hpp"

#include <array>
#include <regex>

#include "database.hpp"
#include "text_utils.hpp"
#include "utils.hpp"

namespace form_record {

namespace {

// The first entry with the key wins; an absent key reads the same as an empty field.
std::string campo(const CamposFormulario& campos, std::string_view chave) {
    for (const auto& [k, v] : campos)
        if (k == chave) return v;
    return "";
}

std::string texto(const Json& registro, const char* chave) {
    auto it = registro.find(chave);
    return it == registro.end() ? std::string() : database::cell_text(*it);
}

// A stored value as the grid shows it: one trailing ".0" dropped.
std::string sem_ponto_zero_final(std::string s) {
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}

// A corral value: every ".0" removed, trimmed, "nan"/"none" as nothing, and the
// leading zeros of an all-digit value dropped ("05" -> "5", "000" -> "0").
std::string limpar_curral(std::string_view valor) {
    std::string s = text::trim(text::replace_all(std::string(valor), ".0", ""));
    const std::string baixo = text::lower(s);
    if (baixo == "nan" || baixo == "none") return "";
    if (text::is_ascii_digits(s)) {
        const auto primeiro = s.find_first_not_of('0');
        s = primeiro == std::string::npos ? "0" : s.substr(primeiro);
    }
    return s;
}

// The digits after the first "M:" (or "F:") of a corral text, any case, blanks
// allowed between; "" when it has none.
std::string numero_apos(const std::string& curral, char letra) {
    static const std::regex machos(R"([Mm]:\s*(\d+))");
    static const std::regex femeas(R"([Ff]:\s*(\d+))");
    std::smatch m;
    // The match holds iterators into the searched string, so m is only usable while curral lives;
    // the digits are copied out before returning.
    if (!std::regex_search(curral, m, letra == 'M' ? machos : femeas)) return "";
    return limpar_curral(m[1].str());
}

// The male-corral and female-corral columns, first present and non-empty wins.
std::string primeiro_curral(const Json& registro, std::initializer_list<const char*> colunas) {
    // The list order is the priority: a column that is present but cleans to nothing falls through
    // to the next spelling.
    for (const char* c : colunas) {
        if (!registro.contains(c)) continue;
        std::string v = limpar_curral(texto(registro, c));
        if (!v.empty()) return v;
    }
    return "";
}

// Which counts a row may show; Machos and Femeas make textos_da_linha zero the opposite one.
enum class Metade { Ambas, Machos, Femeas };

struct CurralExibido {
    std::string texto;
    Metade metade = Metade::Ambas;
};

// Merges the general corral text with the per-sex columns. With CURRAL "M:05 F:7" and no other
// columns, the halves read "5" and "7" and the cell shows "M:5/F:7".
CurralExibido curral_exibido(const Json& registro) {
    const std::string principal_texto = limpar_curral(texto(registro, "CURRAL"));
    std::string macho = primeiro_curral(registro, {"CURRAL_MACHOS", "CURRALMACHOS", "CURRAL_M"});
    std::string femea = primeiro_curral(registro, {"CURRAL_FEMEAS", "CURRALFEMEAS", "CURRAL_F"});
    const std::string macho_no_texto = numero_apos(principal_texto, 'M');
    const std::string femea_no_texto = numero_apos(principal_texto, 'F');
    // The dedicated column has priority; the number inside the general text only fills a gap.
    if (macho.empty()) macho = macho_no_texto;
    if (femea.empty()) femea = femea_no_texto;
    // A general corral without M: or F: numbers is shown as it is, ahead of the per-sex columns,
    // and keeps both counts.
    if (!principal_texto.empty() && macho_no_texto.empty() && femea_no_texto.empty()) return {principal_texto};
    if (!macho.empty() && !femea.empty()) return {"M:" + macho + "/F:" + femea};
    // With one side known, the bare number is shown and the side travels in metade instead of in
    // the text.
    if (!macho.empty()) return {macho, Metade::Machos};
    if (!femea.empty()) return {femea, Metade::Femeas};
    return {};
}

long long contagem_exibida(const Json& registro, const char* chave) {
    const std::string s = text::trim(text::replace_all(texto(registro, chave), ".0", ""));
    return contagem_digitada(s);
}

// Zero is shown as a blank cell.
std::string numero_ou_vazio(long long n) { return n > 0 ? std::to_string(n) : std::string(); }

}  // namespace

// The prefixes appear only when both sides are filled: "5" and "7" give "M:5 F:7", while "5" alone
// stays "5" whichever side it came from. Two blanks give "".
std::string curral_misto(std::string_view curral_machos, std::string_view curral_femeas) {
    const std::string m = text::trim(curral_machos);
    const std::string f = text::trim(curral_femeas);
    if (!m.empty() && !f.empty()) return "M:" + m + " F:" + f;
    return m.empty() ? f : m;
}

long long contagem_digitada(std::string_view texto_digitado) {
    const std::string s = text::trim(texto_digitado);
    if (!text::is_ascii_digits(s)) return 0;
    return text::parse_int(s).value_or(0);
}

// Builds the record in steps that depend on their order: fill each key, derive the corral, rename,
// then total. The renaming must come before the total, which reads the counts under their display
// names.
RegistroFormulario registro_do_formulario(const CamposFormulario& campos, std::string_view especie,
                                          std::string_view data, std::string_view observacao) {
    RegistroFormulario out;
    Json& r = out.registro;
    // Every field under its upper-cased form key, in the form's order.
    static constexpr std::array<const char*, 16> kChaves = {
        "gta",     "fazenda",       "especie", "prop_origem",   "municipio", "prop_destino", "marca", "resp_recebimento",
        "ferro",   "hora",          "machos",  "curral_machos", "femeas",    "curral_femeas", "curral", "observacoes"};
    for (const char* chave : kChaves) {
        // The observation comes from its own argument; an entry for it in campos is ignored.
        // Absent fields are still stored as "", which the string reads further down rely on.
        const std::string valor = std::string_view(chave) == "observacoes" ? std::string(observacao) : campo(campos, chave);
        r[text::upper(chave)] = valor;
    }

    // Any one of the four values is enough to avoid the flag. The record is completed even when it
    // is set, so the caller decides what to do with it.
    if (r["FERRO"].get<std::string>().empty() && r["CURRAL"].get<std::string>().empty() &&
        r["CURRAL_MACHOS"].get<std::string>().empty() && r["CURRAL_FEMEAS"].get<std::string>().empty())
        out.falta_ferro_e_curral = true;
    // A corral typed in the general field wins; the per-sex values are combined only when it is
    // empty.
    if (r["CURRAL"].get<std::string>().empty())
        r["CURRAL"] = curral_misto(r["CURRAL_MACHOS"].get<std::string>(), r["CURRAL_FEMEAS"].get<std::string>());

    // The general fields move to their record names, each to the end.
    static constexpr std::array<std::pair<const char*, const char*>, 9> kNomes = {{
        {"GTA", "G.T.A."},
        {"FAZENDA", "NOME DA FAZENDA"},
        {"PROP_ORIGEM", "PROP. (ORIGEM)"},
        {"RESP_RECEBIMENTO", "RESP. RECEBIMENTO"},
        {"PROP_DESTINO", "PROP. (DESTINO)"},
        {"MUNICIPIO", "MUNICÍPIO (ORIGEM)"},
        {"ESPECIE", "ESPÉCIE"},
        {"MACHOS", "MACHOS"},
        {"FEMEAS", "FÊMEAS"},
    }};
    for (const auto& [de, para] : kNomes) {
        // The value is copied before the erase because MACHOS maps to itself: erasing first would
        // lose the count.
        Json valor = r[de];
        r.erase(de);
        r[para] = std::move(valor);
    }
    r["OBSERVAÇÕES"] = std::string(observacao);

    // For this species the total is fixed at "0" and the typed counts are left untouched.
    if (especie == ESPECIE_OBSERVACOES) {
        r["TOTAL"] = "0";
    } else {
        long long soma = 0;
        for (const char* chave : {"MACHOS", "FÊMEAS"}) {
            const long long n = contagem_digitada(r[chave].get<std::string>());
            // Zero and non-numeric counts are stored as blank: "12" males and "abc" females give
            // "12", "" and a TOTAL of "12".
            if (n == 0) r[chave] = "";
            soma += n;
        }
        r["TOTAL"] = std::to_string(soma);
    }
    r["DATA"] = std::string(data);
    // Replaces the species taken from the form fields with the argument, so the argument decides
    // what is stored.
    r["ESPÉCIE"] = std::string(especie);
    return out;
}

std::vector<std::string> textos_da_linha(const Json& registro) {
    const CurralExibido curral = curral_exibido(registro);
    long long machos = contagem_exibida(registro, "MACHOS");
    long long femeas = contagem_exibida(registro, "FÊMEAS");
    // Done before the total is formed, so the hidden count is left out of it too: 12 males and 3
    // females on a males-only corral show 12, blank and 12.
    if (curral.metade == Metade::Machos) femeas = 0;
    if (curral.metade == Metade::Femeas) machos = 0;
    const auto t = [&](const char* chave) { return sem_ponto_zero_final(texto(registro, chave)); };
    std::string gta = t("G.T.A.");
    // The trailing ".0" is already gone, so a stored "0.0" is blanked as well.
    if (gta == "0") gta.clear();
    // The cell order is fixed, from the hour to the G.T.A., and callers must read the cells by
    // that position.
    return {t("HORA"),
            curral.texto,
            t("FERRO"),
            t("MARCA"),
            numero_ou_vazio(machos),
            numero_ou_vazio(femeas),
            numero_ou_vazio(machos + femeas),
            t("MUNICÍPIO (ORIGEM)"),
            t("PROP. (DESTINO)"),
            t("PROP. (ORIGEM)"),
            gta};
}

// Returns the matching word, not its colour. The text is upper-cased before the search, and when
// it contains several words the first in COLOR_MAP's iteration order wins.
std::optional<std::string> tag_de_cor(std::string_view marca) {
    const std::string alto = text::upper(marca);
    for (const auto& [palavra, cor] : utils::COLOR_MAP)
        if (text::contains(alto, palavra)) return std::string(palavra);
    return std::nullopt;
}

}  // namespace form_record
