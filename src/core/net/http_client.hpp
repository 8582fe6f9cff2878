#pragma once
// The program's one HTTP client (libcurl): every call to another server goes
// through here. Blocking, one call per function call, failures as values.
//
//     auto r = http_client::perform({.method = "PUT", .url = u, .headers = {{"Authorization", "Bearer " + t}},
//                                    .upload_file = path});
//     if (!r.error.empty()) ...transport failure...; else if (r.status == 200) ...
//
// Only http and https are spoken, redirects are not followed, and nothing is
// added to the caller's headers: no content type, no "Expect". A body sent
// from memory or streamed from a file goes out with its length. Answers held
// in memory stop at `max_body` bytes (a transport error); an answer streamed
// into a file (`download_to`) has no such limit.
//
// Guarded mode (`guarded`), for addresses that come from outside (an agency
// portal read from a QR code, a base a desktop registered): before each
// request the host is resolved here and every address it gives must be a
// public one (ip_address::is_internal refuses the rest); the connection is
// then pinned to those addresses, so a second lookup can never lead
// elsewhere. No proxy is used (the environment's http_proxy included).
// Redirects, when allowed (`max_redirects`), are followed here, each new
// address checked again. A refusal is the failure Failure::refused with
// kRefusedAddress, and no request leaves. The test-only setting
// OUTGOING_ALLOW_LOOPBACK (non-empty) admits loopback addresses, nothing else.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/json_utils.hpp"

namespace http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The text of a guarded call refused for its address.
inline constexpr const char* kRefusedAddress = "endereço de destino não permitido";

// What kind of failure a reply's `error` is.
enum class Failure { none, refused, timeout, tls, too_large, transport };

// What a transport failure was, where the caller must tell them apart: the
// host's name did not resolve, or nothing accepted the connection. A guarded
// call whose host resolved to no address at all is refused (Failure::refused)
// with the cause name_lookup.
enum class Cause { other, name_lookup, connection_refused };

// One part of a "multipart/form-data" body.
struct FormPart {
    std::string name;
    std::string data;
    std::string filename{};      // a file part when not empty
    std::string content_type{};  // libcurl's default when empty
    // Streams this file as the part's bytes (in place of `data`), read as the
    // request goes out: a large file never sits in memory.
    std::optional<std::filesystem::path> file{};
};

// Connections a caller keeps between its calls to one server (an upload's
// attempts): a call that names them reuses one still open instead of opening
// another. Safe from any thread; every call that names them ends before they go.
class Connections {
public:
    Connections();
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    struct Impl;
    Impl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};
inline constexpr const char* kStopped = "transferência interrompida";

struct Reply;

struct Request {
    std::string method = "GET";
    std::string url{};
    Headers headers{};
    std::string body{};
    // Streams this file as the body (in place of `body`).
    std::optional<std::filesystem::path> upload_file{};
    // Streams the answer's body into this file (created or truncated).
    std::optional<std::filesystem::path> download_to{};
    // With `download_to`: sees each piece of the body after it was written
    // (the reply's status and headers already read); false stops the transfer
    // as a transport failure with the text kStopped.
    std::function<bool(std::string_view piece, const Reply& head)> on_data{};
    // How many bytes the transfer hands over at a time (0: libcurl's default).
    long buffer_bytes = 0;
    // Sent as "multipart/form-data" (in place of `body`) when not empty.
    std::vector<FormPart> form{};
    double connect_timeout_seconds = 10.0;
    double timeout_seconds = 300.0;  // the whole call
    // Gives up when no byte arrives for this long (0: only the whole-call limit).
    double read_timeout_seconds = 0.0;
    std::size_t max_body = 32u * 1024 * 1024;
    // See "Guarded mode" above.
    bool guarded = false;
    // Guarded mode only: how many redirects are followed (each re-checked).
    int max_redirects = 0;
    // Kept connections to reuse (not in guarded mode: each call there is pinned anew).
    Connections* connections = nullptr;
};

struct Reply {
    long status = 0;
    std::string reason{};  // the status line's phrase
    Headers headers{};     // names lower-cased, in order
    std::string body{};
    // Transport failure ("" when an answer came). A failed name look-up begins
    // "NameResolutionError: ", a time-out holds "Read timed out"; `failure`
    // keeps the kind.
    std::string error{};
    Failure failure = Failure::none;
    Cause cause = Cause::other;
    std::string final_url{};  // the address that answered (after redirects)
    std::optional<std::string> header(std::string_view lower_name) const;
    // The body as JSON; nothing when it is not JSON.
    std::optional<Json> json() const;
};

Reply perform(const Request& request);

// Sees the reply of every GET and POST this process sends (one-shot and
// guarded alike) together with the headers the caller gave, after the reply
// arrived and before the caller gets it, unchanged. Observers run on the
// calling thread, in the order added, and are never removed; one that throws
// is skipped. Registration is meant for start-up: the process's watchers
// (the revoked-token watch) add themselves once.
using ResponseObserver = std::function<void(const Reply& reply, const Headers& request_headers)>;
void add_response_observer(ResponseObserver observer);

// Tests: names this resolver knows are resolved by it in guarded mode (to the
// addresses it gives, which are checked like any other); nothing falls back
// to the system's resolver. An empty function removes the hook.
using ResolverHook = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;
void set_resolver_hook(ResolverHook hook);

// Whether a guarded call may go to this address: http or https, and every
// address its host resolves to admitted. The resolved addresses on success.
struct Destination {
    bool ok = false;
    std::string scheme, host;  // host without brackets
    long port = 0;
    std::vector<std::string> addresses;
    bool unresolved = false;  // the host is a name that resolved to no address
};
Destination check_destination(const std::string& url);
// Whether a guarded call may go to this address literal (public, or loopback
// under OUTGOING_ALLOW_LOOPBACK).
bool address_admitted(std::string_view address);

// An absolute address in parts, as this client reads it (scheme and host
// lower-cased, host without brackets; numeric IPv4 forms such as "127.1"
// already as "127.0.0.1"). Nothing when it is no absolute address.
struct UrlParts {
    std::string scheme, host, path, query;
    long port = 0;  // the scheme's default when none is written
};
std::optional<UrlParts> parse_url(const std::string& url);
// Whether an address that code will be fetched from (a release, an echo the
// desktop trusts) is acceptable: https, or plain http to a loopback address
// literal under OUTGOING_ALLOW_LOOPBACK (tests).
bool https_or_test_loopback(const std::string& url);
// Percent-decoding of a query piece ("+" is a blank).
std::string query_decode(std::string_view piece);

inline Reply get(const std::string& url, const Headers& headers = {}, double timeout_seconds = 300.0) {
    return perform({.method = "GET", .url = url, .headers = headers, .timeout_seconds = timeout_seconds});
}
inline Reply request(const std::string& method, const std::string& url, const Headers& headers, double timeout_seconds,
                     const std::string& body = "") {
    return perform(
        {.method = method, .url = url, .headers = headers, .body = body, .timeout_seconds = timeout_seconds});
}
// POST of a JSON value ("Content-Type: application/json").
Reply post_json(const std::string& url, const Json& body, Headers headers = {}, double timeout_seconds = 300.0);

}  // namespace http_client
