/*
 * Builds named spdlog loggers with one line layout and keeps them by full name in a registry
 * behind one mutex. configure_logging fills a logger's distribution sink with a console and a file
 * output; get_logger does this for "Tavernil" on first use and hands out children that write into
 * the same distribution sink. A record for the file is formatted, then written under a lock shared
 * with other processes, after a check whether the file was or must be rotated. log_ignored feeds
 * caught errors into this chain and swallows its own failures.
 */
#include "core/logging_config.hpp"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"

namespace logging_config {

namespace {

// "%-7s" of the level name.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        // "INFO" gets three blanks to reach seven characters; "CRITICAL" has eight and stays
        // whole, so its line sits one column further right.
        std::string s = level_name(msg.level);
        if (s.size() < 7) s.append(7 - s.size(), ' ');
        dest.append(s.data(), s.data() + s.size());
    }
    // pattern_formatter copies its custom flags through this when it is cloned itself.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag is registered before set_pattern, which compiles the pattern and must already know
    // what '*' stands for. Each sink owns its formatter, hence a new one per call.
    f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S | %* | %n | %v");
    return f;
}

// Appends to one log file and rotates it by size. Each record is written under an
// exclusive advisory lock ("<file>.lock" in the logs folder), and the file is
// re-opened when another process has rotated it meanwhile.
class LockedRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // lock_path_ is built from path_, so path_ must stay declared before it. The lock is a file of
    // its own because rotation renames the log, and a lock on the log would move away with the
    // renamed file.
    LockedRotatingFileSink(fs::path path, std::size_t max_bytes, int backups)
        : path_(std::move(path)), lock_path_(path_.string() + ".lock"), max_bytes_(max_bytes), backups_(backups) {
        fd_ = open_file();
        // The destructor does not run when a constructor throws; at this point no descriptor is
        // open, so none is left behind.
        if (fd_ < 0) throw std::runtime_error("não foi possível abrir " + path_.string() + ": " + std::strerror(errno));
        lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    ~LockedRotatingFileSink() override {
        if (fd_ >= 0) ::close(fd_);
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

protected:
    // base_sink already holds its mutex here, which orders the threads; flock orders the
    // processes. The record is formatted before the lock is taken to hold it briefly, and the
    // re-open check comes before the size check so that the size read is that of the current file.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
        reopen_if_rotated_elsewhere();
        struct stat st {};
        // Rotates before the write that would reach the limit: with 5242880, a file of 5242800
        // bytes and a line of 80 rotate first. An empty file is not rotated, so a record longer
        // than the limit is still written; a limit of 0 turns rotation off.
        if (::fstat(fd_, &st) == 0 && st.st_size > 0 && max_bytes_ > 0 &&
            static_cast<std::size_t>(st.st_size) + buf.size() >= max_bytes_) {
            rotate();
        }
        const char* p = buf.data();
        std::size_t left = buf.size();
        while (left > 0) {
            // write may take only part of the record, so the loop goes on from where it stopped.
            // An interrupted call is repeated; on another error the rest of the record is dropped.
            ssize_t n = ::write(fd_, p, left);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_UN);
    }
    // Records go out through ::write without a buffer in the program, so nothing is left to flush.
    void flush_() override {}

private:
    // O_APPEND puts each write at the file's present end, also when another process has appended
    // since.
    int open_file() const { return ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }

    void reopen_if_rotated_elsewhere() {
        struct stat on_disk {}, mine {};
        // Device and inode together identify a file. A path that no longer exists counts as
        // different too, so a deleted log is created again.
        bool same = ::stat(path_.c_str(), &on_disk) == 0 && ::fstat(fd_, &mine) == 0 &&
                    on_disk.st_ino == mine.st_ino && on_disk.st_dev == mine.st_dev;
        if (same) return;
        int fd = open_file();
        if (fd < 0) return;  // keep writing where we were rather than lose the line
        ::close(fd_);
        fd_ = fd;
    }

    // Must run with the file lock held. With three backups, ".3" is removed, ".2" becomes ".3",
    // ".1" becomes ".2" and the log becomes ".1"; going from the highest number down keeps a
    // rename from overwriting a backup not yet moved. Errors are ignored because missing backups
    // are normal.
    void rotate() {
        if (backups_ > 0) {
            const std::string base = path_.string();
            std::error_code ec;
            fs::remove(base + "." + std::to_string(backups_), ec);
            for (int i = backups_ - 1; i >= 1; --i) {
                fs::rename(base + "." + std::to_string(i), base + "." + std::to_string(i + 1), ec);
            }
            fs::rename(path_, base + ".1", ec);
        } else {
            (void)::ftruncate(fd_, 0);
        }
        // After the rename fd_ still points at the file now called ".1", so the path is opened
        // anew; if that fails, records keep going to the old file.
        int fd = open_file();
        if (fd < 0) return;
        ::close(fd_);
        fd_ = fd;
    }

    fs::path path_;
    std::string lock_path_;
    std::size_t max_bytes_;
    int backups_;
    int fd_ = -1;
    // Stays -1 when the lock file cannot be opened; records are then written without the lock
    // between processes.
    int lock_fd_ = -1;
};

