/*
 * Normalises what is typed into date, hour and numbered fields, working on plain text without
 * keeping state. A date is first cut into digit pieces, then checked against the calendar and
 * written back with padded day and month. Hours are built from the digits found anywhere in the
 * text, and stepping edits the trailing digit run in place. The small helpers do no checking of
 * their own and rely on their callers for valid ranges.
 */
#include "store/records/entry_format.hpp"

#include <vector>

#include "core/text/text_utils.hpp"

namespace entry_format {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string only_digits(std::string_view s) {
    std::string out;
    for (char c : s)
        if (is_digit(c)) out.push_back(c);
    return out;
}

// Expects digits only and has no overflow check; the callers here pass at most four digits.
int to_int(std::string_view digits) {
    int v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, because it indexes the table directly.
int days_in_month(int m, int y) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Valid for 0 to 99 only; a larger value would give a first character that is not a digit.
std::string two(int v) { return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)}; }

// Day, month and year pieces of a typed date, or an empty list.
std::vector<std::string> date_pieces(std::string_view t, std::string_view separador) {
    if (text::is_ascii_digits(t)) {
        // The year is whatever follows the first four digits: "010225" splits into "01", "02" and
        // "25".
        if (t.size() == 6 || t.size() == 8)
            return {std::string(t.substr(0, 2)), std::string(t.substr(2, 2)), std::string(t.substr(4))};
        return {};
    }
    // Each character of a longer `separador` separates on its own, not the sequence as a whole.
    auto is_sep = [&](char c) { return c == '/' || c == '-' || c == '.' || separador.find(c) != std::string_view::npos; };
    // Starts with one empty piece and every separator opens another, so "1//2025" yields three
    // pieces and is refused below for its empty month.
    std::vector<std::string> parts(1);
    for (char c : t) {
        if (is_sep(c)) {
            parts.emplace_back();
        } else if (is_digit(c)) {
            parts.back().push_back(c);
        } else {
            return {};
        }
    }
    if (parts.size() != 3) return {};
    const auto& d = parts[0];
    const auto& m = parts[1];
    const auto& y = parts[2];
    if (d.empty() || d.size() > 2 || m.empty() || m.size() > 2 || (y.size() != 2 && y.size() != 4)) return {};
    return parts;
}

}  // namespace

std::optional<std::string> ler_data(std::string_view texto, std::string_view separador) {
    const std::string t = text::trim(texto);
    const auto pieces = date_pieces(t, separador);
    if (pieces.empty()) return std::nullopt;
    const int d = to_int(pieces[0]);
    const int m = to_int(pieces[1]);
    int y = to_int(pieces[2]);
    // The number of digits typed decides, not the value: "25" becomes 2025, while "0025" stays 25
    // and fails the year check below.
    if (pieces[2].size() == 2) y += y >= 69 ? 1900 : 2000;
    // The month range is tested before days_in_month is called, which keeps its table index valid.
    if (y < 1000 || m < 1 || m > 12 || d < 1 || d > days_in_month(m, y)) return std::nullopt;
    const std::string sep = separador.empty() ? std::string("/") : std::string(separador);
    return two(d) + sep + two(m) + sep + std::to_string(y);
}

std::string formatar_entrada_generico(std::string_view texto, std::string_view formato,
                                      std::string_view separador) {
    if (formato == "DD/MM/AAAA") return ler_data(texto, separador).value_or(std::string(texto));
    if (formato == "HH:MM") {
        std::string digits = only_digits(text::trim(texto)).substr(0, 4);
        if (digits.size() > 2) return digits.substr(0, 2) + std::string(separador) + digits.substr(2);
        return digits;
    }
    return "";
}

std::optional<std::string> formatar_hora_inteligente(std::string_view texto) {
    const std::string digits = only_digits(text::trim(texto));
    if (digits.empty()) return std::nullopt;
    std::string hh, mm;
    switch (digits.size()) {
        case 1: hh = "0" + digits; mm = "00"; break;
        case 2: hh = digits; mm = "00"; break;
        // Three digits are read as one hour digit and two minute digits; with five or more, the
        // default case drops those after the fourth.
        case 3: hh = "0" + digits.substr(0, 1); mm = digits.substr(1, 2); break;
        default: hh = digits.substr(0, 2); mm = digits.substr(2, 2); break;
    }
    int h = to_int(hh);
    int m = to_int(mm);
    if (h > 23) h = 23;
    if (m > 59) m = 59;
    return two(h) + ":" + two(m);
}

// Only the sign of `passo` counts, so 5 also moves by one, and 0 returns the trimmed text
// unchanged.
std::optional<std::string> aplicar_passo(std::string_view texto, int passo) {
    const std::string t = text::trim(texto);
    std::size_t start = t.size();
    while (start > 0 && is_digit(t[start - 1])) --start;
    if (start == t.size()) return std::nullopt;
    std::string digits = t.substr(start);
    const std::size_t width = digits.size();
    // Decimal arithmetic on the digits themselves: a long run never overflows.
    if (passo > 0) {
        // Carry: trailing nines turn to zeros and the digit before them goes up, "199" to "200".
        // When the whole run was nines, a leading 1 is added, "99" to "100".
        std::size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
        if (i == 0) digits.insert(digits.begin(), '1');
        else ++digits[i - 1];
    } else if (passo < 0) {
        if (digits.find_first_not_of('0') == std::string::npos) return t;  // already 0
        // Borrow: "100" becomes "099". The loop needs no bounds test because the check above
        // guarantees a non-zero digit.
        std::size_t i = digits.size();
        while (digits[i - 1] == '0') digits[--i] = '9';
        --digits[i - 1];
    }
    // At least as many digits as before, no more than the value needs beyond that.
    std::size_t first = digits.find_first_not_of('0');
    // Leading zeros are stripped and then padded back to the old width, so "10" stepped down
    // passes through "9" and ends as "09".
    std::string value = first == std::string::npos ? "0" : digits.substr(first);
    if (value.size() < width) value.insert(0, width - value.size(), '0');
    return t.substr(0, start) + value;
}

}  // namespace entry_format
