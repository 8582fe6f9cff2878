/*
 * Sends HTTP requests through libcurl and returns a Reply whose error text is empty when the
 * transfer went through, whatever the HTTP status. perform is the entry: a plain request goes
 * straight to perform_once, a guarded one through perform_guarded, which has check_destination
 * resolve and judge the host, pins the connection to the addresses found and does both again for
 * each redirect it follows. During a transfer libcurl calls on_header, on_read and on_body, which
 * work on objects living on perform_once's stack. The resolver hook and the list of response
 * observers are process-wide, each behind its own mutex.
 */
#include "core/net/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/net/ip_address.hpp"
#include "core/platform/background.hpp"
#include "core/platform/platform.hpp"

namespace http_client {

namespace {

// Must come before other libcurl calls; perform and the Connections constructor both start with
// it. call_once makes simultaneous first callers wait until the set-up is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // The program's end waits for background requests before libcurl's
        // and OpenSSL's own exit handlers, registered just now, tear them down.
        background::register_exit_handler();
    });
}

// Where on_body puts the reply: into `file` when it is set, else into `body`. The three flags tell
// perform_once afterwards why the callback broke the transfer off, which libcurl's own code would
// report only as a write error.
struct Sink {
    std::string* body = nullptr;
    std::FILE* file = nullptr;
    std::size_t max = 0;
    bool too_large = false;
    bool write_failed = false;
    const std::function<bool(std::string_view, const Reply&)>* on_data = nullptr;
    const Reply* reply = nullptr;
    bool stopped = false;
};

// Returning a number other than the one received makes libcurl end the transfer; 0 is used for
// that here.
size_t on_body(char* p, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    if (s->file) {
        if (std::fwrite(p, 1, len, s->file) != len) {
            s->write_failed = true;
            return 0;
        }
        // The watcher sees a piece only after it was written, so the piece it stops at is already
        // in the file's stream.
        if (s->on_data && *s->on_data && !(*s->on_data)(std::string_view(p, len), *s->reply)) {
            s->stopped = true;
            return 0;
        }
        return len;
    }
    // The limit applies to replies kept in memory. A body of exactly `max` bytes is accepted, and
    // nothing of the piece that would pass it is appended.
    if (s->body->size() + len > s->max) {
        s->too_large = true;
        return 0;
    }
    s->body->append(p, len);
    return len;
}

// What on_read sends: `file` when set, else `memory` from `offset` on. Neither is owned, so both
// must outlive the transfer.
struct Source {
    const std::string* memory = nullptr;
    std::size_t offset = 0;
    std::FILE* file = nullptr;
};

// Returning 0 tells libcurl the body has ended. A read error must therefore be told apart from the
// end of the file, or a body cut short would pass for a whole one.
size_t on_read(char* buffer, size_t size, size_t n, void* user) {
    auto* s = static_cast<Source*>(user);
    const size_t room = size * n;
    if (s->file) {
        const size_t got = std::fread(buffer, 1, room, s->file);
        if (got == 0 && std::ferror(s->file)) return CURL_READFUNC_ABORT;
        return got;
    }
    const size_t left = s->memory->size() - s->offset;
    const size_t take = left < room ? left : room;
    s->memory->copy(buffer, take, s->offset);
    s->offset += take;
    return take;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    // A text of blanks alone gives "", since there is no first character to cut from.
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Called once per header line. "HTTP/1.1 404 Not Found" sets status 404 and reason "Not Found"; a
// status line without a reason leaves it empty. Names are stored in lower case, which
// Reply::header relies on, and repeated headers are each kept. The full length is returned because
// another number would end the transfer.
size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const std::string line(p, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after a 100 Continue): the headers start again.
        reply->headers.clear();
        const auto first = line.find(' ');
        const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
        reply->reason = second == std::string::npos ? "" : trim(line.substr(second + 1));
        // Known before the body, for a caller that watches the body arrive.
        if (first != std::string::npos) reply->status = std::strtol(line.c_str() + first + 1, nullptr, 10);
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos)
        reply->headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return size * n;
}

// Owns what one request allocates. libcurl keeps only pointers to the header and resolve lists, so
// they must live until the transfer is over. Use it as a local only: a copy would release
// everything twice.
struct Handle {
    CURL* c = curl_easy_init();
    curl_slist* headers = nullptr;
    std::FILE* in = nullptr;
    std::FILE* out = nullptr;
    curl_slist* resolve = nullptr;
    curl_mime* mime = nullptr;
    ~Handle() {
        curl_slist_free_all(resolve);
        if (mime) curl_mime_free(mime);
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        curl_slist_free_all(headers);
        if (c) curl_easy_cleanup(c);
    }
};

}  // namespace

