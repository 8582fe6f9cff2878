// The task queue against a real Redis server: messages acknowledged after
// they ran, results stored, retries, time limits, a worker lost mid-task, the
// "--task-worker" process and the schedule shared by two workers.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "admin/services/task_queue.hpp"
#include "core/config/config.hpp"
#include "redis_fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using redis_test::quick;
using redis_test::RedisQueue;
using redis_test::wait_until;
using task_queue::TaskContext;
using task_queue::TaskOptions;
using task_queue::TaskOutcome;

// Limits are in seconds: options(2, 0.1, 0.3) allows two retries, a soft limit of 0.1 s and a hard
// one of 0.3 s. The backoff starts at 0.1 s and is capped at 1 s, so three retries end well within
// the 10 s that wait_result allows by default.
TaskOptions options(int max_retries = 0, double soft = 0, double hard = 0) {
    TaskOptions o;
    o.max_retries = max_retries;
    o.backoff_seconds = 0.1;
    o.backoff_max_seconds = 1;
    o.soft_time_limit = soft;
    o.hard_time_limit = hard;
    return o;
}

// Returns what it received, so a test can compare the arguments after their trip through the
// broker and see which attempt ran.
void register_echo() {
    task_queue::register_task(
        "teste.eco",
        [](const TaskContext& c) {
            return TaskOutcome::success({{"args", c.args}, {"kwargs", c.kwargs}, {"retries", c.retries}});
        },
        options());
}

// Follows good, unknown and malformed messages through one worker, then stops it and checks that
// it signed off.
TEST_F(RedisQueue, EachMessageIsAcknowledgedAfterItRanAndItsResultKept) {
    register_echo();
    auto worker = start_worker();
    ASSERT_TRUE(worker);
    EXPECT_TRUE(db().logged("Task worker ready: " + worker->hostname()));

    const auto sent = task_queue::send_task("teste.eco", Json::array({1, "dois"}), {{"x", true}});
    ASSERT_TRUE(sent.ok()) << sent.message;
    // wait_result polls until its limit and then gives nullopt, so each result is asserted before
    // it is dereferenced.
    auto r = wait_result(sent.task_id);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], "SUCCESS");
    EXPECT_EQ((*r)["result"], Json::parse(R"({"args":[1,"dois"],"kwargs":{"x":true},"retries":0})"));
    // Stored compressed and expiring after a day.
    const auto raw = redis().command({"GET", "tavernil:result:" + sent.task_id});
    // The length check guards the two indexings below. 1f 8b is the gzip signature; without the
    // cast, a signed char would hold 0x8b as -117 and never equal 139.
    ASSERT_GE(raw.text.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(raw.text[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(raw.text[1]), 0x8b);
    const long long ttl = integer({"TTL", "tavernil:result:" + sent.task_id});
    // A day is 86,400 s and the countdown has already begun, so the range leaves 400 s of slack. A
    // key without expiry reports -1 and fails here.
    EXPECT_GT(ttl, 86'000);
    EXPECT_LE(ttl, 86'400);

    // A name nobody registered fails its message at once; a message that is
    // not a task is dropped. Neither stays anywhere.
    const auto unknown = task_queue::send_task("teste.ninguem_registrou");
    auto f = wait_result(unknown.task_id);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["status"], "FAILURE");
    EXPECT_EQ((*f)["error"], "NotRegistered: teste.ninguem_registrou");
    // Pushed straight onto the list, past the checks of send_task: first a text that is not JSON,
    // then JSON whose retries field is a string instead of a number.
    redis().command({"LPUSH", "tavernil:queue:default", "isto não é uma tarefa"});
    redis().command({"LPUSH", "tavernil:queue:default",
                     R"({"id":"x","task":"teste.eco","args":[],"kwargs":{},"retries":"muitas"})"});
    // messages_left() counts the processing lists and the delayed set as well as the queues, so
    // zero means the bad messages were let go, not just taken.
    EXPECT_TRUE(wait_until([&] { return messages_left() == 0; }, 5s));
    auto still = wait_result(task_queue::send_task("teste.eco").task_id);  // the worker lives on
    ASSERT_TRUE(still);
    EXPECT_EQ((*still)["status"], "SUCCESS");

    // Arguments are JSON lists and objects only, their texts UTF-8.
    EXPECT_EQ(task_queue::send_task("teste.eco", Json("texto")).status, task_queue::SendStatus::InvalidArguments);
    // The bytes ff and fe occur in no valid UTF-8 text, so this argument must be refused at the
    // call, before a worker could meet it.
    EXPECT_EQ(task_queue::send_task("teste.eco", Json::array({std::string("\xff\xfe")})).status,
              task_queue::SendStatus::InvalidArguments);

    // Destroying the worker is its orderly stop. Its log line and the removal of its entry are
    // checked right after, so both must be done when reset() returns.
    worker.reset();
    EXPECT_TRUE(db().logged("Task worker shutting down: "));
    EXPECT_EQ(integer({"HLEN", "tavernil:workers"}), 0);
}

// Attempts 0 and 2 return a failure, 1 and 3 throw. Both ways must lead to a retry, and the stored
// error is that of the last attempt, number 3.
TEST_F(RedisQueue, AFailingTaskRunsOncePlusItsRetriesThenFails) {
    // Declared before the worker, because locals are destroyed in reverse order: the worker is
    // gone before the counter that its task refers to.
    std::atomic<int> runs{0};
    task_queue::register_task(
        "teste.falha",
        [&](const TaskContext& c) -> TaskOutcome {
            ++runs;
            if (c.retries % 2) throw std::runtime_error("lançou na tentativa " + std::to_string(c.retries));
            return TaskOutcome::failure("sempre falha");
        },
        options(3));
    auto worker = start_worker();
    ASSERT_TRUE(worker);
    const auto sent = task_queue::send_task("teste.falha");
    auto r = wait_result(sent.task_id);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], "FAILURE");
    EXPECT_EQ((*r)["retries"], 3);
    EXPECT_EQ((*r)["error"], "lançou na tentativa 3");
    // Time for a surplus run to show itself before the count: one first run plus three retries
    // makes 4.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(messages_left(), 0);
}

