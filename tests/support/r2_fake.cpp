/*
 * Serves a small HTTP API from memory on a loopback port. One thread accepts connections and gives
 * each its own worker, which reads a single request, checks the token, picks the route and closes
 * the connection. mutex_ guards the stored objects, while the fault switches are atomics, so a
 * test can change them as workers run. Faults are applied inside the routes, after the token
 * check, except silence, which takes effect before anything is read.
 */
#include "support/r2_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>

namespace test_support {

namespace {

std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A percent sign without two characters after it is kept as it is. "a%2Fb" becomes "a/b";
        // a plus sign is not turned into a space.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string query_value(const std::string& query, const std::string& name) {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        const std::string part = query.substr(pos, amp - pos);
        // The query is split before decoding, so an encoded "&" inside a value doesn't end it.
        // Including "=" in the comparison keeps a longer name with the same start from matching. A
        // missing name and an empty value both give "".
        if (part.rfind(name + "=", 0) == 0) return decode(part.substr(name.size() + 1));
        pos = amp + 1;
    }
    return "";
}

// The API's percent-encoding of an account or bucket name in the path.
std::string encode_segment(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be invalid for isalnum and would index outside the
    // digits. A space, 0x20, becomes "%20".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool send_all(int fd, const std::string& s) {
    size_t sent = 0;
    while (sent < s.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has hung up into an error return; SIGPIPE would by default end the whole test process.
        ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void answer(int fd, int status, const std::string& body, const std::string& type = "application/json") {
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + (status < 400 ? " OK" : " Error") +
                     "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
}

std::string envelope(bool ok, const nlohmann::json& result = nullptr, const std::string& error = "") {
    nlohmann::json j = {{"success", ok}, {"result", result}, {"errors", nlohmann::json::array()}};
    if (!error.empty()) j["errors"].push_back({{"code", 10000}, {"message", error}});
    return j.dump();
}

}  // namespace

R2Fake::R2Fake(std::string account, std::string bucket, std::string token, std::size_t page_size)
    : account_(std::move(account)), bucket_(std::move(bucket)), token_(std::move(token)), page_size_(page_size) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one and getsockname reads it back for base().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 64);
    // Started last, when the socket is listening and port_ is set.
    thread_ = std::thread([this] { serve(); });
}

R2Fake::~R2Fake() {
    // The order matters. The accepting thread ends first, since it uses the socket and is the only
    // one adding to workers_. The workers are joined after that; stop_ also releases those held by
    // silent mode.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    for (auto& w : workers_) w.join();
}

std::string R2Fake::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/client/v4"; }

std::map<std::string, std::string> R2Fake::objects() const {
    std::lock_guard lock(mutex_);
    return objects_;
}

std::vector<std::string> R2Fake::keys() const {
    std::vector<std::string> k;
    // Iterates over the copy made by objects(), so the lock isn't held here. The map makes the
    // keys come out sorted.
    for (const auto& [key, v] : objects()) k.push_back(key);
    return k;
}

void R2Fake::put(const std::string& key, const std::string& bytes) {
    // Takes the lock itself, so it must not be called with mutex_ held: the mutex isn't recursive.
    std::lock_guard lock(mutex_);
    objects_[key] = bytes;
}

void R2Fake::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        workers_.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
        });
    }
}

