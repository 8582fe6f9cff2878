#pragma once
// The tunnel manager (desktop_tunnel_manager) as the local servers and the
// close path call it; its watchdog's start is declared with the cloud link
// (sync/cloud_link.hpp). Each call is also noted in cloud_link_calls.

#include <string>

namespace tunnel_manager {

// Asks the channel's tunnel to start again; `force` even when it looks alive.
void request_restart(const std::string& channel, bool force = false);
// Stops the watchdog and every tunnel client.
void stop();

}  // namespace tunnel_manager
