#pragma once
// The scale files parsed once per change. The floor's phones poll the day's
// summary, the open lot's count and the remaining brands every few seconds,
// and the record feed lists the same scale rows: each of them asks here, and a
// file is parsed again only when its fingerprint (core/text/file_fingerprint:
// path, modification time, size, sampled bytes) moved.
//
//     auto read = scale_table_cache::table(path);
//     if (!read.ok()) log(read.error);
//     for (std::size_t r = 0; r < read.table->row_count(); ++r) ...
//
// The table is the store's reading of the file (database::safe_read_csv,
// column names as the file writes them, empty cells as empty text), shared
// read-only by every caller. A read happens under the store lock, and the
// fingerprint it is kept under is taken under the same hold, so a row being
// appended is never kept half written. A missing file is an empty table; a
// file that cannot be read (or a folder in its place) is an error and is not kept.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/text/text_table.hpp"

namespace server::floor::scale_table_cache {

namespace fs = std::filesystem;

using TablePtr = std::shared_ptr<const TextTable>;

struct Read {
    TablePtr table;     // set when ok
    std::string error;  // Portuguese, names the file
    bool ok() const { return table != nullptr; }
};

// The parsed file as above.
Read table(const fs::path& file);

// Files kept at most; the least recently asked goes first.
inline constexpr std::size_t kMaxFiles = 256;

// Parses done since the start (or the last forget): a benchmark's and a test's probe.
std::size_t parses();
// Drops every kept table.
void forget();

}  // namespace server::floor::scale_table_cache
