#pragma once
// The text table of the store: ordered column names and rows of text cells,
// every value a string. Store files are read into it and written from it.
//
// Every row always has exactly one cell per column (missing cells are the empty
// text), and column names are unique, so a cell is addressed by row position and
// column name or index. Adding a column fills it with empty text in every row.
//
// The CSV side is text in, text out: `decode` turns file bytes into UTF-8,
// `parse` reads CSV text into a table, `to_csv` writes the store CSV form (UTF-8,
// a header line, double quotes only where a value needs them, CR LF line ends).
// Reading a file, the lock and the retries belong to the store facade
// (database.hpp), which is what callers use.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/record.hpp"

class TextTableAccess;

// Cells are spans into text the table owns (the bytes a file was read into, or
// the table's own blocks for cells it was given or that were changed), so a read
// costs eight bytes per cell and no heap text per cell. Copies of a table share
// that text; what one copy changes is written to its own blocks.
class TextTable {
public:
    using Row = std::vector<std::string>;
    // Cells given by column name, in the caller's order.
    using NamedCells = std::vector<std::pair<std::string, std::string>>;

    // The text of one cell: a view that also reads as a std::string where one is
    // asked for (a copy), so a cell can be handed to code that takes either.
    class Text : public std::string_view {
    public:
        Text() = default;
        Text(std::string_view v) : std::string_view(v) {}
        operator std::string() const { return std::string(view()); }
        std::string str() const { return std::string(view()); }
        std::string_view view() const { return *this; }

        friend std::string operator+(const Text& a, const Text& b) { return join(a, b); }
        friend std::string operator+(const Text& a, std::string_view b) { return join(a, b); }
        friend std::string operator+(std::string_view a, const Text& b) { return join(a, b); }
        friend std::string operator+(const Text& a, char b) { return join(a, std::string_view(&b, 1)); }
        friend std::string operator+(char a, const Text& b) { return join(std::string_view(&a, 1), b); }

    private:
        static std::string join(std::string_view a, std::string_view b) {
            std::string out;
            out.reserve(a.size() + b.size());
            out.append(a).append(b);
            return out;
        }
    };

    // A writable cell: reads as its text, takes a new text by assignment.
    class CellRef : public Text {
    public:
        CellRef(TextTable& table, std::size_t row, std::size_t column)
            : Text(std::as_const(table).cell(row, column)), t_(&table), r_(row), c_(column) {}
        CellRef(const CellRef&) = default;
        CellRef& operator=(std::string_view value) {
            t_->set_cell(r_, c_, value);
            static_cast<std::string_view&>(*this) = std::as_const(*t_).cell(r_, c_);
            return *this;
        }
        CellRef& operator=(const CellRef& other) { return *this = other.view(); }

    private:
        TextTable* t_;
        std::size_t r_, c_;
    };

    TextTable() = default;
    // Names are taken as given; a repeated name is kept once.
    explicit TextTable(std::vector<std::string> columns);
    TextTable(const TextTable& other);
    TextTable(TextTable&& other) noexcept;
    TextTable& operator=(const TextTable& other);
    TextTable& operator=(TextTable&& other) noexcept;
    ~TextTable() = default;

    const std::vector<std::string>& columns() const { return columns_; }
    // The rows as text copies (small tables and tests); `row` for one of them.
    std::vector<Row> rows() const;
    Row row(std::size_t r) const;
    std::size_t column_count() const { return columns_.size(); }
    std::size_t row_count() const { return rows_; }
    bool empty() const { return rows_ == 0; }

    std::optional<std::size_t> column_index(std::string_view name) const;
    bool has_column(std::string_view name) const { return column_index(name).has_value(); }
    // Adds a column at the end, `fill` in every row; an existing name is left as
    // it is. Answers the column's index.
    std::size_t add_column(const std::string& name, std::string_view fill = {});

