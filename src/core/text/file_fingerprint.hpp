#pragma once
// A cheap text that changes whenever a file changes: its absolute path, its
// modification time in nanoseconds, its size and an MD5 digest of its first
// 2,048 bytes (and of its last 2,048 bytes too when it is larger than 4,096
// bytes). Reading it costs the metadata and at most 4,096 bytes of the file, so
// a cache can ask on every keystroke whether the files it was built from moved.

#include <filesystem>
#include <string>

namespace file_fingerprint {

namespace fs = std::filesystem;

inline constexpr std::size_t SAMPLE_BYTES = 2048;

// "<absolute path>|<mtime ns>|<size>|<md5 hex>", or "<absolute path>|missing"
// when the file cannot be read.
std::string fingerprint(const fs::path& path);

// The absolute, lexically normal form in which two paths of one file compare equal.
std::string absolute_key(const fs::path& path);

}  // namespace file_fingerprint
