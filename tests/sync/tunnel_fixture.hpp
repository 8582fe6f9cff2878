#pragma once
// What the tunnel tests share: an isolated program folder, the fake tunnel
// clients first on PATH (tests/support/fake_tunnels), short launch waits, the
// fakes' public domain "tunnel.test" mapped to 127.0.0.1, and a local app that
// answers /health as this program and records what reached it.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/net/http_client.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"

namespace tunnel_test {

inline std::string fakes_dir() { return std::string(TAVERNIL_SOURCE_DIR) + "/tests/support/fake_tunnels"; }

// A local server answering /health with `version` (this program's, or the
// foreign "2.0.0"), after `stall_seconds` when set, and every other path with
// 200 {"ok": true}; on `port` when one is given.
class FakeApp {
public:
    explicit FakeApp(std::string version = "teste-1", int port = 0)
        : version_(std::move(version)),
          server_(
              [this](const test_support::RawRequest& r) {
                  {
                      std::lock_guard lock(mutex_);
                      requests_.push_back(r);
                  }
                  if (r.path() == "/health") {
                      if (const double s = stall_seconds.load(); s > 0)
                          std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(s * 1000)));
                      return test_support::RawReply{200, R"({"status": "ok", "version": ")" + version_ + "\"}"};
                  }
                  return test_support::RawReply{200, R"({"ok": true})"};
              },
              false, port) {}
    int port() const { return server_.port(); }
    bool listening() const { return server_.listening(); }
    std::vector<test_support::RawRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::atomic<double> stall_seconds{0};

private:
    std::string version_;
    mutable std::mutex mutex_;
    std::vector<test_support::RawRequest> requests_;
    test_support::LoopbackHttpServer server_;
};

class TunnelEnv {
public:
    explicit TunnelEnv(double wait_scale = 0.1) {
        env.set("PATH", fakes_dir() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
        env.set("OUTGOING_ALLOW_LOOPBACK", "1");
        env.set("CLOUDFLARE_QUICK_TUNNEL_DOMAIN", "tunnel.test");
        env.set("TUNNEL_LAUNCH_WAIT_SCALE", std::to_string(wait_scale));
        env.set("FAKE_TUNNEL_LOG", (env.root() / "starts.log").string());
        env.set("FAKE_CLOUDFLARED_MODE", "url");
        env.set("FAKE_LT_MODE", "url");
        http_client::set_resolver_hook([](const std::string& host) -> std::optional<std::vector<std::string>> {
            const std::string d = ".tunnel.test";
            if (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0)
                return std::vector<std::string>{"127.0.0.1"};
            return std::nullopt;
        });
    }
    ~TunnelEnv() { http_client::set_resolver_hook({}); }

    // Each start of a fake: its pid and its arguments.
    struct Start {
        std::string client;
        long pid = 0;
        std::string args;
    };
    std::vector<Start> starts() const {
        std::vector<Start> out;
        std::ifstream in(env.root() / "starts.log");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            Start s;
            words >> s.client >> s.pid;
            std::getline(words, s.args);
            if (!s.args.empty() && s.args.front() == ' ') s.args.erase(0, 1);
            out.push_back(s);
        }
        return out;
    }
    // How many started fakes still run.
    int alive_clients() const {
        int n = 0;
        for (const auto& s : starts())
            if (::kill(static_cast<pid_t>(s.pid), 0) == 0) ++n;
        return n;
    }

    test_support::TestEnv env;
};

// GET through the public address, as a phone (or the hosted server) would.
inline http_client::Reply public_get(const std::string& url, double timeout = 5) {
    return http_client::perform({.method = "GET", .url = url, .timeout_seconds = timeout, .guarded = true});
}

}  // namespace tunnel_test
