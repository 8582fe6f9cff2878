// Recording body of the feature-flag start-up: notes the call, creates nothing.

#include "admin/services/feature_flags.hpp"

#include <utility>

#include "core/call_record.hpp"

namespace feature_flags {

namespace {
CallRecord& calls() {
    static CallRecord c;
    return c;
}
}  // namespace

void init_default_flags() { calls().add("init_default_flags"); }

std::vector<std::string> recorded_calls() { return calls().all(); }

}  // namespace feature_flags
