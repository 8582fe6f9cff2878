/*
 * Starts the real server in a thread of the test process, talks to it over loopback HTTP and
 * checks its health answer, its port search and its error on a taken port. The tests share one
 * order: take a free port, run the blocking server in a thread, wait until /health answers, do the
 * checks, then ask the ServerControl to stop and join the thread. The join comes before the end of
 * the test because the thread works on the test's locals by reference.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "app/build_info.hpp"
#include "core/platform/platform.hpp"
#include "server/main.hpp"
#include "support/http_client.hpp"
#include "support/test_env.hpp"

TEST(Health, AnswersTheBuildTagAndStopsOnRequest) {
    test_support::TestEnv env;
    int port = test_support::free_port();
    server::ServerControl control;
    // An exception that left the thread's function would end the whole process, so it is carried
    // out here and looked at after the join, when the thread can no longer write it.
    std::exception_ptr failure;
    std::thread t([&] {
        try {
            server::run_server_blocking("127.0.0.1", port, false, &control);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(test_support::wait_for_http(base + "/health"));
    auto r = test_support::http_get(base + "/health");
    EXPECT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["version"], build_info::build_tag());
    EXPECT_NE(j["version"], "2.0.0");
    EXPECT_NE(std::string(build_info::build_tag()), "");
    EXPECT_EQ(server::chosen_port(), port);
    // Any other path needs a session: the gate sends it to the login page.
    auto other = test_support::http_get(base + "/nada");
    EXPECT_EQ(other.status, 302);
    EXPECT_EQ(other.header("location"), "/login");
    control.request_stop();
    t.join();
    EXPECT_FALSE(failure);
}

TEST(Health, PortFallbackSkipsBusyPorts) {
    // Hold the base port; the fall-back must take one of the next nine.
    int base = 0;
    std::unique_ptr<server::ServerControl> holder_ctl = std::make_unique<server::ServerControl>();
    base = test_support::free_port();
    std::thread holder([&] { server::run_server_blocking("0.0.0.0", base, false, holder_ctl.get()); });
    ASSERT_TRUE(test_support::wait_for_http("http://127.0.0.1:" + std::to_string(base) + "/health"));
    int chosen = server::_find_free_port(base, 10);
    EXPECT_GT(chosen, base);
    EXPECT_LT(chosen, base + 10);
    holder_ctl->request_stop();
    holder.join();
    // With the holder joined, the base port is free again, and the search tries the base itself
    // before the ports above it.
    EXPECT_EQ(server::_find_free_port(base, 10), base);
}

TEST(Health, BindFailureIsRaised) {
    int port = test_support::free_port();
    server::ServerControl ctl;
    std::thread holder([&] { server::run_server_blocking("0.0.0.0", port, false, &ctl); });
    ASSERT_TRUE(test_support::wait_for_http("http://127.0.0.1:" + std::to_string(port) + "/health"));
    // The holder already listens on this port, so the call throws instead of blocking and needs no
    // control to stop it.
    EXPECT_THROW(server::run_server_blocking("0.0.0.0", port, false), std::runtime_error);
    ctl.request_stop();
    holder.join();
}
