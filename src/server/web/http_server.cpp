// The only translation unit that sees the HTTP framework (RESTinio on asio).
//
// RESTinio keeps the connections (keep-alive, pipelining, time limits, writing
// answers), but three of its parts are replaced here:
// - the acceptor: RESTinio's never accepts again after one failed accept (no
//   descriptor left), so the acceptor below is ours, with the connection cap;
// - what it reads: every connection's socket is a GuardedSocket, which reads
//   and checks each request head itself, decides about the body before reading
//   it, keeps the body aside and hands RESTinio a clean head without a body.
//   A request it refuses reaches RESTinio as a small marked request that is
//   answered with the refusal and "Connection: close", in its place among
//   pipelined requests;
// - answers run off the I/O threads unless they never wait for the database
//   (RequestLane), slow ones on a thread of their own (one lane of one thread).
//   An answer is always handed to RESTinio after its request handler has
//   returned: RESTinio resumes reading a full pipeline twice when an answer
//   comes from inside the handler, and then closes the connection.

#include "server/web/http_server.hpp"

#include <restinio/all.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/text/text_utils.hpp"
#include "server/web/path_policy.hpp"
#include "server/web/structured_logging.hpp"

namespace server {

namespace {

namespace sl = structured_logging;

// Limits of a request head: beyond the first the answer is 414, beyond the
// others 431. RESTinio's own limits are set above these, so that it never
// meets a head this file has passed and refuses it without an answer.
constexpr std::size_t kMaxRequestLine = 32 * 1024;
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxHeaderLines = 100;
constexpr std::size_t kMaxChunkLine = 4 * 1024;
constexpr std::size_t kMaxTrailers = 8 * 1024;
// Headers that carry this file's decisions to its own request handler; a
// peer's headers of these names are dropped.
constexpr std::string_view kBodyMarker = "X-Tavernil-Body";
constexpr std::string_view kRefusalMarker = "X-Tavernil-Refused";
// A refused peer's remaining bytes are read and dropped for a while before
// the socket closes, so that it reads the answer instead of a reset.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// A body's average rate counts once it has lasted this long (a connection's
// first seconds are slow while its window grows); body checks run at most
// this often.
constexpr auto kRateGrace = std::chrono::seconds(10);
constexpr auto kMinCheck = std::chrono::milliseconds(50);
// What RESTinio may spend reading one message: only a backstop, as the heads,
// bodies and idle connections have their own limits here.
constexpr auto kMessageBackstop = std::chrono::hours(24);

sl::StructuredLogger& log() {
    static sl::StructuredLogger l("http_server");
    return l;
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// ---- what the server shares with its connections ----

using ConnectionLimiter = restinio::connection_count_limits::connection_count_limiter_t<restinio::default_strand_t>;

// Passes the connection counter's calls on to the acceptor while it lives.
struct AcceptorLink final : restinio::connection_count_limits::impl::acceptor_callback_iface_t {
    std::mutex mutex;
    acceptor_callback_iface_t* target = nullptr;
    void call_accept_now(std::size_t index) noexcept override {
        std::lock_guard lock(mutex);
        if (target) target->call_accept_now(index);
    }
    void schedule_next_accept_attempt(std::size_t index) noexcept override {
        std::lock_guard lock(mutex);
        if (target) target->schedule_next_accept_attempt(index);
    }
};

struct ServerContext {
    Handler handler;
    std::string host;
    std::uint16_t port = 0;
    std::size_t max_connections = 0;
    std::size_t per_client_cap = 0;
    std::chrono::milliseconds header_timeout{0};
    std::chrono::milliseconds body_stall_timeout{0};
    std::uint64_t body_min_rate = 0;
    std::chrono::milliseconds keep_alive_timeout{0};
    std::function<bool(const std::string&, bool)> uncapped;

    // Requests of each connection that the application has not answered yet:
    // an idle connection is closed only when it has none.
    std::mutex pending_mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<std::atomic<int>>> pending;
    void watch_pending(std::uint64_t connection, const std::shared_ptr<std::atomic<int>>& count) {
        std::lock_guard lock(pending_mutex);
        pending[connection] = count;
    }
    void forget_pending(std::uint64_t connection) {
        std::lock_guard lock(pending_mutex);
        pending.erase(connection);
    }
    // Counts one request of the connection until the returned token goes.
    std::shared_ptr<void> request_in_flight(std::uint64_t connection) {
        std::shared_ptr<std::atomic<int>> count;
        {
            std::lock_guard lock(pending_mutex);
            if (auto it = pending.find(connection); it != pending.end()) count = it->second.lock();
        }
        if (!count) return nullptr;
        ++*count;
        return std::shared_ptr<void>(nullptr, [count](void*) { --*count; });
    }

    // Open connections per client address (capped ones only).
    std::mutex clients_mutex;
    std::unordered_map<std::string, std::size_t> clients;
    std::size_t over_cap = 0;

    // Counts one more connection of the address; false when it holds the cap already.
    bool take_client_slot(const std::string& ip) {
        std::lock_guard lock(clients_mutex);
        std::size_t& n = clients[ip];
        if (n >= per_client_cap) {
            if (over_cap++ % 1000 == 0)
                log().warning("Conexão recusada: o cliente " + ip + " já tem " + std::to_string(n) +
                              " conexões abertas (MAX_CONNECTIONS_PER_CLIENT)");
            return false;
        }
        ++n;
        return true;
    }
    void give_client_slot(const std::string& ip) {
        std::lock_guard lock(clients_mutex);
        auto it = clients.find(ip);
        if (it == clients.end()) return;
        if (--it->second == 0) clients.erase(it);
    }
    // The connection counter outlives the acceptor: connections still open when
    // the server closes give their slot back as they go, after it.
    AcceptorLink acceptor_link;
    std::unique_ptr<ConnectionLimiter> limiter;

    // Bodies read by the sockets, waiting for their request handler: in
    // memory, or in a temporary file for a route that keeps large ones on disk.
    struct KeptBody {
        std::string bytes;
        std::shared_ptr<SpooledFile> file;
    };
    std::mutex bodies_mutex;
    std::unordered_map<std::uint64_t, KeptBody> bodies;
    std::atomic<std::uint64_t> next_body{1};

    std::uint64_t keep_body(KeptBody body) {
        const std::uint64_t id = next_body.fetch_add(1);
        std::lock_guard lock(bodies_mutex);
        bodies.emplace(id, std::move(body));
        return id;
    }
    KeptBody take_body(std::uint64_t id) {
        std::lock_guard lock(bodies_mutex);
        auto it = bodies.find(id);
        if (it == bodies.end()) return {};
        KeptBody body = std::move(it->second);
        bodies.erase(it);
        return body;
    }
    void drop_body(std::uint64_t id) {
        std::lock_guard lock(bodies_mutex);
        bodies.erase(id);
    }

    // Answers of route head checks, waiting for the refusal's request handler.
    std::unordered_map<std::uint64_t, Response> refusals;
    std::uint64_t keep_refusal(Response answer) {
        const std::uint64_t id = next_body.fetch_add(1);
        std::lock_guard lock(bodies_mutex);
        refusals.emplace(id, std::move(answer));
        return id;
    }
    std::optional<Response> take_refusal(std::uint64_t id) {
        std::lock_guard lock(bodies_mutex);
        auto it = refusals.find(id);
        if (it == refusals.end()) return std::nullopt;
        Response answer = std::move(it->second);
        refusals.erase(it);
        return answer;
    }
    void drop_refusal(std::uint64_t id) {
        std::lock_guard lock(bodies_mutex);
        refusals.erase(id);
    }

    // The application's limit for a body of this head (its route, and the gate
    // for a route that takes more than the default), and the answer of the
    // route's head check when it refused the request.
    struct Admission {
        std::uint64_t limit = kDefaultBodyLimit;
        std::optional<Response> refusal;
        bool spool = false;
    };
    Admission body_limit(Request head) {
        head.head_only = true;
        try {
            handler(head);
            return {head.body_limit, std::move(head.head_refusal), head.spool_body};
        } catch (...) {
            return {};
        }
    }
};

// The context of the server being built on this thread: RESTinio makes the
// acceptor inside its own constructor, with no place for ours.
thread_local std::shared_ptr<ServerContext> g_building;

// ---- reading requests ----

struct Head {
    std::string method, target, version;
    Headers headers;
    std::uint64_t content_length = 0;
    bool chunked = false;
    bool expect_continue = false;
};

struct Refusal {
    int status = 400;
};

// Checks one request head (the bytes before the empty line, line ends kept).
// The refusal's status, else the head.
std::variant<Head, Refusal> parse_head(std::string_view text) {
    Head h;
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) return Refusal{400};  // a bare CR
        lines.push_back(line);
        start = nl + 1;
    }
    if (lines.empty()) return Refusal{400};
    // request-line = method SP request-target SP HTTP-version
    const std::string_view rl = lines[0];
    const auto sp1 = rl.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) return Refusal{400};
    h.method = std::string(rl.substr(0, sp1));
    h.target = std::string(rl.substr(sp1 + 1, sp2 - sp1 - 1));
    h.version = std::string(rl.substr(sp2 + 1));
    if (!is_token(h.method) || h.method.size() > 32) return Refusal{400};
    if (h.version != "HTTP/1.1" && h.version != "HTTP/1.0") {
        const bool looks_like_version = h.version.size() == 8 && h.version.starts_with("HTTP/") &&
                                        std::isdigit(static_cast<unsigned char>(h.version[5])) && h.version[6] == '.';
        return Refusal{looks_like_version ? 505 : 400};
    }
    if (h.target.empty() || h.target.size() > kMaxRequestLine) return Refusal{h.target.empty() ? 400 : 414};
    for (unsigned char c : h.target)
        if (c <= 0x20 || c == 0x7f) return Refusal{400};
    if (h.target.front() != '/' && !(h.target == "*" && h.method == "OPTIONS") && !h.target.starts_with("http://") &&
        !h.target.starts_with("https://"))
        return Refusal{400};
    if (lines.size() - 1 > kMaxHeaderLines) return Refusal{431};