// The soft limit only raises the stop token; the body has to look at it and return. A task that
// does so still ends as SUCCESS.
TEST_F(RedisQueue, TheSoftTimeLimitAsksTheTaskToStop) {
    task_queue::register_task(
        "teste.atenta",
        [](const TaskContext& c) {
            const auto start = std::chrono::steady_clock::now();
            while (!c.stop.stop_requested() && std::chrono::steady_clock::now() - start < 5s)
                std::this_thread::sleep_for(5ms);
            // The result is the body's own running time, which the test compares with the limit.
            return TaskOutcome::success(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        },
        options(0, 0.2, 5));
    auto worker = start_worker();
    ASSERT_TRUE(worker);
    auto r = wait_result(task_queue::send_task("teste.atenta").task_id);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], "SUCCESS");
    // The soft limit is 0.2 s, with a little slack below. Staying under 2 s shows that the token
    // ended the loop, not its own 5 s bound.
    EXPECT_GE((*r)["result"].get<double>(), 0.15);
    EXPECT_LT((*r)["result"].get<double>(), 2.0);
}

// A body that ignores its token cannot be interrupted, so its result is settled without it and its
// slot is given to a new thread.
TEST_F(RedisQueue, AtTheHardLimitTheTaskFailsAndANewThreadTakesItsSlot) {
    // The abandoned thread still writes to these two locals, so the test must not end before the
    // body has set returned.
    std::atomic<int> runs{0};
    std::atomic<bool> returned{false};
    task_queue::register_task(
        "teste.teimosa",
        [&](const TaskContext&) {
            ++runs;
            std::this_thread::sleep_for(1500ms);  // never looks at its stop token
            returned = true;
            return TaskOutcome::success("tarde demais");
        },
        options(2, 0.1, 0.3));
    register_echo();
    // With a single thread, the echo sent second can run only if the slot is refilled while the
    // first body sleeps.
    auto worker = start_worker(quick(1));
    ASSERT_TRUE(worker);
    const auto stubborn = task_queue::send_task("teste.teimosa");
    const auto after = task_queue::send_task("teste.eco");

    // The wait is shorter than the body's 1.5 s sleep, so the failure has to be stored while the
    // body is still running.
    auto r = wait_result(stubborn.task_id, 1200ms);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], "FAILURE");
    EXPECT_EQ((*r)["error"], "TimeLimitExceeded");
    // The only slot went to a new thread while the old one still sleeps.
    auto e = wait_result(after.task_id, 1000ms);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["status"], "SUCCESS");
    EXPECT_FALSE(returned);
    EXPECT_TRUE(db().logged("hard time limit reached"));

    // Waits for the late end, then gives the worker a moment to handle the success it returns,
    // which must not replace the stored failure.
    ASSERT_TRUE(wait_until([&] { return returned.load(); }, 3s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ((*task_queue::get_result(stubborn.task_id))["status"], "FAILURE");  // the late end changes nothing
    // options() allowed two retries here, so a count of 1 comes from the hard limit and not from a
    // lack of retries.
    EXPECT_EQ(runs, 1);  // and a task past its hard limit is not retried
    EXPECT_EQ(messages_left(), 0);
}

// ---- a worker in another process ----

// The body the child and the test's own worker share: counts its starts on
// the broker, so the test sees them across processes.
TaskOutcome slow_task(const TaskContext& c, std::chrono::milliseconds length) {
    // The start is counted before the sleep, so the test can see that the body is running and kill
    // its process halfway. Without a connection nothing is counted, and the test waiting on the
    // counter fails.
    std::string error;
    if (auto conn = task_queue::redis::Connection::open(task_queue::get_celery_app()->broker_url, error))
        conn->command({"INCR", "teste:lenta:inicios"});
    std::this_thread::sleep_for(length);
    return TaskOutcome::success({{"pid", static_cast<int>(::getpid())}, {"retries", c.retries}});
}

// Not a test of its own: the worker process that the next test starts and
// kills (this same program, with TAVERNIL_TEST_WORKER_CHILD set).
TEST(WorkerChild, Serve) {
    if (!std::getenv("TAVERNIL_TEST_WORKER_CHILD")) GTEST_SKIP() << "runs only as the child of a queue test";
    // SIGTERM is blocked before the worker starts, because new threads inherit the signal mask.
    // Otherwise the signal could reach one of them and end the process by its default action
    // instead of waking sigwait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    task_queue::init_celery();
    // Five seconds leave the parent time to see the start and kill this process before the body
    // ends.
    task_queue::register_task(
        "teste.lenta", [](const TaskContext& c) { return slow_task(c, 5000ms); }, options());
    std::string error;
    auto worker = task_queue::Worker::start(*task_queue::get_celery_app(), redis_test::quick(), error);
    ASSERT_TRUE(worker) << error;
    int sig = 0;
    // Keeps the process serving until SIGTERM; the worker is then destroyed on leaving the test. A
    // SIGKILL skips all of this.
    sigwait(&set, &sig);
}

// A killed worker can neither acknowledge nor sign off, so its message and its entry stay on the
// broker until another worker finds them.
TEST_F(RedisQueue, ATaskWhoseWorkerWasKilledRunsAgainOnTheNextWorker) {
    const auto logs = env().root() / "filho";
    std::filesystem::create_directories(logs);
    auto child =
        test_support::start_process("/proc/self/exe", {"--gtest_filter=WorkerChild.Serve"},
                                    {{"TAVERNIL_TEST_WORKER_CHILD", "1"}, {"CELERY_BROKER_URL", url()}}, logs.string());
    // tavernil:workers has one field for each live worker, so a length of 1 means the child is
    // ready.
    ASSERT_TRUE(wait_until([&] { return integer({"HLEN", "tavernil:workers"}) == 1; }, 10s));
    const auto sent = task_queue::send_task("teste.lenta");
    // integer() turns the empty reply for a missing key into 0, so polling may begin before the
    // first start is counted.
    ASSERT_TRUE(wait_until([&] { return integer({"GET", "teste:lenta:inicios"}) == 1; }, 10s));
    ::kill(child.pid, SIGKILL);
    test_support::wait_process(child, 10);
    // The kill came before the body returned, so no result may exist yet.
    EXPECT_FALSE(task_queue::get_result(sent.task_id));

    // The same task name with a short body in this process; the child's registration died with it.
    task_queue::register_task(
        "teste.lenta", [](const TaskContext& c) { return slow_task(c, 100ms); }, options());
    auto next = start_worker();
    ASSERT_TRUE(next);
    auto r = wait_result(sent.task_id, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], "SUCCESS");
    // The pid shows that the second run took place in this process and not in the killed one.
    EXPECT_EQ((*r)["result"]["pid"], static_cast<int>(::getpid()));
    EXPECT_EQ((*r)["result"]["retries"], 0);  // delivered again, not retried
    EXPECT_TRUE(db().logged("messages of lost workers returned to their queues"));

    // Acknowledged once: nothing is delivered a third time.
    std::this_thread::sleep_for(1500ms);
    // One start in the child and one here. The pause is longer than the 1 s heartbeat, so a
    // further round of recovery would have had its chance.
    EXPECT_EQ(integer({"GET", "teste:lenta:inicios"}), 2);
    EXPECT_EQ(messages_left(), 0);
    // Only the new worker is left: the lost one's entry has been removed too.
    EXPECT_EQ(integer({"HLEN", "tavernil:workers"}), 1);
}

