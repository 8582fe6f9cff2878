#pragma once
// Helpers of the store tests: an isolated program folder with the configuration
// reloaded for it, a capture of the program's log lines, and running a piece of
// work in a child process.

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "store/database.hpp"
#include "support/test_env.hpp"

namespace store_test {

namespace fs = std::filesystem;

// A fresh program folder (where the desktop keeps every store file) for one test.
struct StoreEnv {
    test_support::TestEnv env;
    StoreEnv() {
        config::reload();
        database::reload_values();
    }
    ~StoreEnv() { config::reload(); }
    fs::path app() const { return env.app_dir(); }
};

// What the store announced to the cloud link since the last listen(), in the
// form of the cloud link's calls: "agendar_envio_servidor(0.8)",
// "enviar_banco_para_servidor_async(<file name>)". The store tests link no
// cloud link: these notices are all of it they can see.
struct StoreNotices {
    static StoreNotices& get() {
        static StoreNotices n;
        return n;
    }
    void listen() {
        {
            std::lock_guard lock(mutex);
            calls.clear();
        }
        database::set_store_notices({.records_saved =
                                         [this](double delay) {
                                             char buf[64];
                                             std::snprintf(buf, sizeof buf, "agendar_envio_servidor(%.1f)", delay);
                                             add(buf);
                                         },
                                     .history_saved =
                                         [this](const fs::path& file) {
                                             add("enviar_banco_para_servidor_async(" + file.filename().string() + ")");
                                         }});
    }
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

// Collects every line logged through the program's loggers while it lives.
class LogCapture {
public:
    LogCapture() {
        logging_config::get_logger();
        auto root = logging_config::logger("Tavernil");
        dist_ = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(root->sinks().front());
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_pattern("%l | %v");
        dist_->add_sink(sink_);
    }
    ~LogCapture() { dist_->remove_sink(sink_); }
    std::string text() const { return out_.str(); }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Runs `work` in a forked child and answers its exit code (the child's own
// verdict: 0 when `work` answered true).
inline pid_t start_child(const std::function<bool()>& work) {
    pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = false;
        try {
            ok = work();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    return pid;
}

inline int wait_child(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int run_in_child(const std::function<bool()>& work) { return wait_child(start_child(work)); }

}  // namespace store_test