    // Cell access by position (no bounds check beyond the standard containers').
    // The text stays valid until the table changes or goes.
    Text cell(std::size_t row, std::size_t column) const { return view(cols_[column][row]); }
    CellRef cell(std::size_t row, std::size_t column) { return CellRef(*this, row, column); }
    void set_cell(std::size_t row, std::size_t column, std::string_view value);
    // Keeps the first `size` bytes of a cell (no copy of its text).
    void shorten_cell(std::size_t row, std::size_t column, std::size_t size);
    // The cell of a named column; the empty text when the table lacks the column.
    Text get(std::size_t row, std::string_view column) const;
    // Sets the cell of a named column, adding the column when the table lacks it.
    void set(std::size_t row, std::string_view column, std::string_view value);
    // The same text in rows [from, to) of a column, stored once.
    void fill_cells(std::size_t column, std::size_t from, std::size_t to, std::string_view value);

    // Adds a row of cells in column order. A shorter row is filled with empty
    // text; cells beyond the columns are never dropped: they go under added
    // columns "_EXTRA_1", "_EXTRA_2", ... Answers the row's position.
    std::size_t add_row(const Row& cells);
    // Adds a row by column name: the table's columns take their cells, names the
    // table lacks become new columns at the end (in the given order). Answers the
    // row's position.
    std::size_t add_named_row(const NamedCells& cells);
    std::size_t add_named_row(const Record& cells);

    // Appends the rows of another table, matched by column name; its columns that
    // this table lacks are added at the end, in its order.
    void append_table(const TextTable& other);
    // Appends rows of `other` (all, or those listed) without copying their text:
    // its column k goes to this table's column target[k] (npos: left out); the
    // other columns of the new rows are empty. Answers the position of the first.
    std::size_t take_rows(TextTable&& other, std::span<const std::size_t> target,
                          const std::vector<std::size_t>* only_rows = nullptr);
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Removes the rows at these positions (as they are before the call); positions
    // out of range are ignored and a repeated position counts once. Answers the
    // number of rows removed. One pass over the table.
    std::size_t drop_rows(std::vector<std::size_t> positions);
    void clear_rows();
    void reserve_rows(std::size_t n);

    // The row as column name to text.
    Record record(std::size_t row) const;
    // The same columns without rows.
    TextTable header_only() const { return TextTable(columns_); }

private:
    friend class TextTableAccess;

    // Where a cell's text lies: `off` bytes into segment `meta >> kSegShift`,
    // `meta & kLenMask` bytes long; a length of kLenMask means the real length
    // is stored in eight bytes before the text (cells of 64 MiB and more).
    struct Span {
        std::uint32_t off = 0;
        std::uint32_t meta = 0;
    };
    static constexpr unsigned kSegShift = 26;
    static constexpr std::uint32_t kLenMask = (1u << kSegShift) - 1;
    static constexpr std::size_t kMaxSegments = 1u << (32 - kSegShift);

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    std::string_view view(Span s) const;
    Span store(std::string_view text);
    std::uint32_t add_segment(const char* base, std::shared_ptr<const void> owner);
    void compact();
    std::size_t push_column(std::string name);
    void add_extra_columns(std::size_t count);
    void push_empty_row();

    std::vector<std::string> columns_;
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
    std::vector<std::vector<Span>> cols_;  // one vector of cells per column
    std::size_t rows_ = 0;
    std::vector<const char*> bases_;
    std::vector<std::shared_ptr<const void>> owners_;
    // The block this table writes new cell texts into; never shared with a copy.
    char* block_ = nullptr;
    std::size_t block_used_ = 0, block_cap_ = 0;
    std::uint32_t block_seg_ = 0;
};

