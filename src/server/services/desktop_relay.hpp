#pragma once
// The registry of company desktops and the hosted server's relay to them.
//
// Until the registry is built, its operations only record their calls (see
// desktop_relay::recorded_calls), so callers and their tests can see them.

#include <string>
#include <vector>

namespace server::desktop_relay {

// Reads "desktop_base.json" into the channel registry; true when at least one
// entry read has an address and a positive "ts".
bool _try_load_desktop_base_file();

// "name" of every call made so far in this process, oldest first.
std::vector<std::string> recorded_calls();

}  // namespace server::desktop_relay
