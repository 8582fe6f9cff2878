// The background task queue through a real Redis server on loopback: no-op
// tasks sent and run by a worker of four threads (tasks per second, sending
// included), and the latency of one send_task (p50 and p99 counters).
//
// Uses TAVERNIL_BENCH_REDIS_URL when set; otherwise starts a throw-away
// redis-server on a free loopback port in a temporary folder, stopped by its
// pid at the end.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "admin/services/redis_broker.hpp"
#include "admin/services/task_queue.hpp"
#include "bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Binds to port 0, reads back the port the kernel chose and closes the socket. The number is not
// reserved after that, so it is meant for immediate use.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A redis-server of this run, or the one the environment names.
class BenchRedis {
public:
    BenchRedis() {
        // A given address ends the set-up here: pid_ stays -1 and dir_ empty, so the destructor
        // stops no server and removes no folder.
        if (const char* given = std::getenv("TAVERNIL_BENCH_REDIS_URL"); given && *given) {
            url_ = given;
            return;
        }
        char templ[] = "/tmp/tavernil-bench-redis-XXXXXX";
        if (!::mkdtemp(templ)) return;
        dir_ = templ;
        // Chosen before the fork, so the child's --port argument and the parent's url_ carry the
        // same number.
        const std::string port = std::to_string(free_port());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a benchmark that crashed
            ::execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", port.c_str(), "--save", "",
                     "--appendonly", "no", "--dir", dir_.c_str(), "--logfile", (dir_ / "redis.log").c_str(), nullptr);
            ::_exit(127);
        }
        url_ = "redis://127.0.0.1:" + port + "/0";
        // The new server needs a moment before it listens: up to 100 tries with 50 ms between
        // them, about five seconds plus the tries themselves.
        for (int i = 0; i < 100; ++i) {
            std::string error;
            if (task_queue::redis::Connection::open(url_, error)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~BenchRedis() {
        // Without this test, kill with pid -1 would signal every process the user may signal. The
        // wait comes before dir_ is removed, so the server has ended by then.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    const std::string& url() const { return url_; }

private:
    std::string url_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

BenchRedis& bench_redis() {
    static BenchRedis r;
    return r;
}

std::atomic<long> g_done{0};

void use_bench_broker() {
    // The static's initialiser runs the set-up once, however often the benchmarks call this. The
    // broker address is in the environment before load_config runs.
    static const bool ready = [] {
        bench_support::make_bench_env();
        ::setenv("CELERY_BROKER_URL", bench_redis().url().c_str(), 1);
        task_queue::set_celery_app(task_queue::load_config(false));
        task_queue::register_task("bench.noop", [](const task_queue::TaskContext&) {
            // Relaxed order is enough: the count is the whole message, and no other data is read
            // on the strength of it.
            g_done.fetch_add(1, std::memory_order_relaxed);
            return task_queue::TaskOutcome::success();
        });
        return true;
    }();
    (void)ready;
}

void BM_NoopTasksThroughRedis(benchmark::State& state) {
    use_bench_broker();
    const long tasks = state.range(0);
    task_queue::WorkerOptions o;
    o.threads = 4;
    o.run_beat = false;
    std::string error;
    auto worker = task_queue::Worker::start(*task_queue::get_celery_app(), o, error);
    if (!worker) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The worker is already running, so its start is not timed. A round ends when g_done reaches
    // the number sent, so sending and running overlap within the measured time.
    for (auto _ : state) {
        g_done = 0;
        for (long i = 0; i < tasks; ++i)
            if (!task_queue::send_task("bench.noop").ok()) state.SkipWithError("send_task failed");
        while (g_done.load() < tasks) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetItemsProcessed(state.iterations() * tasks);
}
// Real time is measured because this thread sleeps while the workers run; its own CPU time would
// miss their work.
BENCHMARK(BM_NoopTasksThroughRedis)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SendTask(benchmark::State& state) {
    use_bench_broker();
    std::vector<double> micros;
    micros.reserve(200'000);
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto sent = task_queue::send_task("bench.queued", Json::array({1, 2, 3}));
        // The clock is read before push_back stores the value, so growth of the vector never
        // enters a sample.
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!sent.ok()) state.SkipWithError(sent.message.c_str());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        // With 1,000 sorted samples this takes index 990; with one sample, index 0.
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    // Nobody consumes "bench.queued": the queue is emptied for the next run.
    std::string error;
    // FLUSHDB clears the whole database the address selects, so an address given by the
    // environment must name one whose contents may go.
    if (auto c = task_queue::redis::Connection::open(bench_redis().url(), error)) c->command({"FLUSHDB"});
}
BENCHMARK(BM_SendTask)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
