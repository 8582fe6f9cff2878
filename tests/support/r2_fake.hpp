#pragma once
// A loopback stand-in for the object-storage API (Cloudflare API v4, R2
// objects): bearer token, the bucket probe, paged listings with a cursor,
// PUT, GET and DELETE of objects, folder markers, and faults on demand.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class R2Fake {
public:
    R2Fake(std::string account, std::string bucket, std::string token, std::size_t page_size = 2);
    ~R2Fake();
    R2Fake(const R2Fake&) = delete;
    R2Fake& operator=(const R2Fake&) = delete;

    // What R2_API_BASE should be.
    std::string base() const;
    std::map<std::string, std::string> objects() const;
    std::vector<std::string> keys() const;
    void put(const std::string& key, const std::string& bytes);

    // Faults: the next GET of an object sends half its body and hangs up; the
    // next N PUTs answer 500 with an error envelope.
    void cut_next_get() { cut_next_get_ = true; }
    void fail_next_puts(int n) { fail_puts_ = n; }
    // The next N GETs of an object answer 500.
    void fail_next_gets(int n) { fail_gets_ = n; }
    // How a successful PUT answers: the envelope, status 204 without a body,
    // 200 with the text "ok", or 200 with {"success": false}.
    enum class PutAnswer { Envelope, NoContent, PlainOk, SuccessFalse };
    void put_answer(PutAnswer a) { put_answer_ = a; }
    // Listings say "is_truncated" without a cursor.
    void truncate_without_cursor(bool on) { truncate_without_cursor_ = on; }
    // Connections are accepted and never answered (until this is switched off).
    void silent(bool on) { silent_ = on; }
    int requests() const { return requests_; }

private:
    void serve();
    void handle(int fd);
    int listen_fd_ = -1;
    int port_ = 0;
    std::string account_, bucket_, token_;
    std::size_t page_size_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> objects_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_next_get_{false};
    std::atomic<int> fail_puts_{0};
    std::atomic<int> fail_gets_{0};
    std::atomic<int> requests_{0};
    std::atomic<PutAnswer> put_answer_{PutAnswer::Envelope};
    std::atomic<bool> truncate_without_cursor_{false};
    std::atomic<bool> silent_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

}  // namespace test_support
