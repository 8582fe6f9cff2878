/*
 * Hands each request of a LoopbackHttpServer to reply_to, which stores a copy and looks up the
 * answer set for its path. The mutex covers both the recorded list and the answers, which tests
 * use while requests arrive.
 */
#include "support/recording_server.hpp"

#include <thread>

namespace test_support {

RecordingServer::RecordingServer()
    : server_(std::make_unique<LoopbackHttpServer>([this](const RawRequest& raw) { return reply_to(raw); })) {}

std::string RecordingServer::base() const { return server_->base(); }

std::vector<RecordedRequest> RecordingServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RecordingServer::answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    // A later call for the same path replaces the earlier answer.
    answers_[path] = {status, std::move(body)};
}

RawReply RecordingServer::reply_to(const RawRequest& raw) {
    RecordedRequest req{raw.method, raw.path(), raw.query(), raw.body, {}};
    for (const auto& [k, v] : raw.headers) req.headers[k] = v;
    std::pair<int, std::string> reply{200, "{}"};
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        if (auto it = answers_.find(req.path); it != answers_.end()) reply = it->second;
    }
    // Sleeps after the lock is released, so a test can already see the request in requests() while
    // its client still waits.
    if (int d = delay_ms_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    return RawReply{reply.first, reply.second};
}

}  // namespace test_support
