#pragma once
// The record feed's row reader and its JSON writer.
//
// The reader reads one store CSV file row by row and writes each kept row
// straight into the answer's JSON text, stopping as soon as the limit is
// reached, so a poll for 100 rows of a 50,000-row file parses only what it
// serves. A served row is an object of the row's cells under the store's
// normalised column names (all text), plus "_SOURCE_FILE" (the file's name),
// "_ORIGINAL_IDX" (its 0-based data-row index, skipped rows counted) and
// "_RECORD_ID" ("<file>|<index>").
//
// Bytes are decoded like the store decodes them: UTF-8 (a byte-order mark
// dropped); a cell that is not valid UTF-8 is read as Latin-1, so a file saved
// by an older program keeps its accents ("FAZENDA SÃO JOÃO").

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/text_table.hpp"

namespace server::floor::feed_cache {
class GzipStream;
}

namespace server::floor::feed_rows {

namespace fs = std::filesystem;

// Today in the forms a date cell may take.
struct Today {
    std::string ymd;        // "2026-12-15"
    std::string dmy;        // "15/12/2026"
    std::string dmy_dash;   // "15-12-2026"
    std::string ymd_slash;  // "2026/12/15"
    int year = 0, month = 0, day = 0;
    // Today by the floor's clock.
    static Today now();
};

struct Filter {
    // Keep only rows whose "DATA" cell is today (when the file has that column).
    std::optional<Today> today;
    // Keep only rows whose "ESPECIE" cell folds to this (when the file has that
    // column); already folded (floor::species_fold).
    std::optional<std::string> species;
    // Rows to write at most; 0: no limit.
    std::size_t limit = 0;
};

// A JSON array written piece by piece: rows are appended with their commas.
class JsonRows {
public:
    JsonRows() { text_.push_back('['); }
    std::string& text() { return text_; }
    std::size_t count() const { return count_; }
    // Starts a row object (writes the comma before it).
    void begin_row();
    // Ends a row; hands the compressor the pieces written so far.
    void end_row();
    // Compresses the text as it is written (feed_cache::GzipStream).
    void compress_into(feed_cache::GzipStream* stream) { gzip_ = stream; }
    // Closes the array and hands the text over.
    std::string finish() &&;

private:
    std::string text_;
    std::size_t count_ = 0;
    feed_cache::GzipStream* gzip_ = nullptr;
};

// Appends s as a JSON string (quotes included); s must be UTF-8.
void append_json_string(std::string& out, std::string_view s);

// Appends the file's kept rows; answers how many. A missing or unreadable file,
// or one without a header, gives none.
std::size_t append_file_rows(const fs::path& file, const Filter& filter, JsonRows& out);

// True when the first word of a date cell (trimmed, cut to 10 characters) is
// today as "%Y-%m-%d", "%d/%m/%Y" or "%d-%m-%Y", or, with "-" read as "/", as
// "%d/%m/%Y" or "%Y/%m/%d".
bool is_today_cell(std::string_view cell, const Today& today);

// ---- tables (the merged record view and internal copies) ----

// Rows of today by the table's first column named "data" (trimmed, any case):
// when some cell reads as a date (day first), the rows dated today; when none
// does, the rows whose trimmed text is today as "%d/%m/%Y" or "%Y-%m-%d". A
// table without such a column is kept whole. Answers the kept row positions.
std::vector<std::size_t> today_rows(const TextTable& table, const Today& today);

// The served shape of a table: "_SOURCE_FILE" reduced to a base name
// ("internal_copy" when missing or empty), "_ORIGINAL_IDX" the position before
// any filter when missing (trimmed when present), "_RECORD_ID" from both when
// missing; rows kept by `rows` (all when nothing), then by species ("ESPECIE"),
// cut to the limit; written as JSON.
std::string shape_table(TextTable table, const std::optional<std::vector<std::size_t>>& rows,
                        const std::optional<std::string>& species_folded, std::size_t limit);

}  // namespace server::floor::feed_rows