    int hosts = 0;
    std::optional<std::uint64_t> length;
    std::optional<std::string> coding;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // A folded line (obsolete) and a blank before the colon are refused:
        // "Transfer-Encoding : chunked" read by one party and not another is how
        // requests are smuggled past proxies.
        if (line.empty() || line.front() == ' ' || line.front() == '\t') return Refusal{400};
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return Refusal{400};
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_ows(line.substr(colon + 1));
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7f) return Refusal{400};
        if (iequals(name, kBodyMarker) || iequals(name, kRefusalMarker)) continue;
        if (iequals(name, "Host")) ++hosts;
        if (iequals(name, "Content-Length")) {
            if (value.empty() || value.size() > 18 || !text::is_ascii_digits(std::string(value))) return Refusal{400};
            const std::uint64_t n = std::stoull(std::string(value));
            if (length && *length != n) return Refusal{400};
            length = n;
            continue;
        }
        if (iequals(name, "Transfer-Encoding")) {
            if (coding) return Refusal{400};
            coding = text::lower(std::string(value));
            continue;
        }
        if (iequals(name, "Expect")) {
            if (text::lower(std::string(value)) == "100-continue") h.expect_continue = true;
            continue;
        }
        h.headers.emplace_back(std::string(name), std::string(value));
    }
    // HTTP/1.1 requires exactly one Host.
    if (h.version == "HTTP/1.1" ? hosts != 1 : hosts > 1) return Refusal{400};
    if (coding) {
        if (length || h.version == "HTTP/1.0") return Refusal{400};
        if (*coding != "chunked") return Refusal{501};
        h.chunked = true;
    }
    h.content_length = length.value_or(0);
    return h;
}

// The reading side of one connection: raw bytes in, clean heads out for
// RESTinio, bodies kept aside in the server context.
class Framer {
public:
    enum class Phase { Head, Body, ChunkLine, ChunkData, ChunkEnd, Trailers, Refused };

    std::shared_ptr<ServerContext> ctx;
    std::string peer_ip;
    bool peer_loopback = false;
    std::array<char, 8 * 1024> in{};
    int writes_in_flight = 0;
    bool continue_due = false;  // "100 Continue" to send now
    // Since when the head being read is awaited: the connection's opening for
    // the first, its first byte for the later ones; none between requests.
    std::optional<std::chrono::steady_clock::time_point> head_since;

    ~Framer() {
        if (!ctx) return;
        if (connection_id) ctx->forget_pending(*connection_id);
        for (std::uint64_t id : kept_) ctx->drop_body(id);
        for (std::uint64_t id : refusals_) ctx->drop_refusal(id);
        if (counted_) ctx->give_client_slot(peer_ip);
    }

    // Counts the connection against its address; false when over the cap.
    bool take_client_slot() {
        if (ctx->per_client_cap == 0 || (ctx->uncapped && ctx->uncapped(peer_ip, peer_loopback))) return true;
        counted_ = ctx->take_client_slot(peer_ip);
        return counted_;
    }

    Phase phase() const { return phase_; }
    bool has_output() const { return out_pos_ < out_.size(); }
    std::size_t copy_output(const asio::mutable_buffer& to) {
        const std::size_t n = std::min(to.size(), out_.size() - out_pos_);
        std::memcpy(to.data(), out_.data() + out_pos_, n);
        out_pos_ += n;
        if (out_pos_ == out_.size()) {
            out_.clear();
            out_pos_ = 0;
        }
        return n;
    }

