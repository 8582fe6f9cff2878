#pragma once
// The HTTP listener: one object per running server, serving a Handler on a
// pool of threads. Installs no signal handlers; stop() ends run() from any thread.
//
// What one peer may cost is bounded before the application sees a request:
// - the request head is read and checked here (RFC 9112): a malformed head is
//   answered 400, a long target 414, too many or too large header lines 431, an
//   unknown transfer coding 501, each with "Connection: close";
// - a body is read only up to the limit of its route (Request::body_limit,
//   kDefaultBodyLimit unless a route that takes uploads passed the gate); a
//   larger declared body is answered 413 before any of it is read, and
//   "Expect: 100-continue" gets "100 Continue" only when the body will be read;
// - parallel connections are capped (Options::max_connections) below the open
//   file limit, which is raised to its hard limit at start; when an accept fails
//   anyway (no descriptor left), accepting resumes after a short pause and the
//   failure is logged once per burst.
// - one client address holds at most Options::max_connections_per_client
//   connections (trusted proxies, which carry many clients, excepted); more
//   are closed as they are accepted;
// - a request head must arrive whole within Options::header_timeout of its
//   first byte (of the connection's opening for the first head), or the
//   connection closes; a body that stops arriving for
//   Options::body_stall_timeout, or that averages less than
//   Options::body_min_rate, loses its connection too, and nothing of it
//   reaches the application; a whole message has no time limit of its own;
// - an idle keep-alive connection closes after Options::keep_alive_timeout;
// - a body above the default limit of a route that asks for it is written to
//   a temporary file as it arrives, never held in memory.
// Only the requests that never wait for the database (path_policy) are
// answered on the I/O threads; every other one runs on a bounded pool of
// request threads, so a slow or stopped database never holds an I/O thread,
// and a full pool answers 503 at once. Answers that take long to build
// ("/metrics") run on a thread of their own. Pipelined requests are answered
// in order; more are read only as answers drain.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/web/http.hpp"

namespace server {

class HttpServer {
public:
    struct Options {
        // Connections served at once; more wait in the listen queue. 0: the
        // lower of kDefaultMaxConnections and the open-file limit less a reserve
        // for the files, databases and sockets the routes open.
        std::size_t max_connections = 0;
        // Connections one client address may hold at once; 0: no cap.
        std::size_t max_connections_per_client = kDefaultMaxConnectionsPerClient;
        // Time for a request head to arrive whole.
        std::chrono::milliseconds header_timeout = kDefaultHeaderTimeout;
        // Time a body may go without a byte before its connection closes.
        std::chrono::milliseconds body_stall_timeout = kDefaultBodyStallTimeout;
        // Bytes per second a body must average, once it has lasted ten seconds,
        // or its connection closes (0: no minimum). In place of a limit on the
        // whole message: a large upload over a slow but steady link goes
        // through however long it takes.
        std::uint64_t body_min_rate = kDefaultBodyMinRate;
        // Time a keep-alive connection may wait for its next request, with
        // nothing of its own being answered or written.
        std::chrono::milliseconds keep_alive_timeout = kDefaultKeepAliveTimeout;
        // Peers that the per-client cap leaves alone (a proxy we trust carries
        // many clients over its connections). None when empty.
        std::function<bool(const std::string& ip, bool loopback)> uncapped;
        // Threads answering the requests that may wait for the database.
        unsigned request_threads = 0;  // 0: max(16, 2 per core)
        // MAX_CONNECTIONS (0 when unset or not a number), MAX_CONNECTIONS_PER_CLIENT
        // (0: no cap), HEADER_TIMEOUT, BODY_STALL_TIMEOUT and KEEP_ALIVE_TIMEOUT
        // (seconds), BODY_MIN_RATE (bytes per second, 0: none) from the
        // environment; a value that is not a number keeps the default.
        static Options from_environment();
    };
    static constexpr std::size_t kDefaultMaxConnections = 4096;
    static constexpr std::size_t kDefaultMaxConnectionsPerClient = 256;
    static constexpr std::chrono::milliseconds kDefaultHeaderTimeout{10000};
    static constexpr std::chrono::milliseconds kDefaultBodyStallTimeout{20000};
    // Never stricter than the former 120 s for a whole message of the default
    // body size.
    static constexpr std::uint64_t kDefaultBodyMinRate = 8 * 1024;
    static constexpr std::chrono::milliseconds kDefaultKeepAliveTimeout{120000};
    // Requests waiting for a request thread; beyond it 503 comes at once.
    static constexpr std::size_t kMaxWaitingRequests = 4096;

    explicit HttpServer(Handler handler, unsigned threads = 0, Options options = Options::from_environment());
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

// Raises the soft open-file limit to the hard one; the soft limit in force after.
std::uint64_t raise_open_file_limit();

}  // namespace server
