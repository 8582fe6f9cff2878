#pragma once
// The HTTP listener: one object per running server, serving a Handler on a
// pool of threads. Installs no signal handlers; stop() ends run() from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "server/web/http.hpp"

namespace server {

class HttpServer {
public:
    explicit HttpServer(Handler handler, unsigned threads = 0);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and serves until stop(); throws std::runtime_error when it cannot bind.
    void run(const std::string& host, std::uint16_t port);
    // Thread-safe; a stop before run() makes run() return as soon as it has bound.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True when a TCP port can be bound on all interfaces right now (probe closed at once).
bool port_is_free(std::uint16_t port);

}  // namespace server
