/*
 * Turns table cells and grid texts into head counts and adds them up. Whole tables go through
 * calcular, which finds its columns once by heading and then adds row after row with ler_numero.
 * Single rows of a selection go through linha_temporaria or linha_gravada, which use the more
 * lenient ler_contagem and then fill in a missing total. No state is kept between calls, and a
 * text that yields no number counts as 0, so one odd cell doesn't stop a sum.
 */
#include "store/records/record_stats.hpp"

#include <cmath>
#include <optional>

#include "core/text/text_utils.hpp"
#include "store/database.hpp"

namespace record_stats {

namespace {

std::string sem_brancos(std::string_view s) { return text::trim(s); }

// The text as a decimal number (comma or point), truncated toward zero.
std::optional<long long> numero_truncado(const std::string& s) {
    const auto v = text::parse_double(text::replace_all(s, ",", "."));
    if (!v || !std::isfinite(*v)) return std::nullopt;
    const double t = std::trunc(*v);
    // Casting a double outside the range of long long is undefined behaviour, so the bound stays
    // just below 2^63 (about 9.22e18).
    if (std::fabs(t) > 9.0e18) return std::nullopt;
    return static_cast<long long>(t);
}

// The outer loop walks the table, so the leftmost matching column wins, whatever the order of the
// names: with columns "GTA_COMPLETA", "GTA" the result is 0. Only the heading is upper-cased, so
// the names must be passed in upper case.
std::optional<std::size_t> coluna(const TextTable& tabela, std::initializer_list<const char*> nomes) {
    for (std::size_t c = 0; c < tabela.column_count(); ++c) {
        const std::string nome = text::upper(text::trim(tabela.columns()[c]));
        for (const char* n : nomes)
            if (nome == n) return c;
    }
    return std::nullopt;
}

// A total of 0 next to a male or female count is their sum.
void completar_total(LinhaResumo& l) {
    if (l.total == 0 && (l.machos != 0 || l.femeas != 0)) l.total = l.machos + l.femeas;
}

std::string ferro_limpo(std::string_view ferro) { return text::trim(text::replace_all(std::string(ferro), ".0", "")); }

}  // namespace

// A counter added to the struct needs its line here too, or merged sums would leave it out.
Estatisticas& Estatisticas::operator+=(const Estatisticas& o) {
    animais += o.animais;
    com_gta += o.com_gta;
    sem_gta += o.sem_gta;
    machos += o.machos;
    femeas += o.femeas;
    return *this;
}

long long ler_numero(std::string_view texto) {
    const std::string s = sem_brancos(texto);
    if (s.empty()) return 0;
    return numero_truncado(s).value_or(0);
}

long long ler_contagem(std::string_view texto) {
    std::string s = sem_brancos(texto);
    if (s.empty() || text::lower(s) == "nan") return 0;
    // Dropping ".0" first lets "12.0" pass the digits-only test below as "12" and be parsed as an
    // integer, without rounding through a double.
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    if (text::is_ascii_digits(s)) return text::parse_int(s).value_or(0);
    if (auto n = numero_truncado(s)) return *n;
    std::string digitos;
    for (char c : s)
        if (c >= '0' && c <= '9') digitos.push_back(c);
    if (digitos.empty()) return 0;
    return text::parse_int(digitos).value_or(0);
}

Estatisticas calcular(const TextTable& tabela) {
    Estatisticas e;
    const auto c_machos = coluna(tabela, {"MACHOS", "MACHO"});
    const auto c_femeas = coluna(tabela, {"FÊMEAS", "FEMEAS", "FÊMEA", "FEMEA"});
    const auto c_total = coluna(tabela, {"TOTAL"});
    const auto c_gta = coluna(tabela, {"G.T.A.", "G.T.A", "GTA", "GTA_COMPLETA", "GTA COMPLETA"});
    for (std::size_t r = 0; r < tabela.row_count(); ++r) {
        const long long m = c_machos ? ler_numero(tabela.cell(r, *c_machos)) : 0;
        const long long f = c_femeas ? ler_numero(tabela.cell(r, *c_femeas)) : 0;
        // The choice is made per table, not per row: once a total column exists, its cell is used
        // as read.
        const long long t = c_total ? ler_numero(tabela.cell(r, *c_total)) : m + f;
        const std::string gta = c_gta ? text::trim(tabela.cell(r, *c_gta)) : std::string();
        e.machos += m;
        e.femeas += f;
        e.animais += t;
        // Each row's total goes to exactly one side, so com_gta + sem_gta equals animais.
        if (gta.empty() || gta == "0") e.sem_gta += t;
        else e.com_gta += t;
    }
    return e;
}

Estatisticas calcular_arquivo(const std::filesystem::path& arquivo) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(arquivo, ec)) return {};
    auto lido = database::safe_read_csv(arquivo);
    if (!lido || lido.table.empty()) return {};
    return calcular(lido.table);
}

LinhaResumo linha_temporaria(const std::vector<std::string>& textos) {
    LinhaResumo l;
    if (textos.size() < 7) return l;
    l.ferro = ferro_limpo(textos[2]);
    l.machos = ler_contagem(textos[4]);
    l.femeas = ler_contagem(textos[5]);
    l.total = ler_contagem(textos[6]);
    completar_total(l);
    return l;
}

LinhaResumo linha_gravada(const Record& linha) {
    LinhaResumo l;
    l.ferro = ferro_limpo(record_get(linha, "FERRO"));
    l.machos = ler_contagem(record_get(linha, "MACHOS"));
    l.femeas = ler_contagem(record_get(linha, "FÊMEAS"));
    l.total = ler_contagem(record_get(linha, "TOTAL"));
    // The stored quantity comes before the sum of the sexes: with 2 males, 3 females and no total,
    // a quantity of 7 gives 7, and a quantity of 0 gives 5.
    if (l.total == 0) l.total = ler_contagem(record_get(linha, "QUANTIDADE"));
    completar_total(l);
    return l;
}

std::string texto_resumo(std::size_t registros, long long machos, long long femeas) {
    const std::string primeira =
        std::to_string(registros) + (registros == 1 ? " registro selecionado" : " registros selecionados");
    return primeira + "\nMachos " + std::to_string(machos) + " | Fêmeas " + std::to_string(femeas) + " = " +
           std::to_string(machos + femeas);
}

}  // namespace record_stats
