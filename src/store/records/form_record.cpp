/*
 * Builds the record of a typed lot from the form's texts and derives the display row from such a
 * record. registro_do_formulario copies the fields under upper-cased keys, checks brand and
 * corral, composes the corral, renames the general fields and finally sets total, date and
 * species. These steps depend on their order, since later ones read or overwrite keys set earlier.
 * textos_da_linha composes a missing corral through the same curral_misto, so the row and the
 * record agree.
 */
#include "store/records/form_record.hpp"

#include <array>

#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"

namespace form_record {

namespace {

// The first entry with the key wins, and a missing key reads as empty text.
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

}  // namespace

// A lone side is returned without its letter, so a male corral "12" with no female one gives plain
// "12", not "M:12".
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

RegistroFormulario registro_do_formulario(const CamposFormulario& campos, std::string_view especie,
                                          std::string_view data, std::string_view observacao) {
    RegistroFormulario out;
    Json& r = out.registro;
    // Every field under its upper-cased form key, in the form's order.
    static constexpr std::array<const char*, 16> kChaves = {
        "gta",     "fazenda",       "especie", "prop_origem",   "municipio", "prop_destino", "marca", "resp_recebimento",
        "ferro",   "hora",          "machos",  "curral_machos", "femeas",    "curral_femeas", "curral", "observacoes"};
    for (const char* chave : kChaves) {
        const std::string valor = std::string_view(chave) == "observacoes" ? std::string(observacao) : campo(campos, chave);
        r[text::upper(chave)] = valor;
    }

    // Must run before CURRAL is composed below, while the four texts are still as typed. The
    // record is completed even when the flag is set, so the caller has to test the flag before
    // saving.
    if (r["FERRO"].get<std::string>().empty() && r["CURRAL"].get<std::string>().empty() &&
        r["CURRAL_MACHOS"].get<std::string>().empty() && r["CURRAL_FEMEAS"].get<std::string>().empty())
        out.falta_ferro_e_curral = true;
    // A corral typed in the default field takes precedence; the two sex corrals keep their own
    // keys either way.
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
        // The value is copied out before the erase destroys it. MACHOS keeps its name but is still
        // erased and added again, which moves it behind ESPÉCIE.
        Json valor = r[de];
        r.erase(de);
        r[para] = std::move(valor);
    }
    // A second key next to the unaccented OBSERVACOES, which the first loop already filled with
    // the same text.
    r["OBSERVAÇÕES"] = std::string(observacao);

    if (especie == ESPECIE_OBSERVACOES) {
        r["TOTAL"] = "0";
    } else {
        long long soma = 0;
        for (const char* chave : {"MACHOS", "FÊMEAS"}) {
            const long long n = contagem_digitada(r[chave].get<std::string>());
            // A zero or unreadable count is stored empty, while others keep their typed form:
            // "007" stays "007" and adds 7 to the total.
            if (n == 0) r[chave] = "";
            soma += n;
        }
        r["TOTAL"] = std::to_string(soma);
    }
    r["DATA"] = std::string(data);
    // Replaces the form's own species text; the key already exists from the renaming, so its
    // position does not change and DATA stays last.
    r["ESPÉCIE"] = std::string(especie);
    return out;
}

std::vector<std::string> textos_da_linha(const Json& registro) {
    const auto t = [&](const char* chave) { return sem_ponto_zero_final(texto(registro, chave)); };
    // Trims after the trailing ".0" is gone, so "0" and "0.0" both show as empty, while "00" stays
    // visible.
    const auto zero_vazio = [&](const char* chave) {
        std::string v = text::trim(t(chave));
        return v == "0" ? std::string() : v;
    };
    // The lot's own corral; without one, its two corrals as the save composes them.
    std::string curral = text::trim(texto(registro, "CURRAL"));
    if (curral.empty()) {
        // Here every ".0" is removed, not just a trailing one as in the other cells, before the
        // two sides are composed.
        const auto lado = [&](const char* chave) { return text::trim(text::replace_all(texto(registro, chave), ".0", "")); };
        curral = curral_misto(lado("CURRAL_MACHOS"), lado("CURRAL_FEMEAS"));
    }
    return {t("HORA"),
            curral,
            t("FERRO"),
            t("MARCA"),
            zero_vazio("MACHOS"),
            zero_vazio("FÊMEAS"),
            zero_vazio("TOTAL"),
            t("MUNICÍPIO (ORIGEM)"),
            t("PROP. (DESTINO)"),
            t("PROP. (ORIGEM)"),
            zero_vazio("G.T.A.")};
}

std::optional<std::string> tag_de_cor(std::string_view marca) {
    const std::string alto = text::upper(marca);
    // The map's order decides when a mark holds several colour words: the first one listed is
    // returned, not the first in the text.
    for (const auto& [palavra, cor] : utils::COLOR_MAP)
        if (text::contains(alto, palavra)) return std::string(palavra);
    return std::nullopt;
}

}  // namespace form_record
