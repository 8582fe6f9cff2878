/*
 * Takes figures about the host from kernel text files and from statvfs and turns them into bytes,
 * percentages and mount points. No reader keeps state: each call opens its source anew, and for
 * memory and CPU a lacking figure drops the whole answer instead of giving half of one. The CPU
 * share needs two readings because the kernel's tick counters only ever accumulate;
 * cpu_usage_percent takes both around a sleep and hands them to cpu_percent.
 */
#include "server/web/system_stats.hpp"

#include <sys/statvfs.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/text/text_utils.hpp"

namespace server::system_stats {

namespace {

// "/mnt/a\040b" -> "/mnt/a b": the mounts file writes blanks and a few other
// bytes as three octal digits.
std::string unescape_mount_field(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The bound leaves room for all three digits: in "a\040" the backslash is at 1 and 1 + 3 <
        // 5 holds. A backslash without three octal digits after it is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string_view oct = s.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>(std::stoi(std::string(oct), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

std::optional<Memory> read_memory(const fs::path& meminfo) {
    std::ifstream in(meminfo);
    if (!in) return std::nullopt;
    std::optional<double> total, available;
    std::string line;
    while (std::getline(in, line)) {
        auto words = text::split_ws(line);
        if (words.size() < 2) continue;
        auto kb = text::parse_int(words[1]);
        if (!kb) continue;
        // The file counts in units of 1024 bytes: "MemTotal: 2048 kB" gives 2097152.
        if (words[0] == "MemTotal:") total = static_cast<double>(*kb) * 1024;
        if (words[0] == "MemAvailable:") available = static_cast<double>(*kb) * 1024;
    }
    if (!total || !available) return std::nullopt;
    return Memory{*total, *total - *available, *available};
}

std::optional<CpuTimes> read_cpu_times(const fs::path& stat) {
    std::ifstream in(stat);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    auto words = text::split_ws(line);
    if (words.size() < 5 || words[0] != "cpu") return std::nullopt;
    // user nice system idle iowait irq softirq steal (guest time is already in user and nice)
    CpuTimes t;
    for (size_t i = 1; i < words.size() && i <= 8; ++i) {
        auto v = text::parse_int(words[i]);
        if (!v || *v < 0) return std::nullopt;
        t.total += static_cast<unsigned long long>(*v);
        // Words 4 and 5, idle and iowait, count in the total alone: "cpu 10 0 5 80 5" gives total
        // 100 and busy 15.
        if (i != 4 && i != 5) t.busy += static_cast<unsigned long long>(*v);
    }
    return t;
}

double cpu_percent(const CpuTimes& before, const CpuTimes& after) {
    // Tested before the unsigned subtractions, which would wrap to a huge number; equal totals
    // would also divide by zero. From busy 15 of 100 to busy 40 of 200 the share is 25 of 100
    // ticks, so 25.
    if (after.total <= before.total || after.busy < before.busy) return 0.0;
    const double busy = static_cast<double>(after.busy - before.busy);
    const double total = static_cast<double>(after.total - before.total);
    const double p = busy / total * 100.0;
    return p > 100.0 ? 100.0 : p;
}

std::optional<double> cpu_usage_percent(std::chrono::milliseconds interval) {
    auto before = read_cpu_times();
    if (!before) return std::nullopt;
    std::this_thread::sleep_for(interval);
    auto after = read_cpu_times();
    if (!after) return std::nullopt;
    return cpu_percent(*before, *after);
}

std::vector<std::string> disk_partitions(const fs::path& mounts, const fs::path& filesystems) {
    std::set<std::string> device_backed;
    {
        std::ifstream in(filesystems);
        std::string line;
        while (std::getline(in, line)) {
            auto words = text::split_ws(line);
            // A line reads "nodev proc" or just "ext4", so a single word marks a type that needs a
            // device.
            if (words.size() == 1) device_backed.insert(words[0]);
        }
    }
    std::vector<std::string> out;
    std::set<std::string> seen;
    std::ifstream in(mounts);
    std::string line;
    while (std::getline(in, line)) {
        auto words = text::split_ws(line);
        if (words.size() < 3 || words[0] == "none" || !device_backed.count(words[2])) continue;
        std::string mount_point = unescape_mount_field(words[1]);
        if (seen.insert(mount_point).second) out.push_back(std::move(mount_point));
    }
    return out;
}

std::optional<DiskUsage> disk_usage(const std::string& mount_point) {
    struct statvfs st {};
    if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
    // The block counts are in units of f_frsize; f_bsize stands in when that is zero.
    const double unit = static_cast<double>(st.f_frsize ? st.f_frsize : st.f_bsize);
    DiskUsage d;
    d.total = static_cast<double>(st.f_blocks) * unit;
    d.used = static_cast<double>(st.f_blocks - st.f_bfree) * unit;
    // f_bavail leaves out the blocks reserved for root, which f_bfree includes, so used plus free
    // can fall short of total.
    d.free = static_cast<double>(st.f_bavail) * unit;
    return d;
}

}  // namespace server::system_stats
