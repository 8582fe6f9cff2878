#pragma once
// Which peers may tell us who the client is. A proxy in front of the server
// (the tunnel client on the desktop's own machine, the hosting platform's
// reverse proxy) appends the address it saw to "X-Forwarded-For"; that last
// address is believed only when the connected peer is such a proxy.
//
// Without a setting: loopback peers are trusted on the desktop; on the hosted
// server loopback and private-range peers (the platform's proxies connect from
// its private network; a client reaching the server past them comes from a
// public address and must not name itself another client). The
// setting TRUSTED_PROXIES replaces that rule with a list of ranges
// ("10.0.0.0/8,127.0.0.1/32", "::1"); "none" trusts nobody.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/ip_address.hpp"

namespace server::trusted_proxies {

// Address parsing and ranges live in core/net/ip_address.
using ip_address::IpAddress;
using ip_address::IpRange;
using ip_address::parse_address;
using ip_address::parse_range;
using ip_address::to_text;

class ProxyTrust {
public:
    // The built-in rule: loopback peers, and on the hosted server also
    // private-range peers (built_in_hosted_ranges).
    ProxyTrust() = default;
    // Only peers inside these ranges (an empty list trusts nobody).
    static ProxyTrust only(std::vector<IpRange> ranges);

    bool trusts(std::string_view peer_ip, bool peer_loopback, bool hosted) const;
    bool has_ranges() const { return ranges_.has_value(); }
    // The trusted ranges as text, for the start-up log ("nenhum" when none).
    std::string describe(bool hosted) const;

private:
    std::optional<std::vector<IpRange>> ranges_;
};

// Loopback and the private ranges: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 100.64.0.0/10 (shared address space) and fc00::/7 (unique local).
const std::vector<IpRange>& built_in_hosted_ranges();

// The TRUSTED_PROXIES text: blank is the built-in rule, "none" nobody, else the
// ranges separated by commas. An entry that is not a range is left out and
// named in `rejected` (so a typo never widens the trust).
ProxyTrust parse_setting(std::string_view text, std::vector<std::string>* rejected = nullptr);

// The last address of the "X-Forwarded-For" values (the one the nearest proxy
// appended), canonical; nothing when it is missing or is not an address.
std::optional<std::string> last_forwarded_address(const std::vector<std::string>& header_values);

}  // namespace server::trusted_proxies
