#include "sync/tunnel_manager.hpp"

#include "sync/cloud_link.hpp"

namespace tunnel_manager {

void request_restart(const std::string& channel, bool force) {
    cloud_link_calls::record("request_restart(" + channel + (force ? ", force" : "") + ")");
}

void stop() { cloud_link_calls::record("tunnel_manager.stop"); }

}  // namespace tunnel_manager
