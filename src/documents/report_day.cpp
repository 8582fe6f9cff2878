/*
 * Turns the date and time texts of records into instants and picks the day a document run is filed
 * under. The readers first split a text into digit groups and only then check the calendar, so the
 * public ones answer nothing for an impossible date. Two table scans look for the earliest moment,
 * one to the second and one to the day. The folder function takes its day from the stored records,
 * the typed date or the clock, in that order, and then creates the directory.
 */
#include "documents/report_day.hpp"

#include <cstdio>
#include <ctime>
#include <exception>
#include <vector>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/records/db_curral.hpp"

namespace report_day {

namespace {

bool bissexto(int ano) { return (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0; }

int dias_no_mes(int ano, int mes) {
    static constexpr int dias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `mes` indexes the table directly, so it must already be 1 to 12.
    return mes == 2 && bissexto(ano) ? 29 : dias[mes - 1];
}

bool valido(const Instante& i) {
    // The month is checked before dias_no_mes is called, and the short-circuit keeps a month of 0
    // or 13 from indexing outside its table.
    return i.ano >= 1 && i.mes >= 1 && i.mes <= 12 && i.dia >= 1 && i.dia <= dias_no_mes(i.ano, i.mes) &&
           i.hora >= 0 && i.hora <= 23 && i.minuto >= 0 && i.minuto <= 59 && i.segundo >= 0 && i.segundo <= 59;
}

// The parts of a text split at `sep`, each 1 to 4 decimal digits; nothing otherwise.
std::optional<std::vector<std::string>> partes_numericas(std::string_view texto, char sep) {
    auto partes = text::split(texto, std::string_view(&sep, 1));
    for (const auto& p : partes)
        if (p.empty() || p.size() > 4 || !text::is_ascii_digits(p)) return std::nullopt;
    return partes;
}

// Callers pass only groups accepted by partes_numericas, at most four digits, so stoi neither
// throws nor overflows.
int numero(const std::string& digitos) { return std::stoi(digitos); }

// "HH:MM" or, with `segundos`, "HH:MM:SS" (one or two digits each) into the instant.
bool ler_hora(std::string_view texto, Instante& i, bool exigir_segundos) {
    auto partes = partes_numericas(texto, ':');
    // Two groups suffice unless seconds are demanded; ranges are left to valido, so "99:99" passes
    // here.
    if (!partes || partes->size() < (exigir_segundos ? 3u : 2u) || partes->size() > 3) return false;
    for (const auto& p : *partes)
        if (p.size() > 2) return false;
    i.hora = numero((*partes)[0]);
    i.minuto = numero((*partes)[1]);
    i.segundo = partes->size() == 3 ? numero((*partes)[2]) : 0;
    return true;
}

// A day: "d/m/Y", "d-m-Y", "d.m.Y" (two- or four-digit year) or the ISO "Y-m-d".
std::optional<Instante> ler_dia(std::string_view texto, bool somente_iso) {
    // The first separator found, in this order, decides the format and no other is tried:
    // "10/05-2025" splits at "/" and fails on "05-2025".
    for (char sep : {'/', '-', '.'}) {
        if (texto.find(sep) == std::string_view::npos) continue;
        auto p = partes_numericas(texto, sep);
        if (!p || p->size() != 3) return std::nullopt;
        Instante i;
        if ((*p)[0].size() == 4) {
            // A leading year is accepted only with dashes, so "2025/05/10" answers nothing.
            if (sep != '-' || (*p)[1].size() > 2 || (*p)[2].size() > 2) return std::nullopt;
            i = {numero((*p)[0]), numero((*p)[1]), numero((*p)[2])};
        } else {
            if (somente_iso || (*p)[0].size() > 2 || (*p)[1].size() > 2) return std::nullopt;
            const auto& ano = (*p)[2];
            if (ano.size() != 2 && ano.size() != 4) return std::nullopt;
            // Two-digit years belong to the 2000s: "1-5-25" becomes 1 May 2025.
            i = {ano.size() == 2 ? 2000 + numero(ano) : numero(ano), numero((*p)[1]), numero((*p)[0])};
        }
        // The calendar is not checked yet: "31/02/2025" leaves here as an instant, and each caller
        // must pass it through valido.
        return i;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Instante> ler_data_dia_primeiro(std::string_view texto) {
    const auto palavras = text::split_ws(texto);
    if (palavras.empty() || palavras.size() > 2) return std::nullopt;
    auto i = ler_dia(palavras[0], false);
    // ler_hora fills the instant before valido runs, so one check covers both day and hour.
    // Without a second word the time stays at midnight.
    if (!i || (palavras.size() == 2 && !ler_hora(palavras[1], *i, false)) || !valido(*i)) return std::nullopt;
    return i;
}

std::optional<Instante> ler_carimbo(std::string_view texto) {
    const auto palavras = text::split_ws(texto);
    if (palavras.size() != 2) return std::nullopt;
    auto i = ler_dia(palavras[0], true);
    std::string_view hora = palavras[1];
    // The fraction must be one to six digits and is then cut off, so stamps within the same second
    // compare equal.
    if (const auto ponto = hora.find('.'); ponto != std::string_view::npos) {
        const std::string_view fracao = hora.substr(ponto + 1);
        if (fracao.empty() || fracao.size() > 6 || !text::is_ascii_digits(fracao)) return std::nullopt;
        hora = hora.substr(0, ponto);
    }
    if (!i || !ler_hora(hora, *i, true) || !valido(*i)) return std::nullopt;
    return i;
}

Instante dia_seguinte(Instante i) {
    // Expects a valid date. The time of day is kept: 31/12/2025 08:30 becomes 01/01/2026 08:30.
    if (++i.dia > dias_no_mes(i.ano, i.mes)) {
        i.dia = 1;
        if (++i.mes > 12) {
            i.mes = 1;
            ++i.ano;
        }
    }
    return i;
}

int dia_da_semana(const Instante& i) {
    // Sakamoto's rule: 0 is Sunday there.
    static constexpr int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the previous year, so a leap day affects only the dates
    // after it.
    const int a = i.mes < 3 ? i.ano - 1 : i.ano;
    const int domingo0 = (a + a / 4 - a / 100 + a / 400 + t[i.mes - 1] + i.dia) % 7;
    // Shifts Sunday from 0 to 6. For 10/05/2025 the sum is 2025 + 506 - 20 + 5 + 0 + 10 = 2526,
    // remainder 6, and (6 + 6) % 7 gives 5, Saturday.
    return (domingo0 + 6) % 7;
}

std::string formatar_carimbo(const Instante& i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", i.ano, i.mes, i.dia, i.hora, i.minuto, i.segundo);
    return buf;
}
std::string formatar_iso(const Instante& i) { return formatar_carimbo(i).substr(0, 10); }
std::string formatar_dia(const Instante& i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", i.dia, i.mes, i.ano);
    return buf;
}
std::string formatar_dia_curto(const Instante& i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d-%02d-%02d", i.dia, i.mes, i.ano % 100);
    return buf;
}

Instante primeiro_instante(const TextTable& registros) {
    std::optional<Instante> menor;
    auto considerar = [&](const std::optional<Instante>& i) {
        // Instants compare field by field from year down to second, so the smallest is the
        // earliest; on a tie the first one found stays.
        if (i && (!menor || *i < *menor)) menor = i;
    };
    if (const auto c = registros.column_index("TIMESTAMP_MODIFICACAO"))
        for (std::size_t r = 0; r < registros.row_count(); ++r) considerar(ler_carimbo(registros.cell(r, *c)));
    // One readable stamp settles the answer, even when a DATA cell holds an earlier day.
    if (menor) return *menor;

    const auto col_data = registros.column_index("DATA");
    const auto col_hora = registros.column_index("HORA");
    if (col_data) {
        for (std::size_t r = 0; r < registros.row_count(); ++r) {
            const auto palavras = text::split_ws(registros.cell(r, *col_data));
            if (palavras.empty()) continue;
            // Only the first word counts, so text after the date does not spoil it. Years below
            // 1000, such as "0025-05-10", are skipped.
            auto dia = ler_dia(palavras[0], false);
            if (!dia || (*dia).ano < 1000 || !valido(*dia)) continue;
            if (col_hora) {
                const auto partes = text::split(text::trim(registros.cell(r, *col_hora)), ":");
                if (partes.size() >= 2) {
                    const auto h = text::parse_int(text::trim(partes[0])), m = text::parse_int(text::trim(partes[1]));
                    // The hour is tried on a copy, so "25:00" leaves the row's day at midnight
                    // instead of discarding it.
                    Instante com_hora = *dia;
                    if (h && m) {
                        com_hora.hora = static_cast<int>(*h);
                        com_hora.minuto = static_cast<int>(*m);
                        if (valido(com_hora)) dia = com_hora;
                    }
                }
            }
            considerar(dia);
        }
        if (menor) return *menor;
        if (registros.row_count() > 0) {
            const std::string& v = registros.cell(0, *col_data);
            if (v.size() >= 10) {
                // Last attempt, on the first row only: cutting to ten characters rescues a value
                // like "2025-05-10T08:30", which the word-based reading above refuses.
                const std::string dez = v.substr(0, 10);
                std::optional<Instante> i;
                if (text::contains(v, "-")) i = ler_dia(dez, true);
                else if (text::contains(v, "/")) i = ler_dia(dez, false);
                if (i && valido(*i)) return *i;
            }
        }
    }
    const std::time_t agora = std::time(nullptr);
    std::tm tm{};
    localtime_r(&agora, &tm);
    // std::tm counts years from 1900 and months from 0.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::optional<std::string> data_mais_antiga(const TextTable& registros) {
    std::optional<Instante> menor;
    auto considerar = [&](const std::optional<Instante>& i) {
        if (i && (!menor || *i < *menor)) menor = i;
    };
    const auto col_data = registros.column_index("DATA");
    const auto col_carimbo = registros.column_index("TIMESTAMP_MODIFICACAO");
    for (std::size_t r = 0; r < registros.row_count(); ++r) {
        // Both columns of each row compete here, unlike in primeiro_instante, where DATA is
        // consulted only if no stamp reads.
        if (col_data) considerar(ler_data_dia_primeiro(registros.cell(r, *col_data)));
        if (col_carimbo) considerar(ler_carimbo(registros.cell(r, *col_carimbo)));
    }
    if (!menor) return std::nullopt;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", menor->ano, menor->mes, menor->dia);
    return std::string(buf);
}

std::optional<std::string> _folder_date_primeiro_registro() {
    try {
        const TextTable view = db_curral::ler_csv();
        if (view.empty()) return std::nullopt;
        return data_mais_antiga(view);
    } catch (const std::exception& e) {
        // A failed read is logged and counts as no date, which lets dia_da_execucao go on to the
        // typed date.
        logging_config::log_ignored(e);
        return std::nullopt;
    }
}

namespace {

// Exactly "dd/mm/yyyy" (one-digit day or month accepted), a real day.
std::optional<Instante> ler_data_formulario(std::string_view texto) {
    const std::string t = text::trim(texto);
    auto p = partes_numericas(t, '/');
    // The form needs a four-digit year, so "10/05/25" is refused here although a DATA cell may
    // hold it.
    if (!p || p->size() != 3 || (*p)[2].size() != 4 || (*p)[0].size() > 2 || (*p)[1].size() > 2) return std::nullopt;
    Instante i{numero((*p)[2]), numero((*p)[1]), numero((*p)[0])};
    if (!valido(i)) return std::nullopt;
    return i;
}

std::string hoje_iso() {
    const std::time_t agora = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &agora);
#else
    localtime_r(&agora, &local);
#endif
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

}  // namespace

std::string dia_da_execucao(std::string_view data_formulario) {
    // The records win over the typed date. They are read anew on each call, so the day can change
    // between calls when the records do.
    if (auto dia = _folder_date_primeiro_registro()) return *dia;
    if (auto typed = ler_data_formulario(data_formulario)) return formatar_iso(*typed);
    return hoje_iso();
}

PastaDoDia pasta_da_execucao(std::string_view data_formulario) {
    PastaDoDia out;
    out.dia = dia_da_execucao(data_formulario);
    // The settings must be loaded before the reports folder is read from them.
    config::ensure_loaded();
    out.pasta = config::globals().RELATORIOS_SALVOS_DIR / std::filesystem::path(out.dia);
    std::error_code ec;
    // With an error code this call reports failure without throwing, and a folder that already
    // exists is no error.
    std::filesystem::create_directories(out.pasta, ec);
    if (ec) out.erro = "Não foi possível criar a pasta " + out.pasta.string() + ": " + ec.message();
    return out;
}

}  // namespace report_day
