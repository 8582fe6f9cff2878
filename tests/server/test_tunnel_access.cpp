// The desktop's server as a phone outside sees it through a tunnel: the fake
// cloudflared (tests/support/fake_tunnels) forwards over loopback with the
// forwarding headers, so every request it carries comes from outside.

#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "live_server.hpp"
#include "server/services/company_access.hpp"
#include "sync/tunnel_fixture.hpp"
#include "sync/tunnel_launchers.hpp"

TEST(TunnelAccess, HealthAnswersTheRestNeedsThePairedToken) {
    tunnel_test::TunnelEnv t;
    t.env.set("SERVER_MODE", std::nullopt);
    config::reload();
    server::company_access::forget_registry_cache();
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "planta"}, {"api_token", "segredo-pareado"}}));
    {
        test_server::LiveServer s(server::build_app(test_server::options(false)));
        ASSERT_TRUE(s.ready());
        const int port = s.port();
        const auto launch = tunnel_launchers::_launch_cloudflare({.channel = "app", .resolve_port = [port] { return port; }});
        ASSERT_TRUE(launch.ok()) << launch.error;

        EXPECT_EQ(tunnel_test::public_get(launch.url + "/health").status, 200);
        const auto outside = tunnel_test::public_get(launch.url + "/api/data?especie=Bovino");
        EXPECT_TRUE(outside.status == 401 || outside.status == 403) << outside.status << " " << outside.body;
        const auto with_token = http_client::perform({.method = "GET",
                                                      .url = launch.url + "/api/data?especie=Bovino",
                                                      .headers = {{"X-API-Token", "segredo-pareado"}},
                                                      .timeout_seconds = 10,
                                                      .guarded = true});
        EXPECT_EQ(with_token.status, 200) << with_token.body;
        tunnel_launchers::_terminate_process(launch.process);
    }
    config::reload();
    server::company_access::forget_registry_cache();
}
