// The program's end with background work still running: a request under way
// and a pause in progress end at once, the end waits for them, and the
// process leaves with its own exit code instead of crashing in libraries torn
// down under a thread still using them. Each case is a child process of its
// own, so the real exit runs.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/net/http_client.hpp"
#include "core/platform/background.hpp"
#include "support/loopback_http.hpp"

namespace {

using namespace std::chrono_literals;

// Runs `body` in a child that then calls exit(7); answers the child's exit
// status (-1 when it did not end within `limit`, or ended by a signal) and
// how long it took.
std::pair<int, std::chrono::milliseconds> run_child(const std::function<void()>& body,
                                                    std::chrono::milliseconds limit = 10s) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        std::exit(7);
    }
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return {-1, limit};
        }
        std::this_thread::sleep_for(10ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, took};
}

TEST(BackgroundWork, TheEndBreaksOffARequestAndAPauseAndWaitsForThem) {
    // A server that never answers: the request would wait its full 60 s.
    test_support::LoopbackHttpServer silent([](const test_support::RawRequest&) {
        std::this_thread::sleep_for(20s);
        return test_support::RawReply{};
    });
    const std::string url = silent.base() + "/lento";
    struct Case {
        const char* name;
        std::function<void()> work;
    } cases[] = {
        {"a request under way",
         [url] {
             (void)http_client::get(url, {}, 60);
             // After the break the work goes on briefly, as an upload's loop does.
             (void)http_client::get(url, {}, 60);
         }},
        {"a pause", [] { (void)background::sleep_unless_exiting(60); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [code, took] = run_child([&] {
            std::atomic<bool> started{false};
            std::thread([&started, work = c.work] {
                background::Job job;
                started = true;
                work();
            }).detach();
            while (!started) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(200ms);
        });
        EXPECT_EQ(code, 7) << "the program's own exit code";
        EXPECT_LT(took, 3s) << "the end did not wait out the request";
    }
}

TEST(BackgroundWork, RequestsAfterTheEndBeganAreRefusedWithoutTheNetwork) {
    const auto [code, took] = run_child([] {
        background::begin_exit();
        const auto r = http_client::get("http://127.0.0.1:9/", {}, 5);
        std::exit(r.error == "Programa encerrando" && background::exiting() ? 7 : 3);
    });
    EXPECT_EQ(code, 7);
}

}  // namespace
