// Recording bodies of the desktop registry's operations: each notes its call
// and answers what an empty registry answers.

#include "server/services/desktop_relay.hpp"

#include <utility>

#include "core/call_record.hpp"

namespace server::desktop_relay {

namespace {
CallRecord& calls() {
    static CallRecord c;
    return c;
}
void record(std::string call) { calls().add(std::move(call)); }
}  // namespace

bool _try_load_desktop_base_file() {
    record("_try_load_desktop_base_file");
    return false;
}

std::vector<std::string> recorded_calls() { return calls().all(); }

}  // namespace server::desktop_relay
