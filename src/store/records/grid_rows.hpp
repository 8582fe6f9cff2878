#pragma once
// What the desktop's record grid shows, as plain functions over the merged
// record view: the cached table prepared once per change of the record files,
// the grid's filters (species, GTA presence, brand or GTA search, corral or city
// search), newest first or grouped under one header row per city, the corral and
// the counts each row shows, its cells, tags and row id.
//
// The window (ui_ops_treeview) keeps the prepared view while the record files
// are unchanged, so a search keystroke only runs `filter_rows` and `render_rows`
// over memory. Everything here is pure and thread-agnostic.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/record.hpp"
#include "core/text/text_table.hpp"

namespace grid_rows {

// ---- row ids ----

inline constexpr std::string_view CITY_PREFIX = "city|";
inline constexpr std::string_view TEMP_PREFIX = "temp|";
inline constexpr const char* CIDADE_NAO_MAPEADA = "NAO MAPEADO";

// "<file>|<row>": a stored row.
std::string stored_iid(std::string_view source_file, std::string_view original_idx);
// "city|<city>": a city header row.
std::string city_iid(std::string_view city);
// "temp|<ns>|<seq>": a row shown before the save worker wrote it.
std::string temp_iid(long long clock_ns, unsigned long long seq);
bool is_city_iid(std::string_view iid);
bool is_temp_iid(std::string_view iid);

// ---- the grid's columns and corral targets ----

// The eleven cells of a grid row, in this order.
inline constexpr std::size_t CELL_COUNT = 11;
enum Cell : std::size_t {
    C_HORA, C_CURRAL, C_FERRO, C_MARCA, C_MACHOS, C_FEMEAS, C_TOTAL, C_MUNICIPIO, C_PROP_DESTINO, C_PROP_ORIGEM, C_GTA
};

inline constexpr const char* TARGET_CURRAL = "CURRAL";
inline constexpr const char* TARGET_MACHOS = "CURRAL_MACHOS";
inline constexpr const char* TARGET_FEMEAS = "CURRAL_FEMEAS";

// ---- text rules ----

// One trailing ".0" removed ("12.0" -> "12"; "10.05" stays).
std::string drop_trailing_dot_zero(std::string_view s);
// Every ".0" removed ("M:07.0 F:5.0" -> "M:07 F:5").
std::string drop_every_dot_zero(std::string_view s);
// A corral piece as the grid compares and shows it: every ".0" removed, trimmed,
// "nan"/"none" (any case) as empty text, leading zeros dropped from a piece of
// digits only ("007" -> "7", "000" -> "0", "05A" stays).
std::string clean_corral_piece(std::string_view s);
// The corral search key: the cleaned piece lower-cased.
std::string corral_key(std::string_view term);
// The key without a leading "m:" or "f:" and the blanks after it.
std::string corral_number_key(std::string_view key);
// A corral cell as the search compares it: one trailing ".0" removed, trimmed,
// lower-cased, leading zeros standing before a digit removed ("05a" -> "5a").
std::string normalize_corral_cell(std::string_view cell);
// The digits after the first "M:" (sex 'M') or "F:" (sex 'F') that is followed
// by optional blanks and at least one digit, in either case unless `any_case`
// is false (then only the upper-case letter); nothing without one.
std::optional<std::string> sex_corral_digits(std::string_view text, char sex, bool any_case = true);
// A count cell: every ".0" removed and trimmed; digits only give their number,
// anything else 0.
long long read_count(std::string_view s);
// A count as the grid shows it: its decimal text when above 0, else empty.
std::string count_text(long long n);
// The brand as the city register keys it: trimmed, one trailing ".0" removed,
// trimmed again.
std::string brand_key(std::string_view brand);
// The species comparison form: trimmed, upper case, accents removed.
std::string species_key(std::string_view species);
// Whether a record's species key belongs to the species filter key: the pig
// species takes every key containing "SUINO", cattle "BOVINO", "BOVINOS",
// "BOI" and "BOIS", any other species its own key.
bool species_belongs(std::string_view record_key, std::string_view filter_key);
// The first colour word of utils::COLOR_MAP found in the upper-cased mark; "".
std::string colour_tag(std::string_view marca);
// Whether the grid shows "MARCA" under this species filter: "Todas" and the pig
// species do.
bool shows_marca(std::string_view species_filter);

// The brand or GTA search. A term starting with "g"/"G" searches the GTA digits
// (nothing after the "g": any GTA with a digit); otherwise the brand: a term with
// a "0" anywhere matches exactly, ignoring leading zeros ("10" finds "10" and
// "010"), a term without one by prefix ("12" finds "12", "120", "1234").
bool brand_matches(std::string_view term_lower, std::string_view brand_lower);
bool gta_matches(std::string_view query_digits, std::string_view gta_digits);
std::string digits_of(std::string_view s);

// ---- the cached table ----

// The cached record table prepared for the grid: the merged view in display
// names with every value's one trailing ".0" removed and the grid's columns
// present, plus what the filters and the rendering need per row, worked out
// once per change of the record files.
struct RecordView {
    struct Prepared {
        std::string iid;           // "<file>|<row>", "" without the source columns
        std::string species_key;   // species_key of "ESPÉCIE"
        std::string brand_lower;   // "FERRO" trimmed, lower case
        std::string gta_digits;    // digits of "G.T.A."
        bool gta_present = false;  // "G.T.A." not blank ("0" counts as present)
        // Corral search forms.
        std::string curral_norm;                    // normalize_corral_cell("CURRAL")
        std::string m_digits_norm, f_digits_norm;   // "M:"/"F:" numbers of "CURRAL", normalised
        // Corral display pieces (cleaned, case kept).
        std::string main_corral;   // "CURRAL" when it holds no "M:"/"F:" number
        std::string male_corral, female_corral;
        long long machos = 0, femeas = 0, total_guardado = 0;
        std::string colour;        // colour tag, "" when none
    };

