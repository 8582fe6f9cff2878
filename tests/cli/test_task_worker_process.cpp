// "tavernil --task-worker" without a broker: it says why and ends with 1,
// never falling back to the local default address.

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/test_env.hpp"

TEST(TaskWorkerProcess, WithoutABrokerItEndsAtOnceWithOne) {
    test_support::TestEnv env;
    env.set("REDIS_URL", std::nullopt);
    env.set("CELERY_BROKER_URL", std::nullopt);
    const auto r = test_support::run_process(TAVERNIL_EXE, {"--task-worker"}, {{"SERVER_MODE", "1"}}, 30);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Background tasks disabled (no broker)"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("Task worker ready"), std::string::npos);
}
