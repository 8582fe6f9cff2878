// The task queue without a Redis server: routing, the group declarations and
// their backoff, the broker rule and its addresses, and the inert queue when
// no broker is configured (nothing connects, sending refuses).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admin/services/redis_broker.hpp"
#include "admin/services/task_queue.hpp"
#include "server/startup.hpp"
#include "server/tenant/tenant_fixture.hpp"

namespace {

TEST(TaskQueue, NamesRouteToTheirGroupsQueue) {
    struct Case {
        const char* name;
        const char* queue;
    } cases[] = {
        {"tavernil.tasks.pdf.generate_ficha", "pdf"},
        {"tavernil.tasks.sync.sync_all_companies_r2", "sync"},
        {"tavernil.tasks.notifications.send_email", "notifications"},
        {"tavernil.tasks.webhooks.deliver", "webhooks"},
        {"tavernil.tasks.backup.run_daily_backup", "backup"},
        {"tavernil.tasks.pdfx.generate", "default"},  // a group's name must be followed by "."
        {"tavernil.tasks.pdf", "default"},            // the group itself is no task
        {"tavernil.tasks.pdf.", "default"},
        {"outro.tasks.pdf.generate", "default"},
        {"", "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(task_queue::route_queue(c.name), c.queue);
    }
}

TEST(TaskQueue, GroupsDeclareTheirRetriesAndBackoff) {
    struct Case {
        const char* name;
        int max_retries;
        double backoff_max;
    } cases[] = {
        {"tavernil.tasks.pdf.x", 3, 600},           {"tavernil.tasks.sync.x", 5, 300},
        {"tavernil.tasks.notifications.x", 3, 600}, {"tavernil.tasks.webhooks.x", 5, 600},
        {"tavernil.tasks.backup.x", 2, 1800},       {"avulsa", 0, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = task_queue::task_defaults(c.name);
        EXPECT_EQ(o.max_retries, c.max_retries);
        EXPECT_EQ(o.backoff_max_seconds, c.backoff_max);
        EXPECT_EQ(o.queue, task_queue::route_queue(c.name));
    }
    // Full jitter: a wait between 0 and min(ceiling, base × 2^retries), spread out.
    auto o = task_queue::task_defaults("tavernil.tasks.sync.x");
    double low = 1e9, high = 0;
    for (int i = 0; i < 400; ++i) {
        const double d = task_queue::retry_delay(o, 3);
        low = std::min(low, d);
        high = std::max(high, d);
    }
    EXPECT_GE(low, 0.0);
    EXPECT_LE(high, 8.0);
    EXPECT_GT(high - low, 4.0);
    EXPECT_LE(task_queue::retry_delay(o, 30), 300.0);  // the group's ceiling
    o.jitter = false;
    EXPECT_EQ(task_queue::retry_delay(o, 2), 4.0);
    EXPECT_EQ(task_queue::retry_delay(o, 20), 300.0);
}

TEST(TaskQueue, TheBrokerRuleAndTheConfiguration) {
    struct Case {
        const char* name;
        bool hosted;
        std::optional<std::string> redis, celery, results;
        bool configured;
        const char* broker;
        const char* result_store;
    } cases[] = {
        {"nothing set: the local default, not configured", true, std::nullopt, std::nullopt, std::nullopt, false,
         "redis://127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"},
        {"hosted with REDIS_URL", true, "redis://r:1/2", std::nullopt, std::nullopt, true, "redis://r:1/2",
         "redis://r:1/2"},
        {"desktop ignores REDIS_URL for the rule", false, "redis://r:1/2", std::nullopt, std::nullopt, false,
         "redis://r:1/2", "redis://r:1/2"},
        {"CELERY_BROKER_URL anywhere", false, std::nullopt, "redis://c:3/0", "redis://res:4/1", true, "redis://c:3/0",
         "redis://res:4/1"},
        {"REDIS_URL comes first", true, "redis://r:1/2", "redis://c:3/0", std::nullopt, true, "redis://r:1/2",
         "redis://r:1/2"},
        {"blank values are unset", true, "  ", " ", std::nullopt, false, "redis://127.0.0.1:6379/0",
         "redis://127.0.0.1:6379/0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TestEnv env;
        env.set("REDIS_URL", c.redis);
        env.set("CELERY_BROKER_URL", c.celery);
        env.set("CELERY_RESULT_BACKEND", c.results);
        EXPECT_EQ(task_queue::broker_configured(c.hosted), c.configured);
        const auto cfg = task_queue::load_config(c.hosted);
        EXPECT_EQ(cfg.broker_configured, c.configured);
        EXPECT_EQ(cfg.broker_url, c.broker);
        EXPECT_EQ(cfg.result_backend, c.result_store);
    }
    const auto cfg = task_queue::load_config(true);
    EXPECT_EQ(cfg.name, "tavernil");
    EXPECT_EQ(cfg.queues, task_queue::QUEUES());
    EXPECT_EQ(cfg.timezone, "America/Sao_Paulo");
    EXPECT_TRUE(cfg.enable_utc);
    EXPECT_EQ(cfg.prefetch_multiplier, 4);
    EXPECT_EQ(cfg.soft_time_limit, 300);
    EXPECT_EQ(cfg.hard_time_limit, 360);
    EXPECT_EQ(cfg.result_expires, 86'400);
    EXPECT_EQ(cfg.schedule_file.filename(), "celerybeat-schedule");
    ASSERT_EQ(cfg.beat_schedule.size(), 3u);
    EXPECT_EQ(cfg.beat_schedule[0].name, "daily-backup");
    EXPECT_EQ(cfg.beat_schedule[1].task, "tavernil.tasks.sync.sync_all_companies_r2");
    EXPECT_EQ(cfg.beat_schedule[2].every_seconds, 86'400);
    for (const auto& e : cfg.beat_schedule) EXPECT_EQ(task_queue::route_queue(e.task), e.queue) << e.name;
}

TEST(TaskQueue, BrokerAddressesAndTheirMaskedForm) {
    struct Case {
        const char* name;
        const char* url;
        bool valid;
        const char* host;
        int port, db;
        const char* password;
        const char* masked;
    } cases[] = {
        {"plain", "redis://127.0.0.1:6379/0", true, "127.0.0.1", 6379, 0, "", "redis://127.0.0.1:6379/0"},
        {"password only", "redis://:s3gr%40do@cache:6380/2", true, "cache", 6380, 2, "s3gr@do",
         "redis://:***@cache:6380/2"},
        {"user and password", "redis://app:pw@cache", true, "cache", 6379, 0, "pw", "redis://app:***@cache"},
        {"a lone user part is masked too", "redis://segredo@cache:1/0", true, "cache", 1, 0, "",
         "redis://***@cache:1/0"},
        {"IPv6", "redis://[::1]:7000/3", true, "::1", 7000, 3, "", "redis://[::1]:7000/3"},
        {"TLS is not spoken", "rediss://:pw@cache:6380/0", false, "", 0, 0, "", "rediss://:***@cache:6380/0"},
        {"bad port", "redis://cache:porta/0", false, "", 0, 0, "", "redis://cache:porta/0"},
        {"bad database", "redis://cache:1/x", false, "", 0, 0, "", "redis://cache:1/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = task_queue::redis::parse_address(c.url);
        EXPECT_EQ(a.has_value(), c.valid);
        if (a && c.valid) {
            EXPECT_EQ(a->host, c.host);
            EXPECT_EQ(a->port, c.port);
            EXPECT_EQ(a->db, c.db);
            EXPECT_EQ(a->password, c.password);
        }
        EXPECT_EQ(task_queue::redis::mask_address(c.url), c.masked);
    }
}

// A loopback listener that counts the connections it is offered.
class CountingListener {
public:
    CountingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
    }
    ~CountingListener() { ::close(fd_); }
    int port() const { return port_; }
    bool offered_a_connection() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 200) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(TaskQueue, WithoutABrokerNothingConnectsAndSendingRefuses) {
    tenant_test::Database db(tenant_test::Backend::Sqlite);
    CountingListener redis_like;
    // On a desktop REDIS_URL is no broker, even when something answers there.
    db.env.set("SERVER_MODE", "");
    db.env.set("REDIS_URL", "redis://:segredo@127.0.0.1:" + std::to_string(redis_like.port()) + "/0");
    db.env.set("CELERY_BROKER_URL", std::nullopt);
    db.env.set("EMBEDDED_CELERY", "1");
    bool worker_started = false;
    server::startup::Steps steps;
    steps.start_worker = [&](const std::vector<std::string>&, const std::string&, int) { worker_started = true; };
    server::startup::lifespan(false, steps);

    const auto lines = db.messages("startup");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Background tasks disabled (no broker)."), lines.end());
    const auto sent = task_queue::send_task("tavernil.tasks.pdf.generate", Json::array({1}));
    EXPECT_EQ(sent.status, task_queue::SendStatus::TaskQueueUnavailable);
    EXPECT_FALSE(sent.message.empty());
    EXPECT_FALSE(task_queue::get_result("qualquer").has_value());
    std::string error;
    EXPECT_EQ(task_queue::Worker::start(*task_queue::get_celery_app(), {}, error), nullptr);
    EXPECT_FALSE(worker_started);
    EXPECT_FALSE(redis_like.offered_a_connection());
}

TEST(TaskQueue, StartupLinesNeverShowTheBrokerPassword) {
    for (const char* embedded : {"", "true"}) {
        SCOPED_TRACE(embedded);
        tenant_test::Database db(tenant_test::Backend::Sqlite);
        db.env.set("SERVER_MODE", "1");
        db.env.set("REDIS_URL", "redis://:segredo-do-broker@127.0.0.1:9/0");
        db.env.set("EMBEDDED_CELERY", embedded);
        server::startup::Steps steps;
        steps.start_worker = [](const std::vector<std::string>&, const std::string&, int) {
            throw std::runtime_error("falha de conexão com o Redis em redis://:***@127.0.0.1:9/0");
        };
        server::startup::lifespan(true, steps);
        if (*embedded)
            for (int i = 0; i < 200 && !db.logged("Embedded task-queue worker failed"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string text = test_support::read_file(db.log_file);
        EXPECT_NE(text.find("redis://:***@127.0.0.1:9/0"), std::string::npos);
        EXPECT_EQ(text.find("segredo-do-broker"), std::string::npos);
    }
    task_queue::init_celery();  // later tests of this process see no broker
}

}  // namespace
