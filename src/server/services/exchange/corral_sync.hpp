#pragma once
// What a desktop sends to keep the company's corral data on a server in step
// with its own: records as JSON (rebuilt here into the internal copies of the
// species files and, for the full sync, the scale files) and the corral-data
// archive "dados_curral.zip" (unpacked into the company's data folder).
//
//     auto written = corral_sync::write_internal_copies(body["species_data"], *reports_dir);
//     auto unpacked = corral_sync::unpack_archive(bytes, data_dir);
//
// Internal copies hold exactly the record columns, in their order. A species
// whose name could leave the folder is skipped, and so is one that fails; the
// others are still written.
//
// The archive is unpacked into a staging folder inside the data folder and
// its members are moved into place only once the whole archive passed its
// caps (bytes sent, real bytes unpacked, member count): a refused archive
// writes nothing. Members that break a rule (an unsafe name, a link, an
// extension the archive never holds, more than kMaxMemberBytes real bytes)
// are skipped and the rest is written; real decompressed bytes are counted,
// never the sizes the archive declares.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"
#include "core/text/text_table.hpp"

namespace server::exchange::corral_sync {

namespace fs = std::filesystem;

// "internal_copy_" + species + ".csv".
std::string internal_copy_name(std::string_view species);
// A species name that may name a file of the folder: not empty, no "/" or "\"
// and no "..".
bool is_safe_species(std::string_view species);

// The record objects as a table of exactly the record columns: a key whose
// name, trimmed and upper-cased, is one of the accented columns ("espécie")
// takes that column; any other key counts only under its exact column name.
TextTable records_table(const Json& records);
// Writes each species' internal copy into the folder, in the body's order;
// answers the species written.
std::vector<std::string> write_internal_copies(const Json& species_data, const fs::path& folder);

// The scale columns a replaced scale file always has.
const std::vector<std::string>& required_scale_columns();
// Scale rows as a table: the required columns (0 for the counts, "" for the
// others, when a row lacks them) and the other keys as sent, at most
// kMaxScaleColumns columns, names of at most kMaxColumnNameBytes bytes.
inline constexpr std::size_t kMaxScaleColumns = 64;
inline constexpr std::size_t kMaxColumnNameBytes = 64;
TextTable scale_table(const Json& rows);

// A cell's text: strings as they are, whole numbers and others as JSON writes
// them, booleans as "True"/"False", null and non-finite numbers as "".
std::string cell_text(const Json& value);

// ---- the corral-data archive ----

inline constexpr std::uint64_t kMaxUploadBytes = 157'286'400;
inline constexpr std::uint64_t kMaxMemberBytes = 52'428'800;
inline constexpr std::uint64_t kMaxTotalBytes = 512ull * 1024 * 1024;
inline constexpr std::size_t kMaxMembers = 10'000;

struct Unpacked {
    enum class Outcome { Written, Empty, TooLarge, Failed };
    Outcome outcome = Outcome::Failed;
    std::string error;  // Failed: what went wrong
    std::size_t written = 0, skipped = 0;
};

// The member name as it goes below the data folder ("a//./b.csv" -> "a/b.csv"),
// or "" when the member is skipped for its name: empty or a folder entry, an
// absolute name, a drive letter or any ":", a backslash, a control character,
// a ".." step, or an extension the archive does not hold.
std::string member_target_name(std::string_view name);
// True for an extension the archive holds ("" included), lower-cased, as in
// "sub/a.CSV" -> ".csv"; a leading dot alone (".hidden") is no extension.
bool allowed_member_extension(std::string_view name);

// Unpacks the archive's bytes into the folder (created when missing). Members
// whose top-level name is one of the store's own files (report_files::
// is_store_file) are skipped too: the data folder is the company's store on the
// hosted server and the program folder on a desktop, and an archive never
// replaces records, registers or settings.
Unpacked unpack_archive(std::string_view zip_bytes, const fs::path& folder);

}  // namespace server::exchange::corral_sync