void R2Fake::handle(int fd) {
    if (silent_) {
        // Counted on connection, as the request is never read. When silence ends, the connection
        // closes without an answer.
        ++requests_;
        while (silent_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
    }
    // A client that stalls for 10 seconds makes recv fail and the worker return, so the
    // destructor's join can't hang on it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[65536];
    size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, header_end);
    // The read that completed the headers may already hold the start of the body; the loop further
    // down fetches the rest.
    std::string body = data.substr(header_end + 4);
    size_t length = 0;
    std::string auth;
    {
        size_t pos = head.find("\r\n") + 2;
        while (pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive in HTTP, so they are compared in lower case.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-length") length = std::stoul(value);
            if (name == "authorization") auth = value;
            pos = end + 2;
        }
    }
    while (body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        body.append(buf, static_cast<size_t>(n));
    }
    // Counts requests that arrived in full, including those refused below for a wrong token.
    ++requests_;
    const std::string request_line = head.substr(0, head.find("\r\n"));
    const std::string method = request_line.substr(0, request_line.find(' '));
    std::string target = request_line.substr(method.size() + 1);
    // Cuts the protocol version: "/a?b=c HTTP/1.1" leaves "/a?b=c".
    target = target.substr(0, target.rfind(' '));
    const std::string path = target.substr(0, target.find('?'));
    const std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);

    if (auth != "Bearer " + token_) return answer(fd, 403, envelope(false, nullptr, "Authentication error"));
    // Compared with the path as sent, still encoded, so a client must escape these names exactly
    // as encode_segment does.
    const std::string bucket_path =
        "/client/v4/accounts/" + encode_segment(account_) + "/r2/buckets/" + encode_segment(bucket_);
    if (path == bucket_path && method == "GET") return answer(fd, 200, envelope(true, {{"name", bucket_}}));
    if (path == bucket_path + "/objects" && method == "GET") {
        const std::string prefix = query_value(query, "prefix");
        const std::string cursor = query_value(query, "cursor");
        nlohmann::json result = nlohmann::json::array();
        std::string next;
        {
            std::lock_guard lock(mutex_);
            // The cursor is the last key of the previous page, so the listing resumes just after
            // it, even if that key has since been deleted. Sorted keys keep those sharing a prefix
            // together, so the loop can stop at the first that differs.
            auto it = cursor.empty() ? objects_.lower_bound(prefix) : objects_.upper_bound(cursor);
            for (; it != objects_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
                // Tested only when one more matching key exists, so a listing that exactly fills
                // its last page isn't marked truncated. With page size 2 and keys a, b, c, the
                // first page holds a and b with cursor "b", the second holds c and no cursor. The
                // page size must be at least 1, since back() needs an element.
                if (result.size() == page_size_) {
                    next = result.back()["key"];
                    break;
                }
                result.push_back({{"key", it->first}, {"size", it->second.size()}});
            }
        }
        nlohmann::json j = {{"success", true}, {"errors", nlohmann::json::array()}, {"result", result}};
        j["result_info"] = {{"is_truncated", !next.empty() || truncate_without_cursor_},
                            {"cursor", truncate_without_cursor_ ? "" : next}};
        return answer(fd, 200, j.dump());
    }
    const std::string objects_prefix = bucket_path + "/objects/";
    if (path.rfind(objects_prefix, 0) != 0) return answer(fd, 404, envelope(false, nullptr, "No route"));
    // Everything after the prefix is the key, so slashes may arrive plain or encoded.
    const std::string key = decode(path.substr(objects_prefix.size()));
    if (method == "PUT") {
        // Fails before storing, so the object keeps its earlier content.
        if (fail_puts_ > 0) {
            --fail_puts_;
            return answer(fd, 500, envelope(false, nullptr, "Falha simulada"));
        }
        // Stored before the answer is chosen: even with SuccessFalse the object is there
        // afterwards.
        put(key, body);
        switch (put_answer_.load()) {
            case PutAnswer::NoContent: send_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"); return;
            case PutAnswer::PlainOk: return answer(fd, 200, "ok", "text/plain");
            case PutAnswer::SuccessFalse: return answer(fd, 200, envelope(false, nullptr, "Recusado"));
            case PutAnswer::Envelope: break;
        }
        return answer(fd, 200, envelope(true, {{"key", key}}));
    }
    if (method == "DELETE") {
        std::lock_guard lock(mutex_);
        // Deleting a key that doesn't exist also answers success.
        objects_.erase(key);
        return answer(fd, 200, envelope(true));
    }
    if (method == "GET") {
        if (fail_gets_ > 0) {
            --fail_gets_;
            return answer(fd, 500, envelope(false, nullptr, "Falha simulada"));
        }
        std::string bytes;
        {
            std::lock_guard lock(mutex_);
            auto it = objects_.find(key);
            if (it == objects_.end())
                return answer(fd, 404, envelope(false, nullptr, "The specified key does not exist."));
            // Copied so that a slow download doesn't hold the lock.
            bytes = it->second;
        }
        // exchange reads and clears the switch in one step, so a single GET is cut. Missing keys
        // and simulated failures return earlier and don't use it up. For 10 bytes the header
        // promises 10 and 5 are sent.
        if (cut_next_get_.exchange(false)) {
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) +
                             "\r\nConnection: close\r\n\r\n" + bytes.substr(0, bytes.size() / 2));
            return;  // hang up halfway
        }
        return answer(fd, 200, bytes, "application/octet-stream");
    }
    answer(fd, 405, envelope(false, nullptr, "Method not allowed"));
}

}  // namespace test_support
