#include "support/fake_peer.hpp"

namespace test_support {

FakePeer::FakePeer(Handler handler) : handler_(std::move(handler)) {
    // One at a time: the callers under test make one call at a time.
    server_ = std::make_unique<LoopbackHttpServer>(
        [this](const RawRequest& req) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
            }
            const PeerAnswer a = handler_(req);
            return RawReply{a.status, a.body, "text/html; charset=utf-8", a.headers};
        },
        true);
}

std::vector<PeerRequest> FakePeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int FakePeer::hits() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(requests_.size());
}

}  // namespace test_support
