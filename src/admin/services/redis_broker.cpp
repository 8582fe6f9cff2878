#include "admin/services/redis_broker.hpp"

#include <hiredis/hiredis.h>

#include <cctype>
#include <utility>

namespace task_queue::redis {

namespace {

std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool all_digits(std::string_view s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

Reply convert(const redisReply* r) {
    Reply out;
    if (!r) {
        out.kind = Reply::Kind::Error;
        out.text = "sem resposta do Redis";
        return out;
    }
    switch (r->type) {
        case REDIS_REPLY_STRING:
            out.kind = Reply::Kind::String;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.kind = Reply::Kind::Status;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ERROR:
            out.kind = Reply::Kind::Error;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.kind = Reply::Kind::Integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.kind = Reply::Kind::Array;
            for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
            break;
        default: out.kind = Reply::Kind::Nil; break;
    }
    return out;
}

Reply transport_error(const char* what) {
    Reply r;
    r.kind = Reply::Kind::Error;
    r.text = std::string("falha de conexão com o Redis: ") + (what && *what ? what : "desconhecida");
    return r;
}

}  // namespace

std::optional<Address> parse_address(const std::string& url) {
    constexpr std::string_view scheme = "redis://";
    if (url.size() < scheme.size() || url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::string_view rest(url);
    rest.remove_prefix(scheme.size());
    if (const auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
    std::string_view path;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        path = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    Address a;
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (const auto colon = info.find(':'); colon != std::string_view::npos) {
            a.user = percent_decode(info.substr(0, colon));
            a.password = percent_decode(info.substr(colon + 1));
        } else {
            a.user = percent_decode(info);
        }
    }
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        a.host = std::string(rest.substr(0, colon));
        port = rest.substr(colon + 1);
    } else if (!rest.empty()) {
        a.host = std::string(rest);
    }
    if (a.host.empty()) a.host = "127.0.0.1";
    if (!port.empty()) {
        if (!all_digits(port)) return std::nullopt;
        a.port = std::stoi(std::string(port));
        if (a.port < 1 || a.port > 65535) return std::nullopt;
    }
    if (!path.empty()) {
        if (!all_digits(path)) return std::nullopt;
        a.db = std::stoi(std::string(path));
    }
    return a;
}

std::string mask_address(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    const auto host_start = scheme_end + 3;
    const auto netloc_end = url.find_first_of("/?#", host_start);
    const auto at = url.rfind('@', netloc_end == std::string::npos ? std::string::npos : netloc_end);
    if (at == std::string::npos || at < host_start) return url;
    const auto colon = url.find(':', host_start);
    if (colon != std::string::npos && colon < at) return url.substr(0, colon + 1) + "***" + url.substr(at);
    // A lone user part may be a bare password ("redis://secret@host"): masked too.
    return url.substr(0, host_start) + "***" + url.substr(at);
}

std::unique_ptr<Connection> Connection::open(const std::string& url, std::string& error,
                                             std::chrono::milliseconds timeout) {
    const auto a = parse_address(url);
    if (!a) {
        error = "endereço do broker inválido: " + mask_address(url);
        return nullptr;
    }
    redisContext* c = redisConnectWithTimeout(a->host.c_str(), a->port, to_timeval(timeout));
    if (!c || c->err) {
        error = std::string("falha de conexão com o Redis em ") + mask_address(url) + ": " +
                (c ? c->errstr : "sem memória");
        if (c) redisFree(c);
        return nullptr;
    }
    redisSetTimeout(c, to_timeval(timeout));
    std::unique_ptr<Connection> conn(new Connection(c));
    if (!a->password.empty()) {
        std::vector<std::string> auth = {"AUTH"};
        if (!a->user.empty()) auth.push_back(a->user);
        auth.push_back(a->password);
        const Reply r = conn->command(auth);
        if (!r.ok()) {
            // The server's text never holds the password; the address is masked.
            error = "autenticação recusada pelo Redis em " + mask_address(url) + ": " + r.text;
            return nullptr;
        }
    }
    if (a->db != 0) {
        const Reply r = conn->command({"SELECT", std::to_string(a->db)});
        if (!r.ok()) {
            error = "banco do Redis recusado em " + mask_address(url) + ": " + r.text;
            return nullptr;
        }
    }
    return conn;
}

Connection::~Connection() {
    if (context_) redisFree(context_);
}

void Connection::set_read_timeout(std::chrono::milliseconds timeout) {
    if (context_) redisSetTimeout(context_, to_timeval(timeout));
}

Reply Connection::read_reply() {
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK) {
        healthy_ = false;
        return transport_error(context_->errstr);
    }
    Reply r = convert(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
    return r;
}

Reply Connection::command(const std::vector<std::string>& argv) {
    auto replies = pipeline({argv});
    return replies.empty() ? transport_error("sem resposta") : std::move(replies.front());
}

bool Connection::append(const std::vector<std::string>& argv) {
    std::vector<const char*> args;
    std::vector<size_t> lengths;
    for (const auto& a : argv) {
        args.push_back(a.data());
        lengths.push_back(a.size());
    }
    if (redisAppendCommandArgv(context_, static_cast<int>(args.size()), args.data(), lengths.data()) != REDIS_OK) {
        healthy_ = false;
        return false;
    }
    return true;
}

void Connection::send_deferred(const std::vector<std::string>& argv) {
    if (!healthy_ || !append(argv)) return;
    int done = 0;
    while (!done) {
        if (redisBufferWrite(context_, &done) != REDIS_OK) {
            healthy_ = false;
            return;
        }
    }
    ++pending_;
}

std::vector<Reply> Connection::pipeline(const std::vector<std::vector<std::string>>& commands) {
    std::vector<Reply> out;
    for (const auto& argv : commands)
        if (!healthy_ || !append(argv)) break;
    for (; pending_ > 0 && healthy_; --pending_) (void)read_reply();
    pending_ = 0;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (!healthy_) {
            out.push_back(transport_error(context_->errstr));
            continue;
        }
        out.push_back(read_reply());
    }
    return out;
}

std::unique_ptr<Connection> Pool::acquire(std::string& error) {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
    }
    return Connection::open(url_, error);
}

void Pool::release(std::unique_ptr<Connection> connection) {
    if (!connection || !connection->healthy()) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < 16) idle_.push_back(std::move(connection));
}

}  // namespace task_queue::redis
