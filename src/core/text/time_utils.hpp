#pragma once
// Local time as the program writes it in files, names and messages
// ("%Y-%m-%d %H:%M:%S", "%d/%m/%Y", "%Y%m%d_%H%M%S", ...).

#include <chrono>
#include <ctime>
#include <string>

namespace time_utils {

using Clock = std::chrono::system_clock;

// The broken-down local time of a moment (now by default).
std::tm local_tm(Clock::time_point tp = Clock::now());

// strftime of a broken-down time.
std::string format_tm(const std::tm& tm, const char* format);

// strftime of a moment in local time (now by default).
std::string format_local(const char* format, Clock::time_point tp = Clock::now());

}  // namespace time_utils
