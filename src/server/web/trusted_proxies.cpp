/*
 * Decides whether a connected peer's word about the client's address counts, and picks that
 * address out of the forwarding header. Everything turns on three states of ranges_: absent is the
 * built-in rule, empty is nobody, filled is just those ranges. parse_setting makes the state from
 * text; trusts and describe read it. Picking the address involves no trust check, so a caller must
 * ask trusts about the peer as well.
 */
#include "server/web/trusted_proxies.hpp"

#include "core/text/text_utils.hpp"

namespace server::trusted_proxies {

ProxyTrust ProxyTrust::only(std::vector<IpRange> ranges) {
    ProxyTrust t;
    t.ranges_ = std::move(ranges);
    return t;
}

const std::vector<IpRange>& built_in_hosted_ranges() {
    static const std::vector<IpRange> ranges = [] {
        std::vector<IpRange> out;
        // Each literal here must parse, since the result is dereferenced without a check.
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
    // A peer text that does not parse as an address lies in no range, so it is not trusted.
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
    // Once ranges are set, peer_loopback and hosted play no part: a loopback peer is trusted only
    // if a listed range holds it.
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
    // When every entry was rejected, this is still an explicit empty list, which trusts nobody,
    // and not the built-in rule.
    return ProxyTrust::only(std::move(ranges));
}

std::optional<std::string> last_forwarded_address(const std::vector<std::string>& header_values) {
    for (auto it = header_values.rbegin(); it != header_values.rend(); ++it) {
        // Empty ends are dropped first, so "a, b, " yields b.
        auto parts = text::split(*it, ",");
        while (!parts.empty() && text::trim(parts.back()).empty()) parts.pop_back();
        if (parts.empty()) continue;
        std::string last = text::trim(parts.back());
        auto a = parse_address(last);
        // "203.0.113.7:51234": some proxies append the client's port.
        if (auto colon = last.find(':'); !a && colon != std::string::npos && last.find(':', colon + 1) == std::string::npos &&
                                         text::is_ascii_digits(last.substr(colon + 1)))
            a = parse_address(last.substr(0, colon));
        // There is no falling back to an earlier entry: those stood in the header before the
        // nearest proxy added its own, so the client may have written them.
        if (!a) return std::nullopt;
        return to_text(*a);
    }
    return std::nullopt;
}

}  // namespace server::trusted_proxies
