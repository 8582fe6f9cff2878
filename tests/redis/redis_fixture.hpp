#pragma once
// A Redis database of its own for each test, on the server that
// scripts/test-redis.sh started (TAVERNIL_TEST_REDIS_URL): the test takes the
// next database number from a counter on that server, so tests running side
// by side never share keys. The test's folders, variables and log lines come
// from the tenant fixture.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "admin/services/redis_broker.hpp"
#include "admin/services/task_queue.hpp"
#include "server/tenant/tenant_fixture.hpp"

namespace redis_test {

inline const std::optional<std::string> kRedisUrl = [] {
    const char* v = std::getenv("TAVERNIL_TEST_REDIS_URL");
    return v && *v ? std::optional<std::string>(v) : std::nullopt;
}();

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A worker that notices a lost one within a second and runs no schedule.
inline task_queue::WorkerOptions quick(int threads = 4) {
    task_queue::WorkerOptions o;
    o.threads = threads;
    o.heartbeat_seconds = 1;
    o.run_beat = false;
    return o;
}

class RedisQueue : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kRedisUrl) GTEST_SKIP() << "TAVERNIL_TEST_REDIS_URL is not set (scripts/test-redis.sh starts a server)";
        db_.emplace(tenant_test::Backend::Sqlite);
        std::string error;
        auto counter = task_queue::redis::Connection::open(*kRedisUrl, error);
        ASSERT_TRUE(counter) << error;
        const auto n = counter->command({"INCR", "tavernil-test:next-db"});
        ASSERT_EQ(n.kind, task_queue::redis::Reply::Kind::Integer) << n.text;
        url_ = *kRedisUrl + "/" + std::to_string(1 + n.integer % 1023);
        redis_ = task_queue::redis::Connection::open(url_, error);
        ASSERT_TRUE(redis_) << error;
        redis_->command({"FLUSHDB"});
        env().set("REDIS_URL", std::nullopt);
        env().set("CELERY_BROKER_URL", url_);
        env().set("CELERY_RESULT_BACKEND", std::nullopt);
        env().set("EMBEDDED_CELERY", std::nullopt);
        task_queue::set_celery_app(task_queue::load_config(false));
    }
    void TearDown() override {
        if (redis_) redis_->command({"FLUSHDB"});
        task_queue::init_celery();
    }

    test_support::TestEnv& env() { return db_->env; }
    const tenant_test::Database& db() const { return *db_; }
    task_queue::redis::Connection& redis() { return *redis_; }
    const std::string& url() const { return url_; }

    std::unique_ptr<task_queue::Worker> start_worker(const task_queue::WorkerOptions& o = quick()) {
        std::string error;
        auto w = task_queue::Worker::start(*task_queue::get_celery_app(), o, error);
        EXPECT_TRUE(w) << error;
        return w;
    }

    std::optional<Json> wait_result(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::optional<Json> r;
        wait_until([&] { return (r = task_queue::get_result(id)).has_value(); }, limit);
        return r;
    }

    long long integer(const std::vector<std::string>& cmd) {
        const auto r = redis().command(cmd);
        return r.kind == task_queue::redis::Reply::Kind::Integer ? r.integer
                                                                 : std::stoll(r.text.empty() ? "0" : r.text);
    }

    // Messages still waiting or held in any queue or processing list.
    long long messages_left() {
        long long total = 0;
        const auto keys = redis().command({"KEYS", "tavernil:*"});
        for (const auto& k : keys.elements)
            if (k.text.rfind("tavernil:queue:", 0) == 0 || k.text.rfind("tavernil:processing:", 0) == 0)
                total += integer({"LLEN", k.text});
        return total + integer({"ZCARD", "tavernil:delayed"});
    }

private:
    std::optional<tenant_test::Database> db_;
    std::unique_ptr<task_queue::redis::Connection> redis_;
    std::string url_;
};

}  // namespace redis_test
