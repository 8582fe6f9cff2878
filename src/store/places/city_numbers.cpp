/*
 * Translates city names to numbers and back by asking several sources in a fixed order.
 * `mapa_numeros_salvos` turns a company's settings into a map with whole-number values, and
 * `construir_tabela_canonica` reduces the numbered table to one city per number while also
 * indexing its raw entries. `numero_por_cidade` and `cidade_por_numero` read both and change
 * neither, so a change in the saved settings needs a new map, not a new table.
 */
#include "store/places/city_numbers.hpp"

#include <cmath>
#include <utility>

#include "core/text/text_utils.hpp"
#include "core/utils.hpp"

namespace city_numbers {

namespace {

bool termina_em_ba(std::string_view cidade) {
    const std::string up = text::upper(cidade);
    // The size test keeps the subtraction from wrapping below zero. The match is exact:
    // "Serrinha-BA", without the blank, fails here although `termina_em_estado` accepts it.
    return up.size() >= 4 && up.compare(up.size() - 4, 4, "- BA") == 0;
}

// A "city_numbers" value as a whole number: numbers and numeric text, cut
// towards zero; anything else is skipped.
std::optional<long long> numero_inteiro(const Json& valor) {
    double d = 0;
    // Integers skip the double, which could not hold very large ones exactly.
    if (valor.is_number_integer()) return valor.get<long long>();
    if (valor.is_number_float()) {
        d = valor.get<double>();
    } else if (valor.is_string()) {
        const auto lido = text::parse_double(valor.get<std::string>());
        if (!lido) return std::nullopt;
        d = *lido;
    } else {
        return std::nullopt;
    }
    // Converting a NaN, an infinity or a value out of range to an integer is undefined, so these
    // are dropped first. Below this bound a double still holds every whole number exactly. 12.9
    // becomes 12 and -3.7 becomes -3.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
}

// Leading zeros of a number key; "0" itself has none.
std::size_t zeros_a_esquerda(std::string_view chave) {
    // Stopping before the last character makes "007" give 2, "00" give 1 and "0" give 0.
    std::size_t n = 0;
    while (n + 1 < chave.size() && chave[n] == '0') ++n;
    return n;
}

struct Candidata {
    std::string chave;
    std::string cidade;
    bool bahia = false;
};

// Full ties answer false for both orders, which lets the entry seen first stay. Between "2" and
// "02", with the same Bahia flag, "2" wins on zeros.
bool melhor_que(const Candidata& a, const Candidata& b) {
    if (a.bahia != b.bahia) return a.bahia;
    const auto za = zeros_a_esquerda(a.chave), zb = zeros_a_esquerda(b.chave);
    if (za != zb) return za < zb;
    return a.chave.size() < b.chave.size();
}

template <class Map>
const typename Map::mapped_type* achar(const Map& m, const std::string& chave) {
    // The table maps can hold an empty key from a blank entry; this keeps an empty name from
    // matching it. The pointer answered is good only while the map is unchanged.
    if (chave.empty()) return nullptr;
    auto it = m.find(chave);
    return it == m.end() ? nullptr : &it->second;
}

}  // namespace

Json mapa_numeros_salvos(const Json& city_numbers) {
    Json mapa = Json::object();
    if (!city_numbers.is_object()) return mapa;
    // Two lists, because the Bahia entries must all be recorded before the first of the others.
    std::vector<std::pair<std::string, long long>> bahia, outras;
    for (const auto& [chave, valor] : city_numbers.items()) {
        std::string nome = text::trim(chave);
        if (nome.empty()) continue;
        const auto numero = numero_inteiro(valor);
        if (!numero) continue;
        (termina_em_ba(nome) ? bahia : outras).emplace_back(std::move(nome), *numero);
    }
    auto registrar = [&](const std::pair<std::string, long long>& e) {
        const auto& [nome, numero] = e;
        // Plain assignment: a later entry takes over a key with the same text, even one recorded
        // as another name's normalised form. Only the normalised key below gives way to what is
        // there.
        mapa[nome] = numero;
        mapa[text::upper(nome)] = numero;
        const std::string normalizada = utils::normalize_city_name(nome);
        if (!normalizada.empty() && !mapa.contains(normalizada)) mapa[normalizada] = numero;
    };
    for (const auto& e : bahia) registrar(e);
    for (const auto& e : outras) registrar(e);
    return mapa;
}

TabelaCanonica construir_tabela_canonica(std::span<const municipios::MunicipioNumerado> entradas) {
    TabelaCanonica t;
    std::map<long long, Candidata> melhores;
    for (const auto& e : entradas) {
        const std::string chave(e.numero);
        const std::string cidade(e.cidade);
        // These three maps take each entry before the filter below, so entries that never become
        // canonical can still be found. `emplace` keeps the first entry of a repeated key.
        t.propria_cidade_por_texto.emplace(chave, cidade);
        t.propria_numero_por_maiuscula.emplace(text::upper(cidade), chave);
        t.propria_numero_por_normalizada.emplace(utils::normalize_city_name(cidade), chave);

        if (text::trim(cidade).empty() || !text::is_ascii_digits(chave)) continue;
        const auto numero = text::parse_int(chave);
        if (!numero) continue;
        Candidata c{chave, cidade, termina_em_ba(cidade)};
        // "02" followed by "2" ends with "2" kept; in the opposite order "2" simply stays.
        auto it = melhores.find(*numero);
        if (it == melhores.end()) melhores.emplace(*numero, std::move(c));
        else if (melhor_que(c, it->second)) it->second = std::move(c);
    }

    // Of canonical cities that normalise alike, the Bahia one, else the lowest number.
    std::unordered_map<std::string, bool> normalizada_bahia;
    // The map walks in ascending number, and `emplace` ignores repeats, so a city kept under both
    // 3 and 120 answers 3, while both numbers still lead to it.
    for (const auto& [numero, c] : melhores) {
        t.cidades.push_back(c.cidade);
        t.numero_para_cidade.emplace(numero, c.cidade);
        t.cidade_para_numero.emplace(c.cidade, numero);
        t.maiuscula_para_numero.emplace(text::upper(c.cidade), numero);
        const std::string normalizada = utils::normalize_city_name(c.cidade);
        auto [it, novo] = t.normalizada_para_numero.emplace(normalizada, numero);
        if (novo) {
            // Remembers whether the holder is a Bahia city, so it is replaced at most once: with
            // another state's city at 40 and Bahia ones at 90 and 120, the key goes from 40 to 90
            // and stays there.
            normalizada_bahia[normalizada] = c.bahia;
        } else if (c.bahia && !normalizada_bahia[normalizada]) {
            it->second = numero;
            normalizada_bahia[normalizada] = true;
        }
    }
    return t;
}

const TabelaCanonica& tabela_canonica() {
    // Built at the first call, which C++ makes thread-safe for a local static; the reference stays
    // valid until the program ends.
    static const TabelaCanonica tabela = construir_tabela_canonica(municipios::MUNICIPIOS_BRASILEIROS_NUMERADO);
    return tabela;
}

bool termina_em_estado(std::string_view nome) {
    const std::string s = text::upper(nome);
    std::size_t n = s.size();
    // The shortest match is a hyphen and two letters, and the test also keeps the indexes below in
    // range. Trailing blanks are not skipped, so "Serrinha - BA " answers false.
    if (n < 3) return false;
    auto letra = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (!letra(s[n - 1]) || !letra(s[n - 2])) return false;
    n -= 2;
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
    return n > 0 && s[n - 1] == '-';
}

std::optional<std::string> numero_por_cidade(std::string_view cidade, const Json& salvos, const TabelaCanonica& t) {
    const std::string nome = text::trim(cidade);
    if (nome.empty()) return std::nullopt;
    const std::string maiuscula = text::upper(nome);
    const std::string normalizada = utils::normalize_city_name(nome);

    if (salvos.is_object()) {
        for (const std::string* chave : {&nome, &maiuscula, &normalizada}) {
            if (chave->empty()) continue;
            auto it = salvos.find(*chave);
            // A saved value that is no integer is passed over and the next spelling is tried.
            if (it != salvos.end() && it->is_number_integer()) return std::to_string(it->get<long long>());
        }
    }
    if (auto* n = achar(t.cidade_para_numero, nome)) return std::to_string(*n);
    if (auto* n = achar(t.maiuscula_para_numero, maiuscula)) return std::to_string(*n);
    if (auto* n = achar(t.normalizada_para_numero, normalizada)) return std::to_string(*n);
    // Reached, for instance, by a city that lost its number to a better candidate: its "02" is
    // answered as "2", and text that cannot be parsed goes out as it stands.
    if (auto* texto = achar(t.propria_numero_por_maiuscula, maiuscula)) {
        if (auto n = text::parse_int(*texto)) return std::to_string(*n);
        return *texto;
    }
    if (auto* texto = achar(t.propria_numero_por_normalizada, normalizada)) return *texto;
    return std::nullopt;
}

std::optional<std::string> cidade_por_numero(std::string_view numero, const Json& salvos, const TabelaCanonica& t) {
    // The untrimmed text is kept for the table's own entries, which match exactly: " 02 " is read
    // as 2 below but finds no entry "02" there.
    const std::string recebido(numero);
    const std::string digitos = text::trim(numero);
    auto propria = [&]() -> std::optional<std::string> {
        if (auto* cidade = achar(t.propria_cidade_por_texto, recebido)) return *cidade;
        return std::nullopt;
    };
    if (!text::is_ascii_digits(digitos)) return propria();

    // Digits that do not parse as a number skip the saved and canonical steps and go to the
    // table's own entries.
    if (const auto n = text::parse_int(digitos)) {
        if (salvos.is_object()) {
            std::optional<std::string> primeira;
            for (const auto& [chave, valor] : salvos.items()) {
                if (!valor.is_number_integer() || valor.get<long long>() != *n) continue;
                // A saved city sits under up to three keys, so one number can match several; a key
                // with its state ends the search, and the first other key is held only in case
                // none has one.
                if (termina_em_estado(chave)) return chave;
                if (!primeira) primeira = chave;
            }
            // A saved number hides the table: once a company gives 2 to a city, the canonical city
            // of 2 is no longer answered for it.
            if (primeira) return primeira;
        }
        auto it = t.numero_para_cidade.find(*n);
        if (it != t.numero_para_cidade.end()) return it->second;
    }
    return propria();
}

}  // namespace city_numbers