struct Connections::Impl {
    CURLSH* share = nullptr;
    // libcurl may take one kind of shared data while it holds another.
    std::recursive_mutex mutex;
    ~Impl() {
        // Runs before the mutex member is destroyed, which matters because libcurl still calls the
        // lock functions during the clean-up.
        if (share) curl_share_cleanup(share);
    }
};

namespace {
void share_lock(CURL*, curl_lock_data, curl_lock_access, void* impl) {
    static_cast<Connections::Impl*>(impl)->mutex.lock();
}
void share_unlock(CURL*, curl_lock_data, void* impl) { static_cast<Connections::Impl*>(impl)->mutex.unlock(); }
}  // namespace

// The share gets the address of Impl for its lock callbacks, so Impl sits on the heap where its
// address does not change. When no share can be made, impl_->share stays null and requests run
// without shared connections.
Connections::Connections() : impl_(std::make_unique<Impl>()) {
    global_init();
    CURLSH* share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    impl_->share = share;
}

Connections::~Connections() = default;

// Compares exactly, so `name` must be given in lower case; of repeated headers the first is
// returned.
std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

std::optional<Json> Reply::json() const { return json_utils::parse(body); }

namespace {

// Certificate and handshake errors are kept apart from other transport failures; a code not listed
// counts as transport.
Failure failure_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return Failure::timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED: return Failure::tls;
        default: return Failure::transport;
    }
}

// libcurl's text for a failure, with the words the cloud link's callers look
// for: a failed look-up and a time-out read the same whatever the library says.
std::string error_text(CURLcode rc) {
    const std::string text = curl_easy_strerror(rc);
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) return "NameResolutionError: " + text;
    if (rc == CURLE_OPERATION_TIMEDOUT) return "Read timed out (" + text + ")";
    return text;
}

// A result other than 0 makes libcurl abort the transfer, which perform_once then reports as a
// transport failure.
int abort_when_exiting(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return background::exiting() ? 1 : 0; }

