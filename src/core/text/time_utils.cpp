/*
 * Turns clock moments into local calendar time, then into text through strftime.
 */
#include "core/text/time_utils.hpp"

namespace time_utils {

std::tm local_tm(Clock::time_point tp) {
    std::time_t t = Clock::to_time_t(tp);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

// A result that does not fit in the buffer with its terminator gives an empty text.
std::string format_tm(const std::tm& tm, const char* format) {
    char buf[128];
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

std::string format_local(const char* format, Clock::time_point tp) { return format_tm(local_tm(tp), format); }

}  // namespace time_utils