// The test starts no worker itself, so the results can come only from the child. Both processes
// use the same tenant database, where the effect of the task is checked.
TEST_F(RedisQueue, TheTaskWorkerProcessRunsWhatTheServerSends) {
    env().set("SERVER_MODE", "1");
    config::reload();
    // The engine is dropped after the reload, so init_database() builds one under the new
    // settings.
    server::db_models::reset_engine();
    ASSERT_TRUE(server::db_models::init_database());
    // One delivered event from 2020, far beyond the 30 days of retention, and one pending event
    // dated now by SQLite itself. The clean-up must delete the first and leave the second.
    tenant_test::exec(
        "INSERT INTO webhook_events (event_type, company_id, payload, status, created_at) VALUES "
        "('lote.fechado', 'EMPRESA1', '{}', 'delivered', '2020-01-01 00:00:00'),"
        "('lote.fechado', 'EMPRESA1', '{}', 'pending', " +
        std::string("(strftime('%Y-%m-%d %H:%M:%f', 'now')))"));
    const auto logs = env().root() / "worker";
    std::filesystem::create_directories(logs);
    // CELERY_BROKER_URL is blanked over the fixture's value, so the child has to take the broker's
    // address from REDIS_URL.
    auto child = test_support::start_process(
        TAVERNIL_EXE, {"--task-worker"},
        {{"SERVER_MODE", "1"}, {"LOG_JSON", "true"}, {"REDIS_URL", url()}, {"CELERY_BROKER_URL", ""}}, logs.string());
    ASSERT_TRUE(wait_until([&] { return integer({"HLEN", "tavernil:workers"}) == 1; }, 20s));

    const auto sent = task_queue::send_task("tavernil.tasks.webhooks.cleanup_old_webhooks");
    ASSERT_TRUE(sent.ok()) << sent.message;
    auto r = wait_result(sent.task_id, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], "SUCCESS");
    EXPECT_EQ((*r)["result"]["retention_days"], 30);
    EXPECT_EQ(tenant_test::scalar("SELECT COUNT(*) FROM webhook_events"), "1");
    EXPECT_EQ(tenant_test::scalar("SELECT status FROM webhook_events"), "pending");

    // Its schedule ran every entry once and kept the runs in the data root.
    const auto schedule = config::get_license_dir() / "celerybeat-schedule";
    // The child writes this file in its own time, so the test waits for it before reading.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(schedule); }, 10s));
    const auto kept = Json::parse(test_support::read_file(schedule));
    for (const char* entry : {"daily-backup", "sync-r2-periodic", "cleanup-webhooks"})
        EXPECT_TRUE(kept["entries"][entry]["last_run_at"].is_number()) << entry;

    ::kill(child.pid, SIGTERM);
    // SIGTERM must lead to an orderly end with exit code 0. The output is checked after the exit,
    // when it is complete.
    const auto done = test_support::wait_process(child, 20);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_NE(done.out.find("Task worker ready: "), std::string::npos);
    // The test never sent this task, so the line shows that the schedule did.
    EXPECT_NE(done.out.find("Task run_daily_backup: no body in this program."), std::string::npos);
    EXPECT_NE(done.out.find("Task worker shutting down: "), std::string::npos);
    EXPECT_EQ(integer({"HLEN", "tavernil:workers"}), 0);
}

