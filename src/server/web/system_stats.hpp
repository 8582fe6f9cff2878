#pragma once
// The host's memory, CPU and disk figures, read from /proc and statvfs. Every
// reader answers nothing when its source cannot be read, so that the caller can
// keep its last figures.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace server::system_stats {

namespace fs = std::filesystem;

struct Memory {
    double total = 0;
    double used = 0;  // total less available
    double available = 0;
};
// "MemTotal" and "MemAvailable" of a meminfo file, in bytes.
std::optional<Memory> read_memory(const fs::path& meminfo = "/proc/meminfo");

struct CpuTimes {
    unsigned long long busy = 0;
    unsigned long long total = 0;
};
// The "cpu" line of a stat file: every tick but idle and I/O wait is busy.
std::optional<CpuTimes> read_cpu_times(const fs::path& stat = "/proc/stat");
// Busy share between two readings, 0 to 100.
double cpu_percent(const CpuTimes& before, const CpuTimes& after);
// CPU use measured over the interval (the calling thread sleeps meanwhile).
std::optional<double> cpu_usage_percent(std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// Mount points of the disk partitions: entries of a mounts file whose file
// system is backed by a device (not "nodev" in the filesystems file), each
// mount point once, in the file's order.
std::vector<std::string> disk_partitions(const fs::path& mounts = "/proc/self/mounts",
                                         const fs::path& filesystems = "/proc/filesystems");

struct DiskUsage {
    double total = 0;
    double used = 0;
    double free = 0;  // available to ordinary users
};
std::optional<DiskUsage> disk_usage(const std::string& mount_point);

}  // namespace server::system_stats
