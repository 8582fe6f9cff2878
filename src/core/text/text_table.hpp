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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"

class TextTable {
public:
    using Row = std::vector<std::string>;
    // Cells given by column name, in the caller's order.
    using NamedCells = std::vector<std::pair<std::string, std::string>>;

    TextTable() = default;
    // Names are taken as given; a repeated name is kept once.
    explicit TextTable(std::vector<std::string> columns);

    const std::vector<std::string>& columns() const { return columns_; }
    const std::vector<Row>& rows() const { return rows_; }
    std::size_t column_count() const { return columns_.size(); }
    std::size_t row_count() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }

    std::optional<std::size_t> column_index(std::string_view name) const;
    bool has_column(std::string_view name) const { return column_index(name).has_value(); }
    // Adds a column at the end, `fill` in every row; an existing name is left as
    // it is. Answers the column's index.
    std::size_t add_column(const std::string& name, const std::string& fill = {});

    // Cell access by position (no bounds check beyond the standard containers').
    const std::string& cell(std::size_t row, std::size_t column) const { return rows_[row][column]; }
    std::string& cell(std::size_t row, std::size_t column) { return rows_[row][column]; }
    // The cell of a named column; the empty text when the table lacks the column.
    const std::string& get(std::size_t row, std::string_view column) const;
    // Sets the cell of a named column, adding the column when the table lacks it.
    void set(std::size_t row, std::string_view column, std::string value);

    // Adds a row of cells in column order. A shorter row is filled with empty
    // text; cells beyond the columns are never dropped: they go under added
    // columns "_EXTRA_1", "_EXTRA_2", ... Answers the row's position.
    std::size_t add_row(Row cells);
    // Adds a row by column name: the table's columns take their cells, names the
    // table lacks become new columns at the end (in the given order). Answers the
    // row's position.
    std::size_t add_named_row(const NamedCells& cells);
    std::size_t add_named_row(const Record& cells);

    // Appends the rows of another table, matched by column name; its columns that
    // this table lacks are added at the end, in its order.
    void append_table(const TextTable& other);

    // Removes the rows at these positions (as they are before the call); positions
    // out of range are ignored and a repeated position counts once. Answers the
    // number of rows removed. One pass over the table.
    std::size_t drop_rows(std::vector<std::size_t> positions);
    void clear_rows() { rows_.clear(); }
    void reserve_rows(std::size_t n) { rows_.reserve(n); }

    // The row as column name to text.
    Record record(std::size_t row) const;
    // The same columns without rows.
    TextTable header_only() const { return TextTable(columns_); }

private:
    std::size_t add_extra_column();

    std::vector<std::string> columns_;
    std::vector<Row> rows_;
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
ParseResult parse(std::string_view text, const ParseOptions& options = {});

// Length of the first record of CSV text (its line end included), quotes
// honoured; nothing when the record does not end within the text.
std::optional<std::size_t> first_record_length(std::string_view text);

// ---- writing CSV text ----

inline constexpr std::string_view LINE_END = "\r\n";

// One CSV line of these cells, CR LF included. A cell is quoted only when it
// holds a comma, a double quote or a line break; a row of one empty cell is
// written as "" so that it does not read back as an empty line.
void append_csv_line(std::string& out, std::span<const std::string> cells);
// The whole table in the store CSV form: the header line, then every row. A
// table without columns is the empty text.
std::string to_csv(const TextTable& table);

}  // namespace text_table
