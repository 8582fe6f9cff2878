#pragma once
// Head counts of the day: the statistics of a species record file (animals,
// with and without GTA, males, females) and the totals of the rows selected in
// the grid ("Itens Selecionados").
//
// Both read a count the same way where it is a number: "2,9" and "2.9" count 2,
// truncated toward zero. The summary also reads texts like "M:5", which hold a
// count among other characters, by joining their digits.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/text/text_table.hpp"

namespace record_stats {

// A number of the statistics: trimmed, a decimal comma read as a point,
// truncated toward zero; empty or unreadable text is 0.
long long ler_numero(std::string_view texto);

// A count of the selection summary: empty and "nan" (any case) are 0; a trailing
// ".0" is dropped; a number (decimal point or comma) is truncated toward zero;
// any other text gives the number its digits form in order ("M:5" -> 5), or 0.
long long ler_contagem(std::string_view texto);

struct Estatisticas {
    long long animais = 0, com_gta = 0, sem_gta = 0, machos = 0, femeas = 0;
    Estatisticas& operator+=(const Estatisticas& o);
    bool operator==(const Estatisticas&) const = default;
};

// The sums of one record table. Columns are found by their trimmed, upper-cased
// names: males "MACHOS"/"MACHO", females "FÊMEAS"/"FEMEAS"/"FÊMEA"/"FEMEA",
// total "TOTAL" (without it a row's total is males + females), GTA "G.T.A.",
// "G.T.A", "GTA", "GTA_COMPLETA", "GTA COMPLETA". A row whose GTA is empty or
// "0" counts without GTA.
Estatisticas calcular(const TextTable& tabela);

// The sums of a record file read through the store's locked reader; a file that
// is missing, empty or unreadable counts zero everywhere.
Estatisticas calcular_arquivo(const std::filesystem::path& arquivo);

// One row of the selection summary.
struct LinhaResumo {
    std::string ferro;
    long long machos = 0, femeas = 0, total = 0;
    bool operator==(const LinhaResumo&) const = default;
};

// A row shown before it was stored, from its grid texts (brand third, counts
// fifth to seventh); fewer than seven texts give an empty row.
LinhaResumo linha_temporaria(const std::vector<std::string>& textos);
// A stored row, from the grid's row cache ("FERRO", "MACHOS", "FÊMEAS", "TOTAL",
// "QUANTIDADE"); a total of 0 takes "QUANTIDADE".
LinhaResumo linha_gravada(const Record& linha);

// The summary label's two lines: "1 registro selecionado" / "n registros
// selecionados", then "Machos m | Fêmeas f = m+f".
std::string texto_resumo(std::size_t registros, long long machos, long long femeas);

}  // namespace record_stats