    // When the body being read last moved, when it began and how much of it
    // came; none outside a body.
    std::optional<std::chrono::steady_clock::time_point> body_progress;
    std::chrono::steady_clock::time_point body_start{};
    std::uint64_t body_bytes = 0;
    // The connection's requests the application still has; its id.
    std::shared_ptr<std::atomic<int>> pending = std::make_shared<std::atomic<int>>(0);
    std::optional<std::uint64_t> connection_id;
    // When bytes last came or went.
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

    void feed(const char* data, std::size_t n) {
        const bool was_in_body = in_body();
        const auto now = std::chrono::steady_clock::now();
        last_activity = now;
        feed_bytes(data, n);
        if (in_body()) {
            if (!was_in_body) {
                body_start = now;
                body_bytes = 0;
            }
            body_bytes += n;
            body_progress = now;
        } else {
            body_progress.reset();
        }
    }
    bool in_body() const { return phase_ != Phase::Head && phase_ != Phase::Refused; }

    // Where the next read goes: a body of more than a few pieces is read in
    // larger ones (fewer reads, fewer writes to its temporary file); the
    // larger buffer goes at the first read after the body.
    asio::mutable_buffer read_buffer() {
        if (in_body() && remaining_ > in.size()) {
            if (big_.empty()) big_.resize(kBigPiece);
            return asio::buffer(big_);
        }
        if (!big_.empty()) std::vector<char>().swap(big_);
        return asio::buffer(in);
    }
    // Between requests: no byte of a head nor of a body waits.
    bool idle() const { return phase_ == Phase::Head && head_.empty() && !head_since; }

private:
    void feed_bytes(const char* data, std::size_t n) {
        std::size_t i = 0;
        while (i < n && phase_ != Phase::Refused) {
            switch (phase_) {
                case Phase::Head: i += feed_head(data + i, n - i); break;
                case Phase::Body: i += feed_body(data + i, n - i); break;
                case Phase::ChunkLine: i += feed_chunk_line(data + i, n - i); break;
                case Phase::ChunkData: i += feed_body(data + i, n - i); break;
                case Phase::ChunkEnd: i += feed_chunk_end(data + i, n - i); break;
                case Phase::Trailers: i += feed_trailers(data + i, n - i); break;
                case Phase::Refused: break;
            }
        }
    }

    std::size_t feed_head(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = data[i];
            // Empty lines before a request line are skipped (RFC 9112 2.2).
            if (head_.empty() && (c == '\r' || c == '\n')) continue;
            if (head_.empty() && !head_since) head_since = std::chrono::steady_clock::now();
            head_.push_back(c);
            if (c == '\n') {
                const std::string_view line(head_.data() + line_start_, head_.size() - line_start_);
                if (line_start_ == 0 && line.size() > kMaxRequestLine + 16) return refuse(414), i + 1;
                if (line == "\n" || line == "\r\n") {
                    head_done();
                    return i + 1;
                }
                line_start_ = head_.size();
            } else if (line_start_ == 0 && head_.size() > kMaxRequestLine + 16) {
                return refuse(414), i + 1;
            } else if (head_.size() > kMaxHead) {
                return refuse(431), i + 1;
            }
        }
        return n;
    }

    void head_done() {
        auto parsed = parse_head(std::string_view(head_).substr(0, line_start_));
        head_.clear();
        line_start_ = 0;
        head_since.reset();
        if (auto* r = std::get_if<Refusal>(&parsed)) return refuse(r->status);
        current_ = std::move(std::get<Head>(parsed));
        body_.clear();
        body_size_ = 0;
        limit_ = kDefaultBodyLimit;
        limit_asked_ = false;
        spool_ = false;
        spooled_.reset();
        if (!current_.chunked && current_.content_length == 0) return deliver(false);
        if (current_.content_length > limit_ && !ask_limit(current_.content_length)) return;
        if (current_.content_length > kDefaultBodyLimit && spool_ && !start_spooling()) return;
        if (current_.expect_continue && current_.version == "HTTP/1.1") continue_due = true;
        if (current_.chunked) {
            phase_ = Phase::ChunkLine;
        } else {
            if (!spooled_) body_.reserve(static_cast<std::size_t>(current_.content_length));
            remaining_ = current_.content_length;
            phase_ = Phase::Body;
        }
    }

    // Asks the application for the route's limit once a body passes the
    // default; false (413 sent) when `size` is beyond it.
    bool ask_limit(std::uint64_t size) {
        if (!limit_asked_) {
            limit_asked_ = true;
            Request r;
            r.method = current_.method;
            const std::string_view target = current_.target;
            const auto q = target.find('?');
            r.path = url_decode(target.substr(0, q), false);
            if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
            r.headers = current_.headers;
            r.peer_ip = peer_ip;
            r.peer_loopback = peer_loopback;
            auto admission = ctx->body_limit(std::move(r));
            limit_ = std::max(kDefaultBodyLimit, admission.limit);
            head_refusal_ = std::move(admission.refusal);
            spool_ = admission.spool;
        }
        if (size <= limit_) return true;
        // The route refused this caller already: its own answer, and nothing of
        // the body is read.
        if (head_refusal_) {
            const int status = head_refusal_->status;
            const std::uint64_t id = ctx->keep_refusal(std::move(*head_refusal_));
            head_refusal_.reset();
            refusals_.push_back(id);
            refuse(status, id);
            return false;
        }
        refuse(413);
        return false;
    }

    // From here on the body goes to a temporary file (what came already
    // too); false (answered 500) when none can be written.
    bool start_spooling() {
        spooled_ = SpooledFile::create();
        if (!spooled_ || !spooled_->append(body_)) return spool_failed();
        body_ = std::string();
        return true;
    }
    bool spool_failed() {
        log().error("Não foi possível guardar o corpo da requisição em um arquivo temporário");
        spooled_.reset();
        refuse(500);
        return false;
    }

    std::size_t feed_body(const char* data, std::size_t n) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n));
        if (spooled_) {
            if (!spooled_->append(std::string_view(data, take))) return spool_failed(), take;
        } else {
            body_.append(data, take);
        }
        remaining_ -= take;
        if (remaining_ == 0) {
            if (phase_ == Phase::Body) {
                deliver(true);
            } else {
                phase_ = Phase::ChunkEnd;
            }
        }
        return take;
    }

    std::size_t feed_chunk_line(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            line_.push_back(data[i]);
            if (line_.size() > kMaxChunkLine) return refuse(400), i + 1;
            if (data[i] != '\n') continue;
            std::string_view line(line_);
            line.remove_suffix(1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            line = line.substr(0, line.find(';'));  // chunk extensions are ignored
            line = trim_ows(line);
            std::uint64_t size = 0;
            if (line.empty() || line.size() > 15) return refuse(400), i + 1;
            for (char c : line) {
                const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                              : ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')  ? (c | 0x20) - 'a' + 10
                                                                          : -1;
                if (v < 0) return refuse(400), i + 1;
                size = size * 16 + static_cast<std::uint64_t>(v);
            }
            line_.clear();
            if (size == 0) {
                phase_ = Phase::Trailers;
                trailer_bytes_ = 0;
                return i + 1;
            }
            body_size_ += size;
            if (body_size_ > limit_ && !ask_limit(body_size_)) return i + 1;
            if (body_size_ > kDefaultBodyLimit && spool_ && !spooled_ && !start_spooling()) return i + 1;
            remaining_ = size;
            phase_ = Phase::ChunkData;
            return i + 1;
        }
        return n;
    }

    std::size_t feed_chunk_end(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            line_.push_back(data[i]);
            if (data[i] != '\n') {
                if (line_.size() > 1) return refuse(400), i + 1;
                continue;
            }
            if (line_ != "\r\n" && line_ != "\n") return refuse(400), i + 1;
            line_.clear();
            phase_ = Phase::ChunkLine;
            return i + 1;
        }
        return n;
    }

    std::size_t feed_trailers(const char* data, std::size_t n) {
        // Trailer fields are read and dropped (no route relies on them).
        for (std::size_t i = 0; i < n; ++i) {
            line_.push_back(data[i]);
            if (++trailer_bytes_ > kMaxTrailers) return refuse(431), i + 1;
            if (data[i] != '\n') continue;
            const bool empty = line_ == "\r\n" || line_ == "\n";
            line_.clear();
            if (empty) {
                deliver(true);
                return i + 1;
            }
        }
        return n;
    }

    // The head RESTinio reads: the checked fields, no body (kept aside).
    void deliver(bool with_body) {
        out_ += current_.method + " " + current_.target + " " + current_.version + "\r\n";
        for (const auto& [name, value] : current_.headers) out_ += name + ": " + value + "\r\n";
        if (with_body) {
            if (spooled_) spooled_->finish();
            const std::uint64_t id = ctx->keep_body({std::move(body_), std::move(spooled_)});
            kept_.push_back(id);
            out_ += std::string(kBodyMarker) + ": " + std::to_string(id) + "\r\n";
        }
        out_ += "\r\n";
        body_ = std::string();
        phase_ = Phase::Head;
    }

    // `answer`: the id of a kept answer to send instead of the plain refusal.
    void refuse(int status, std::uint64_t answer = 0) {
        out_ += "GET / HTTP/1.1\r\nHost: refused\r\nConnection: close\r\n" + std::string(kRefusalMarker) + ": " +
                std::to_string(status) + (answer ? "/" + std::to_string(answer) : std::string()) + "\r\n\r\n";
        head_.clear();
        head_since.reset();
        body_ = std::string();
        spooled_.reset();
        continue_due = false;
        phase_ = Phase::Refused;
    }

    Phase phase_ = Phase::Head;
    std::string head_;
    std::size_t line_start_ = 0;
    std::string line_;
    std::size_t trailer_bytes_ = 0;
    Head current_;
    std::string body_;
    std::uint64_t body_size_ = 0, remaining_ = 0, limit_ = kDefaultBodyLimit;
    bool limit_asked_ = false;
    static constexpr std::size_t kBigPiece = 64 * 1024;
    std::vector<char> big_;
    bool spool_ = false;  // the route keeps bodies above the default on disk
    std::shared_ptr<SpooledFile> spooled_;
    std::string out_;
    std::size_t out_pos_ = 0;
    std::vector<std::uint64_t> kept_;
    std::vector<std::uint64_t> refusals_;  // kept answers of head checks
    std::optional<Response> head_refusal_;
    bool counted_ = false;
};

