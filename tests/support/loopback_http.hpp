#pragma once
// The one loopback HTTP/1.1 listener under the tests' fake peers (office server,
// hosted server, GTA portal, desktop): it accepts on 127.0.0.1, reads each
// request whole (head and Content-Length body), hands it to the fake's handler
// and writes the answer with "Connection: close". The fakes add only what they
// record and how they choose an answer.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct RawRequest {
    std::string method;
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed
    std::string body;

    std::string header(const std::string& lower_name) const;  // "" when absent
    std::string path() const;                                 // the target before "?"
    std::string query() const;                                // the target after "?", or ""
};

struct RawReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};  // extra lines
    long cut_after = -1;     // send only this many body bytes, then hang up (a cut download)
    bool no_length = false;  // no "Content-Length": the body ends when the connection closes
    // Pauses between pieces of this size (a slow download); 0: all at once.
    std::size_t slow_piece = 0;
    int slow_pause_ms = 0;
    // A large body shared by every answer, sent in place of `body`: a handler
    // returns its reply by value, and copying hundreds of megabytes per request
    // would delay the first byte.
    std::shared_ptr<const std::string> shared_body{};
};

class LoopbackHttpServer {
public:
    using Handler = std::function<RawReply(const RawRequest&)>;
    // `serial`: one connection at a time on the accepting thread, for fakes whose
    // handlers are not meant to run side by side; else a thread per connection.
    // `port`: listen on this port (0: one the system picks); listening() says
    // whether it could.
    explicit LoopbackHttpServer(Handler handler, bool serial = false, int port = 0);
    ~LoopbackHttpServer();  // stops accepting and waits for every connection
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    bool listening() const { return listening_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve();
    void handle(int fd);

    Handler handler_;
    bool serial_;
    int listen_fd_ = -1;
    int port_ = 0;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::mutex workers_mutex_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// Percent-decoding of a URL part ("+" as a space).
std::string url_decode(const std::string& s);

}  // namespace test_support
