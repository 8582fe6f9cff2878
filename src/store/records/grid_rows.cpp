/*
 * Turns a merged record table into the rows a grid displays. Preparation normalises every row once
 * into search and display forms; filtering then yields table positions, newest first, which
 * rendering turns into cells directly or after a grouping by city. Two small stores keep the texts
 * and corral targets of the rows last shown, indexed by table position over a shared prepared
 * view, and answer by row id through that view's index. They need a reset with the view before
 * rows are recorded, because a position outside the current view is ignored. The id index points
 * into the prepared rows' own strings, so those rows must not change after preparation.
 */
#include "store/records/grid_rows.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/records/db_curral.hpp"

namespace grid_rows {

namespace {

// Order matters for display: the first of these columns with a non-empty piece gives the row its
// male corral, while the corral search looks at all that are present.
constexpr const char* kMaleCorralColumns[] = {"CURRAL_MACHOS", "CURRALMACHOS", "CURRAL_M"};
constexpr const char* kFemaleCorralColumns[] = {"CURRAL_FEMEAS", "CURRALFEMEAS", "CURRAL_F"};
// Columns every non-empty cached table carries, so that filters and cells never
// look for a column that is not there.
constexpr const char* kGridColumns[] = {"ESPÉCIE", "G.T.A.", "FERRO", "CURRAL", "MACHOS", "FÊMEAS", "TOTAL"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A text of zeros only comes back empty, not as "0"; callers that need the zero put it back
// themselves.
std::string lstrip_zeros(std::string_view s) {
    const auto p = s.find_first_not_of('0');
    return p == std::string_view::npos ? std::string() : std::string(s.substr(p));
}

// Leading zeros that stand before a digit removed: "05" -> "5", "000" -> "0", "0a" stays.
std::string strip_zeros_before_digit(std::string s) {
    std::size_t n = 0;
    while (n + 1 < s.size() && s[n] == '0' && is_digit(s[n + 1])) ++n;
    s.erase(0, n);
    return s;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Case mapping without the Unicode tables for the usual all-ASCII cell.
std::string lower_text(std::string_view s) {
    // One byte outside ASCII sends the whole text to the full mapping, because a UTF-8 letter such
    // as "Ê" cannot be lowered byte by byte.
    if (!is_ascii(s)) return text::lower(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper_text(std::string_view s) {
    if (!is_ascii(s)) return text::upper(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Only `a` is folded, so `lower_b` must already be lower case or nothing with capitals in it will
// match.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_b[i]) return false;
    }
    return true;
}

bool is_nan_text(std::string_view s) { return equals_ignoring_ascii_case(s, "nan") || equals_ignoring_ascii_case(s, "none"); }

// An absent column reads as an empty cell, which lets callers skip a check for each optional
// column.
std::string_view cell_or_empty(const TextTable& t, std::size_t row, const std::optional<std::size_t>& col) {
    return col ? t.cell(row, *col) : std::string_view();
}

// Memoised city of a brand key (the register's values normalised once each).
class CityLookup {
public:
    explicit CityLookup(const BrandCityMap& cities) : cities_(cities) {}

    // The returned reference points into the memo and stays valid while the lookup lives, since an
    // unordered_map keeps its elements in place when it grows.
    const std::string& city(const std::string& ferro) {
        const std::string key = brand_key(ferro);
        auto hit = memo_.find(key);
        if (hit != memo_.end()) return hit->second;
        std::string city;
        if (!key.empty() && !cities_.empty()) {
            if (auto it = cities_.find(key); it != cities_.end()) city = utils::normalize_city_name(it->second);
        }
        // An empty brand, a brand the register lacks and a register city that normalises to
        // nothing all end here. The result is memoised too, so a repeated unmapped brand is not
        // looked up again.
        if (city.empty()) city = CIDADE_NAO_MAPEADA;
        return memo_.emplace(key, std::move(city)).first->second;
    }

private:
    // Held by reference: the map must outlive the lookup, which the functions here ensure by
    // keeping the lookup local.
    const BrandCityMap& cities_;
    std::unordered_map<std::string, std::string> memo_;
};

// The ordering key of a brand inside a city: whole numbers first, by value.
struct BrandOrder {
    bool whole;
    long long number;
    std::string text;
    bool operator<(const BrandOrder& o) const {
        // When just one side is a whole number, that side comes first; values of different kinds
        // are not compared further.
        if (whole != o.whole) return whole;
        // The text is ignored here, so two spellings of one number tie and the stable sort in
        // group_by_city leaves them in their given order.
        if (whole) return number < o.number;
        return text < o.text;
    }
};

BrandOrder brand_order(std::string_view ferro) {
    std::string key = brand_key(ferro);
    if (auto n = text::parse_int(key)) return {true, *n, std::move(key)};
    return {false, 0, std::move(key)};
}

// A position written the way the view writes it (decimal digits, no leading
// zero but "0" itself): its number; anything else is nothing.
std::optional<std::size_t> canonical_index(std::string_view s) {
    // Eighteen digits stay below 10^18, so the sum cannot overflow a 64-bit integer. "05" is
    // refused because it would give the same number as "5" while being a different id.
    if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::size_t n = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// The id index of a view whose ids are set (see RecordView::IdRun): runs when
// every position is written the view's way and no two runs overlap; else every
// id in the map, each with its first row.
void index_ids(RecordView& v, std::size_t col_source) {
    // Runs and map keys are views into `v.rows[r].iid`. Moving the RecordView hands over the
    // vector's buffer without moving the strings in it, so the views survive that; resizing `rows`
    // or editing an id would break them.
    const TextTable& t = v.table;
    std::vector<RecordView::IdRun> runs;
    bool runs_hold = true;
    for (std::size_t r = 0; r < t.row_count() && runs_hold; ++r) {
        const std::string_view iid = v.rows[r].iid;
        // The separator's place comes from the length of the source cell, as stored_iid built the
        // id, so a file name that itself contains "|" is still split correctly.
        const std::size_t bar = t.cell(r, col_source).size();
        const std::string_view source = iid.substr(0, bar);
        const auto idx = canonical_index(iid.substr(bar + 1));
        if (!idx) {
            runs_hold = false;
            break;
        }
        if (!runs.empty()) {
            RecordView::IdRun& last = runs.back();
            // Ids F|0, F|1, F|2, F|5 in rows 0 to 3 give two runs: F from position 0 at row 0 with
            // count 3, and F from position 5 at row 3 with count 1.
            if (last.source == source && *idx == last.first_idx + last.count) {
                ++last.count;
                continue;
            }
        }
        runs.push_back({source, *idx, r, 1});
    }
    auto before = [](const RecordView::IdRun& a, const RecordView::IdRun& b) {
        return a.source != b.source ? a.source < b.source : a.first_idx < b.first_idx;
    };
    if (runs_hold) {
        // Sorting puts possible overlaps next to each other, so comparing neighbours is enough,
        // and row_of needs the same order for its binary search.
        std::sort(runs.begin(), runs.end(), before);
        for (std::size_t i = 1; i < runs.size() && runs_hold; ++i)
            runs_hold =
                runs[i].source != runs[i - 1].source || runs[i].first_idx >= runs[i - 1].first_idx + runs[i - 1].count;
    }
    // A repeated id fails the check: F|0, F|1, F|1 gives a run covering 0 and 1 and another
    // starting at 1, and 1 is less than 0 + 2. Such a table goes to the map below.
    if (runs_hold) {
        v.id_runs = std::move(runs);
        v.id_count = t.row_count();
        return;
    }
    v.other_ids.reserve(t.row_count());
    // emplace leaves an existing key alone, so a repeated id keeps its first row, and `id_count`
    // then counts distinct ids instead of rows. `id_runs` stays empty, which sends row_of to this
    // map.
    for (std::size_t r = 0; r < t.row_count(); ++r) v.other_ids.emplace(v.rows[r].iid, r);
    v.id_count = v.other_ids.size();
}

}  // namespace

// ---------------------------------------------------------------- row ids

std::string stored_iid(std::string_view source_file, std::string_view original_idx) {
    std::string id;
    id.reserve(source_file.size() + 1 + original_idx.size());
    id.append(source_file).append("|").append(original_idx);
    return id;
}

std::string city_iid(std::string_view city) { return std::string(CITY_PREFIX) + std::string(city); }

std::string temp_iid(long long clock_ns, unsigned long long seq) {
    return std::string(TEMP_PREFIX) + std::to_string(clock_ns) + "|" + std::to_string(seq);
}

bool is_city_iid(std::string_view iid) { return iid.starts_with(CITY_PREFIX); }
bool is_temp_iid(std::string_view iid) { return iid.starts_with(TEMP_PREFIX); }

// ---------------------------------------------------------------- text rules

std::string drop_trailing_dot_zero(std::string_view s) {
    if (s.ends_with(".0")) s.remove_suffix(2);
    return std::string(s);
}

std::string drop_every_dot_zero(std::string_view s) {
    if (s.find(".0") == std::string_view::npos) return std::string(s);
    return text::replace_all(std::string(s), ".0", "");
}

std::string clean_corral_piece(std::string_view s) {
    // The ".0" goes before the trim, so "7.0 " with a trailing blank still becomes "7".
    std::string c = text::trim(drop_every_dot_zero(s));
    if (is_nan_text(c)) return "";
    if (text::is_ascii_digits(c)) {
        c = lstrip_zeros(c);
        // "000" loses all its digits above; putting one back keeps corral zero distinct from a
        // blank cell.
        if (c.empty()) c = "0";
    }
    return c;
}

std::string corral_key(std::string_view term) { return lower_text(clean_corral_piece(term)); }

std::string corral_number_key(std::string_view key) {
    // Accepts both cases because callers may pass a key that was not lowered. "m: 7" gives "7",
    // and a key without the prefix comes back unchanged.
    if (key.size() >= 2 && (key[0] == 'm' || key[0] == 'M' || key[0] == 'f' || key[0] == 'F') && key[1] == ':') {
        key.remove_prefix(2);
        while (!key.empty() && is_blank(key.front())) key.remove_prefix(1);
    }
    return std::string(key);
}

std::string normalize_corral_cell(std::string_view cell) {
    // Zeros are dropped only while another digit follows, so "007" becomes "7", "000" becomes "0"
    // and "05a" becomes "5a". Prepared cells and search terms meet in this form.
    return strip_zeros_before_digit(lower_text(text::trim(drop_trailing_dot_zero(cell))));
}

std::optional<std::string> sex_corral_digits(std::string_view s, char sex, bool any_case) {
    // ASCII letters differ by case in bit 0x20 alone: 'M' is 0x4D and 'm' is 0x6D. Clearing the
    // bit gives the capital and setting it gives the small letter, whichever the caller passed.
    const char up = static_cast<char>(sex & ~0x20);
    const char low = any_case ? static_cast<char>(sex | 0x20) : up;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if ((s[i] != up && s[i] != low) || s[i + 1] != ':') continue;
        std::size_t j = i + 2;
        while (j < s.size() && is_blank(s[j])) ++j;
        std::size_t k = j;
        while (k < s.size() && is_digit(s[k])) ++k;
        // A marker without digits does not end the search: in "M:x M:12" the scan goes on and
        // returns "12". The digits keep their leading zeros, so callers normalise them.
        if (k > j) return std::string(s.substr(j, k - j));
    }
    return std::nullopt;
}

long long read_count(std::string_view s) {
    // The usual cell: a few plain digits, read without a copy.
    if (!s.empty() && s.size() <= 18 && text::is_ascii_digits(s)) {
        // With at most 18 digits the value stays below 10^18 and fits a long long, so this path
        // needs no overflow check.
        long long n = 0;
        for (char c : s) n = n * 10 + (c - '0');
        return n;
    }
    const std::string c = text::trim(drop_every_dot_zero(s));
    // A sign, letter or inner blank makes the cell count as 0, so "-3" reads as 0, not as a
    // negative number.
    if (!text::is_ascii_digits(c)) return 0;
    return text::parse_int(c).value_or(0);
}

std::string count_text(long long n) { return n > 0 ? std::to_string(n) : std::string(); }

// Each trim has its own job: the first uncovers a ".0" that is followed by blanks, the second
// removes blanks that stood before it, so "12 .0" gives "12".
std::string brand_key(std::string_view brand) { return text::trim(drop_trailing_dot_zero(text::trim(brand))); }

std::string species_key(std::string_view species) { return text::remove_accents(text::upper(text::trim(species))); }

// Both keys must come from species_key, since the words compared here are upper case without
// accents.
bool species_belongs(std::string_view record_key, std::string_view filter_key) {
    if (filter_key == "SUINO") return record_key.find("SUINO") != std::string_view::npos;
    if (filter_key == "BOVINO")
        return record_key == "BOVINO" || record_key == "BOVINOS" || record_key == "BOI" || record_key == "BOIS";
    return record_key == filter_key;
}

std::string colour_tag(std::string_view marca) {
    if (marca.empty()) return "";
    const std::string up = upper_text(marca);
    // Matches anywhere inside the mark, so when a mark contains two colour words the order of
    // COLOR_MAP decides which one wins.
    for (const auto& [word, colour] : utils::COLOR_MAP)
        if (up.find(word) != std::string::npos) return std::string(word);
    return "";
}

bool shows_marca(std::string_view species_filter) {
    if (species_filter == "Todas") return true;
    // Accents are kept here, unlike in species_key, which is why both spellings are tested.
    const std::string up = text::upper(species_filter);
    return text::contains(up, "SUINO") || text::contains(up, "SUÍNO");
}

bool brand_matches(std::string_view term_lower, std::string_view brand_lower) {
    if (term_lower.find('0') != std::string_view::npos) {
        std::string t = lstrip_zeros(term_lower);
        if (t.empty()) t = "0";
        // Term "10" finds "010" because both strip to "10", but not "100". A term of zeros only
        // becomes "0", which no stripped brand can equal, so "0" finds brand "0" through the
        // second comparison.
        return t == lstrip_zeros(brand_lower) || term_lower == brand_lower;
    }
    return brand_lower.starts_with(term_lower);
}

bool gta_matches(std::string_view query_digits, std::string_view gta_digits) {
    if (query_digits.empty()) return !gta_digits.empty();
    return gta_digits.starts_with(query_digits);
}

std::string digits_of(std::string_view s) {
    std::string out;
    for (char c : s)
        if (is_digit(c)) out.push_back(c);
    return out;
}

// ---------------------------------------------------------------- the cached table

RecordView prepare(TextTable merged) {
    RecordView v;
    v.table = std::move(merged);
    TextTable& t = v.table;
    // Runs before the column positions are read below, otherwise the added columns would be taken
    // as absent. A table without rows gets none, and its positions may stay empty.
    if (!t.empty())
        for (const char* c : kGridColumns) t.add_column(c);
    // Column by column: the table keeps its cells that way.
    for (std::size_t c = 0; c < t.column_count(); ++c)
        for (std::size_t r = 0; r < t.row_count(); ++r) {
            const std::string_view cell = std::as_const(t).cell(r, c);
            // Shortens each cell by one ".0" at most, so "1.0.0" becomes "1.0". It is done before
            // any row is prepared so that ids, search forms and displayed cells all read the same
            // shortened text.
            if (cell.ends_with(".0")) t.shorten_cell(r, c, cell.size() - 2);
        }

    const auto col_source = t.column_index(db_curral::COL_SOURCE_FILE);
    const auto col_idx = t.column_index(db_curral::COL_ORIGINAL_IDX);
    // An id needs both parts. With either column missing every `iid` stays empty, no index is
    // built and row_of finds nothing.
    v.has_ids = col_source && col_idx;
    const auto col_especie = t.column_index("ESPÉCIE");
    v.has_species = col_especie.has_value();
    const auto col_curral = t.column_index("CURRAL");
    v.col_hora = t.column_index("HORA");
    v.col_ferro = t.column_index("FERRO");
    v.col_marca = t.column_index("MARCA");
    v.col_municipio = t.column_index("MUNICÍPIO (ORIGEM)");
    v.col_prop_destino = t.column_index("PROP. (DESTINO)");
    v.col_prop_origem = t.column_index("PROP. (ORIGEM)");
    v.col_gta = t.column_index("G.T.A.");
    v.col_machos = t.column_index("MACHOS");
    v.col_femeas = t.column_index("FÊMEAS");
    v.col_total = t.column_index("TOTAL");
    v.col_quantidade = t.column_index("QUANTIDADE");
    std::vector<std::size_t> male_cols, female_cols;
    for (const char* c : kMaleCorralColumns)
        if (auto i = t.column_index(c)) male_cols.push_back(*i);
    for (const char* c : kFemaleCorralColumns)
        if (auto i = t.column_index(c)) female_cols.push_back(*i);

    // Sized once and not resized afterwards, because the id index built at the end keeps views
    // into these elements.
    v.rows.resize(t.row_count());
    v.sex_cells_per_row = male_cols.size() + female_cols.size();
    v.sex_cells_norm.reserve(t.row_count() * v.sex_cells_per_row);
    std::unordered_map<std::string, std::string> species_keys;  // a day holds a handful of species texts
    for (std::size_t r = 0; r < t.row_count(); ++r) {
        RecordView::Prepared& p = v.rows[r];
        if (v.has_ids) p.iid = stored_iid(t.cell(r, *col_source), t.cell(r, *col_idx));
        const std::string especie(cell_or_empty(t, r, col_especie));
        auto known = species_keys.find(especie);
        // The species form is worked out once per distinct text and copied to the rows that share
        // it.
        if (known == species_keys.end()) known = species_keys.emplace(especie, species_key(especie)).first;
        p.species_key = known->second;
        p.brand_lower = lower_text(text::trim(cell_or_empty(t, r, v.col_ferro)));
        const std::string gta = text::trim(cell_or_empty(t, r, v.col_gta));
        // Presence is about text, not digits: a cell such as "S/N" counts as present but has empty
        // `gta_digits`, so it passes "COM GTA" and is not found by a "g" search.
        p.gta_present = !gta.empty();
        p.gta_digits = digits_of(gta);

        const std::string curral(cell_or_empty(t, r, col_curral));
        p.curral_norm = normalize_corral_cell(curral);
        // Blank cells are pushed as well. Each row must add exactly `sex_cells_per_row` texts,
        // males first, because filter_rows finds a row's slice by multiplication.
        for (std::size_t c : male_cols) v.sex_cells_norm.push_back(normalize_corral_cell(t.cell(r, c)));
        for (std::size_t c : female_cols) v.sex_cells_norm.push_back(normalize_corral_cell(t.cell(r, c)));
        const auto raw_m = sex_corral_digits(curral, 'M');
        const auto raw_f = sex_corral_digits(curral, 'F');
        // "M:07/F:12" stores "7" and "12" here, so a search for a bare number finds a corral
        // written inside the combined text.
        if (raw_m) p.m_digits_norm = strip_zeros_before_digit(*raw_m);
        if (raw_f) p.f_digits_norm = strip_zeros_before_digit(*raw_f);

        // The corral display pieces.
        const std::string main_text = clean_corral_piece(curral);
        // Stops at the first column with a usable piece; a cell holding "nan" cleans to empty and
        // lets the next column answer.
        for (std::size_t c : male_cols) {
            p.male_corral = clean_corral_piece(t.cell(r, c));
            if (!p.male_corral.empty()) break;
        }
        for (std::size_t c : female_cols) {
            p.female_corral = clean_corral_piece(t.cell(r, c));
            if (!p.female_corral.empty()) break;
        }
        const auto main_m = sex_corral_digits(main_text, 'M');
        const auto main_f = sex_corral_digits(main_text, 'F');
        // The dedicated columns win; the number inside "CURRAL" only fills in when they gave
        // nothing.
        if (main_m && p.male_corral.empty()) p.male_corral = clean_corral_piece(*main_m);
        if (main_f && p.female_corral.empty()) p.female_corral = clean_corral_piece(*main_f);
        // "12A" becomes the main corral, while "M:7/F:9" leaves it empty and is shown through the
        // male and female pieces. corral_view depends on this, as a main corral overrides both.
        if (!main_text.empty() && !main_m && !main_f) p.main_corral = main_text;

        p.machos = read_count(cell_or_empty(t, r, v.col_machos));
        p.femeas = read_count(cell_or_empty(t, r, v.col_femeas));
        p.total_guardado = read_count(cell_or_empty(t, r, v.col_total));
        p.colour = colour_tag(cell_or_empty(t, r, v.col_marca));
    }
    // Must follow the loop, since the index is built from the finished ids.
    if (v.has_ids) index_ids(v, *col_source);
    return v;
}

std::optional<std::size_t> RecordView::row_of(std::string_view iid) const {
    // The last bar is the separator, because a position consists of digits only while the file
    // name may contain bars.
    const auto bar = iid.rfind('|');
    if (bar != std::string_view::npos) {
        const std::string_view source = iid.substr(0, bar);
        if (const auto idx = canonical_index(iid.substr(bar + 1))) {
            // The last run of this file starting at or before the position.
            auto it =
                std::upper_bound(id_runs.begin(), id_runs.end(), std::pair(source, *idx),
                                 [](const std::pair<std::string_view, std::size_t>& k, const IdRun& run) {
                                     return k.first != run.source ? k.first < run.source : k.second < run.first_idx;
                                 });
            if (it != id_runs.begin()) {
                --it;
                // With runs F from 0 (count 3) and F from 5 (count 1), "F|2" lands on the first
                // run and 2 - 0 is below 3, giving row 2; "F|4" lands there too but 4 is not below
                // 3. The source is compared first, so the subtraction cannot go below zero.
                if (it->source == source && *idx - it->first_idx < it->count)
                    return it->first_row + (*idx - it->first_idx);
            }
        }
    }
    // Reached by ids outside the runs. When the runs were kept this map is empty, so the answer is
    // nothing.
    auto it = other_ids.find(iid);
    if (it == other_ids.end()) return std::nullopt;
    return it->second;
}

Record RecordView::stored_texts(std::size_t r) const {
    return Record{{"FERRO", std::string(cell_or_empty(table, r, col_ferro))},
                  {"MACHOS", std::string(cell_or_empty(table, r, col_machos))},
                  {"FÊMEAS", std::string(cell_or_empty(table, r, col_femeas))},
                  {"TOTAL", std::string(cell_or_empty(table, r, col_total))},
                  {"QUANTIDADE", std::string(cell_or_empty(table, r, col_quantidade))}};
}

// ---------------------------------------------------------------- filters and order

std::vector<std::size_t> filter_rows(const RecordView& view, const Filters& f, const BrandCityMap& cities) {
    const std::size_t n = view.rows.size();
    std::vector<char> keep(n, 1);
    // Each filter can only clear flags and skips rows already dropped, so the filters combine as
    // "and" and later ones test fewer rows.
    auto apply = [&](auto&& pred) {
        for (std::size_t r = 0; r < n; ++r)
            if (keep[r] && !pred(view.rows[r], r)) keep[r] = 0;
    };

    // Species.
    if (!f.especie.empty() && f.especie != "Todas" && view.has_species) {
        const std::string key = species_key(f.especie);
        apply([&](const RecordView::Prepared& p, std::size_t) { return species_belongs(p.species_key, key); });
    }

    // GTA presence ("0" counts as present).
    const std::string mode = text::upper(f.gta_mode);
    if (mode == "SEM GTA") apply([](const RecordView::Prepared& p, std::size_t) { return !p.gta_present; });
    else if (mode == "COM GTA") apply([](const RecordView::Prepared& p, std::size_t) { return p.gta_present; });

    // Brand or GTA search.
    if (const std::string t = text::trim(f.termo_ferro); !t.empty()) {
        if (t[0] == 'g' || t[0] == 'G') {
            // Separators in the number are ignored, so "G 12-3" searches "123". Without a digit
            // after the letter the query is empty, and gta_matches then accepts every GTA that has
            // one.
            const std::string query = digits_of(text::trim(std::string_view(t).substr(1)));
            apply([&](const RecordView::Prepared& p, std::size_t) { return gta_matches(query, p.gta_digits); });
        } else {
            const std::string term = lower_text(t);
            apply([&](const RecordView::Prepared& p, std::size_t) { return brand_matches(term, p.brand_lower); });
        }
    }

    // Corral or city search.
    if (const std::string t = text::trim(f.termo_curral); !t.empty()) {
        const std::string key = corral_key(t);
        // For "M: 7" the full key is "m: 7" and the number key "7": the first matches a cell
        // written the same way, the second a cell or marker holding just the number.
        const std::string number_key = corral_number_key(key);
        const std::string city_key = utils::normalize_city_name(t);
        // With an empty register every brand would count as unmapped, so the city part is switched
        // off instead of comparing the term with that placeholder.
        const bool by_city = !city_key.empty() && !cities.empty();
        CityLookup lookup(cities);
        auto either = [&](const std::string& cell) { return cell == key || cell == number_key; };
        apply([&](const RecordView::Prepared& p, std::size_t r) {
            if (either(p.curral_norm)) return true;
            // Start of this row's slice in the flat array. With no male or female corral columns
            // the slice has length zero and any_of is false.
            const auto sex_cells =
                view.sex_cells_norm.begin() + static_cast<std::ptrdiff_t>(r * view.sex_cells_per_row);
            if (std::any_of(sex_cells, sex_cells + static_cast<std::ptrdiff_t>(view.sex_cells_per_row), either))
                return true;
            if (p.m_digits_norm == number_key || p.f_digits_norm == number_key) return true;
            // The city is tried last, as it is the costliest test, and part of its name is enough.
            // The shared lookup normalises each brand's city once per search.
            return by_city && lookup.city(std::string(cell_or_empty(view.table, r, view.col_ferro))).find(city_key) !=
                                  std::string::npos;
        });
    }

    // Newest first: the table's position, descending.
    std::vector<std::size_t> order;
    // The loop tests the unsigned index before lowering it, so n = 3 visits 2, 1, 0 and n = 0
    // visits nothing without wrapping around.
    order.reserve(n);
    for (std::size_t r = n; r-- > 0;)
        if (keep[r]) order.push_back(r);
    return order;
}

std::vector<CityGroup> group_by_city(const RecordView& view, const std::vector<std::size_t>& order,
                                     const BrandCityMap& cities) {
    CityLookup lookup(cities);
    std::map<std::string, std::vector<std::size_t>> by_city;  // byte order of UTF-8 = character codes
    for (std::size_t r : order)
        by_city[lookup.city(std::string(cell_or_empty(view.table, r, view.col_ferro)))].push_back(r);

    std::vector<CityGroup> groups;
    groups.reserve(by_city.size());
    for (auto& [city, rows] : by_city) {
        std::vector<std::pair<BrandOrder, std::size_t>> keyed;
        keyed.reserve(rows.size());
        // Keys are computed once per row here instead of in the comparator, which would parse the
        // brands again at each comparison.
        for (std::size_t r : rows) keyed.emplace_back(brand_order(cell_or_empty(view.table, r, view.col_ferro)), r);
        // Brands "10", "A1", "2" come out as "2", "10", "A1". Stability matters: rows of one brand
        // stay newest first, as filter_rows delivered them.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        CityGroup g{city, {}};
        g.rows.reserve(keyed.size());
        for (auto& [k, r] : keyed) g.rows.push_back(r);
        groups.push_back(std::move(g));
    }
    return groups;
}

// ---------------------------------------------------------------- what a row shows

CorralView corral_view(const RecordView::Prepared& p, std::string_view termo_curral) {
    if (!p.main_corral.empty()) return {p.main_corral, std::string(TARGET_CURRAL)};
    if (const std::string t = text::trim(termo_curral); !t.empty()) {
        // Reduced to the bare number because the stored pieces carry no "M:" or "F:" marker.
        const std::string k = corral_number_key(corral_key(t));
        // Only a corral the row has can be the one the search names.
        const bool male = !p.male_corral.empty() && lower_text(p.male_corral) == k;
        const bool female = !p.female_corral.empty() && lower_text(p.female_corral) == k;
        // Exactly one must match. With male "7" and female "9", term "9" picks the female corral;
        // with "7" in both, the term decides nothing and both are shown.
        if (male != female) {
            if (male) return {p.male_corral, std::string(TARGET_MACHOS)};
            return {p.female_corral, std::string(TARGET_FEMEAS)};
        }
    }
    // No target is given for the pair, which makes visible_counts show both sexes and their sum.
    if (!p.male_corral.empty() && !p.female_corral.empty())
        return {"M:" + p.male_corral + "/F:" + p.female_corral, std::nullopt};
    if (!p.male_corral.empty()) return {p.male_corral, std::string(TARGET_MACHOS)};
    if (!p.female_corral.empty()) return {p.female_corral, std::string(TARGET_FEMEAS)};
    return {"", std::nullopt};
}

Counts visible_counts(const RecordView::Prepared& p, const std::optional<std::string>& target) {
    // For 10 males and 4 females this gives 10, 0, 10 through the male corral; the female corral
    // gives 0, 4, 4, and anything else 10, 4, 14.
    if (target && *target == TARGET_MACHOS) return {p.machos, 0, p.machos};
    if (target && *target == TARGET_FEMEAS) return {0, p.femeas, p.femeas};
    // Pig-lift and scale rows carry their animals in "TOTAL" alone.
    if (p.machos == 0 && p.femeas == 0) return {0, 0, p.total_guardado};
    return {p.machos, p.femeas, p.machos + p.femeas};
}

namespace {

ShownRow record_row(const RecordView& v, std::size_t r, std::string_view termo_curral, std::size_t& parity) {
    const RecordView::Prepared& p = v.rows[r];
    const TextTable& t = v.table;
    CorralView cv = corral_view(p, termo_curral);
    // Read before `cv.target` is moved into the row further down; after that move the target could
    // no longer be relied on.
    const Counts counts = visible_counts(p, cv.target);

    ShownRow row;
    row.iid = p.iid;
    row.source = r;
    // The cells are appended in the order of the Cell enum, which is how other code such as
    // header_row addresses them; a new cell must keep both in step.
    row.values.reserve(CELL_COUNT);
    row.values.emplace_back(cell_or_empty(t, r, v.col_hora));
    row.values.push_back(std::move(cv.display));
    row.values.emplace_back(cell_or_empty(t, r, v.col_ferro));
    row.values.emplace_back(cell_or_empty(t, r, v.col_marca));
    row.values.push_back(count_text(counts.machos));
    row.values.push_back(count_text(counts.femeas));
    row.values.push_back(count_text(counts.total));
    row.values.emplace_back(cell_or_empty(t, r, v.col_municipio));
    row.values.emplace_back(cell_or_empty(t, r, v.col_prop_destino));
    row.values.emplace_back(cell_or_empty(t, r, v.col_prop_origem));
    const std::string_view gta = cell_or_empty(t, r, v.col_gta);
    // A GTA of "0" is blanked for display only; the presence filter still treats it as present.
    row.values.emplace_back(gta == "0" ? std::string_view() : gta);
    if (!p.colour.empty()) row.tags.push_back(p.colour);
    // The counter belongs to the caller, so the alternation carries on from one city group to the
    // next instead of restarting under each header.
    row.tags.emplace_back(parity++ % 2 == 0 ? "even" : "odd");
    row.target = std::move(cv.target);
    return row;
}

ShownRow header_row(const std::string& city) {
    ShownRow row;
    row.iid = city_iid(city);
    // Every cell has to exist before the city is written by index. `source` and `target` stay
    // unset, which tells a header from a record row.
    row.values.assign(CELL_COUNT, std::string());
    row.values[C_MUNICIPIO] = city;
    row.tags = {"city_header"};
    return row;
}

}  // namespace

std::vector<ShownRow> render_rows(const RecordView& view, const std::vector<std::size_t>& order,
                                  std::string_view termo_curral) {
    std::vector<ShownRow> out;
    out.reserve(order.size());
    std::size_t parity = 0;
    for (std::size_t r : order) out.push_back(record_row(view, r, termo_curral, parity));
    return out;
}

std::vector<ShownRow> render_city_rows(const RecordView& view, const std::vector<CityGroup>& groups,
                                       std::string_view termo_curral) {
    std::vector<ShownRow> out;
    std::size_t total = 0;
    // One extra per group for its header row.
    for (const auto& g : groups) total += g.rows.size() + 1;
    out.reserve(total);
    std::size_t parity = 0;
    for (const auto& g : groups) {
        out.push_back(header_row(g.city));
        for (std::size_t r : g.rows) out.push_back(record_row(view, r, termo_curral, parity));
    }
    return out;
}

// ---------------------------------------------------------------- row texts

void RowTexts::reset(std::shared_ptr<const RecordView> view) {
    view_ = std::move(view);
    // Reads `view_`, not the parameter, which is empty after the move. `shown_` is left as it is;
    // `used_` = 0 makes its entries free for reuse.
    slot_.assign(view_ ? view_->rows.size() : 0, kNone);
    used_ = 0;
    put_.clear();
}

void RowTexts::forget_shown() {
    // Only the slots of rows actually shown are cleared, so the cost follows the last load, not
    // the table. Entries put in by hand remain.
    for (std::size_t i = 0; i < used_; ++i) slot_[shown_[i].row] = kNone;
    used_ = 0;
}

void RowTexts::show(std::size_t r, std::string_view ferro, std::string_view machos, std::string_view femeas,
                    std::string_view total) {
    if (r >= slot_.size()) return;
    if (slot_[r] == kNone) {
        // Grows only when every kept entry is in use, so repeated loads reuse the string memory of
        // earlier ones.
        if (used_ == shown_.size()) shown_.emplace_back();
        slot_[r] = static_cast<std::uint32_t>(used_++);
    }
    // Taken after the possible emplace_back, which may move the entries. Showing the same row
    // again overwrites its existing entry.
    Shown& s = shown_[slot_[r]];
    s.row = r;
    s.ferro.assign(ferro);
    s.machos.assign(machos);
    s.femeas.assign(femeas);
    s.total.assign(total);
}

void RowTexts::put(std::string iid, Record texts) { put_.insert_or_assign(std::move(iid), std::move(texts)); }

void RowTexts::clear() { reset(nullptr); }

std::optional<Record> RowTexts::find(std::string_view iid) const {
    // Checked first so that hand-put entries override the view, and so that ids no table row has
    // can be answered even without a view.
    if (auto it = put_.find(iid); it != put_.end()) return it->second;
    if (!view_) return std::nullopt;
    const auto r = view_->row_of(iid);
    if (!r) return std::nullopt;
    // A row of the table that is not currently shown answers with its stored texts, including its
    // own "QUANTIDADE"; a shown one uses its displayed total for that.
    if (slot_[*r] == kNone) return view_->stored_texts(*r);
    const Shown& s = shown_[slot_[*r]];
    return Record{
        {"FERRO", s.ferro}, {"MACHOS", s.machos}, {"FÊMEAS", s.femeas}, {"TOTAL", s.total}, {"QUANTIDADE", s.total}};
}

Record RowTexts::at(std::string_view iid) const {
    auto found = find(iid);
    if (!found) throw std::out_of_range("sem textos da linha " + std::string(iid));
    return std::move(*found);
}

std::size_t RowTexts::size() const {
    std::size_t n = view_ ? view_->id_count : 0;
    // Entries whose id the view already knows are not counted twice: with 5 ids in the view, one
    // override and one new id give 6.
    for (const auto& [iid, texts] : put_)
        if (!view_ || !view_->row_of(iid)) ++n;
    return n;
}

// ---------------------------------------------------------------- row targets

namespace {

const std::optional<std::string>& target_of_code(std::uint8_t code) {
    // Static, so the references and pointers handed out by RowTargets stay valid after a reset.
    // The order must agree with the numbers in code_of_target.
    static const std::optional<std::string> kTargets[] = {std::nullopt, std::string(TARGET_CURRAL),
                                                          std::string(TARGET_MACHOS), std::string(TARGET_FEMEAS)};
    return kTargets[code];
}

// A target this type cannot name is kept as "no target" only if it is none.
std::uint8_t code_of_target(const std::optional<std::string>& target) {
    if (!target) return 0;
    if (*target == TARGET_CURRAL) return 1;
    if (*target == TARGET_MACHOS) return 2;
    if (*target == TARGET_FEMEAS) return 3;
    throw std::invalid_argument("alvo de curral desconhecido: " + *target);
}

}  // namespace

void RowTargets::reset(std::shared_ptr<const RecordView> view) {
    // For the same view only the codes of the shown rows are zeroed, which avoids refilling an
    // array as long as the table. This needs `shown_rows_` still intact, so it is cleared last.
    if (view_ == view && view_) {
        for (std::size_t r : shown_rows_) code_[r] = 0;
    } else {
        view_ = std::move(view);
        code_.assign(view_ ? view_->rows.size() : 0, 0);
    }
    shown_rows_.clear();
}

void RowTargets::set(std::size_t r, const std::optional<std::string>& target) {
    if (r >= code_.size() || code_[r] != 0) return;
    // Stored one higher so that 0 can mean "not shown": a row without a target holds 1,
    // TARGET_CURRAL holds 2. An unknown target throws before anything is written, leaving the row
    // unshown.
    code_[r] = static_cast<std::uint8_t>(1 + code_of_target(target));
    shown_rows_.push_back(r);
}

// Two kinds of "nothing" differ here: a null pointer means the row is not shown, a pointer to an
// empty optional means it is shown without a corral target.
const std::optional<std::string>* RowTargets::find(std::string_view iid) const {
    if (!view_) return nullptr;
    if (!view_->has_ids) {
        // Every row's id is "": the first row shown answers for it.
        if (!iid.empty() || shown_rows_.empty()) return nullptr;
        return &target_of_code(static_cast<std::uint8_t>(code_[shown_rows_.front()] - 1));
    }
    const auto r = view_->row_of(iid);
    if (!r || code_[*r] == 0) return nullptr;
    return &target_of_code(static_cast<std::uint8_t>(code_[*r] - 1));
}

std::size_t RowTargets::size() const {
    // Without ids all shown rows share the id "", so together they count as one entry, matching
    // what find can return.
    if (view_ && !view_->has_ids) return std::min<std::size_t>(shown_rows_.size(), 1);
    return shown_rows_.size();
}

const std::optional<std::string>& RowTargets::at(std::string_view iid) const {
    const auto* t = find(iid);
    if (!t) throw std::out_of_range("sem alvo da linha " + std::string(iid));
    return *t;
}

}  // namespace grid_rows
