/*
 * Interprets GTA and count cells after trimming them, so stray blanks never change an answer.
 */
#include "documents/record_rules.hpp"

#include <cmath>
#include <string>

#include "core/text/text_utils.hpp"

namespace record_rules {

bool sem_gta(std::string_view gta) {
    const std::string t = text::upper(text::trim(gta));
    return t.empty() || t == "0" || t == "-" || t == "SEM GTA" || t == "NAN" || t == "NONE";
}

double ler_quantidade(std::string_view texto) {
    std::string t = text::trim(texto);
    // Commas become points only when no point is present: "12,5" reads as 12.5, but "1.234,5"
    // keeps its comma.
    if (t.find('.') == std::string::npos) t = text::replace_all(t, ",", ".");
    const auto v = text::parse_double(t);
    return v && std::isfinite(*v) ? *v : 0.0;
}

double total_animais(double machos, double femeas, std::string_view total) {
    if (machos != 0 || femeas != 0) return machos + femeas;
    return std::trunc(ler_quantidade(total));
}

}  // namespace record_rules
