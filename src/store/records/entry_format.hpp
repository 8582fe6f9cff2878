#pragma once
// Text rules of the desktop's entry fields, kept apart from the widgets: dates
// and hours as typed at the scale-house desk, and the plus/minus stepping of
// numbered fields (corrals "C09" -> "C10").

#include <optional>
#include <string>
#include <string_view>

namespace entry_format {

// Rewrites a typed text in one of two shapes:
// - "DD/MM/AAAA": a text that reads as a real date — day, month and year joined
//   by "/", "-", "." or `separador` with a year of 2 or 4 digits, or 6 or 8 plain
//   digits (ddmmaa, ddmmaaaa) — becomes dd/mm/aaaa with `separador` ("1/2/2025"
//   -> "01/02/2025"; a 2-digit year 69-99 is 19xx, 00-68 is 20xx). Anything else
//   is answered exactly as typed, so "32/13" is never turned into another date.
// - "HH:MM": the first 4 digits of the text; with more than 2 of them, two
//   digits, `separador` and the rest ("915" -> "91:5"); no digits give "".
// Any other format gives "".
std::string formatar_entrada_generico(std::string_view texto, std::string_view formato,
                                      std::string_view separador);

// The date rule above alone: the date as dd/mm/aaaa, or nothing when the text
// does not read as a real date.
std::optional<std::string> ler_data(std::string_view texto, std::string_view separador = "/");

// The hour "HH:MM" of a typed text ("7" -> "07:00", "915" -> "09:15",
// "8h30" -> "08:30", "2599" -> "23:59"), hours capped at 23 and minutes at 59;
// nothing when the text holds no digit (the field is then left as it is).
std::optional<std::string> formatar_hora_inteligente(std::string_view texto);

// One plus (+1) or minus (-1) step of the number that ends the trimmed text,
// never below 0, keeping at least as many digits ("C09" -> "C10", "007" -> "006",
// "C00" - 1 -> "C00", "C99" + 1 -> "C100"); nothing when the text does not end in
// a digit.
std::optional<std::string> aplicar_passo(std::string_view texto, int passo);

}  // namespace entry_format
