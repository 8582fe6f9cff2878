/*
 * Finds the stored row that a temporary grid row turned into, and offers the index parsing and
 * lock-free file reading that go with it. match_temp_row cleans the displayed texts and the stored
 * cells by the same rules, since they are compared as text. Brand, counts and, when shown, GTA and
 * total act as filters; hour and corral only rank the rows that pass. Nothing is kept between
 * calls, and the result is a position in the table passed in.
 */
#include "store/records/grid_row_lookup.hpp"

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>

#include "core/text/text_utils.hpp"
#include "store/records/grid_rows.hpp"

namespace grid_row_lookup {

namespace {

// The first of these columns that the table has; nothing without one.
std::optional<std::size_t> first_column(const TextTable& t, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (auto c = t.column_index(n)) return c;
    return std::nullopt;
}

// A column the table lacks reads as empty text, so the matching needs no separate case for it.
std::string_view cell(const TextTable& t, std::size_t row, const std::optional<std::size_t>& col) {
    return col ? t.cell(row, *col) : std::string_view();
}

// A corral split into its male number, female number and plain corral (upper case).
struct CorralParts {
    // Either `plain` is filled or the sex numbers are, never both: "M:3 F:7" gives "3" and "7",
    // and "12" gives only the plain text.
    std::string male, female, plain;
};

CorralParts split_corral(std::string_view corral) {
    // Upper-casing first lets a corral written "m:3" be split like "M:3".
    const std::string c = text::upper(text_clean(corral));
    CorralParts p;
    auto m = grid_rows::sex_corral_digits(c, 'M');
    auto f = grid_rows::sex_corral_digits(c, 'F');
    if (m) p.male = *m;
    if (f) p.female = *f;
    if (!m && !f) p.plain = c;
    return p;
}

// The stored total; an empty one is the sum of the stored counts when both are
// numbers, else "0".
std::string stored_total(std::string_view total, const std::string& males, const std::string& females) {
    const std::string raw = text::trim(total);
    if (!raw.empty()) return number_clean(raw);
    // With an empty total, stored counts "3" and "4" give "7"; a count such as "abc" makes the
    // result "0".
    if (text::is_ascii_digits(males) && text::is_ascii_digits(females))
        return std::to_string(text::parse_int(males).value_or(0) + text::parse_int(females).value_or(0));
    return std::string(1, '0');
}

}  // namespace

std::optional<long long> parse_row_index_value(std::string_view value) {
    const std::string s = text::trim(value);
    if (s.empty()) return std::nullopt;
    // Whole numbers are tried first because a double cannot hold every large long long exactly.
    if (auto n = text::parse_int(s)) return n;
    std::string dotted = s;
    for (char& c : dotted)
        if (c == ',') c = '.';
    const auto d = text::parse_double(dotted);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    const double t = std::trunc(*d);
    // Converting a double outside the range of long long is undefined, so the limits are tested
    // before the cast. The upper test uses >= because the maximum rounds up to 2^63 as a double,
    // which no longer fits.
    if (t < static_cast<double>(std::numeric_limits<long long>::min()) ||
        t >= static_cast<double>(std::numeric_limits<long long>::max()))
        return std::nullopt;
    return static_cast<long long>(t);
}

std::optional<TextTable> read_csv_direct(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    // Latin-1 gives every byte a meaning and would hide a UTF-8 text, so it comes last. An
    // encoding that decodes but whose text does not parse also passes on to the next.
    for (auto enc : {text_table::Encoding::Utf8, text_table::Encoding::Utf8Sig, text_table::Encoding::Latin1}) {
        const auto decoded = text_table::decode(bytes, enc);
        if (!decoded) continue;
        auto parsed = text_table::parse(*decoded);
        if (parsed) return std::move(parsed.table);
    }
    return std::nullopt;
}

std::string text_clean(std::string_view s) {
    std::string c = text::trim(grid_rows::drop_every_dot_zero(s));
    const std::string l = text::lower(c);
    if (l == "nan" || l == "none") return "";
    return c;
}

std::string number_clean(std::string_view s) {
    std::string c = text::trim(grid_rows::drop_every_dot_zero(s));
    // The digits themselves are not normalised: "05" and "5" remain different when rows are
    // compared.
    return c.empty() ? "0" : c;
}

std::optional<std::size_t> match_temp_row(const std::vector<std::string>& values, const TextTable& t,
                                          std::size_t first_row) {
    using namespace grid_rows;
    // The cells are read by fixed position below, so a shorter list must be turned away first.
    if (values.size() < CELL_COUNT) return std::nullopt;
    const std::string brand = text::upper(text_clean(text::trim(drop_every_dot_zero(values[C_FERRO]))));
    const std::string hour = text::trim(values[C_HORA]);
    const std::string corral = text::trim(values[C_CURRAL]);
    const std::string gta = text_clean(text::trim(values[C_GTA]));
    const std::string males = number_clean(values[C_MACHOS]);
    const std::string females = number_clean(values[C_FEMEAS]);
    const std::string total = number_clean(values[C_TOTAL]);
    const CorralParts wanted = split_corral(corral);
    const bool wanted_by_sex = !wanted.male.empty() || !wanted.female.empty();

    const auto c_ferro = t.column_index("FERRO");
    const auto c_machos = t.column_index("MACHOS");
    const auto c_femeas = first_column(t, {"FÊMEAS", "FEMEAS"});
    const auto c_gta = first_column(t, {"G.T.A.", "GTA"});
    const auto c_total = t.column_index("TOTAL");
    const auto c_hora = t.column_index("HORA");
    const auto c_curral = t.column_index("CURRAL");
    const auto c_curral_m = first_column(t, {"CURRAL_MACHOS", "CURRALMACHOS"});
    const auto c_curral_f = first_column(t, {"CURRAL_FEMEAS", "CURRAL_FÊMEAS", "CURRALFEMEAS"});

    std::optional<std::size_t> best;
    int best_score = -1;
    for (std::size_t r = first_row; r < t.row_count(); ++r) {
        if (text::upper(text_clean(cell(t, r, c_ferro))) != brand) continue;
        // A table without the count column reads as "0", so only a temporary row with no such
        // animals can match there.
        const std::string m = c_machos ? number_clean(cell(t, r, c_machos)) : "0";
        const std::string f = c_femeas ? number_clean(cell(t, r, c_femeas)) : "0";
        if (m != males || f != females) continue;
        // The base for passing brand and counts. GTA and total, when shown, add the same point to
        // every row that survives them, so only hour and corral can separate two candidates.
        int score = 4;

        if (!gta.empty()) {
            std::string stored = text_clean(cell(t, r, c_gta));
            // A stored GTA of "0" means none, as the grid shows it empty, and so it cannot equal a
            // shown GTA.
            if (stored == "0") stored.clear();
            if (stored != gta) continue;
            ++score;
        }
        // A total of "0" also stands for an empty cell, so it is not used to exclude rows.
        if (total != "0") {
            if (stored_total(cell(t, r, c_total), m, f) != total) continue;
            ++score;
        }
        // A different hour only misses the point; the row stays a candidate.
        if (!hour.empty() && text_clean(hour) == text_clean(cell(t, r, c_hora))) ++score;
        if (!corral.empty()) {
            const std::string stored_main = text::upper(text_clean(cell(t, r, c_curral)));
            const std::string stored_m = text::upper(text_clean(cell(t, r, c_curral_m)));
            const std::string stored_f = text::upper(text_clean(cell(t, r, c_curral_f)));
            const CorralParts stored = split_corral(stored_main);
            bool ok;
            if (wanted_by_sex) {
                // A wanted number may sit in the side's own column, in that side of a mixed
                // CURRAL, or alone as a plain corral. "M:3" thus matches CURRAL_MACHOS "3", CURRAL
                // "M:3 F:7" and CURRAL "3".
                auto same = [&](const std::string& n, const std::string& side, const std::string& of_main) {
                    return n == side || n == of_main || n == stored.plain;
                };
                // A side the temporary row does not show is not checked, but when both are shown
                // both must agree.
                ok = (wanted.male.empty() || same(wanted.male, stored_m, stored.male)) &&
                     (wanted.female.empty() || same(wanted.female, stored_f, stored.female));
            } else {
                // The plain text is also looked for in the sex columns, because a lot with a
                // corral for one sex only can be shown as the bare number.
                ok = wanted.plain == stored_main || wanted.plain == stored_m || wanted.plain == stored_f;
            }
            if (ok) ++score;
        }
        // The >= lets a later row replace an equal earlier one, and the starting score of -1 means
        // the first candidate is always taken.
        if (score >= best_score) {
            best_score = score;
            best = r;
        }
    }
    return best;
}

}  // namespace grid_row_lookup
