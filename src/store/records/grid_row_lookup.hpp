#pragma once
// Reading grid rows back: row index values as ids carry them, a record file read
// directly (without the store lock) in the encodings the store accepts, and the
// match that finds the stored row a temporary grid row became.
//
// A temporary row is shown before the save worker has written its record; its
// eleven display texts are all that is known of it. Among the last rows of its
// species file, the stored rows with the same brand and counts are candidates;
// the GTA and total must agree when the row shows them, and the hour and corral
// earn a point each. The best score wins, the later row on a tie (the newest
// save of identical lots).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/text_table.hpp"

namespace grid_row_lookup {

namespace fs = std::filesystem;

// How many of the file's last rows a temporary row is looked for in.
inline constexpr std::size_t TEMP_SEARCH_ROWS = 2500;

// A row index as ids and callers give it: trimmed; a whole number is itself,
// otherwise a decimal (a "," read as ".") truncated toward zero ("3,0" -> 3);
// empty or anything else gives nothing.
std::optional<long long> parse_row_index_value(std::string_view value);

// The file as a CSV table with a header line, tried as UTF-8, UTF-8 with a
// byte-order mark and Latin-1 in this order; nothing when every try fails or the
// file cannot be read. Does not take the store lock.
std::optional<TextTable> read_csv_direct(const fs::path& path);

// Text cleaning of the match: every ".0" removed, trimmed, "nan"/"none" empty.
std::string text_clean(std::string_view s);
// Number cleaning: every ".0" removed, trimmed, empty text as "0".
std::string number_clean(std::string_view s);

// The stored row (position in `table`) that a temporary row with these eleven
// display texts became, looking at the rows from `first_row` on; nothing
// without a candidate or with fewer than eleven texts.
std::optional<std::size_t> match_temp_row(const std::vector<std::string>& values, const TextTable& table,
                                          std::size_t first_row = 0);

}  // namespace grid_row_lookup
