#include "server/web/trusted_proxies.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "core/text/text_utils.hpp"

namespace server::trusted_proxies {

namespace {

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpAddress> parse_address(std::string_view text) {
    std::string s = text::trim(text);
    // "[::1]" as some proxies write IPv6 peers.
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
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
    if (address.v6) {
        ::inet_ntop(AF_INET6, address.bytes.data(), buf, sizeof buf);
    } else {
        ::inet_ntop(AF_INET, address.bytes.data(), buf, sizeof buf);
    }
    return buf;
}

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
        if (!text::is_ascii_digits(bits) || bits.size() > 3) return std::nullopt;
        r.prefix_bits = std::stoi(bits);
        if (r.prefix_bits > max_bits) return std::nullopt;
    }
    return r;
}

ProxyTrust ProxyTrust::only(std::vector<IpRange> ranges) {
    ProxyTrust t;
    t.ranges_ = std::move(ranges);
    return t;
}

const std::vector<IpRange>& built_in_hosted_ranges() {
    static const std::vector<IpRange> ranges = [] {
        std::vector<IpRange> out;
        for (const char* text :
             {"127.0.0.0/8", "::1", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "fc00::/7"})
            out.push_back(*parse_range(text));
        return out;
    }();
    return ranges;
}

namespace {

std::string range_text(const IpRange& r) { return to_text(r.base) + "/" + std::to_string(r.prefix_bits); }

bool any_contains(const std::vector<IpRange>& ranges, std::string_view ip) {
    auto peer = parse_address(ip);
    if (!peer) return false;
    for (const auto& r : ranges)
        if (r.contains(*peer)) return true;
    return false;
}

}  // namespace

std::string ProxyTrust::describe(bool hosted) const {
    if (ranges_ && ranges_->empty()) return "nenhum";
    if (!ranges_ && !hosted) return "loopback";
    std::string out;
    for (const auto& r : ranges_ ? *ranges_ : built_in_hosted_ranges())
        out += (out.empty() ? "" : ", ") + range_text(r);
    return out;
}

bool ProxyTrust::trusts(std::string_view peer_ip, bool peer_loopback, bool hosted) const {
    if (!ranges_) return peer_loopback || (hosted && any_contains(built_in_hosted_ranges(), peer_ip));
    return any_contains(*ranges_, peer_ip);
}

ProxyTrust parse_setting(std::string_view text, std::vector<std::string>* rejected) {
    const std::string s = text::trim(text);
    if (s.empty()) return {};
    if (text::lower(s) == "none") return ProxyTrust::only({});
    std::vector<IpRange> ranges;
    for (const auto& part : text::split(s, ",")) {
        const std::string entry = text::trim(part);
        if (entry.empty()) continue;
        if (auto r = parse_range(entry)) {
            ranges.push_back(*r);
        } else if (rejected) {
            rejected->push_back(entry);
        }
    }
    return ProxyTrust::only(std::move(ranges));
}

std::optional<std::string> last_forwarded_address(const std::vector<std::string>& header_values) {
    for (auto it = header_values.rbegin(); it != header_values.rend(); ++it) {
        auto parts = text::split(*it, ",");
        while (!parts.empty() && text::trim(parts.back()).empty()) parts.pop_back();
        if (parts.empty()) continue;
        std::string last = text::trim(parts.back());
        auto a = parse_address(last);
        // "203.0.113.7:51234": some proxies append the client's port.
        if (auto colon = last.find(':'); !a && colon != std::string::npos && last.find(':', colon + 1) == std::string::npos &&
                                         text::is_ascii_digits(last.substr(colon + 1)))
            a = parse_address(last.substr(0, colon));
        if (!a) return std::nullopt;
        return to_text(*a);
    }
    return std::nullopt;
}

}  // namespace server::trusted_proxies
