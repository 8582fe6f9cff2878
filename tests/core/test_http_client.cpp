// The one HTTP client against loopback servers: headers and JSON of an
// answer, bodies streamed from and into files, and both time-outs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "core/net/http_client.hpp"
#include "support/loopback_http.hpp"
#include "support/r2_fake.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// A socket that takes connections (the kernel's backlog) but never answers.
struct SilentListener {
    // Connections complete because the kernel accepts them into the queue, but nothing reads or
    // replies. A client therefore gets past connecting and then waits for an answer.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The port was left at 0 in the bind, which asks the kernel for a free one. It has to be
        // read back before a client can be pointed at it.
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        ::listen(fd, 8);
    }
    ~SilentListener() { ::close(fd); }
};

TEST(HttpClient, AnswersCarryStatusReasonHeadersAndJson) {
    test_support::R2Fake fake("a", "b", "tok");
    const std::string bucket = fake.base() + "/accounts/a/r2/buckets/b";
    auto refused = http_client::get(bucket, {{"Authorization", "Bearer errado"}}, 10);
    // A refusal by the server is still an answer: "error" stays empty and the status tells the
    // outcome. It is filled when no usable reply was obtained, as for the file address at the end.
    EXPECT_TRUE(refused.error.empty()) << refused.error;
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.reason, "Error");
    EXPECT_EQ(refused.header("content-type").value_or(""), "application/json");
    ASSERT_TRUE(refused.json());
    EXPECT_EQ((*refused.json())["errors"][0]["message"], "Authentication error");
    EXPECT_FALSE(http_client::get("file:///etc/passwd").error.empty()) << "only http and https";
}

TEST(HttpClient, FilesStreamUpAndDown) {
    test_support::TestEnv env;
    test_support::R2Fake fake("a", "b", "tok");
    const std::string object = fake.base() + "/accounts/a/r2/buckets/b/objects/pasta/dados.bin";
    std::string bytes(3 * 1024 * 1024, '\0');
    // The low byte of i * 31, which runs through all 256 values because 31 is odd: byte 1 is 31,
    // byte 9 is 279 - 256 = 23. Zero bytes and line ends are included, so text handling anywhere
    // on the way would show.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
    const fs::path up = env.root() / "up.bin", down = env.root() / "down.bin";
    test_support::write_file(up, bytes);
    const http_client::Headers auth = {{"Authorization", "Bearer tok"}};
    auto put = http_client::perform({.method = "PUT", .url = object, .headers = auth, .upload_file = up});
    EXPECT_EQ(put.status, 200) << put.error << put.body;
    EXPECT_EQ(fake.objects()["pasta/dados.bin"], bytes);
    // No method is named, so the request is a GET.
    auto get = http_client::perform({.url = object, .headers = auth, .download_to = down});
    EXPECT_EQ(get.status, 200);
    EXPECT_TRUE(get.body.empty()) << "a streamed answer is not kept in memory";
    EXPECT_EQ(test_support::read_file(down), bytes);
    // The object is 3 MiB and the limit 1024 bytes, so this answer, which is kept in memory, must
    // end in an error.
    auto small = http_client::perform({.url = object, .headers = auth, .max_body = 1024});
    EXPECT_FALSE(small.error.empty()) << "an answer above the limit is a failure";
}

TEST(HttpClient, ASilentServerEndsAtTheTotalTimeOut) {
    SilentListener silent;
    const auto start = std::chrono::steady_clock::now();
    // The connection itself succeeds, so the half second runs out while waiting for the reply, and
    // the error speaks of reading.
    auto r =
        http_client::perform({.url = "http://127.0.0.1:" + std::to_string(silent.port) + "/", .timeout_seconds = 0.5});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(r.error.find("Read timed out"), std::string::npos) << r.error;
    EXPECT_EQ(r.failure, http_client::Failure::timeout);
    EXPECT_EQ(r.status, 0);
    // Well above the limit of 0.5 seconds to allow for a slow machine, but low enough to catch a
    // client that falls back on a longer time-out.
    EXPECT_LT(took, 3.0);
}

TEST(HttpClient, AFailedLookUpIsNamedAsSuch) {
    // The top-level name "invalid" is reserved and does not resolve, so the failure comes before
    // any connection.
    auto r = http_client::get("http://x.invalid/", {}, 5);
    EXPECT_TRUE(r.error.starts_with("NameResolutionError: ")) << r.error;
    EXPECT_EQ(r.failure, http_client::Failure::transport);
}

// Observers are never removed: this one only counts the calls that carry its
// own header, so the other tests of the program pass through it untouched.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> calls;  // "status body header-value"
};
Seen& seen() {
    static Seen s;
    return s;
}
// Registration happens once per process. A repeated run of the test would otherwise add the
// observers again and record each call twice.
void observe_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The throwing observer is registered first on purpose: the second one can record a "boom"
        // call only if the exception did not end the round.
        http_client::add_response_observer([](const http_client::Reply&, const http_client::Headers& h) {
            for (const auto& [k, v] : h)
                if (k == "X-Observer-Test" && v == "boom") throw std::runtime_error("observer failed");
        });
        http_client::add_response_observer([](const http_client::Reply& r, const http_client::Headers& h) {
            for (const auto& [k, v] : h) {
                if (k != "X-Observer-Test") continue;
                std::lock_guard lock(seen().mutex);
                seen().calls.push_back(std::to_string(r.status) + " " + r.body + " " + v);
            }
        });
    });
}

TEST(HttpClient, ObserversSeeEveryGetAndPostWithItsHeaders) {
    observe_once();
    {
        std::lock_guard lock(seen().mutex);
        // Drops what an earlier run in the same process recorded, since the list lives as long as
        // the program.
        seen().calls.clear();
    }
    // The reply's body is the request's method, so each recorded entry shows which call it came
    // from.
    test_support::LoopbackHttpServer server([](const test_support::RawRequest& q) {
        return test_support::RawReply{.status = q.method == "POST" ? 401 : 200, .body = q.method};
    });
    const std::string url = server.base() + "/x";
    auto get = http_client::get(url, {{"X-Observer-Test", "get"}}, 5);
    auto post = http_client::request("POST", url, {{"X-Observer-Test", "post"}}, 5, "{}");
    auto put = http_client::request("PUT", url, {{"X-Observer-Test", "put"}}, 5, "{}");
    // A throwing observer is skipped; the caller's reply is the server's.
    auto thrown = http_client::get(url, {{"X-Observer-Test", "boom"}}, 5);
    EXPECT_EQ(get.body, "GET");
    EXPECT_EQ(post.status, 401);
    EXPECT_EQ(put.body, "PUT");
    EXPECT_EQ(thrown.body, "GET");
    // A call that failed before any answer is seen too.
    auto failed = http_client::get("http://x.invalid/", {{"X-Observer-Test", "dns"}}, 5);
    EXPECT_FALSE(failed.error.empty());
    std::lock_guard lock(seen().mutex);
    // Four of the five calls are listed, because a PUT is not observed. The last entry has two
    // spaces: status 0, then an empty body, then the header value "dns".
    EXPECT_EQ(seen().calls, (std::vector<std::string>{"200 GET get", "401 POST post", "200 GET boom", "0  dns"}));
}

}  // namespace
