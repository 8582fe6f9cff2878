#pragma once
// The task queue's Redis link (hiredis): an address in parts, one blocking
// connection, and a small pool of connections for senders. Failures are values:
// a reply of kind Error (the server's text, or the transport's).
//
// Keys, shared by every sender and worker of one broker:
//   "tavernil:queue:<queue>"                 messages waiting (LPUSH in, consumed from the right)
//   "tavernil:processing:<worker>:<queue>"   messages a worker took and has not acknowledged
//   "tavernil:worker:<worker>"               the worker's heartbeat (expires when it is lost)
//   "tavernil:workers"                       the set of workers that may hold messages
//   "tavernil:delayed"                       retries, scored by the time they are due
//   "tavernil:result:<task id>"              the gzip JSON result, expiring
//   "tavernil:beat"                          which worker runs the schedule
//   channel "tavernil:events"                task events as JSON

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;

namespace task_queue::redis {

inline constexpr std::string_view kQueuePrefix = "tavernil:queue:";
inline constexpr std::string_view kProcessingPrefix = "tavernil:processing:";
inline constexpr std::string_view kWorkerPrefix = "tavernil:worker:";
inline constexpr std::string_view kWorkersKey = "tavernil:workers";
inline constexpr std::string_view kDelayedKey = "tavernil:delayed";
inline constexpr std::string_view kResultPrefix = "tavernil:result:";
inline constexpr std::string_view kBeatKey = "tavernil:beat";
inline constexpr std::string_view kEventsChannel = "tavernil:events";

// "redis://[user][:password]@host[:port][/db]"; nothing for any other form.
struct Address {
    std::string host = "127.0.0.1";
    int port = 6379;
    int db = 0;
    std::string user, password;
};
std::optional<Address> parse_address(const std::string& url);
// The address with its password replaced by "***", for every log line.
std::string mask_address(const std::string& url);

struct Reply {
    enum class Kind { Nil, Integer, String, Array, Status, Error } kind = Kind::Nil;
    long long integer = 0;
    std::string text;  // String, Status and Error
    std::vector<Reply> elements;
    bool ok() const { return kind != Kind::Error; }
};

class Connection {
public:
    // Connects, authenticates and selects the database; nothing (and `error`
    // set) when any of it fails.
    static std::unique_ptr<Connection> open(const std::string& url, std::string& error,
                                            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Reply command(const std::vector<std::string>& argv);
    // Sends every command in one write and reads their replies in order.
    std::vector<Reply> pipeline(const std::vector<std::vector<std::string>>& commands);
    // Sends a command now and reads its reply with the next command or
    // pipeline (an event that must leave at once but need not be waited for).
    void send_deferred(const std::vector<std::string>& argv);
    // Reads, for BLMOVE-like calls that block on the server longer than usual.
    void set_read_timeout(std::chrono::milliseconds timeout);
    // False once the transport failed; the connection is then thrown away.
    bool healthy() const { return healthy_; }

private:
    explicit Connection(redisContext* context) : context_(context) {}
    Reply read_reply();
    bool append(const std::vector<std::string>& argv);
    redisContext* context_;
    bool healthy_ = true;
    int pending_ = 0;  // replies of deferred commands not read yet
};

// Connections to one address, reused by senders on any thread.
class Pool {
public:
    explicit Pool(std::string url) : url_(std::move(url)) {}
    const std::string& url() const { return url_; }
    // A connection to give back with `release` (nothing and `error` set when
    // none can be opened).
    std::unique_ptr<Connection> acquire(std::string& error);
    void release(std::unique_ptr<Connection> connection);

private:
    std::string url_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace task_queue::redis
