#include <gtest/gtest.h>

#include "support/test_env.hpp"
#include "sync/remote_config.hpp"

namespace fs = std::filesystem;

TEST(RemoteConfig, ServerProvidersAndBases) {
    for (const char* p : {"Servidor", " server ", "RENDER", "servidor"})
        EXPECT_TRUE(remote_config::is_server_provider(p)) << p;
    for (const char* p : {"Cloudflare", "Localtunnel", "", "servidores"})
        EXPECT_FALSE(remote_config::is_server_provider(p)) << p;
    EXPECT_EQ(remote_config::normalise_base(" meu.servidor.com/ "), "https://meu.servidor.com");
    EXPECT_EQ(remote_config::normalise_base("http://10.0.0.2:8000//"), "http://10.0.0.2:8000");
    EXPECT_EQ(remote_config::normalise_base("HTTPS://X.com"), "HTTPS://X.com");
    EXPECT_EQ(remote_config::normalise_base("  "), "");
}

TEST(RemoteConfig, ReadsTheManualServerOnly) {
    test_support::TestEnv env;
    const fs::path file = env.root() / "remote_config.json";
    struct Case {
        const char* name;
        const char* content;
        const char* base;
    } cases[] = {
        {"value without scheme", R"({"provider": "Servidor", "value": "srv.example/"})", "https://srv.example"},
        {"subdomain when value absent", R"({"provider": "server", "subdomain": "http://a:1"})", "http://a:1"},
        {"tunnel provider", R"({"provider": "Cloudflare", "value": "x.example"})", ""},
        {"empty address", R"({"provider": "Servidor", "value": "  "})", ""},
        {"not an object", R"([1, 2])", ""},
        {"not JSON", "{provider", ""},
    };
    for (const auto& c : cases) {
        test_support::write_file(file, c.content);
        EXPECT_EQ(remote_config::read_manual_server(file).base, c.base) << c.name;
    }
    fs::remove(file);
    EXPECT_FALSE(remote_config::read_manual_server(file).is_manual());
}
