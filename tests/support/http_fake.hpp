#pragma once
// A loopback HTTP server for tests of features that call the hosted server: each
// request goes to a handler the test gives, every request is kept, and the most
// requests ever handled at the same moment is counted. One thread per
// connection, "Connection: close".

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http.hpp"

namespace test_support {

struct FakeRequest {
    std::string method;
    std::string path;                            // without the query
    std::map<std::string, std::string> query;    // decoded
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

struct FakeReply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    // Sends only this many bytes of the body (a cut download), then hangs up.
    long cut_after = -1;
};

class HttpFake {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;
    explicit HttpFake(Handler handler);
    HttpFake(const HttpFake&) = delete;
    HttpFake& operator=(const HttpFake&) = delete;

    std::string base() const;  // "http://127.0.0.1:<port>"
    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests_to(const std::string& path) const;
    int max_in_flight() const { return max_in_flight_; }

private:
    RawReply reply_to(const RawRequest& raw);
    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<FakeRequest> requests_;
    std::atomic<int> in_flight_{0};
    std::atomic<int> max_in_flight_{0};
    std::unique_ptr<LoopbackHttpServer> server_;  // last: stopped before the rest goes
};

}  // namespace test_support