namespace text_table {

// Several tables one under the other, with the union of their columns in order
// of first appearance; cells a table lacks are empty.
TextTable stack(std::span<const TextTable> parts);

// The name of the next free column for cells beyond the header: "_EXTRA_1",
// then "_EXTRA_2", ... (the first that the table lacks).
std::string next_extra_column(const TextTable& table);

// ---- reading CSV text ----

enum class Encoding {
    Utf8,     // UTF-8; a leading byte-order mark is dropped
    Utf8Sig,  // UTF-8 with a byte-order mark (also read without one)
    Latin1,   // ISO-8859-1, every byte one character; lines that are valid UTF-8 keep
              // their text (a file that got UTF-8 lines added), a byte-order mark is dropped
};
// "utf-8", "utf-8-sig", "latin-1".
std::string_view encoding_name(Encoding e);

// The bytes as UTF-8 text; nothing when they are not valid in that encoding.
std::optional<std::string> decode(std::string_view bytes, Encoding encoding);
// The same for UTF-8 without a copy: the bytes after a byte-order mark, when valid.
std::optional<std::string_view> utf8_text(std::string_view bytes);

enum class Parser {
    Fast,      // a field whose opening quote never closes fails the read
    Tolerant,  // such a quote is taken as a plain character of its line
};

// What to do with a line holding more fields than the header.
enum class BadLines {
    Error,  // the read fails
    Skip,   // the line is left out
    Keep,   // its extra cells go under added columns "_EXTRA_1", "_EXTRA_2", ...
};

struct ParseOptions {
    Parser parser = Parser::Fast;
    // Nothing: the fast parser fails on over-long lines, the tolerant one keeps them.
    std::optional<BadLines> bad_lines;
    // Data rows to read at most; 0 reads the header alone.
    std::optional<std::size_t> max_rows;
};

// A table read from text or from a file, or why it could not be read.
struct ReadResult {
    bool ok = false;
    TextTable table;
    std::string error;
    explicit operator bool() const { return ok; }
};

struct ParseResult : ReadResult {
    // File line numbers (1 = header line) of over-long lines kept or skipped.
    std::vector<std::size_t> long_lines;
};

// Parses CSV text: comma-separated, the first record holds the column names, a
// field may be enclosed in double quotes (an inner quote doubled) and then hold
// commas, quotes and line breaks. Lines may end in CR LF, LF or CR; empty lines
// are skipped; missing cells are the empty text. An empty column name becomes
// "Unnamed: <position>" and a repeated one "<name>.1", "<name>.2", ... so names
// stay unique. An empty text gives a table without columns.
//
// One pass over the text, linear in its bytes however wide a line is. Limits: a
// data line holds at most max(MAX_FIELDS, header width) fields; beyond that the
// rest of the line is kept whole, as its text, in the last of those cells (never
// dropped; it is listed in `long_lines` like any over-long line). A record of
// more than MAX_RECORD_BYTES fails the read with the reason.
inline constexpr std::size_t MAX_FIELDS = 1024;
inline constexpr std::size_t MAX_RECORD_BYTES = std::size_t{16} << 20;
ParseResult parse(std::string_view text, const ParseOptions& options = {});
// The same without copying the text: `text` lies inside what `owner` keeps alive,
// and the table keeps it for its cells.
ParseResult parse(std::string_view text, std::shared_ptr<const void> owner, const ParseOptions& options = {});

// Reading the rows of a text straight into a table that gathers several (the
// merged record view), so their cells are not copied a second time. Given the
// text's column names (made unique as above), `columns` answers the column of
// `dest` for each (TextTable::npos: left out), adding columns to `dest` as it
// needs; the other columns of `dest` are empty in the new rows.
struct ParseInto {
    TextTable* dest = nullptr;
    std::function<std::vector<std::size_t>(const std::vector<std::string>& names)> columns;
};
// The rows go to `into.dest` and the answer's table stays empty. A line with
// more fields than the header cannot be taken this way: the answer then fails
// with `needs_own_table` set. On any failure `dest` is left as it was.
struct IntoResult {
    bool ok = false;
    bool needs_own_table = false;
    std::string error;
    explicit operator bool() const { return ok; }
};
IntoResult parse_into(std::string_view text, std::shared_ptr<const void> owner, const ParseOptions& options,
                      const ParseInto& into);

// Length of the first record of CSV text (its line end included), quotes
// honoured; nothing when the record does not end within the text.
std::optional<std::size_t> first_record_length(std::string_view text);

// ---- writing CSV text ----

inline constexpr std::string_view LINE_END = "\r\n";

// One CSV line of these cells, CR LF included. A cell is quoted only when it
// holds a comma, a double quote or a line break; a row of one empty cell is
// written as "" so that it does not read back as an empty line.
void append_csv_line(std::string& out, std::span<const std::string> cells);
// The same for one row of a table.
void append_csv_row(std::string& out, const TextTable& table, std::size_t row);
// The whole table in the store CSV form: the header line, then every row. A
// table without columns is the empty text.
std::string to_csv(const TextTable& table);

}  // namespace text_table
