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
        const auto launch =
            tunnel_launchers::_launch_cloudflare({.channel = "app", .resolve_port = [port] { return port; }});
        ASSERT_TRUE(launch.ok()) << launch.error;

        EXPECT_EQ(tunnel_test::public_get(launch.url + "/health").status, 200);
        // A route that proves its company: refused from outside without the
        // paired token, admitted with it.
        const auto post = [&](const http_client::Headers& headers) {
            return http_client::perform({.method = "POST",
                                         .url = launch.url + "/api/sync/curral",
                                         .headers = headers,
                                         .body = "{}",
                                         .timeout_seconds = 10,
                                         .guarded = true});
        };
        const std::pair<std::string, std::string> json_type{"Content-Type", "application/json"};
        const auto outside = post({json_type});
        EXPECT_EQ(outside.status, 403) << outside.body;
        EXPECT_EQ(post({json_type, {"X-API-Token", "outro"}}).status, 403);
        const auto paired = post({json_type, {"X-API-Token", "segredo-pareado"}});
        EXPECT_NE(paired.status, 403) << paired.body;
        EXPECT_NE(paired.status, 401) << paired.body;
        EXPECT_NE(paired.status, 0) << paired.error;
        tunnel_launchers::_terminate_process(launch.process);
    }
    config::reload();
    server::company_access::forget_registry_cache();
}
