#pragma once
// Named loggers with a console output and a size-rotated file in the per-user
// logs folder. Lines read "2025-05-10 14:03:22 | INFO    | app | message".
//
// Several processes of the program (desktop, channel servers, upload workers)
// append to the same files, so the file output takes an advisory lock beside the
// file for each record and rotates under it: no line is lost across processes.

#include <spdlog/logger.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace logging_config {

namespace fs = std::filesystem;

inline constexpr std::size_t DEFAULT_MAX_BYTES = 5242880;
inline constexpr int DEFAULT_BACKUP_COUNT = 3;

// The level's name as log lines print it: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(spdlog::level::level_enum level);

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" (any case); anything else is INFO.
spdlog::level::level_enum level_from_name(std::string_view name);

// The logs folder: <per-user folder>/Tavernil/logs, else "logs" beside the
// program; created when missing (the fall-back's failure throws).
fs::path get_logs_dir();

// File name of a logger's log: lower-cased, blanks to "_", ".log" appended.
std::string log_file_name(std::string_view logger_name);

// Sets up (or sets up again, without duplicating outputs) a named logger.
std::shared_ptr<spdlog::logger> configure_logging(std::string_view name = "Tavernil",
                                                  std::string_view level = "INFO", bool log_to_file = true,
                                                  bool log_to_console = true,
                                                  std::size_t max_bytes = DEFAULT_MAX_BYTES,
                                                  int backup_count = DEFAULT_BACKUP_COUNT);

// "Tavernil" (configured with the defaults on first use) or its child "Tavernil.<name>",
// whose records reach the "Tavernil" outputs.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name = "");

// The logger of that exact name as it stands (configured or not; never configures it).
std::shared_ptr<spdlog::logger> logger(std::string_view name);

// Representation of an error for log lines: "TypeName('message')".
std::string error_repr(const std::exception& e);

// Logs a caught error that is only skipped, at warning level:
// "Exceção ignorada em <function> (linha <n>): <representation>".
void log_ignored(const std::exception& e, std::source_location where = std::source_location::current());
void log_ignored(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace logging_config
