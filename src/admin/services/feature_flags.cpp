// Recording body of the feature-flag start-up: notes the call, creates nothing.

#include "admin/services/feature_flags.hpp"

#include <mutex>

namespace feature_flags {

namespace {
std::mutex& calls_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}
}  // namespace

void init_default_flags() {
    std::lock_guard lock(calls_mutex());
    calls().push_back("init_default_flags");
}

std::vector<std::string> recorded_calls() {
    std::lock_guard lock(calls_mutex());
    return calls();
}

}  // namespace feature_flags