// Each configured logger writes through one distribution sink, so its children
// ("Tavernil.x") can share the outputs and a new configuration replaces them.
struct LoggerEntry {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs;
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, LoggerEntry, std::less<>>& registry() {
    static std::map<std::string, LoggerEntry, std::less<>> r;
    return r;
}

// The caller holds registry_mutex(). A new logger has no outputs and drops its records until it is
// configured. The reference stays valid while other entries are added, since std::map does not
// move its nodes.
LoggerEntry& entry_for(std::string_view name) {
    auto& r = registry();
    auto it = r.find(name);
    if (it != r.end()) return it->second;
    auto outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>(std::string(name), outputs);
    logger->flush_on(spdlog::level::trace);
    return r.emplace(std::string(name), LoggerEntry{logger, outputs}).first->second;
}

bool g_default_configured = false;  // guarded by registry_mutex()

}  // namespace

const char* level_name(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

spdlog::level::level_enum level_from_name(std::string_view name) {
    std::string up = text::upper(text::trim(name));
    if (up == "DEBUG") return spdlog::level::debug;
    if (up == "INFO") return spdlog::level::info;
    if (up == "WARNING") return spdlog::level::warn;
    if (up == "ERROR") return spdlog::level::err;
    if (up == "CRITICAL") return spdlog::level::critical;
    return spdlog::level::info;
}

fs::path get_logs_dir() {
    std::error_code ec;
    fs::path dir = platform::user_program_dir() / "logs";
    fs::create_directories(dir, ec);
    if (!ec && fs::is_directory(dir, ec)) return dir;
    fs::path fallback = utils::get_app_path() / "logs";
    fs::create_directories(fallback);  // throws: the caller sees the failure
    return fallback;
}

std::string log_file_name(std::string_view logger_name) {
    return text::replace_all(text::lower(logger_name), " ", "_") + ".log";
}

std::shared_ptr<spdlog::logger> configure_logging(std::string_view name, std::string_view level, bool log_to_file,
                                                  bool log_to_console, std::size_t max_bytes, int backup_count) {
    std::lock_guard lock(registry_mutex());
    LoggerEntry& e = entry_for(name);
    const auto lvl = level_from_name(level);
    e.logger->set_level(lvl);
    // Emptied first, or configuring twice would print each line twice. Loggers handed out earlier
    // keep working because the distribution sink itself stays the same.
    e.outputs->set_sinks({});

    if (log_to_console) {
        auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        console->set_level(lvl);
        console->set_formatter(line_formatter());
        e.outputs->add_sink(console);
    }
    if (log_to_file) {
        fs::path file = get_logs_dir() / log_file_name(name);
        std::shared_ptr<spdlog::sinks::sink> out;
        try {
            out = std::make_shared<LockedRotatingFileSink>(file, max_bytes, backup_count);
        } catch (const std::exception& ex) {
            // Reaches the console output when one was added above, which is why the console comes
            // first.
            e.logger->error("Falha ao configurar arquivo de log {}: {}", file.string(), ex.what());
            out = std::make_shared<LockedRotatingFileSink>(file, 0, 0);  // plain appending; throws on failure
        }
        out->set_level(lvl);
        out->set_formatter(line_formatter());
        e.outputs->add_sink(out);
    }
    // Marks an explicit set-up as well, so a later get_logger does not replace it with the
    // defaults.
    if (name == "Tavernil") g_default_configured = true;
    return e.logger;
}

std::shared_ptr<spdlog::logger> get_logger(std::string_view name) {
    bool need_default;
    {
        // The lock is released before configure_logging, which takes the same non-recursive mutex
        // itself.
        std::lock_guard lock(registry_mutex());
        need_default = !g_default_configured;
    }
    if (need_default) {
        try {
            configure_logging();
        } catch (...) {
            std::lock_guard lock(registry_mutex());
            g_default_configured = true;  // console-less and file-less: never retried in a loop
        }
    }
    std::lock_guard lock(registry_mutex());
    LoggerEntry& parent = entry_for("Tavernil");
    if (name.empty()) return parent.logger;
    std::string full = "Tavernil." + std::string(name);
    auto& r = registry();
    // A logger already registered under the full name is returned with the outputs it has.
    if (auto it = r.find(full); it != r.end()) return it->second.logger;
    auto child = std::make_shared<spdlog::logger>(full, parent.outputs);
    child->set_level(spdlog::level::trace);  // the parent's outputs filter by their level
    child->flush_on(spdlog::level::trace);
    r.emplace(full, LoggerEntry{child, parent.outputs});
    return child;
}

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
    std::lock_guard lock(registry_mutex());
    return entry_for(name).logger;
}

std::string error_repr(const std::exception& e) {
    // The reference is to a polymorphic type, so typeid gives the thrown type: a
    // std::runtime_error with "x" reads "std::runtime_error('x')". The demangled text comes from
    // malloc and is freed here.
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string type = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    return type + "('" + e.what() + "')";
}

void log_ignored(const std::exception& e, std::source_location where) { log_ignored(error_repr(e), where); }

namespace {

// "void config::load(int)" -> "load".
std::string bare_function_name(std::string_view signature) {
    // The example passes through "void config::load" and "config::load" before "load" is left.
    std::string_view s = signature.substr(0, signature.find('('));
    if (auto sp = s.rfind(' '); sp != std::string_view::npos) s = s.substr(sp + 1);
    if (auto sc = s.rfind("::"); sc != std::string_view::npos) s = s.substr(sc + 2);
    return std::string(s);
}

}  // namespace

void log_ignored(std::string_view message, std::source_location where) {
    // Called while another error is being handled, so a failure to log must not escape and take
    // its place.
    try {
        get_logger()->warn("Exceção ignorada em {} (linha {}): {}", bare_function_name(where.function_name()),
                           where.line(), message);
    } catch (...) {
    }
}

}  // namespace logging_config
