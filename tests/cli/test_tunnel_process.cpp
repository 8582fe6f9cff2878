// The tunnel manager over a real app: the program's own "--server-only" child
// behind the fake cloudflared, as a phone outside reaches it; the tunnel
// follows the app when it dies.

#include <gtest/gtest.h>
#include <signal.h>

#include "support/http_client.hpp"
#include "sync/desktop_tunnel_manager.hpp"
#include "sync/local_servers.hpp"
#include "sync/tunnel_fixture.hpp"

namespace dtm = desktop_tunnel_manager;

TEST(TunnelOverARealApp, ConnectsServesHealthAndEndsWhenTheAppDies) {
    tunnel_test::TunnelEnv t;
    t.env.set("SERVER_MODE", std::nullopt);
    const int port = test_support::free_port();
    ASSERT_GT(port, 0);
    local_servers::ChannelProcessTable table;
    ASSERT_TRUE(local_servers::start_channel_server(table, "consulta", port, {.executable = TAVERNIL_EXE}));
    const auto child = table.get("consulta");
    ASSERT_TRUE(child);

    test_support::write_file(t.env.app_dir() / "remote_config.json",
                             R"({"persist_provider": true, "provider": "Cloudflare", "value": ""})");
    double clock = 1'000'000;
    dtm::DesktopTunnelManager m;
    m._set_clock([&clock] { return clock; });
    m._set_probe_timeouts(2, 2, 0.05);
    m._set_scan_attempts(3);
    m._set_ports(port, {});
    m._sync_desired_state();
    ASSERT_TRUE(m._wait_for_starts(20));
    ASSERT_EQ(m.get_status().status, "connected") << m.get_status().last_error;

    const auto health = tunnel_test::public_get(m.get_public_url() + "/health");
    EXPECT_EQ(health.status, 200) << health.error;
    EXPECT_NE(health.body.find("\"ok\""), std::string::npos) << health.body;

    // The app dies: the tunnel answers only 502 now, which proves no app, and
    // the third cycle ends it.
    child->stop(std::chrono::seconds(3));
    for (int i = 0; i < 3; ++i) {
        clock += 10;
        m._sync_desired_state();
    }
    EXPECT_EQ(m.get_status().status, "error");
    EXPECT_EQ(m.get_status().last_error, "Servidor local na porta " + std::to_string(port) +
                                             " não respondeu o /health do app desktop após 3 tentativas.");
    EXPECT_FALSE(m.is_process_alive());
    m.stop();
    EXPECT_EQ(t.alive_clients(), 0);
    local_servers::stop_channel_servers(table);
}
