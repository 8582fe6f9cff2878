// The guarded mode of the HTTP client against loopback peers: which
// addresses are refused before any request leaves, redirects checked one by
// one, the environment's proxy ignored; the address classes beneath it and
// the relay signature.

#include <gtest/gtest.h>

#include "core/net/http_client.hpp"
#include "core/net/ip_address.hpp"
#include "core/net/relay_signature.hpp"
#include "support/fake_peer.hpp"
#include "support/test_env.hpp"

namespace {

using test_support::FakePeer;
using test_support::PeerAnswer;
using test_support::PeerRequest;

PeerAnswer ok_page(const PeerRequest&) { return {200, "ola"}; }

// With the default of zero redirects, a 3xx answer comes back to the caller as it is.
http_client::Reply guarded_get(const std::string& url, int redirects = 0) {
    return http_client::perform({.url = url, .timeout_seconds = 10, .guarded = true, .max_redirects = redirects});
}

// The hook is shared by the whole process, so the destructor clears it even when an ASSERT leaves
// the test early. A hook returns a list of addresses to answer for a name, an empty list for a
// name without addresses, or nullopt to leave the name to the normal handling.
struct HookGuard {
    explicit HookGuard(http_client::ResolverHook h) { http_client::set_resolver_hook(std::move(h)); }
    ~HookGuard() { http_client::set_resolver_hook({}); }
};

TEST(IpAddress, ClassesOfTheSpecialRanges) {
    struct Case {
        const char* name;
        const char* address;
        bool internal;
    };
    const Case cases[] = {
        {"loopback", "127.0.0.1", true},
        {"loopback far end", "127.255.0.9", true},
        {"unspecified", "0.0.0.0", true},
        {"ten", "10.0.0.5", true},
        {"172.16/12", "172.31.255.1", true},
        {"172.32 is public", "172.32.0.1", false},
        {"192.168", "192.168.1.10", true},
        {"link-local metadata", "169.254.169.254", true},
        {"multicast", "224.0.0.1", true},
        {"reserved", "240.0.0.1", true},
        {"broadcast", "255.255.255.255", true},
        {"documentation", "203.0.113.7", true},
        {"shared address space is not private", "100.64.0.1", false},
        {"public", "8.8.8.8", false},
        {"v6 loopback", "::1", true},
        {"v6 unspecified", "::", true},
        {"v4-mapped loopback", "::ffff:127.0.0.1", true},
        {"unique local", "fd12::1", true},
        {"v6 link-local", "fe80::1", true},
        {"v6 multicast", "ff02::1", true},
        {"v6 documentation", "2001:db8::1", true},
        {"v6 public", "2606:4700::1111", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = ip_address::parse_address(c.address);
        // Stops here on a failed parse, because the next line dereferences the optional.
        ASSERT_TRUE(a);
        EXPECT_EQ(ip_address::is_internal(*a), c.internal);
    }
    EXPECT_FALSE(ip_address::parse_address("127.1")) << "only the standard forms are literals";
    // An IPv4 address mapped into IPv6 is written in its plain dotted form.
    EXPECT_EQ(ip_address::to_text(*ip_address::parse_address("::ffff:10.0.0.1")), "10.0.0.1");
}

TEST(OutgoingGuard, InsideAddressesAreRefusedBeforeAnyRequest) {
    test_support::TestEnv env;
    // Removes the loopback allowance, so that loopback is refused like the other internal
    // addresses.
    env.set("OUTGOING_ALLOW_LOOPBACK", std::nullopt);
    FakePeer peer(ok_page);
    const std::string p = std::to_string(peer.port());
    HookGuard hook([](const std::string& host) -> std::optional<std::vector<std::string>> {
        if (host == "portal.interno.example") return std::vector<std::string>{"10.0.0.5"};
        return std::nullopt;
    });
    // Runs parallel to urls by index, so an entry added to one list needs its partner at the same
    // place in the other.
    const char* const names[] = {"loopback",  "short IPv4", "IPv4 as one number", "v4-mapped", "v6 loopback",
                                 "localhost", "file",       "hooked inside name"};
    const std::string urls[] = {"http://127.0.0.1:" + p + "/gta?numero=1",
                                "http://127.1:" + p + "/gta?numero=1",
                                "http://2130706433:" + p + "/gta?numero=1",
                                "http://[::ffff:127.0.0.1]:" + p + "/gta?numero=1",
                                "http://[::1]:" + p + "/gta?numero=1",
                                "http://localhost:" + p + "/gta?numero=1",
                                "file:///etc/passwd",
                                "http://portal.interno.example:" + p + "/gta?numero=1"};
    for (size_t i = 0; i < std::size(urls); ++i) {
        SCOPED_TRACE(names[i]);
        const auto r = guarded_get(urls[i]);
        EXPECT_EQ(r.failure, http_client::Failure::refused) << r.error;
        EXPECT_EQ(r.error, http_client::kRefusedAddress);
    }
    // Must come before the unguarded request below, which does reach the peer and would raise the
    // count.
    EXPECT_EQ(peer.hits(), 0);
    EXPECT_EQ(http_client::get(peer.base() + "/").status, 200) << "the unguarded mode is unchanged";
}

TEST(OutgoingGuard, TheTestSettingAdmitsLoopbackAndNothingElse) {
    test_support::TestEnv env;
    env.set("OUTGOING_ALLOW_LOOPBACK", "1");
    // The peer answers /meta with a redirect to a link-local address, /hop with a relative one to
    // itself, and other targets with the target it received, so the body shows where a request
    // ended up.
    FakePeer peer([](const PeerRequest& r) -> PeerAnswer {
        if (r.target == "/meta") return {302, "", {{"Location", "http://169.254.169.254/gta?numero=1"}}};
        if (r.target == "/hop") return {302, "", {{"Location", "/final?x=1"}}};
        return {200, "fim:" + r.target};
    });
    const std::string p = std::to_string(peer.port());
    // The relative Location is resolved against the peer's address, and its query string must
    // survive into both the request and final_url.
    auto followed = guarded_get(peer.base() + "/hop", 5);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "fim:/final?x=1");
    EXPECT_EQ(followed.final_url, peer.base() + "/final?x=1");

    // The first request is allowed, since loopback is admitted here; the refusal comes from the
    // address in the Location header.
    auto metadata = guarded_get(peer.base() + "/meta", 5);
    EXPECT_EQ(metadata.failure, http_client::Failure::refused) << "each redirect is checked again";
    EXPECT_EQ(guarded_get(peer.base() + "/hop").status, 302) << "no redirect followed unless asked";

    // misto.example mixes an address admitted by the setting with a private one. Accepting the
    // name because its first address passes would leave the second reachable.
    HookGuard hook([&](const std::string& host) -> std::optional<std::vector<std::string>> {
        if (host == "portal.example") return std::vector<std::string>{"127.0.0.1"};
        if (host == "misto.example") return std::vector<std::string>{"127.0.0.1", "10.0.0.5"};
        return std::nullopt;
    });
    // The name exists only through the hook, so a 200 shows that the connection went to the
    // address the hook gave, while the Host header still carries the name.
    auto named = guarded_get("http://portal.example:" + p + "/x");
    EXPECT_EQ(named.status, 200) << named.error;
    EXPECT_EQ(peer.requests().back().header("host"), "portal.example:" + p) << "pinned, the name kept";
    EXPECT_EQ(guarded_get("http://misto.example:" + p + "/x").failure, http_client::Failure::refused)
        << "every address of a name must pass";
    EXPECT_EQ(guarded_get("http://10.0.0.5:" + p + "/x").failure, http_client::Failure::refused);
}

TEST(OutgoingGuard, AFailedLookUpAndARefusedConnectionAreToldApart) {
    test_support::TestEnv env;
    env.set("OUTGOING_ALLOW_LOOPBACK", "1");
    // The empty list stands for a look-up that found nothing, unlike nullopt, which passes the
    // name on.
    HookGuard hook([](const std::string& host) -> std::optional<std::vector<std::string>> {
        if (host == "ninguem.example") return std::vector<std::string>{};
        return std::nullopt;
    });
    // Both this call and the next are refused, so failure alone cannot tell them apart; cause
    // does.
    auto unresolved = guarded_get("http://ninguem.example/x");
    EXPECT_EQ(unresolved.failure, http_client::Failure::refused);
    EXPECT_EQ(unresolved.cause, http_client::Cause::name_lookup);
    auto inside = guarded_get("http://10.0.0.5/x");
    EXPECT_EQ(inside.cause, http_client::Cause::other) << "refused for its address, not its name";

    // Borrows a port from a peer that is destroyed at the end of the block, leaving a number on
    // which that peer no longer listens.
    int closed_port = 0;
    {
        FakePeer gone(ok_page);
        closed_port = gone.port();
    }
    // Loopback is admitted in this test, so the address check passes and the error comes from the
    // connection itself: transport, not refused.
    auto closed = guarded_get("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
    EXPECT_EQ(closed.failure, http_client::Failure::transport) << closed.error;
    EXPECT_EQ(closed.cause, http_client::Cause::connection_refused);
}

TEST(OutgoingGuard, TheEnvironmentProxyIsIgnored) {
    test_support::TestEnv env;
    env.set("OUTGOING_ALLOW_LOOPBACK", "1");
    // The two peers answer with different bodies, so the reply itself tells which one served it.
    FakePeer proxy([](const PeerRequest&) { return PeerAnswer{200, "proxy"}; });
    FakePeer target(ok_page);
    env.set("http_proxy", proxy.base());
    env.set("HTTP_PROXY", proxy.base());
    // An exemption for local addresses inherited from the machine running the tests would bypass
    // the proxy by itself and let the test pass for the wrong reason.
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", std::nullopt);
    const auto r = guarded_get(target.base() + "/gta");
    EXPECT_EQ(r.body, "ola");
    EXPECT_EQ(proxy.hits(), 0);
}

TEST(OutgoingGuard, MultipartBodiesCarryTheirParts) {
    test_support::TestEnv env;
    env.set("OUTGOING_ALLOW_LOOPBACK", "1");
    FakePeer peer(ok_page);
    // The first part is a plain field; the second also has a file name and a content type, which
    // makes it a file upload.
    const auto r = http_client::perform({.method = "POST",
                                         .url = peer.base() + "/up",
                                         .form = {{"campo", "valor"}, {"arquivo", "%PDF", "a.pdf", "application/pdf"}},
                                         .guarded = true});
    ASSERT_EQ(r.status, 200) << r.error;
    const auto req = peer.requests().back();
    // The boundary is chosen by the client, so the check covers just the start of the header.
    EXPECT_EQ(req.header("content-type").rfind("multipart/form-data; boundary=", 0), 0u);
    // The blank line directly after the name shows that a plain field carries no further part
    // headers.
    EXPECT_NE(req.body.find("name=\"campo\"\r\n\r\nvalor"), std::string::npos);
    EXPECT_NE(req.body.find("filename=\"a.pdf\""), std::string::npos);
}

TEST(RelaySignature, FreshUnchangedCallsOfTheRightTokenVerify) {
    // The time is passed in to both sign and verify, so the age limits are tested without
    // depending on the real clock.
    const long long now = 1'800'000'000;
    const std::string token = "token-acme", body = R"({"payload": {"gta": "1"}})";
    const std::string sig = relay_signature::sign(token, "POST", "/api/gta/prefill/direct", now, body);
    EXPECT_EQ(sig.size(), 64u);
    struct Case {
        const char* name;
        std::string token, method, path, ts, body;
        long long now;
        bool ok;
    };
    const std::string ts = std::to_string(now);
    // The rows are all checked against the one signature made above, and each failing row departs
    // from the valid one in a single input. The age limit is inclusive: 300 seconds passes and 301
    // fails, and a clock 301 seconds behind the signature fails as well.
    const Case cases[] = {
        {"valid", token, "POST", "/api/gta/prefill/direct", ts, body, now, true},
        {"300 s old", token, "POST", "/api/gta/prefill/direct", ts, body, now + 300, true},
        {"301 s old", token, "POST", "/api/gta/prefill/direct", ts, body, now + 301, false},
        {"from the future", token, "POST", "/api/gta/prefill/direct", ts, body, now - 301, false},
        {"body changed", token, "POST", "/api/gta/prefill/direct", ts, body + " ", now, false},
        {"path changed", token, "POST", "/api/gta/store/direct", ts, body, now, false},
        {"method changed", token, "PUT", "/api/gta/prefill/direct", ts, body, now, false},
        {"another company's token", "token-beta", "POST", "/api/gta/prefill/direct", ts, body, now, false},
        {"no token", "", "POST", "/api/gta/prefill/direct", ts, body, now, false},
        {"timestamp not a number", token, "POST", "/api/gta/prefill/direct", "12a", body, now, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relay_signature::verify(c.token, c.method, c.path, c.ts, sig, c.body, c.now), c.ok);
    }
    // Dropping the first character leaves 63, which must give false and not a match on the
    // remaining part.
    EXPECT_FALSE(relay_signature::verify(token, "POST", "/api/gta/prefill/direct", ts, sig.substr(1), body, now));
}

}  // namespace
