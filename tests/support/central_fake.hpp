#pragma once
// A loopback stand-in for the hosted server's desktop upload endpoints
// ("/upload-report" and its siblings): every request is kept, multipart bodies
// read into their fields, and each answer's status chosen by the test.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http.hpp"

namespace test_support {

struct CentralRequest {
    std::string method, path, query;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    // Multipart parts by field name: the value, and for a file part its file name.
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> file_names;
};

class CentralFake {
public:
    CentralFake();
    CentralFake(const CentralFake&) = delete;
    CentralFake& operator=(const CentralFake&) = delete;

    // What SERVER_URL should be.
    std::string url() const;
    std::vector<CentralRequest> requests() const;
    // Forgets the requests kept so far.
    void clear();
    // Status of every answer from now on (200 by default); with `first_n` only
    // the next n answers take it, the later ones 200 again.
    void answer_with(int status, int first_n = -1);
    // Waits until at least n requests arrived; false when the time ran out.
    bool wait_for(std::size_t n, int timeout_ms = 10000) const;

private:
    RawReply reply_to(const RawRequest& raw);
    mutable std::mutex mutex_;
    std::vector<CentralRequest> requests_;
    int status_ = 200;
    int remaining_ = -1;
    std::unique_ptr<LoopbackHttpServer> server_;  // last: stopped before the rest goes
};

}  // namespace test_support
