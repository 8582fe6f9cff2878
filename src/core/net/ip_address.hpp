#pragma once
// IP address literals: parsing, ranges, and the classes that decide whether
// an address lies on this machine or its networks (the outgoing guard of the
// HTTP client, the usability rules of desktop addresses, the proxy trust of
// the web server).
//
// The classes follow the IANA special-purpose address registries: "private"
// is every range they mark as not globally reachable (10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16, documentation and benchmark ranges, fc00::/7
// and the like); the shared address space 100.64.0.0/10 is not private.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ip_address {

// An IPv4 or IPv6 address; IPv4 in the first four bytes.
struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};
    bool v6 = false;
};

// "192.168.0.10", "::1", "[::1]"; an IPv4-mapped IPv6 address
// ("::ffff:10.0.0.1") reads as its IPv4 address. Only the standard forms:
// "127.1" or "2130706433" are no address here. Nothing for any other text.
std::optional<IpAddress> parse_address(std::string_view text);
// The canonical text of an address ("::ffff:10.0.0.1" -> "10.0.0.1").
std::string to_text(const IpAddress& address);

struct IpRange {
    IpAddress base;
    int prefix_bits = 0;
    bool contains(const IpAddress& address) const;
};

// "10.0.0.0/8", "fd00::/8", or a single address (a full-length prefix).
std::optional<IpRange> parse_range(std::string_view text);

bool is_loopback(const IpAddress& a);     // 127.0.0.0/8, ::1
bool is_unspecified(const IpAddress& a);  // 0.0.0.0, ::
bool is_private(const IpAddress& a);      // not globally reachable (see above)
bool is_link_local(const IpAddress& a);   // 169.254.0.0/16, fe80::/10
bool is_reserved(const IpAddress& a);     // 240.0.0.0/4, the IETF-reserved IPv6 blocks
bool is_multicast(const IpAddress& a);    // 224.0.0.0/4, ff00::/8

// Any of the six classes: an address of this machine or of a network the
// outside world cannot reach, where an outgoing call must never go.
bool is_internal(const IpAddress& a);

}  // namespace ip_address
