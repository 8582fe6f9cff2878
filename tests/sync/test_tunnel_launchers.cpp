// The tunnel clients as the desktop starts them: the fake cloudflared and lt
// (tests/support/fake_tunnels) print what the real ones print and forward to
// the local app.

#include <gtest/gtest.h>

#include <chrono>

#include "core/text/files.hpp"
#include "sync/tunnel_launchers.hpp"
#include "tunnel_fixture.hpp"

namespace tl = tunnel_launchers;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The port is captured by value, so the callback stays usable after the caller's variable is gone.
// With the default channel "app" the subdomain gets no suffix, while "docs" turns "meu" into
// "meu-docs".
tl::LaunchContext context_for(int port, const std::string& channel = "app") {
    return {.channel = channel, .resolve_port = [port] { return port; }};
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

TEST(TunnelLaunchers, CloudflareGivesAnAddressThatReachesTheApp) {
    tunnel_test::TunnelEnv t;
    tunnel_test::FakeApp app;
    const auto launch = tl::_launch_cloudflare(context_for(app.port()));
    ASSERT_TRUE(launch.ok()) << launch.error;
    // rfind with position 0 looks for a match at the start only, which makes it a prefix test. The
    // port after the colon is left open.
    EXPECT_EQ(launch.url.rfind("http://t1.tunnel.test:", 0), 0u) << launch.url;
    ASSERT_EQ(t.starts().size(), 1u);
    EXPECT_EQ(t.starts()[0].args, "tunnel --url http://127.0.0.1:" + std::to_string(app.port()) + " --output json");

    const auto reply = tunnel_test::public_get(launch.url + "/health");
    EXPECT_EQ(reply.status, 200) << reply.error;
    ASSERT_FALSE(app.requests().empty());
    // The address fetched here is plain http, yet the app has to see https in the forwarded
    // header.
    EXPECT_EQ(app.requests().back().header("x-forwarded-proto"), "https");
    EXPECT_FALSE(app.requests().back().header("x-forwarded-for").empty());
    // A successful launch hands its running client to the caller, who must end it. The count is
    // read straight afterwards, so the client has to be gone by the time the call returns.
    tl::_terminate_process(launch.process);
    EXPECT_EQ(t.alive_clients(), 0);
}

TEST(TunnelLaunchers, CloudflareOutcomes) {
    tunnel_test::TunnelEnv t;
    tunnel_test::FakeApp app;
    // Errors are compared by their start because a diagnosis can follow. The 25s in two of the
    // messages is only text here: even the silent client must be given up in under 5 s. The 1.5 s
    // limits belong to outcomes that must end the launch without sitting out the wait.
    struct Case {
        const char* name;
        const char* mode;
        std::string error_start;  // "" when an address is expected
        double at_most;           // seconds
    } cases[] = {
        {"JSON 429 ends at once", "429", tl::kRateLimitMessage, 1.5},
        {"JSON 1015 ends at once", "1015", tl::kRateLimitMessage, 1.5},
        {"JSON error gives its message", "error", "falha simulada", 1.5},
        {"tgz line is no address", "tgz", "", 2.4},
        {"too many requests, then silence", "too-many", tl::kRateLimitMessage, 5},
        {"silence", "silence", "Cloudflare nao retornou URL em 25s. Diagnostico: {\"level\": \"info\"", 5},
        {"client exits", "exit", "Cloudflare nao retornou URL em 25s. Diagnostico: {\"level\": \"info\"", 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The environment is shared by all the cases, so the mode has to be set before each
        // launch.
        t.env.set("FAKE_CLOUDFLARED_MODE", std::string(c.mode));
        const auto started = Clock::now();
        const auto launch = tl::_launch_cloudflare(context_for(app.port()));
        EXPECT_LT(seconds_since(started), c.at_most);
        if (c.error_start.empty()) {
            EXPECT_TRUE(launch.ok()) << launch.error;
            EXPECT_EQ(launch.url.rfind("http://t1.tunnel.test:", 0), 0u) << launch.url;
            tl::_terminate_process(launch.process);
        } else {
            // A failed launch returns no process, so there is nothing for the caller to end. The
            // launcher must have ended its own client, which the count after the branch confirms.
            EXPECT_FALSE(launch.process.valid());
            EXPECT_EQ(launch.url, "");
            EXPECT_EQ(launch.error.rfind(c.error_start, 0), 0u) << launch.error;
        }
        EXPECT_EQ(t.alive_clients(), 0);
    }
}

TEST(TunnelLaunchers, CloudflareWithoutAClient) {
    tunnel_test::TunnelEnv t;
    // The lookup and the launch both depend on PATH. The port passed below plays no part in the
    // expected error.
    t.env.set("PATH", "/nonexistent");
    EXPECT_FALSE(tl::_has_cloudflared());
    EXPECT_EQ(tl::_launch_cloudflare(context_for(1)).error,
              "cloudflared.exe nao encontrado para inicializacao automatica.");
}

TEST(TunnelLaunchers, LocaltunnelRunsByArgvAndKeepsItsSubdomain) {
    tunnel_test::TunnelEnv t;
    tunnel_test::FakeApp app;
    // A typed value never reaches a shell: it is reduced to a-z, 0-9 and "-".
    const auto launch = tl::_launch_localtunnel("Abc; touch x", context_for(app.port()));
    ASSERT_TRUE(launch.ok()) << launch.error;
    // "Abc; touch x" is lower-cased and loses the semicolon and both spaces, which leaves
    // "abctouchx".
    EXPECT_EQ(launch.url.rfind("http://abctouchx.tunnel.test:", 0), 0u) << launch.url;
    // Callers append paths such as "/health" directly, so a trailing slash would double up.
    EXPECT_NE(launch.url.back(), '/');
    ASSERT_EQ(t.starts().size(), 1u);
    EXPECT_EQ(t.starts()[0].client, "lt");
    EXPECT_EQ(t.starts()[0].args, "--port " + std::to_string(app.port()) + " --subdomain abctouchx");
    EXPECT_EQ(tunnel_test::public_get(launch.url + "/health").status, 200);
    tl::_terminate_process(launch.process);
}

TEST(TunnelLaunchers, LocaltunnelOutcomes) {
    tunnel_test::TunnelEnv t;
    tunnel_test::FakeApp app;

    // In this mode the client announces another subdomain than the one asked for. Two attempts
    // turn that down and the third accepts it, hence three starts and one client left.
    t.env.set("FAKE_LT_MODE", "other");
    auto launch = tl::_launch_localtunnel("meu", context_for(app.port()));
    ASSERT_TRUE(launch.ok()) << launch.error;
    EXPECT_NE(launch.url.find("outro"), std::string::npos) << "the third attempt takes any address";
    EXPECT_EQ(t.starts().size(), 3u);
    EXPECT_EQ(t.alive_clients(), 1) << "attempts 1 and 2 ended their client";
    tl::_terminate_process(launch.process);
    EXPECT_EQ(t.alive_clients(), 0);

    // The record of starts is never emptied within the test: the three attempts made here bring it
    // from 3 to 6.
    t.env.set("FAKE_LT_MODE", "silence");
    launch = tl::_launch_localtunnel("meu", context_for(app.port()));
    EXPECT_EQ(launch.error, "Timeout ao capturar URL do Localtunnel no canal app. Diagnostico: sem saida");
    EXPECT_FALSE(launch.process.valid());
    EXPECT_EQ(t.starts().size(), 6u);
    EXPECT_EQ(t.alive_clients(), 0);

    t.env.set("FAKE_LT_MODE", "error");
    launch = tl::_launch_localtunnel("meu", context_for(app.port(), "docs"));
    EXPECT_EQ(launch.error,
              "Localtunnel: Error: connection refused: localtunnel.me:443 (check your firewall settings)");
    EXPECT_EQ(t.starts().back().args, "--port " + std::to_string(app.port()) + " --subdomain meu-docs");
    EXPECT_EQ(t.alive_clients(), 0);

    // Without a client the start itself fails. Only the start of the message is compared, and the
    // reason after it is left open.
    t.env.set("PATH", "/nonexistent");
    launch = tl::_launch_localtunnel("meu", context_for(app.port()));
    EXPECT_EQ(launch.error.rfind("Erro ao iniciar Localtunnel no canal app: ", 0), 0u) << launch.error;
}

TEST(TunnelLaunchers, Subdomains) {
    // A seed of up to 24 letters and digits is kept, in lower case, after "quelmaro-". A seed with
    // nothing usable gives the bare name with no hyphen.
    struct Case {
        const char* name;
        std::string seed;
        std::string expected;
    } seeds[] = {
        {"a CNPJ as it is", "12345678000190", "quelmaro-12345678000190"},
        {"letters lower-cased", "ABC123", "quelmaro-abc123"},
        {"24 characters kept", std::string(24, 'a'), "quelmaro-" + std::string(24, 'a')},
        {"nothing left", "!!", "quelmaro"},
    };
    for (const auto& c : seeds) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tl::_slug_seed(c.seed), c.expected);
    }
    // Both seeds break the rule for being kept, one by its hyphen and the other by its 25th
    // character, so a hash stands in for them.
    for (const std::string& seed : {std::string("ab-c"), std::string(25, 'a')}) {
        SCOPED_TRACE(seed);
        const std::string s = tl::_slug_seed(seed);
        // "quelmaro-" has 9 characters and 16 hexadecimal digits follow, 25 in all. The size is
        // asserted first because substr(9) throws on a shorter string.
        ASSERT_EQ(s.size(), 9u + 16u);
        EXPECT_EQ(s.rfind("quelmaro-", 0), 0u);
        EXPECT_EQ(s.substr(9).find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    }
    EXPECT_EQ(tl::_slug_seed("ab-c"), "quelmaro-4c0cb56fab412fee") << "MD5 of \"ab-c\"";
    // A typed subdomain gets no "quelmaro" prefix. Channels other than "app" add their name as a
    // suffix, but not twice: "x-docs" stays as it is.
    EXPECT_EQ(tl::_build_localtunnel_subdomain("Meu Sub", "docs"), "meusub-docs");
    EXPECT_EQ(tl::_build_localtunnel_subdomain("x-docs", "docs"), "x-docs");
    EXPECT_EQ(tl::_build_localtunnel_subdomain(" Meu Sub ", "app"), "meusub");

    test_support::TestEnv env;
    EXPECT_EQ(tl::_build_localtunnel_subdomain("", "app").rfind("quelmaro", 0), 0u) << "machine id seed";
}

TEST(TunnelLaunchers, QuickTunnelAddresses) {
    test_support::TestEnv env;
    // The address ends at the host, so the slash and the words after it are dropped.
    EXPECT_EQ(tl::_quick_tunnel_url_in("Visit https://abc-1.trycloudflare.com/ now"),
              "https://abc-1.trycloudflare.com");
    // A link to a .tgz file is a download and not a tunnel, whatever the case of its extension.
    EXPECT_EQ(tl::_quick_tunnel_url_in("get https://x.trycloudflare.com/c.TGZ"), "");
    EXPECT_EQ(tl::_quick_tunnel_url_in("http://abc.trycloudflare.com"), "") << "https only outside tests";
    // The variable replaces the usual domain and does not add to it, so trycloudflare.com stops
    // matching.
    env.set("CLOUDFLARE_QUICK_TUNNEL_DOMAIN", "tunnel.test");
    EXPECT_EQ(tl::_quick_tunnel_url_in("https://abc.trycloudflare.com"), "");
    EXPECT_EQ(tl::_quick_tunnel_url_in("https://abc.tunnel.test"), "https://abc.tunnel.test");
}

TEST(TunnelLaunchers, DownloadIsCheckedBeforeItIsKept) {
    tunnel_test::TunnelEnv t;
    const std::string bytes = "binario do cloudflared";
    // The download blocks the test while the server answers, so the count is raised on another
    // thread and has to be atomic. It is declared before the server, whose handler refers to it,
    // and so outlives it.
    std::atomic<int> asked{0};
    test_support::LoopbackHttpServer release([&](const test_support::RawRequest&) {
        ++asked;
        return test_support::RawReply{200, bytes, "application/octet-stream"};
    });
    const fs::path folder = t.env.root() / "programa";

    t.env.set("CLOUDFLARED_DOWNLOAD_URL", release.base() + "/cloudflared-windows-amd64.exe");
    t.env.set("CLOUDFLARED_SHA256", std::nullopt);
    EXPECT_EQ(tl::_download_cloudflared(folder), fs::path()) << "no digest, no download";
    EXPECT_EQ(asked.load(), 0);

    // This time the file is fetched, so the count goes to 1, but a body that fails the check
    // leaves neither the program nor a temporary file behind.
    t.env.set("CLOUDFLARED_SHA256", std::string(64, '0'));
    EXPECT_EQ(tl::_download_cloudflared(folder), fs::path());
    EXPECT_EQ(asked.load(), 1);
    EXPECT_FALSE(fs::exists(folder / "cloudflared.exe"));
    EXPECT_TRUE(test_support::temporaries_in(folder).empty());

    // The digest is given in upper case and must still match, so the comparison ignores case.
    t.env.set("CLOUDFLARED_SHA256", std::string("182DFE5054EFDECA5E3C731EDD5FEB13E8223DD98FA76108493132293CF5EFA3"));
    EXPECT_EQ(tl::_download_cloudflared(folder), folder / "cloudflared.exe");
    EXPECT_EQ(test_support::read_file(folder / "cloudflared.exe"), bytes);

    // The program is removed first so that this call starts without one. The refusal comes before
    // any request: the count stays at 2, one for the failed check and one for the good download.
    t.env.set("OUTGOING_ALLOW_LOOPBACK", std::nullopt);
    fs::remove(folder / "cloudflared.exe");
    EXPECT_EQ(tl::_download_cloudflared(folder), fs::path()) << "plain http is refused";
    EXPECT_EQ(asked.load(), 2);
}