// Here the worker lives inside the server process, so one SIGTERM has to end both and still give
// exit code 0.
TEST_F(RedisQueue, TheServerRunsAnEmbeddedWorkerWhenAsked) {
    const int port = test_support::free_port();
    const auto logs = env().root() / "servidor";
    std::filesystem::create_directories(logs);
    auto child = test_support::start_process(
        TAVERNIL_EXE, {"--server-only", "--host", "127.0.0.1", "--port", std::to_string(port)},
        {{"SERVER_MODE", "1"}, {"LOG_JSON", "true"}, {"REDIS_URL", url()}, {"EMBEDDED_CELERY", "yes"}}, logs.string());
    ASSERT_TRUE(wait_until([&] { return integer({"HLEN", "tavernil:workers"}) == 1; }, 20s));
    // Sent from the test process, which has no worker of its own; a result proves that the
    // server's embedded one took it.
    auto r = wait_result(task_queue::send_task("tavernil.tasks.backup.run_daily_backup").task_id, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], "SUCCESS");
    ::kill(child.pid, SIGTERM);
    const auto done = test_support::wait_process(child, 20);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_NE(
        done.out.find("Embedded task-queue worker started on queues default,pdf,sync,notifications,webhooks,backup."),
        std::string::npos);
    EXPECT_NE(done.out.find("Task worker ready: "), std::string::npos);
}