// Reads and drops what a refused peer still sends, then closes its socket.
void linger_and_close(asio::ip::tcp::socket socket) {
    struct Linger : std::enable_shared_from_this<Linger> {
        asio::ip::tcp::socket socket;
        asio::steady_timer timer;
        std::array<char, 16 * 1024> buf{};
        std::size_t dropped = 0;
        explicit Linger(asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
        void start() {
            asio::error_code ec;
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            timer.expires_after(kLingerTime);
            timer.async_wait([self = shared_from_this()](const asio::error_code&) {
                asio::error_code ignored;
                self->socket.close(ignored);
            });
            read();
        }
        void read() {
            socket.async_read_some(asio::buffer(buf),
                                   [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                       self->dropped += n;
                                       if (ec || self->dropped > kLingerBytes) {
                                           asio::error_code ignored;
                                           self->socket.close(ignored);
                                           self->timer.cancel();
                                           return;
                                       }
                                       self->read();
                                   });
        }
    };
    std::make_shared<Linger>(std::move(socket))->start();
}

// The socket type RESTinio's connections use: the raw TCP socket with the
// Framer between its bytes and RESTinio's parser.
class GuardedSocket {
public:
    using executor_type = asio::ip::tcp::socket::executor_type;
    using lowest_layer_type = asio::ip::tcp::socket;

    explicit GuardedSocket(asio::io_context& io)
        : socket_(io),
          framer_(std::make_unique<Framer>()),
          head_timer_(std::make_unique<asio::steady_timer>(io)),
          body_timer_(std::make_unique<asio::steady_timer>(io)),
          idle_timer_(std::make_unique<asio::steady_timer>(io)),
          alive_(std::make_shared<bool>(true)) {}
    GuardedSocket(GuardedSocket&&) = default;
    GuardedSocket& operator=(GuardedSocket&& other) {
        if (alive_) *alive_ = false;
        socket_ = std::move(other.socket_);
        framer_ = std::move(other.framer_);
        head_timer_ = std::move(other.head_timer_);
        body_timer_ = std::move(other.body_timer_);
        idle_timer_ = std::move(other.idle_timer_);
        alive_ = std::move(other.alive_);
        head_deadline_ = other.head_deadline_;
        body_watched_ = other.body_watched_;
        idle_watched_ = other.idle_watched_;
        return *this;
    }
    // A wait of the head timer still queued finds the socket gone.
    ~GuardedSocket() {
        if (alive_) *alive_ = false;
    }

    void attach(std::shared_ptr<ServerContext> ctx, const asio::ip::tcp::endpoint& peer) {
        framer_->ctx = std::move(ctx);
        auto address = peer.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        framer_->peer_ip = address.to_string();
        framer_->peer_loopback = address.is_loopback();
        framer_->head_since = std::chrono::steady_clock::now();
    }
    Framer& framer() { return *framer_; }

    asio::ip::tcp::socket& lowest_layer() { return socket_; }
    const asio::ip::tcp::socket& lowest_layer() const { return socket_; }
    executor_type get_executor() { return socket_.get_executor(); }
    bool is_open() const { return socket_.is_open(); }
    void cancel(asio::error_code& ec) { socket_.cancel(ec); }
    void shutdown(asio::socket_base::shutdown_type what, asio::error_code& ec) {
        // A refused peer keeps its receiving side until it has read the answer.
        if (framer_->phase() == Framer::Phase::Refused) return;
        socket_.shutdown(what, ec);
    }
    void close() {
        if (framer_->phase() == Framer::Phase::Refused && socket_.is_open()) {
            linger_and_close(std::move(socket_));
            return;
        }
        asio::error_code ec;
        socket_.close(ec);
    }
    void close(asio::error_code& ec) {
        ec = {};
        close();
    }

    template <typename MutableBuffers, typename ReadHandler>
    void async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        Framer& f = *framer_;
        const asio::mutable_buffer to = *asio::buffer_sequence_begin(buffers);
        auto ex = asio::get_associated_executor(handler, socket_.get_executor());
        if (f.has_output()) {
            const std::size_t n = f.copy_output(to);
            asio::post(ex, [h = std::forward<ReadHandler>(handler), n]() mutable { h(asio::error_code{}, n); });
            return;
        }
        // After a refusal RESTinio still reads while its answer waits to be
        // written; what the peer sends is dropped until the socket closes (an
        // end of input now would make it close before answering).
        if (f.phase() == Framer::Phase::Refused) return drop_input(std::forward<ReadHandler>(handler));
        read_more(to, std::forward<ReadHandler>(handler));
    }

    template <typename ConstBuffers, typename WriteHandler>
    void async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        Framer* f = framer_.get();
        ++f->writes_in_flight;
        auto ex = asio::get_associated_executor(handler, socket_.get_executor());
        socket_.async_write_some(
            buffers, asio::bind_executor(ex, [f, h = std::forward<WriteHandler>(handler)](const asio::error_code& ec,
                                                                                          std::size_t n) mutable {
                --f->writes_in_flight;
                f->last_activity = std::chrono::steady_clock::now();
                h(ec, n);
            }));
    }

