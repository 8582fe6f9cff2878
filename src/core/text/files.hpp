#pragma once
// The one way the program replaces a file it keeps: readers and a crash see
// the old file or the new one, never a part of either.
//
// A write goes to a temporary name in the same folder, unique to the process
// and thread ("<name>.<pid>_<thread>_<n>.tmp"), is forced to disk, renamed over
// the file, and the folder is forced to disk too, so the new name survives a
// power cut. The file keeps its permissions (a new one gets 0644 unless told
// otherwise); the temporary is removed when anything fails. A file its user may
// not write (made read-only) is not replaced: the write fails. Writers of one
// path within the process take turns, so the later write is the one that stays.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/op_result.hpp"

namespace files {

namespace fs = std::filesystem;

inline constexpr unsigned kNewFileMode = 0644;

struct WriteOptions {
    // This mode whatever the file had (owner-only files); else the file's own,
    // or kNewFileMode for a new file.
    std::optional<unsigned> mode = std::nullopt;
    // Make the file's folder when it is missing; false for writers whose
    // missing folder is an error (a deleted day folder, a program folder).
    bool create_folder = true;
    // Force the folder to disk after the rename, so that the new file survives a
    // power cut. Files the program can rebuild from others (the name lists of
    // the entry form) skip it: a crash may then leave the previous file, whole,
    // never a part of either. The file's own bytes are always forced to disk first.
    bool sync_folder = true;
};

// Replaces `path` with `bytes`. A failure says, in Portuguese, what could not
// be done and names the file.
OpResult write_atomic(const fs::path& path, std::string_view bytes, const WriteOptions& options = {});

// write_atomic for callers whose failures are exceptions: throws
// std::runtime_error carrying the same message.
void write_atomic_or_throw(const fs::path& path, std::string_view bytes, const WriteOptions& options = {});

// Copies `source` over `target` in one replacement; with `keep_time` the copy
// also carries the source's modification time.
OpResult copy_atomic(const fs::path& source, const fs::path& target, bool keep_time = false);

// A new file beside `target` under a unique temporary name, written and forced
// to disk, for callers that publish it their own way (a hard link that must
// never replace what another process published first). The caller renames,
// links or removes it.
struct TempFile {
    bool ok = false;
    fs::path path;
    std::string message;
};
TempFile write_temp_beside(const fs::path& target, std::string_view bytes, unsigned mode = kNewFileMode,
                           bool create_folder = true);

// Every byte to the descriptor, across short writes and interrupted calls; false
// with errno set when the system refuses.
bool write_all(int fd, std::string_view bytes);

// Forces a folder's entries (a rename into it) to disk; folders that cannot be
// opened or synced are left as they are.
void sync_folder(const fs::path& folder);

// "<name>.<pid>_<thread>_<n>.tmp" beside `target`: no two writers of the machine
// share one.
fs::path temporary_name(const fs::path& target);

}  // namespace files