// One request to `request.url`; a guarded one goes only to `pinned` (the
// checked addresses of its host).
Reply perform_once(const Request& request, const Destination* pinned) {
    Reply r;
    Handle h;
    if (!h.c) {
        r.error = "curl indisponível";
        r.failure = Failure::transport;
        return r;
    }
    for (const auto& [k, v] : request.headers) h.headers = curl_slist_append(h.headers, (k + ": " + v).c_str());
    // Nothing of libcurl's own: no "Expect: 100-continue", no form content type.
    h.headers = curl_slist_append(h.headers, "Expect:");
    bool has_type = false;
    for (const auto& [k, v] : request.headers) has_type = has_type || lower(k) == "content-type";
    // "Name:" without a value tells libcurl to leave that header out. A form is exempt, because
    // libcurl must write its multipart type with the boundary itself.
    if (!has_type && request.form.empty()) h.headers = curl_slist_append(h.headers, "Content-Type:");

    CURL* c = h.c;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    if (pinned) {
        // The connection goes to the addresses checked, and past no proxy.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        // A literal address needs no look-up and so no entry. For a name the entry reads
        // "name:443:A,[B]", with B an IPv6 address in brackets; libcurl then uses these addresses
        // and does not look the name up again.
        if (!ip_address::parse_address(pinned->host)) {
            std::string entry = pinned->host + ":" + std::to_string(pinned->port) + ":";
            for (size_t i = 0; i < pinned->addresses.size(); ++i) {
                const std::string& a = pinned->addresses[i];
                entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
            }
            h.resolve = curl_slist_append(h.resolve, entry.c_str());
            curl_easy_setopt(c, CURLOPT_RESOLVE, h.resolve);
        }
    }
    if (request.read_timeout_seconds > 0) {
        // Fewer than one byte per second for this long ends the transfer as a time-out. The option
        // takes whole seconds: 2.9 becomes 2, and 0.4 is raised to 1 because 0 would switch the
        // check off.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(request.read_timeout_seconds)));
    }
    // A pinned request takes no part in the sharing: an open connection to the same host or a
    // cached look-up could lead to an address that was not checked.
    if (request.connections && !pinned && request.connections->impl()->share)
        curl_easy_setopt(c, CURLOPT_SHARE, request.connections->impl()->share);
    // Keeps libcurl from using signals for its time-outs, which does not go together with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A transfer under way when the program's end begins is broken off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abort_when_exiting);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx comes back as an ordinary reply. perform_guarded follows redirects itself, so that
    // each new address is checked first.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Seconds become whole milliseconds, 2.5 giving 2500. The second limit covers the whole
    // transfer, connecting included.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout_seconds * 1000));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);

    Source source{&request.body};
    // POST, PUT and PATCH go out as a body even when it is empty, with length 0. A form excludes
    // this path, since libcurl builds its body from the mime parts.
    const bool sends_body =
        request.form.empty() && (request.upload_file || !request.body.empty() || request.method == "POST" ||
                                 request.method == "PUT" || request.method == "PATCH");
    if (!request.form.empty()) {
        h.mime = curl_mime_init(c);
        for (const auto& part : request.form) {
            curl_mimepart* p = curl_mime_addpart(h.mime);
            curl_mime_name(p, part.name.c_str());
            if (part.file) curl_mime_filedata(p, part.file->c_str());
            else curl_mime_data(p, part.data.data(), part.data.size());
            if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
            if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, h.mime);
    }
    if (request.upload_file) {
        h.in = std::fopen(request.upload_file->c_str(), "rb");
        if (!h.in) {
            r.error = "não foi possível abrir " + request.upload_file->string();
            r.failure = Failure::transport;
            return r;
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(*request.upload_file, ec);
        source.file = h.in;
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ec ? 0 : size));
    } else if (sends_body) {
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (sends_body) {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(c, CURLOPT_READDATA, &source);
    }
    // CURLOPT_UPLOAD alone would send PUT; this puts the request's own method in the request line.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Without this libcurl would wait for the body that the headers announce but a HEAD reply does
    // not carry.
    if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);

    Sink sink{&r.body, nullptr, request.max_body};
    if (request.download_to) {
        // "wb" empties an existing file, so each hop of a redirected download starts again from
        // nothing.
        h.out = std::fopen(request.download_to->c_str(), "wb");
        if (!h.out) {
            r.error = "não foi possível gravar " + request.download_to->string();
            r.failure = Failure::transport;
            return r;
        }
        sink.file = h.out;
        sink.on_data = &request.on_data;
        sink.reply = &r;
    }
    if (request.buffer_bytes > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, request.buffer_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(c);
    // Buffered data may fail to reach the disk only at the close, so its result counts as a write
    // error. h.out is cleared next to keep the destructor from closing it a second time.
    if (h.out && std::fclose(h.out) != 0) sink.write_failed = true;
    h.out = nullptr;
    // The sink's flags are asked before rc, because a transfer broken off by on_body also ends
    // with a libcurl error and would lose its real reason.
    if (sink.too_large) {
        r.error = "resposta maior que o limite";
        r.failure = Failure::too_large;
    } else if (sink.stopped) {
        r.error = kStopped;
        r.failure = Failure::transport;
    } else if (sink.write_failed) {
        r.error = "falha ao gravar a resposta";
        r.failure = Failure::transport;
    } else if (rc != CURLE_OK) {
        r.error = error_text(rc);
        r.failure = failure_of(rc);
        if (rc == CURLE_COULDNT_RESOLVE_HOST) r.cause = Cause::name_lookup;
        if (rc == CURLE_COULDNT_CONNECT) r.cause = Cause::connection_refused;
    }
    // Also read after a failure: 0 when no response arrived, but possibly 200 when the body broke
    // off, so look at r.error first.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.final_url = request.url;
    return r;
}

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
ResolverHook& hook() {
    static ResolverHook h;
    return h;
}

// Any text that is not empty switches it on, "0" included. The variable is read at each call.
bool loopback_allowed() { return !platform::get_env("OUTGOING_ALLOW_LOOPBACK").value_or("").empty(); }

bool admitted(const ip_address::IpAddress& a, bool allow_loopback) {
    if (!ip_address::is_internal(a)) return true;
    return allow_loopback && ip_address::is_loopback(a);
}

// A failed look-up gives an empty list, which check_destination reports as unresolved.
std::vector<std::string> system_resolve(const std::string& host) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type set, the list does not repeat each address for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
    for (addrinfo* p = list; p; p = p->ai_next) {
        char buf[NI_MAXHOST] = {};
        if (::getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
            std::string text = buf;
            // Drops the interface from a scoped address: "fe80::1%eth0" becomes "fe80::1".
            const auto zone = text.find('%');
            if (zone != std::string::npos) text.resize(zone);
            out.push_back(text);
        }
    }
    ::freeaddrinfo(list);
    return out;
}