private:
    // Closes the connection when the head being read has not come whole by its
    // time: a peer sending a byte now and then holds no connection for long.
    template <typename Executor>
    void watch_head(const Executor& ex) {
        const Framer& f = *framer_;
        if (!f.head_since || f.ctx->header_timeout.count() <= 0) return;
        const auto deadline = *f.head_since + f.ctx->header_timeout;
        if (head_deadline_ == deadline) return;  // already armed for this head
        head_deadline_ = deadline;
        head_timer_->expires_at(deadline);
        head_timer_->async_wait(asio::bind_executor(ex, [this, alive = alive_, deadline](const asio::error_code& ec) {
            if (ec || !*alive) return;
            const Framer& now = *framer_;
            if (!now.head_since || *now.head_since + now.ctx->header_timeout != deadline) return;
            asio::error_code ignored;
            socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        }));
    }

    // Closes the connection when the body being read gets no byte for the
    // stall time, or, once it has lasted kRateGrace, when it has come slower on
    // average than the minimum rate: the slow but steady upload goes on, the
    // stopped or trickling one is cut (its part never reaches the application).
    // Checked a few times a second while a body is read.
    template <typename Executor>
    void watch_body(const Executor& ex) {
        const Framer& f = *framer_;
        if (body_watched_ || !f.body_progress) return;
        const auto& c = *f.ctx;
        if (c.body_stall_timeout.count() <= 0 && c.body_min_rate == 0) return;
        body_watched_ = true;
        auto period = std::chrono::milliseconds(1000);
        if (c.body_stall_timeout.count() > 0) period = std::min(period, std::max(c.body_stall_timeout / 4, kMinCheck));
        body_timer_->expires_after(period);
        body_timer_->async_wait(asio::bind_executor(ex, [this, alive = alive_, ex](const asio::error_code& ec) {
            if (ec || !*alive) return;
            body_watched_ = false;
            if (body_too_slow()) {
                asio::error_code ignored;
                socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                return;
            }
            watch_body(ex);
        }));
    }

    bool body_too_slow() const {
        const Framer& f = *framer_;
        if (!f.body_progress) return false;
        const auto& c = *f.ctx;
        const auto now = std::chrono::steady_clock::now();
        if (c.body_stall_timeout.count() > 0 && now - *f.body_progress >= c.body_stall_timeout) return true;
        const double lasted = std::chrono::duration<double>(now - f.body_start).count();
        if (c.body_min_rate == 0 || lasted < std::chrono::duration<double>(kRateGrace).count()) return false;
        return static_cast<double>(f.body_bytes) < static_cast<double>(c.body_min_rate) * lasted;
    }

    // Closes a keep-alive connection that has waited the keep-alive time for
    // its next request, with nothing of its own left to answer or write.
    template <typename Executor>
    void watch_idle(const Executor& ex) {
        const Framer& f = *framer_;
        if (idle_watched_ || !f.idle() || f.ctx->keep_alive_timeout.count() <= 0) return;
        idle_watched_ = true;
        idle_timer_->expires_at(f.last_activity + f.ctx->keep_alive_timeout);
        idle_timer_->async_wait(asio::bind_executor(ex, [this, alive = alive_, ex](const asio::error_code& ec) {
            if (ec || !*alive) return;
            idle_watched_ = false;
            const Framer& now = *framer_;
            if (!now.idle()) return;  // a head is coming: its own time limit holds
            const bool quiet = *now.pending == 0 && now.writes_in_flight == 0 &&
                               std::chrono::steady_clock::now() >= now.last_activity + now.ctx->keep_alive_timeout;
            if (quiet) {
                asio::error_code ignored;
                socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                return;
            }
            if (*now.pending > 0 || now.writes_in_flight > 0) framer_->last_activity = std::chrono::steady_clock::now();
            watch_idle(ex);
        }));
    }

    template <typename ReadHandler>
    void read_more(asio::mutable_buffer to, ReadHandler&& handler) {
        auto ex = asio::get_associated_executor(handler, socket_.get_executor());
        Framer* f = framer_.get();
        watch_head(ex);
        watch_body(ex);
        watch_idle(ex);
        const asio::mutable_buffer into = f->read_buffer();
        socket_.async_read_some(into,
                                asio::bind_executor(ex, [this, f, to, into, h = std::forward<ReadHandler>(handler)](
                                                            const asio::error_code& ec, std::size_t n) mutable {
                                    if (ec) {
                                        h(ec, 0);
                                        return;
                                    }
                                    f->feed(static_cast<const char*>(into.data()), n);
                                    if (f->continue_due) send_continue();
                                    if (f->has_output()) {
                                        const std::size_t copied = f->copy_output(to);
                                        h(asio::error_code{}, copied);
                                        return;
                                    }
                                    read_more(to, std::move(h));
                                }));
    }

    template <typename ReadHandler>
    void drop_input(ReadHandler&& handler) {
        auto ex = asio::get_associated_executor(handler, socket_.get_executor());
        Framer* f = framer_.get();
        socket_.async_read_some(asio::buffer(f->in),
                                asio::bind_executor(ex, [this, h = std::forward<ReadHandler>(handler)](
                                                            const asio::error_code& ec, std::size_t) mutable {
                                    if (ec) return h(ec, 0);
                                    drop_input(std::move(h));
                                }));
    }

    // "100 Continue" before the body is read, unless an answer is being
    // written just then (the client sends the body after its own wait anyway).
    void send_continue() {
        framer_->continue_due = false;
        if (framer_->writes_in_flight > 0) return;
        static const std::string line = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(socket_, asio::buffer(line), [](const asio::error_code&, std::size_t) {});
    }

    asio::ip::tcp::socket socket_;
    std::unique_ptr<Framer> framer_;
    std::unique_ptr<asio::steady_timer> head_timer_;
    std::unique_ptr<asio::steady_timer> body_timer_;
    std::unique_ptr<asio::steady_timer> idle_timer_;
    std::shared_ptr<bool> alive_;
    std::chrono::steady_clock::time_point head_deadline_{};
    bool body_watched_ = false;
    bool idle_watched_ = false;
};

