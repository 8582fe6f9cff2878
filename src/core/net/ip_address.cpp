/*
 * Turns address text into bytes and tests those bytes against fixed lists of ranges. Text goes
 * through parse_address, which folds IPv4-mapped IPv6 into plain IPv4, so one set of IPv4 ranges
 * covers both spellings. The class tests build their lists from text through parse_range on first
 * use and keep them for the life of the process. is_internal joins the six classes, which overlap,
 * so an address may belong to several.
 */
#include "core/net/ip_address.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/text/text_utils.hpp"

namespace ip_address {

namespace {

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Throws on a malformed entry instead of dropping it, since a dropped range would silently narrow
// a class.
std::vector<IpRange> ranges(std::initializer_list<const char*> texts) {
    std::vector<IpRange> out;
    for (const char* t : texts) {
        auto r = parse_range(t);
        if (!r) throw std::logic_error(std::string("faixa inválida: ") + t);
        out.push_back(*r);
    }
    return out;
}

bool in_any(const std::vector<IpRange>& list, const IpAddress& a) {
    for (const auto& r : list)
        if (r.contains(a)) return true;
    return false;
}

}  // namespace

std::optional<IpAddress> parse_address(std::string_view text) {
    std::string s = text::trim(text);
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    // 45 characters is the longest IPv6 text, one with a dotted IPv4 tail.
    if (s.empty() || s.size() > 45) return std::nullopt;
    IpAddress a;
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        std::memcpy(a.bytes.data(), &v4, 4);
        return a;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
    if (std::memcmp(&v6, kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
        std::memcpy(a.bytes.data(), reinterpret_cast<const std::uint8_t*>(&v6) + 12, 4);
        return a;
    }
    std::memcpy(a.bytes.data(), &v6, 16);
    a.v6 = true;
    return a;
}

std::string to_text(const IpAddress& address) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buf, sizeof buf);
    return buf;
}

// Compares byte by byte, masking both sides, so host bits left in the base do no harm. A prefix of
// 0 matches every address of the same family.
bool IpRange::contains(const IpAddress& address) const {
    if (address.v6 != base.v6) return false;
    int bits = prefix_bits;
    for (size_t i = 0; bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((address.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
    }
    return true;
}

std::optional<IpRange> parse_range(std::string_view text) {
    std::string s = text::trim(text);
    auto slash = s.find('/');
    auto base = parse_address(s.substr(0, slash));
    if (!base) return std::nullopt;
    const int max_bits = base->v6 ? 128 : 32;
    IpRange r{*base, max_bits};
    if (slash != std::string::npos) {
        std::string bits = s.substr(slash + 1);
        // At most three digits, so stoi cannot overflow.
        if (!text::is_ascii_digits(bits) || bits.size() > 3) return std::nullopt;
        r.prefix_bits = std::stoi(bits);
        if (r.prefix_bits > max_bits) return std::nullopt;
    }
    return r;
}

bool is_loopback(const IpAddress& a) {
    static const auto list = ranges({"127.0.0.0/8", "::1/128"});
    return in_any(list, a);
}

bool is_unspecified(const IpAddress& a) {
    static const auto list = ranges({"0.0.0.0/32", "::/128"});
    return in_any(list, a);
}

bool is_private(const IpAddress& a) {
    static const auto list = ranges({
        "0.0.0.0/8",      "10.0.0.0/8",         "127.0.0.0/8",    "169.254.0.0/16", "172.16.0.0/12",   "192.0.0.0/29",
        "192.0.0.170/31", "192.0.2.0/24",       "192.168.0.0/16", "198.18.0.0/15",  "198.51.100.0/24", "203.0.113.0/24",
        "240.0.0.0/4",    "255.255.255.255/32", "::1/128",        "::/128",         "100::/64",        "2001::/23",
        "2001:db8::/32",  "2001:10::/28",       "fc00::/7",       "fe80::/10",
    });
    // IPv4-mapped addresses read as their IPv4 address, so ::ffff:0:0/96
    // needs no entry of its own.
    return in_any(list, a);
}

bool is_link_local(const IpAddress& a) {
    static const auto list = ranges({"169.254.0.0/16", "fe80::/10"});
    return in_any(list, a);
}

bool is_reserved(const IpAddress& a) {
    // 2000::/3, the global unicast block, is left out: 2606::1 matches nothing here.
    static const auto list =
        ranges({"240.0.0.0/4", "::/8", "100::/8", "200::/7", "400::/6", "800::/5", "1000::/4", "4000::/3", "6000::/3",
                "8000::/3", "a000::/3", "c000::/3", "e000::/4", "f000::/5", "f800::/6", "fe00::/9"});
    return in_any(list, a);
}

bool is_multicast(const IpAddress& a) {
    static const auto list = ranges({"224.0.0.0/4", "ff00::/8"});
    return in_any(list, a);
}

bool is_internal(const IpAddress& a) {
    return is_loopback(a) || is_unspecified(a) || is_private(a) || is_link_local(a) || is_reserved(a) ||
           is_multicast(a);
}

}  // namespace ip_address
