#pragma once
// Corral-data archives for the tests, written by libzip itself: members with
// chosen names, bytes, times and kinds (a link), and a member whose declared
// size is rewritten to lie about what it holds.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zip_test {

namespace fs = std::filesystem;

struct Member {
    std::string name;
    std::string data = "x";
    std::time_t mtime = 0;                // 0: now
    bool link = false;                    // a symbolic link whose target is `data`
    const std::string* shared = nullptr;  // bytes several members hold (in place of `data`)
};

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The archive's bytes; `scratch` is a folder the archive is built in.
inline std::string make_zip(const std::vector<Member>& members, const fs::path& scratch) {
    fs::create_directories(scratch);
    const fs::path file = scratch / "built.zip";
    fs::remove(file);
    int err = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    EXPECT_NE(za, nullptr) << "zip_open " << err;
    if (!za) return "";
    for (const auto& m : members) {
        const std::string& bytes = m.shared ? *m.shared : m.data;
        zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        const zip_int64_t idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        EXPECT_GE(idx, 0) << m.name;
        if (idx < 0) {
            zip_source_free(src);
            continue;
        }
        const auto i = static_cast<zip_uint64_t>(idx);
        zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 1);
        if (m.mtime) zip_file_set_mtime(za, i, m.mtime, 0);
        if (m.link) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    }
    EXPECT_EQ(zip_close(za), 0);
    return read_bytes(file);
}

inline void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>((v >> (8 * k)) & 0xff);
}

// Rewrites the uncompressed size the archive declares for the member (local
// header and central directory), leaving its compressed bytes as they are.
inline void declare_size(std::string& bytes, const std::string& name, std::uint32_t size) {
    int patched = 0;
    for (std::size_t at = 0; at + 46 < bytes.size(); ++at) {
        if (bytes.compare(at, 4, "PK\x03\x04", 4) == 0 && bytes.compare(at + 30, name.size(), name) == 0) {
            put_u32(bytes, at + 22, size);
            ++patched;
        } else if (bytes.compare(at, 4, "PK\x01\x02", 4) == 0 && bytes.compare(at + 46, name.size(), name) == 0) {
            put_u32(bytes, at + 24, size);
            ++patched;
        }
    }
    EXPECT_EQ(patched, 2) << name;
}

// 14:03:10 on 10/12/2026, local time.
inline std::time_t local_moment(int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 10;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace zip_test