// What RESTinio asks of a plain (not TLS) socket type, found by argument lookup.
template <typename Connection, typename StartRead, typename Failed>
void prepare_connection_and_start_read(GuardedSocket&, Connection&, StartRead start_read, Failed) {
    start_read();
}
inline restinio::impl::tls_socket_t* make_tls_socket_pointer_for_state_listener(GuardedSocket&) noexcept {
    return nullptr;
}

struct Traits : public restinio::default_traits_t {
    using logger_t = restinio::null_logger_t;
    using stream_socket_t = GuardedSocket;
    static constexpr bool use_connection_count_limiter = true;
};

}  // namespace

}  // namespace server

namespace restinio::impl {

// The acceptor of our servers (see the top of this file). Accepts one
// connection at a time under RESTinio's connection counter; a failed accept
// is retried after kAcceptRetry, logged once per burst of failures.
template <>
class acceptor_t<server::Traits> final : public std::enable_shared_from_this<acceptor_t<server::Traits>>,
                                         protected connection_count_limits::impl::acceptor_callback_iface_t {
    using Traits = server::Traits;
    using lifetime_monitor_t = typename connection_count_limit_types<Traits>::lifetime_monitor_t;

public:
    using connection_factory_t = impl::connection_factory_t<Traits>;
    using connection_factory_shared_ptr_t = std::shared_ptr<connection_factory_t>;
    using logger_t = typename Traits::logger_t;

    template <typename Settings>
    acceptor_t(Settings& settings, asio::io_context& io, connection_factory_shared_ptr_t factory, logger_t&)
        : ctx_(server::g_building),
          io_(io),
          acceptor_(io),
          socket_(io),
          retry_(io),
          executor_(io.get_executor()),
          factory_(std::move(factory)) {
        ctx_->limiter = std::make_unique<server::ConnectionLimiter>(
            &ctx_->acceptor_link,
            connection_count_limits::max_parallel_connections_t{settings.max_parallel_connections()},
            connection_count_limits::max_active_accepts_t{1});
        std::lock_guard lock(ctx_->acceptor_link.mutex);
        ctx_->acceptor_link.target = this;
    }
    ~acceptor_t() {
        std::lock_guard lock(ctx_->acceptor_link.mutex);
        ctx_->acceptor_link.target = nullptr;
    }

    void open() {
        if (acceptor_.is_open()) return;
        std::string host = ctx_->host;
        if (host == "localhost") host = "127.0.0.1";
        if (host == "ip6-localhost") host = "::1";
        if (host.empty()) host = "0.0.0.0";
        asio::ip::tcp::endpoint ep{asio::ip::make_address(host), ctx_->port};
        try {
            acceptor_.open(ep.protocol());
            acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
            acceptor_.bind(ep);
            acceptor_.listen(asio::socket_base::max_listen_connections);
        } catch (...) {
            if (acceptor_.is_open()) acceptor_.close();
            throw;
        }
        limiter().accept_next(0);
    }

    void close() {
        asio::error_code ec;
        retry_.cancel();
        if (acceptor_.is_open()) acceptor_.close(ec);
    }

    auto& get_open_close_operations_executor() noexcept { return executor_; }

private:
    server::ConnectionLimiter& limiter() { return *ctx_->limiter; }

    void call_accept_now(std::size_t) noexcept override {
        socket_ = server::GuardedSocket(io_);
        acceptor_.async_accept(socket_.lowest_layer(),
                               asio::bind_executor(executor_, [self = this->shared_from_this()](
                                                                  const asio::error_code& ec) { self->accepted(ec); }));
    }

    void schedule_next_accept_attempt(std::size_t) noexcept override {
        asio::post(executor_, [self = this->shared_from_this()] { self->limiter().accept_next(0); });
    }

    void accepted(const asio::error_code& ec) noexcept {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) return failed(ec);
        if (failures_ > 0) {
            server::log().info("Conexões voltaram a ser aceitas após " + std::to_string(failures_) + " falhas");
            failures_ = 0;
        }
        try {
            asio::error_code peer_ec;
            const auto peer = socket_.lowest_layer().remote_endpoint(peer_ec);
            if (!peer_ec) {
                socket_.attach(ctx_, peer);
                if (socket_.framer().take_client_slot()) {
                    server::Framer& framer = socket_.framer();  // moves with the socket
                    auto conn =
                        factory_->create_new_connection(std::move(socket_), peer, lifetime_monitor_t{&limiter()});
                    framer.connection_id = conn->connection_id();
                    ctx_->watch_pending(conn->connection_id(), framer.pending);
                    conn->init();
                } else {
                    // Over its address's cap: closed at once, its count slot given back.
                    asio::error_code ignored;
                    socket_.lowest_layer().close(ignored);
                    lifetime_monitor_t give_back{&limiter()};
                }
            } else {
                // Gone before we could look at it; its count slot is given back.
                lifetime_monitor_t give_back{&limiter()};
            }
        } catch (...) {}
        limiter().accept_next(0);
    }

    // Out of descriptors (or another passing failure): RESTinio's acceptor would
    // stop here for good. The slot is given back to the counter and the accept
    // is tried again after a pause.
    void failed(const asio::error_code& ec) noexcept {
        if (failures_++ == 0) {
            try {
                server::log().error("Falha ao aceitar conexão (" + ec.message() + "); nova tentativa a cada " +
                                    std::to_string(server::kAcceptRetry.count()) + " ms");
            } catch (...) {}
        }
        { lifetime_monitor_t give_back{&limiter()}; }
        retry_.expires_after(server::kAcceptRetry);
        retry_.async_wait([self = this->shared_from_this()](const asio::error_code& wait_ec) {
            if (!wait_ec && self->acceptor_.is_open()) self->limiter().accept_next(0);
        });
    }

    std::shared_ptr<server::ServerContext> ctx_;
    asio::io_context& io_;
    asio::ip::tcp::acceptor acceptor_;
    server::GuardedSocket socket_;
    asio::steady_timer retry_;
    asio::strand<asio::io_context::executor_type> executor_;
    connection_factory_shared_ptr_t factory_;
    std::size_t failures_ = 0;
};

}  // namespace restinio::impl

