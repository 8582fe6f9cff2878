/*
 * Passes restart and stop requests on to the desktop tunnel manager, noting each call first;
 * restart swaps its arguments, since the manager takes force before channel.
 */
#include "sync/tunnel_manager.hpp"

#include "sync/cloud_link.hpp"
#include "sync/desktop_tunnel_manager.hpp"

namespace tunnel_manager {

void request_restart(const std::string& channel, bool force) {
    cloud_link_calls::record("request_restart(" + channel + (force ? ", force" : "") + ")");
    desktop_tunnel_manager::desktop_tunnel_manager().request_restart(force, channel);
}

void stop() {
    cloud_link_calls::record("tunnel_manager.stop");
    desktop_tunnel_manager::desktop_tunnel_manager().stop();
}

}  // namespace tunnel_manager
