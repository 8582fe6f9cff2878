#pragma once
// The connection monitor's requests: the online check and the pull of the
// species record files that are newer on the hosted server. (The operations
// themselves are declared in sync/cloud_link.hpp.)

#include <cstdint>
#include <filesystem>

namespace db_server_sync {

// A download larger than this is refused: the local file stays.
inline constexpr std::uintmax_t kMaxPulledFileBytes = 64ull * 1024 * 1024;

// The last-upload record of a record file: the file's time (epoch seconds)
// when it was last uploaded, 0 when never; and its update. The pull never
// overwrites a file whose changes were not uploaded yet, and marks what it
// pulled as uploaded so it is not pushed back. Until the uploads install
// theirs, every existing file counts as not uploaded (nothing is overwritten).
using LastUploadOf = double (*)(const std::filesystem::path& csv_path);
using MarkUploaded = void (*)(const std::filesystem::path& csv_path, double file_time);
void _set_upload_record(LastUploadOf last_upload_of, MarkUploaded mark_uploaded);

}  // namespace db_server_sync