namespace server {

namespace {

using RestServer = restinio::http_server_t<Traits>;

std::string method_text(const restinio::http_method_id_t& m) { return std::string(m.c_str()); }

Request to_request(const restinio::request_handle_t& req, ServerContext& ctx) {
    Request r;
    r.received_at = std::chrono::steady_clock::now();
    const auto& h = req->header();
    r.method = method_text(h.method());
    r.path = url_decode(std::string(h.path()), false);
    r.raw_query = std::string(h.query());
    for (const auto& f : h) {
        if (iequals(f.name(), kBodyMarker)) {
            auto kept = ctx.take_body(std::strtoull(std::string(f.value()).c_str(), nullptr, 10));
            r.body = std::move(kept.bytes);
            r.body_file = std::move(kept.file);
            const std::uint64_t size = r.body_file ? r.body_file->size() : r.body.size();
            r.headers.emplace_back("Content-Length", std::to_string(size));
            continue;
        }
        r.headers.emplace_back(std::string(f.name()), std::string(f.value()));
    }
    const auto& ep = req->remote_endpoint();
    r.peer_ip = ep.address().to_string();
    r.peer_loopback = ep.address().is_loopback();
    if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
        auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6());
        r.peer_ip = v4.to_string();
        r.peer_loopback = v4.is_loopback();
    }
    return r;
}

restinio::http_status_line_t status_line(int status) {
    return {restinio::http_status_code_t{static_cast<std::uint16_t>(status)}, reason_phrase(status)};
}

// An answer's own temporary file leaves the folder once it is open for
// sending (or when it will not be sent).
void remove_if_temporary(const Response& resp) {
    if (!resp.file || !resp.file_is_temporary) return;
    std::error_code ec;
    std::filesystem::remove(*resp.file, ec);
}

// Sends the application's answer for the request.
restinio::request_handling_status_t send(const restinio::request_handle_t& req, Response resp, bool head) {
    if (head) {
        remove_if_temporary(resp);
        // The headers of the GET answer, its length, and no body.
        auto builder = req->create_response<restinio::user_controlled_output_t>(status_line(resp.status));
        for (auto& [k, v] : resp.headers) builder.append_header(k, v);
        builder.set_content_length(static_cast<std::size_t>(resp.content_length()));
        return builder.done();
    }
    auto builder = req->create_response(status_line(resp.status));
    for (auto& [k, v] : resp.headers) builder.append_header(k, v);
    if (resp.file) {
        try {
            auto opened = restinio::sendfile(resp.file->string());
            remove_if_temporary(resp);
            builder.set_body(std::move(opened));
        } catch (...) {
            remove_if_temporary(resp);
            auto failed = req->create_response(restinio::status_internal_server_error());
            failed.append_header("Content-Type", "text/plain; charset=utf-8");
            failed.set_body("Internal Server Error");
            return failed.done();
        }
    } else {
        builder.set_body(std::move(resp.body));
    }
    return builder.done();
}

// The answer to a request this file refused before the application saw it.
restinio::request_handling_status_t send_refusal(const restinio::request_handle_t& req, int status) {
    auto builder = req->create_response(status_line(status));
    builder.append_header("Content-Type", "application/json");
    builder.append_header("X-Content-Type-Options", "nosniff");
    builder.connection_close();
    builder.set_body(Json{{"detail", reason_phrase(status)}}.dump());
    return builder.done();
}

// A route's own refusal of a request head, sent before its body was read.
restinio::request_handling_status_t send_kept_refusal(const restinio::request_handle_t& req, Response answer) {
    auto builder = req->create_response(status_line(answer.status));
    for (auto& [k, v] : answer.headers)
        if (!iequals(k, "Connection")) builder.append_header(k, v);
    if (!answer.has_header("X-Content-Type-Options")) builder.append_header("X-Content-Type-Options", "nosniff");
    builder.connection_close();
    builder.set_body(std::move(answer.body));
    return builder.done();
}

// Threads of their own for answers off the I/O threads: jobs wait here, at
// most `max_waiting` of them, instead of holding an I/O thread each.
class Lane {
public:
    Lane(unsigned threads, std::size_t max_waiting) : max_waiting_(max_waiting) {
        for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { loop(); });
    }
    ~Lane() { stop(); }
    // Ends the threads once the queued jobs ran. The last owner may let go of
    // the lane on one of its own threads (a job's capture outliving the
    // server): that thread cannot join itself and is left to end on its own.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) {
            if (!t.joinable()) continue;
            if (t.get_id() == std::this_thread::get_id()) t.detach();
            else t.join();
        }
        threads_.clear();
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    // False when too many wait already.
    bool post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (jobs_.size() >= max_waiting_) return false;
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }

private:
    void loop() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (...) {}
        }
    }

    const std::size_t max_waiting_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

std::size_t effective_max_connections(std::size_t setting, std::uint64_t open_files) {
    // Each connection holds one descriptor; the rest is left to files,
    // databases and outgoing sockets of the routes.
    const std::uint64_t reserve = std::max<std::uint64_t>(64, open_files / 8);
    const std::uint64_t room = open_files > reserve + 16 ? open_files - reserve : 16;
    const std::size_t wanted = setting ? setting : HttpServer::kDefaultMaxConnections;
    return setting ? wanted : static_cast<std::size_t>(std::min<std::uint64_t>(wanted, room));
}

}  // namespace

std::uint64_t raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<std::uint64_t>(lim.rlim_cur);
}