struct UrlHandle {
    CURLU* u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
    // Copies the part and frees libcurl's own text; a missing part and an error both read as "".
    std::string get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return "";
        std::string s = out;
        curl_free(out);
        return s;
    }
};

// The address a redirect's "Location" names, resolved against the current one.
std::string redirect_target(const std::string& current, const std::string& location) {
    UrlHandle h;
    if (curl_url_set(h.u, CURLUPART_URL, current.c_str(), 0) != CURLUE_OK) return "";
    // Setting a second URL on the same handle resolves it against the first: "c" on the path
    // "/a/b" gives "/a/c", while a full address replaces it. "" means the target cannot be used.
    if (curl_url_set(h.u, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return "";
    return h.get(CURLUPART_URL);
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that must not follow a redirect to another host.
bool is_credential(const std::string& name) {
    const std::string n = lower(name);
    return n == "authorization" || n == "cookie" || n == "x-api-token" || n.rfind("x-relay-", 0) == 0;
}

Reply refused(const std::string& url) {
    Reply r;
    r.error = kRefusedAddress;
    r.failure = Failure::refused;
    r.final_url = url;
    return r;
}

// Takes the request by value because each hop rewrites it. With max_redirects 2 at most three
// requests go out; the third reply is returned even if it is another redirect, without an error.
Reply perform_guarded(Request request) {
    for (int redirects = 0;; ++redirects) {
        const Destination d = check_destination(request.url);
        if (!d.ok) {
            Reply r = refused(request.url);
            // Sets a name that was not found apart from an address that was turned down; both
            // carry Failure::refused.
            if (d.unresolved) r.cause = Cause::name_lookup;
            return r;
        }
        Reply r = perform_once(request, &d);
        if (!r.error.empty() || !is_redirect(r.status) || redirects >= request.max_redirects) return r;
        const auto location = r.header("location");
        if (!location || location->empty()) return r;
        const std::string next = redirect_target(request.url, *location);
        if (next.empty()) return refused(*location);
        // A 303, and a 301 or 302 after a POST, go on as GET without a body. 307 and 308 repeat
        // the method and the body unchanged.
        if (r.status == 303 || ((r.status == 301 || r.status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.clear();
            request.form.clear();
            request.upload_file.reset();
        }
        // Only the host is used here, and it is filled in before the addresses are judged; whether
        // `next` may be reached is decided at the top of the loop.
        if (check_destination(next).host != d.host) {
            std::erase_if(request.headers, [](const auto& kv) { return is_credential(kv.first); });
        }
        request.url = next;
    }
}

}  // namespace

void set_resolver_hook(ResolverHook h) {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(h);
}

// Splits an address the way libcurl reads it, with scheme and host in lower case; nothing when it
// cannot be read.
std::optional<UrlParts> parse_url(const std::string& url) {
    // libcurl reads "https:///gta" as the host "gta"; an address must name
    // its host right after "://".
    const auto sep = url.find("://");
    if (sep == std::string::npos || sep + 3 >= url.size() || url[sep + 3] == '/' || url[sep + 3] == '\\') {
        return std::nullopt;
    }
    UrlHandle h;
    // Schemes libcurl does not support are let through here, so that the callers judge the scheme
    // themselves.
    if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    UrlParts p;
    p.scheme = lower(h.get(CURLUPART_SCHEME));
    p.host = lower(h.get(CURLUPART_HOST));
    // "[::1]" becomes "::1", the form without brackets that check_destination hands to
    // parse_address.
    if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']')
        p.host = p.host.substr(1, p.host.size() - 2);
    // Numeric IPv4 forms ("127.1", "2130706433", "0x7f.1") as the resolver reads them.
    in_addr v4{};
    if (!p.host.empty() && !ip_address::parse_address(p.host) && ::inet_aton(p.host.c_str(), &v4) == 1) {
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
        p.host = buf;
    }
    p.path = h.get(CURLUPART_PATH);
    p.query = h.get(CURLUPART_QUERY);
    // Without a port in the address the scheme's own is used, 443 for https. A scheme without one
    // gives 0, which check_destination turns down.
    const std::string port = h.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    p.port = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);
    return p;
}

// Judges the text alone, without a look-up, so plain http passes only for a literal loopback
// address and only while loopback is allowed.
bool https_or_test_loopback(const std::string& url) {
    const auto parts = parse_url(url);
    if (!parts || parts->host.empty()) return false;
    if (parts->scheme == "https") return true;
    if (parts->scheme != "http" || !loopback_allowed()) return false;
    const auto address = ip_address::parse_address(parts->host);
    return address && ip_address::is_loopback(*address);
}

std::string query_decode(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    for (size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < piece.size() && std::isxdigit(static_cast<unsigned char>(piece[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(piece[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(piece.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// `ok` is set only at the very end, so each early return is a refusal. The addresses may be partly
// filled by then and count only when `ok` is true.
Destination check_destination(const std::string& url) {
    Destination d;
    const auto parts = parse_url(url);
    if (!parts) return d;
    d.scheme = parts->scheme;
    if (d.scheme != "http" && d.scheme != "https") return d;
    const std::string host = parts->host;
    if (host.empty()) return d;
    d.host = host;
    d.port = parts->port;
    if (d.port <= 0 || d.port > 65535) return d;

    std::vector<std::string> found;
    if (ip_address::parse_address(host)) {
        found = {host};
    } else {
        std::optional<std::vector<std::string>> hooked;
        {
            // The hook runs with the mutex held, so it must not call set_resolver_hook or check
            // another destination itself. Its answer stands in for the system's look-up, and an
            // empty list from it counts as unresolved.
            std::lock_guard lock(hook_mutex());
            if (hook()) hooked = hook()(host);
        }
        // Numeric forms such as "127.1" or "2130706433" resolve here as
        // the connection would; what they name is checked like a name's.
        found = hooked ? *hooked : system_resolve(host);
    }
    if (found.empty()) {
        d.unresolved = true;
        return d;
    }
    const bool allow_loopback = loopback_allowed();
    for (const auto& text : found) {
        const auto a = ip_address::parse_address(text);
        // One address that is not admitted refuses the whole host, because the connection may go
        // to any address in the list.
        if (!a || !admitted(*a, allow_loopback)) return d;
        d.addresses.push_back(ip_address::to_text(*a));
    }
    d.ok = true;
    return d;
}

// Applies check_destination's rule to a single address; a text that is no address is not admitted.
bool address_admitted(std::string_view address) {
    const auto a = ip_address::parse_address(address);
    return a && admitted(*a, loopback_allowed());
}

namespace {

using Observers = std::vector<ResponseObserver>;

// Both never destroyed: a background request may still end while the
// program's statics go.
std::mutex& observers_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Replaced whole on every addition, so a call takes the current list without
// holding the lock while the observers run.
std::shared_ptr<const Observers>& observers() {
    static auto* list = new std::shared_ptr<const Observers>(std::make_shared<Observers>());
    return *list;
}

bool observed_method(const std::string& method) {
    // The length is compared first, which spares the lower-case copies for longer names.
    return method.size() <= 4 && (lower(method) == "get" || lower(method) == "post");
}

void tell_observers(const Request& request, const Reply& reply) {
    std::shared_ptr<const Observers> list;
    {
        std::lock_guard lock(observers_mutex());
        // The copied pointer keeps this list alive while it is walked. An observer may therefore
        // add another one; that one is told from the next reply on.
        list = observers();
    }
    for (const auto& observer : *list) {
        try {
            observer(reply, request.headers);
        } catch (...) {
            // The caller gets its reply whatever an observer does.
        }
    }
}

}  // namespace

void add_response_observer(ResponseObserver observer) {
    // An empty function is ignored, as calling it would only throw for every reply.
    if (!observer) return;
    std::lock_guard lock(observers_mutex());
    auto next = std::make_shared<Observers>(*observers());
    next->push_back(std::move(observer));
    observers() = std::move(next);
}

// Observers hear of failed GET and POST requests too, but not of one turned away because the
// program is ending. They get the headers the caller gave, also after redirects, and run on the
// caller's thread, so a slow observer delays the reply.
Reply perform(const Request& request) {
    global_init();
    if (background::exiting()) {
        Reply ending;
        ending.error = "Programa encerrando";
        ending.failure = Failure::transport;
        return ending;
    }
    Reply reply = request.guarded ? perform_guarded(request) : perform_once(request, nullptr);
    if (observed_method(request.method)) tell_observers(request, reply);
    return reply;
}

Reply post_json(const std::string& url, const Json& body, Headers headers, double timeout_seconds) {
    // Appended to the caller's headers without a look for an existing one, so callers leave
    // Content-Type out.
    headers.emplace_back("Content-Type", "application/json");
    return perform({.method = "POST",
                    .url = url,
                    .headers = std::move(headers),
                    .body = json_utils::dumps(body),
                    .timeout_seconds = timeout_seconds});
}

}  // namespace http_client
