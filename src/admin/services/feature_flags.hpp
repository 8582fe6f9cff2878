#pragma once
// Feature flags of the hosted administration, kept in the tenant table
// "feature_flags".
//
// Until the flags service is built, init_default_flags only records its call
// (see recorded_calls).

#include <string>
#include <vector>

namespace feature_flags {

// Creates each default flag that does not exist yet ("Created default feature
// flag: " + name); logs a warning and returns on any failure.
void init_default_flags();

// "name" of every call made so far in this process, oldest first.
std::vector<std::string> recorded_calls();

}  // namespace feature_flags