HttpServer::Options HttpServer::Options::from_environment() {
    Options o;
    if (const char* v = std::getenv("MAX_CONNECTIONS")) {
        if (auto n = text::parse_int(v); n && *n > 0 && *n <= 10'000'000)
            o.max_connections = static_cast<std::size_t>(*n);
    }
    if (const char* v = std::getenv("MAX_CONNECTIONS_PER_CLIENT")) {
        if (auto n = text::parse_int(text::trim(v)); n && *n >= 0 && *n <= 10'000'000)
            o.max_connections_per_client = static_cast<std::size_t>(*n);
    }
    const auto seconds_of = [](const char* name, std::chrono::milliseconds& into) {
        const char* v = std::getenv(name);
        if (!v) return;
        try {
            const double seconds = std::stod(text::trim(v));
            if (std::isfinite(seconds) && seconds > 0 && seconds <= 3600)
                into = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        } catch (...) {}
    };
    seconds_of("HEADER_TIMEOUT", o.header_timeout);
    seconds_of("BODY_STALL_TIMEOUT", o.body_stall_timeout);
    seconds_of("KEEP_ALIVE_TIMEOUT", o.keep_alive_timeout);
    if (const char* v = std::getenv("BODY_MIN_RATE")) {
        if (auto n = text::parse_int(text::trim(v)); n && *n >= 0 && *n <= 1'000'000'000)
            o.body_min_rate = static_cast<std::uint64_t>(*n);
    }
    return o;
}

struct HttpServer::Impl {
    Handler handler;
    unsigned threads;
    Options options;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop_requested = false;
};

HttpServer::HttpServer(Handler handler, unsigned threads, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    // One I/O thread per core (at least four, so a slow route never holds the
    // whole server on a small machine).
    impl_->threads = threads ? threads : std::max(4u, std::thread::hardware_concurrency());
    impl_->options = options;
}

HttpServer::~HttpServer() = default;

void HttpServer::run(const std::string& host, std::uint16_t port) {
    const std::uint64_t open_files = raise_open_file_limit();
    auto ctx = std::make_shared<ServerContext>();
    ctx->handler = impl_->handler;
    ctx->host = host;
    ctx->port = port;
    ctx->max_connections = effective_max_connections(impl_->options.max_connections, open_files);
    ctx->per_client_cap = impl_->options.max_connections_per_client;
    ctx->header_timeout = impl_->options.header_timeout;
    ctx->body_stall_timeout = impl_->options.body_stall_timeout;
    ctx->body_min_rate = impl_->options.body_min_rate;
    ctx->keep_alive_timeout = impl_->options.keep_alive_timeout;
    ctx->uncapped = impl_->options.uncapped;
    const unsigned request_threads = impl_->options.request_threads
                                         ? impl_->options.request_threads
                                         : std::max(16u, 2 * std::thread::hardware_concurrency());
    log().info("Servidor HTTP em " + host + ":" + std::to_string(port) + " (até " +
               std::to_string(ctx->max_connections) + " conexões, " + std::to_string(ctx->per_client_cap) +
               " por cliente; limite de arquivos abertos " + std::to_string(open_files) + ")");

    auto slow = std::make_shared<Lane>(1, 256);
    auto requests = std::make_shared<Lane>(request_threads, kMaxWaitingRequests);
    // The I/O context, once RESTinio has made it: answers built on an I/O
    // thread are handed over from there.
    auto io_holder = std::make_shared<asio::io_context*>(nullptr);
    Handler handler = impl_->handler;
    auto request_handler = [handler, ctx, slow, requests, io_holder](restinio::request_handle_t req) {
        // Deferred, not posted: the hand-over runs on this I/O thread once the
        // handler has returned, instead of waking another thread for it (on a
        // busy server each such wake-up cost more than the answer itself).
        const auto later = [io_holder](std::function<void()> hand_over) {
            asio::defer(**io_holder, std::move(hand_over));
            return restinio::request_accepted();
        };
        if (auto refused = req->header().opt_value_of(kRefusalMarker)) {
            const std::string marker(*refused);
            const int status = std::atoi(marker.c_str());
            std::optional<Response> answer;
            if (const auto slash = marker.find('/'); slash != std::string::npos)
                answer = ctx->take_refusal(std::strtoull(marker.c_str() + slash + 1, nullptr, 10));
            if (answer) return later([req, a = std::move(*answer)]() mutable { send_kept_refusal(req, std::move(a)); });
            return later([req, status] { send_refusal(req, status); });
        }
        auto r = std::make_shared<Request>();
        try {
            *r = to_request(req, *ctx);
        } catch (...) {
            return later([req] { send(req, Response::text(500, "Internal Server Error"), false); });
        }
        const bool head = r->method == "HEAD";
        auto build = [handler, r] {
            try {
                return handler(*r);
            } catch (...) {
                return Response::text(500, "Internal Server Error");
            }
        };
        if (path_policy::answers_without_database(r->path) && !path_policy::runs_off_io_threads(r->path)) {
            auto resp = std::make_shared<Response>(build());
            return later([req, resp, head] { send(req, std::move(*resp), head); });
        }
        auto& lane = path_policy::runs_off_io_threads(r->path) ? *slow : *requests;
        // Counted as the connection's until answered: an idle connection is
        // closed only when nothing of it waits for an answer.
        auto in_flight = ctx->request_in_flight(req->connection_id());
        if (lane.post([req, build, head, in_flight] { send(req, build(), head); })) return restinio::request_accepted();
        return later([req, head] {
            Response busy = Response::json(503, {{"detail", "Service Unavailable"}});
            busy.set_header("Retry-After", "1");
            send(req, std::move(busy), head);
        });
    };

    std::unique_ptr<RestServer> rest;
    g_building = ctx;
    try {
        rest = std::make_unique<RestServer>(restinio::own_io_context(), [&](auto& settings) {
            settings.address(host)
                .port(port)
                .request_handler(request_handler)
                .handle_request_timeout(std::chrono::seconds(300))
                .read_next_http_message_timelimit(kMessageBackstop)
                .write_http_response_timelimit(std::chrono::seconds(120))
                .max_pipelined_requests(16)
                .max_parallel_connections(ctx->max_connections)
                // Above this file's own limits: what reaches RESTinio was checked here.
                .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                              .max_url_size(2 * kMaxRequestLine)
                                              .max_field_name_size(kMaxHead)
                                              .max_field_value_size(2 * kMaxHead)
                                              .max_field_count(2 * kMaxHeaderLines)
                                              .max_body_size(1024))
                .socket_options_setter([](auto& options) { options.set_option(asio::ip::tcp::no_delay{true}); });
        });
    } catch (...) {
        g_building.reset();
        throw;
    }
    g_building.reset();

    // The io threads run until the server is stopped; opening happens on them,
    // so a bind failure comes back here as an exception.
    asio::io_context& io = rest->io_context();
    *io_holder = &io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < impl_->threads; ++i) pool.emplace_back([&io] { io.run(); });
    auto finish = [&] {
        work.reset();
        io.stop();
        for (auto& t : pool) t.join();
    };

    std::promise<void> opened;
    asio::post(io, [&] {
        try {
            rest->open_sync();
            opened.set_value();
        } catch (...) {
            opened.set_exception(std::current_exception());
        }
    });
    try {
        opened.get_future().get();
    } catch (const std::exception& e) {
        finish();
        throw std::runtime_error(std::string("não foi possível abrir ") + host + ":" + std::to_string(port) + ": " +
                                 e.what());
    }

    {
        std::unique_lock lock(impl_->mutex);
        impl_->cv.wait(lock, [&] { return impl_->stop_requested; });
    }
    std::promise<void> closed;
    asio::post(io, [&] {
        try {
            rest->close_sync();
        } catch (...) {
        }
        closed.set_value();
    });
    closed.get_future().wait();
    finish();
    // Jobs still queued answer connections that are gone: they run out here,
    // while the server and its I/O context they post to still exist, and no
    // lane thread is left to outlive them.
    slow->stop();
    requests->stop();
    rest.reset();
}

void HttpServer::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
    impl_->cv.notify_all();
}

bool port_is_free(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    asio::error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (ec) return false;
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    acceptor.close();
    return !ec;
}

}  // namespace server