// ---- the schedule ----

TEST_F(RedisQueue, TwoWorkersRunEachScheduleEntryOncePerPeriod) {
    // Outlive the workers below, whose tasks count into them by reference. In the lambdas the
    // comma operator increments first and then returns the success.
    std::atomic<int> a{0}, b{0};
    task_queue::register_task("teste.agenda.a", [&](const TaskContext&) { return ++a, TaskOutcome::success(); });
    task_queue::register_task("teste.agenda.b", [&](const TaskContext&) { return ++b, TaskOutcome::success(); });
    // A copy is changed and then installed, which must happen before start_worker(), since that
    // reads the installed configuration.
    auto cfg = *task_queue::get_celery_app();
    cfg.schedule_file = env().root() / "dados" / "celerybeat-schedule";
    // Each entry gives its name, its task, its period in seconds and its queue. An hour is far
    // longer than the test, so a second run inside it can only be a mistake.
    cfg.beat_schedule = {{"entrada-a", "teste.agenda.a", 3600, "default"},
                         {"entrada-b", "teste.agenda.b", 3600, "sync"}};
    task_queue::set_celery_app(cfg);
    auto beating = quick();
    // quick() turns the schedule off; this test needs it on in both workers, with a beat every
    // 0.05 s.
    beating.run_beat = true;
    beating.beat_interval_seconds = 0.05;

    {
        auto one = start_worker(beating);
        auto two = start_worker(beating);
        ASSERT_TRUE(one && two);
        ASSERT_TRUE(wait_until([&] { return a == 1 && b == 1; }, 5s));
        // 800 ms at 50 ms a beat is about 16 beats for each worker, and none may run an entry
        // again.
        std::this_thread::sleep_for(800ms);  // many beats of both workers
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 1);
    }
    // Read after the block has ended and destroyed both workers, so neither is still writing the
    // file.
    const auto kept = Json::parse(test_support::read_file(cfg.schedule_file));
    EXPECT_TRUE(kept["entries"]["entrada-a"]["last_run_at"].is_number());

    // A restart inside the period runs nothing again.
    {
        // A new worker on the same file must take over the recorded times instead of treating each
        // entry as never run.
        auto again = start_worker(beating);
        std::this_thread::sleep_for(800ms);
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 1);
    }
    // Once a period has passed the entry is due again.
    auto older = kept;
    // 3601 s back is one second more than the period, so entrada-a is due at once. entrada-b keeps
    // its time, which is why b must stay at 1.
    older["entries"]["entrada-a"]["last_run_at"] = kept["entries"]["entrada-a"]["last_run_at"].get<double>() - 3601;
    // Written while no worker is running, so the next one starts from the changed time.
    test_support::write_file(cfg.schedule_file, older.dump());
    auto later = start_worker(beating);
    EXPECT_TRUE(wait_until([&] { return a == 2; }, 5s));
    // Several more beats pass: the due run must happen once and be recorded, not repeated at each
    // beat.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
}

}  // namespace
