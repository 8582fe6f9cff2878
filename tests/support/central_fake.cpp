/*
 * Runs a loopback HTTP server that records what a client sends and answers with a fixed success or
 * error JSON. The server hands each request to reply_to, which unpacks multipart fields, stores
 * the request and picks the status. Tests set failures beforehand, wait until enough requests have
 * arrived and then read a copy of them. One mutex guards the stored requests and the failure
 * settings, which the server and the test both use.
 */
#include "support/central_fake.hpp"

#include <chrono>
#include <thread>

namespace test_support {

namespace {

// The value of a parameter of a header line (`name="value"`).
std::string param(const std::string& line, const std::string& name) {
    // The first match wins, so name must stand before filename in a part's head, because the end
    // of "filename=" matches too.
    const std::string key = name + "=\"";
    auto at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return line.substr(at, line.find('"', at) - at);
}

void read_multipart(CentralRequest& r) {
    const std::string type = r.headers["content-type"];
    auto b = type.find("boundary=");
    if (b == std::string::npos) return;
    const std::string boundary = "--" + type.substr(b + 9);
    size_t pos = r.body.find(boundary);
    while (pos != std::string::npos) {
        pos += boundary.size();
        if (r.body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CR LF
        const size_t head_end = r.body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) break;
        const std::string head = r.body.substr(pos, head_end - pos);
        // The CR LF before a boundary belongs to the delimiter, so it is searched for here and
        // kept out of the field's value.
        const size_t next = r.body.find("\r\n" + boundary, head_end + 4);
        if (next == std::string::npos) break;
        const std::string name = param(head, "name");
        r.fields[name] = r.body.substr(head_end + 4, next - head_end - 4);
        if (head.find("filename=\"") != std::string::npos) r.file_names[name] = param(head, "filename");
        pos = next + 2;
    }
}

}  // namespace

CentralFake::CentralFake()
    : server_(std::make_unique<LoopbackHttpServer>([this](const RawRequest& raw) { return reply_to(raw); })) {}

std::string CentralFake::url() const { return server_->base(); }

std::vector<CentralRequest> CentralFake::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void CentralFake::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// A positive first_n fails that many requests and then returns to 200; zero fails none, and a
// negative one fails every request until changed.
void CentralFake::answer_with(int status, int first_n) {
    std::lock_guard lock(mutex_);
    status_ = status;
    remaining_ = first_n;
}

bool CentralFake::wait_for(std::size_t n, int timeout_ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(mutex_);
            if (requests_.size() >= n) return true;
        }
        // The lock is released before sleeping, so that reply_to can store requests meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

RawReply CentralFake::reply_to(const RawRequest& raw) {
    CentralRequest r;
    r.method = raw.method;
    r.path = raw.path();
    r.query = raw.query();
    r.body = raw.body;
    for (const auto& [k, v] : raw.headers) r.headers[k] = v;
    read_multipart(r);
    int status = 200;
    {
        std::lock_guard lock(mutex_);
        // Stored before the reply is returned, so wait_for may succeed while the client still
        // awaits its answer.
        requests_.push_back(r);
        if (remaining_ != 0) status = status_;
        if (remaining_ > 0) --remaining_;
    }
    return RawReply{status, status == 200 ? R"({"status": "success"})" : R"({"status": "error", "message": "falha"})"};
}

}  // namespace test_support
