#pragma once
// What the scale entry app shows above its form: the day's goal of the species,
// what the scale did today and what remains ("/api/balanca/summary"), and how
// many animals the brand being weighed has in its open lot
// ("/api/balanca/lote-stats"). Both are figures over the company's permanent
// scale file ("CONTROLE_BALANCA_ENTRADA.csv"), parsed once per change
// (scale_table_cache), so every phone, the hosted server's relay and the
// desktop get the same numbers.
//
//     Json s = resumos::balanca_summary("Bovino", company);   // {"meta", "realizado", "restante"}
//     Json l = resumos::balanca_lote_stats("Suíno", "640", company);   // {"lancado"}
//
// Cells are looked up by the store's normalised column names ("ESPÉCIE" is
// "ESPECIE", "FÊMEAS" is "FEMEAS"); species compare by floor::species_fold, so
// "Suíno", "SUINO" and a mis-encoded pig name are one species and "BOVINO"
// matches only "BOVINO". "Today" is the floor clock's date as "%d/%m/%Y",
// compared with the trimmed "DATA" text: a date written year first never counts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"
#include "core/text/text_table.hpp"

namespace server::floor::resumos {

// Empty for an empty value, else floor::species_fold (trimmed, upper case,
// accents dropped, a mis-encoded name repaired).
std::string _norm_val(std::string_view value);

// A cell as a whole number: 0 for blank text; else the text read as a number,
// truncated toward zero; else its first run of decimal digits ("12 cab" -> 12);
// else 0.
long long _safe_int(std::string_view cell);

// The scale file's columns by normalised name, for _row_value.
class Columns {
public:
    explicit Columns(const TextTable& table);
    // The first of the named columns whose cell in the row is not blank, the
    // names compared after normalising both sides; empty text when none.
    std::string_view _row_value(std::size_t row, std::initializer_list<std::string_view> names) const;

private:
    const TextTable* table_;
    std::vector<std::pair<std::string, std::size_t>> by_name_;  // normalised name, column (file order)
};

// Animals the scale did today for the species: per row of today and of the
// species, "TOTAL" when above 0, else "MACHOS" plus "FEMEAS".
long long summarize_balanca_realizado(const TextTable& rows, std::string_view species, std::string_view today);

// Animals in the brand's open lot: the "TOTAL" (no fall-back) of today's rows of
// the species and of the whole brand (trimmed, any case: "640--5" is not "640")
// after the last one marked "LOTE_FECHADO" "S"; 0 when that one is the last.
long long summarize_lote_lancado(const TextTable& rows, std::string_view species, std::string_view ferro,
                                 std::string_view today);

// {"meta", "realizado", "restante"}: the goal as the goal route gives it (0 when
// that fails), the scale's work of today, and what is left (never below 0).
// Hosted server without a company: ApiError 401 {"error": "Empresa não identificada"}.
Json balanca_summary(std::string_view species, const std::optional<std::string>& company);
// {"lancado"} as above; the same 401.
Json balanca_lote_stats(std::string_view species, std::string_view ferro, const std::optional<std::string>& company);

}  // namespace server::floor::resumos
