#include "core/platform/background.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <openssl/crypto.h>

namespace background {

namespace {

constexpr auto kExitWait = std::chrono::seconds(3);

// OpenSSL frees its shared state in an exit handler of its own, while a
// background thread may still be ending (its per-thread state is freed as it
// goes) and crash the exit. Its state stays until the process is gone; set
// before any use of OpenSSL, as this runs while the program loads.
[[maybe_unused]] const bool kOpenSslKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Never destroyed: jobs may still end while the program's statics go.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int jobs = 0;
    std::atomic<bool> exiting{false};
    std::once_flag first_handler;
};
State& state() {
    static auto* s = new State;
    return *s;
}

void exit_handler() { begin_exit(); }

}  // namespace

Job::Job() {
    State& s = state();
    std::call_once(s.first_handler, register_exit_handler);
    std::lock_guard lock(s.mutex);
    ++s.jobs;
}

Job::~Job() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (--s.jobs == 0) s.changed.notify_all();
}

bool exiting() { return state().exiting.load(std::memory_order_relaxed); }

bool sleep_unless_exiting(double seconds) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return !s.changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return s.exiting.load(); });
}

void begin_exit() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (s.exiting.exchange(true)) return;
    s.changed.notify_all();
    s.changed.wait_for(lock, kExitWait, [&] { return s.jobs == 0; });
}

void register_exit_handler() { std::atexit(exit_handler); }

}  // namespace background
