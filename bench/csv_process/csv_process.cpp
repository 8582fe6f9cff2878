// The project's side of bench/compare_pandas.sh: a small program that reads the
// record files the way the store does and reports what it cost.
//
//   csv_process parse <rounds> <file>...   safe_read_csv of each file, per round
//   csv_process view <rounds> <folder>     the merged view (ler_csv) of the folder
//   csv_process cat <rounds> <file>...     the bytes alone (the page-cache limit)
//   csv_process once <file>...             one parse and exit (the whole-process run)
//
// Prints one line per round: "<mode> <milliseconds> <rows>"; `view` also prints
// "peak_bytes <n>": the most resident memory the merged view added to what the
// process held before it.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "store/database.hpp"

namespace fs = std::filesystem;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Resident memory of the process (heap, mapped file bytes, huge pages alike).
std::size_t heap_in_use() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long total = 0, resident = 0;
    const int got = std::fscanf(f, "%lu %lu", &total, &resident);
    std::fclose(f);
    return got == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

std::size_t read_all(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string buf(static_cast<std::size_t>(fs::file_size(p)) + 1, '\0');
    std::size_t used = 0;
    for (ssize_t n; (n = ::read(fd, buf.data() + used, buf.size() - used)) > 0;) used += static_cast<std::size_t>(n);
    ::close(fd);
    return used;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "uso: csv_process parse|view|cat <rodadas> <arquivos...> | once <arquivos...>\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "once") {
        std::size_t rows = 0;
        for (int i = 2; i < argc; ++i) rows += database::safe_read_csv(argv[i]).table.row_count();
        std::printf("once %zu\n", rows);
        return rows > 0 ? 0 : 1;
    }
    const int rounds = std::atoi(argv[2]);
    std::vector<fs::path> paths(argv + 3, argv + argc);
    if (mode == "view") {
        if (paths.size() != 1) return 2;
        ::setenv("TAVERNIL_APP_DIR", paths[0].c_str(), 1);
        ::setenv("SERVER_MODE", "", 1);
        config::reload();
        database::reload_values();
    }
    if (mode == "view") {
        // A first view, before any other, for the memory it adds to the fresh process,
        // sampled while it is built (the sampling slows it, so it is not timed).
        const std::size_t base = heap_in_use();
        std::atomic<bool> done{false};
        std::atomic<std::size_t> peak{0};
        auto sample = [&] {
            const std::size_t now = heap_in_use();
            if (now > base && now - base > peak) peak = now - base;
        };
        std::thread watch([&] {
            while (!done) {
                sample();
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        {
            TextTable view = database::ler_csv();
            sample();
            done = true;
            watch.join();
        }
        std::printf("peak_bytes %zu\n", peak.load());
    }
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        std::size_t rows = 0;
        if (mode == "parse") {
            // The tables held together, as a reader of both files holds them.
            std::vector<TextTable> tables;
            for (const auto& p : paths) tables.push_back(database::safe_read_csv(p).table);
            for (const auto& t : tables) rows += t.row_count();
        } else if (mode == "cat") {
            for (const auto& p : paths) rows += read_all(p);
        } else if (mode == "view") {
            rows = database::ler_csv().row_count();
        } else {
            return 2;
        }
        std::printf("%s %.3f %zu\n", mode.c_str(), ms_since(t0), rows);
    }
    return 0;
}
