// Recording bodies of the desktop registry's operations: each notes its call
// and answers what an empty registry answers.

#include "server/services/desktop_relay.hpp"

#include <mutex>

namespace server::desktop_relay {

namespace {
std::mutex& calls_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}
void record(std::string call) {
    std::lock_guard lock(calls_mutex());
    calls().push_back(std::move(call));
}
}  // namespace

bool _try_load_desktop_base_file() {
    record("_try_load_desktop_base_file");
    return false;
}

std::vector<std::string> recorded_calls() {
    std::lock_guard lock(calls_mutex());
    return calls();
}

}  // namespace server::desktop_relay