    TextTable table;
    std::vector<Prepared> rows;
    // normalize_corral_cell of each male-corral column present, then of each
    // female-corral column present: `sex_cells_per_row` texts per row, row after row.
    std::vector<std::string> sex_cells_norm;
    std::size_t sex_cells_per_row = 0;
    bool has_ids = false;  // the table has `_SOURCE_FILE` and `_ORIGINAL_IDX`
    bool has_species = false;
    // Columns the cells come from (nothing when absent).
    std::optional<std::size_t> col_hora, col_ferro, col_marca, col_municipio, col_prop_destino, col_prop_origem,
        col_gta, col_machos, col_femeas, col_total, col_quantidade;
    // Row id -> table row. The view's rows come in runs of one file with
    // consecutive positions ("F|0", "F|1", ...), so the index holds the runs,
    // sorted by file and first position, and a map for the rest; the texts are
    // views of `rows[r].iid`: the view is moved, never copied.
    struct IdRun {
        std::string_view source;
        std::size_t first_idx = 0, first_row = 0, count = 0;
    };
    std::vector<IdRun> id_runs;
    std::unordered_map<std::string_view, std::size_t> other_ids;
    std::size_t id_count = 0;  // rows with an id

    RecordView() = default;
    RecordView(RecordView&&) = default;
    RecordView& operator=(RecordView&&) = default;
    RecordView(const RecordView&) = delete;
    RecordView& operator=(const RecordView&) = delete;

    bool empty() const { return table.empty(); }
    // The table row of a row id (the first of a repeated id); nothing without one.
    std::optional<std::size_t> row_of(std::string_view iid) const;
    // The texts the selection summary reads ("FERRO", "MACHOS", "FÊMEAS",
    // "TOTAL", "QUANTIDADE") as the row stores them.
    Record stored_texts(std::size_t r) const;
};

// Prepares the merged record view (display names) for the grid: adds the
// missing grid columns when the table has rows and drops one trailing ".0" of
// every value.
RecordView prepare(TextTable merged);

// ---- filters and order ----

struct Filters {
    std::string especie = "Todas";  // cleaned species filter; "" or "Todas": every species
    std::string gta_mode = "TODOS";  // "TODOS", "COM GTA", "SEM GTA" (any case)
    std::string termo_ferro;
    std::string termo_curral;
};

using BrandCityMap = std::map<std::string, std::string>;

// Positions of the rows the filters keep, newest first (descending position).
// The city map is consulted by the corral/city search only.
std::vector<std::size_t> filter_rows(const RecordView& view, const Filters& filters, const BrandCityMap& cities);

// The order of city mode (a row's city: the register's city of its brand key,
// normalised, or "NAO MAPEADO"): cities ascending by character codes; inside a city
// whole-number brands first in numeric order, then the others in text order;
// equal brands keep the given order.
struct CityGroup {
    std::string city;
    std::vector<std::size_t> rows;
};
std::vector<CityGroup> group_by_city(const RecordView& view, const std::vector<std::size_t>& order,
                                     const BrandCityMap& cities);

// ---- what a row shows ----

struct CorralView {
    std::string display;
    std::optional<std::string> target;  // TARGET_CURRAL, TARGET_MACHOS, TARGET_FEMEAS or nothing
    bool operator==(const CorralView&) const = default;
};
// The corral a row shows given the corral search term: its main corral; else,
// with a term that names exactly one of its male and female corrals, that one;
// else "M:<m>/F:<f>" for both, or the one it has.
CorralView corral_view(const RecordView::Prepared& row, std::string_view termo_curral);

struct Counts {
    long long machos = 0, femeas = 0, total = 0;
    bool operator==(const Counts&) const = default;
};
// The counts a row shows through its corral target: only the males or only the
// females through a sex-specific corral, else both and their sum; a row without
// males and females (pig-lift and scale rows) shows its stored total.
Counts visible_counts(const RecordView::Prepared& row, const std::optional<std::string>& target);

// One grid row: a record row or a city header.
struct ShownRow {
    std::string iid;
    std::vector<std::string> values;  // CELL_COUNT texts
    std::vector<std::string> tags;
    std::optional<std::string> target;  // corral target (record rows)
    std::optional<std::size_t> source;  // table position; nothing for a header
};

// The grid rows of one load: the rows of `order` (list mode), or the city
// groups each under its header row (city mode). Record rows alternate "even"
// and "odd" (headers do not count) after their colour tag; headers carry
// "city_header" and their city in the municipality cell.
std::vector<ShownRow> render_rows(const RecordView& view, const std::vector<std::size_t>& order,
                                  std::string_view termo_curral);
std::vector<ShownRow> render_city_rows(const RecordView& view, const std::vector<CityGroup>& groups,
                                       std::string_view termo_curral);

// ---- the texts of the rows for the selection summary ----

// Row id -> the summary's texts ("FERRO", "MACHOS", "FÊMEAS", "TOTAL",
// "QUANTIDADE"): every row of the cached table with its stored texts, the rows
// of the last load with the texts they show ("QUANTIDADE" = the shown total),
// and entries put in by hand, which win. Held over the view itself, so a load
// costs the shown rows' texts only, not an entry per row of the table.
class RowTexts {
public:
    // Every row of `view` (nothing for a null view) with its stored texts.
    void reset(std::shared_ptr<const RecordView> view);
    const std::shared_ptr<const RecordView>& view() const { return view_; }
    // The rows shown by the last load go back to their stored texts.
    void forget_shown();
    // Table row `r` of the view shows these texts.
    void show(std::size_t r, std::string_view ferro, std::string_view machos, std::string_view femeas,
              std::string_view total);
    void put(std::string iid, Record texts);
    bool has_put() const { return !put_.empty(); }
    void clear();

    std::optional<Record> find(std::string_view iid) const;
    Record at(std::string_view iid) const;  // std::out_of_range when absent
    bool contains(std::string_view iid) const { return find(iid).has_value(); }
    std::size_t size() const;

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Shown {
        std::size_t row = 0;
        std::string ferro, machos, femeas, total;
    };
    std::shared_ptr<const RecordView> view_;
    std::vector<std::uint32_t> slot_;  // per table row: its place in shown_, or kNone
    std::vector<Shown> shown_;         // the first used_ are this load's; the rest keep their memory
    std::size_t used_ = 0;
    std::map<std::string, Record, std::less<>> put_;
};

// Row id -> the corral target of each record row of the last load (TARGET_CURRAL,
// TARGET_MACHOS, TARGET_FEMEAS or nothing), held over the view like RowTexts.
class RowTargets {
public:
    // No row shown, over `view` (nothing for a null view).
    void reset(std::shared_ptr<const RecordView> view);
    const std::shared_ptr<const RecordView>& view() const { return view_; }
    void clear() { reset(nullptr); }
    // Table row `r` is shown with this target (the first showing of a row counts).
    void set(std::size_t r, const std::optional<std::string>& target);

    const std::optional<std::string>* find(std::string_view iid) const;  // null when not shown
    const std::optional<std::string>& at(std::string_view iid) const;    // std::out_of_range
    std::size_t size() const;

private:
    std::shared_ptr<const RecordView> view_;
    std::vector<std::uint8_t> code_;  // per table row: 0 not shown, else 1 + the target's code
    std::vector<std::size_t> shown_rows_;
};

}  // namespace grid_rows
