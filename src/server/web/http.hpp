#pragma once
// The request and answer types of the web application. Routes and middleware
// see only these; the HTTP framework stays inside http_server.cpp.

#include "core/text/json_utils.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

namespace fs = std::filesystem;

using Headers = std::vector<std::pair<std::string, std::string>>;
using Params = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

// A large request body, or a file part of one, kept in a temporary file
// instead of memory. The file is removed when the last holder lets go.
class SpooledFile {
public:
    // A new empty file, readable by this user only, in UPLOAD_TMP_DIR, else the
    // system's temporary folder; nothing when none can be made.
    static std::shared_ptr<SpooledFile> create();
    ~SpooledFile();
    SpooledFile(const SpooledFile&) = delete;
    SpooledFile& operator=(const SpooledFile&) = delete;

    const fs::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    // False when the disk refuses (full, gone).
    bool append(std::string_view bytes);
    // Ends the writing (the descriptor closes); the file stays.
    void finish();
    // The whole contents, for callers that need them in memory.
    std::string read() const;

private:
    SpooledFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    fs::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// One file part of a "multipart/form-data" body.
struct UploadedFile {
    std::string field;         // the form field's name
    std::string filename;      // as the client sent it; never trust it as a path
    std::string content_type;  // the part's "Content-Type", "" when absent
    std::string data;          // empty when the part is in `file`
    // The part's bytes, for a part of a body that was kept on disk.
    std::shared_ptr<SpooledFile> file;

    std::uint64_t size() const { return file ? file->size() : data.size(); }
    // The part's bytes in memory (read from `file` when there).
    std::string bytes() const { return file ? file->read() : data; }
};

// The fields and file parts of a "multipart/form-data" body.
struct MultipartBody {
    Params fields;
    std::vector<UploadedFile> files;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // Set for a file streamed from disk (body stays empty).
    std::optional<fs::path> file;
    std::uintmax_t file_size = 0;
    // The streamed file is this answer's own: the server removes it as soon
    // as it holds it open, so its bytes stay readable until sent and its disk
    // space is freed when the sending ends, however it ends.
    bool file_is_temporary = false;

    // Replaces every header of that name.
    void set_header(std::string name, std::string value);
    // Adds a header line even when one of that name exists ("Set-Cookie").
    void add_header(std::string name, std::string value);
    // Sets the header only when the answer has none of that name.
    void set_default_header(std::string name, std::string value);
    void remove_header(std::string_view name);
    bool has_header(std::string_view name) const { return find_header(headers, name).has_value(); }
    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    // Size of what goes out: the body, or the streamed file.
    std::uintmax_t content_length() const { return file ? file_size : body.size(); }

    static Response json(int status, const Json& body);
    static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static Response html(int status, std::string body);
    static Response redirect(std::string location, int status = 302);
    // A file of the disk with its content type (from the name unless given).
    // Small files are read into the body so that gzip can apply; large ones
    // are streamed. 404 {"detail": "Not Found"} when it is not a readable file.
    static Response from_file(const fs::path& path, std::string content_type = "");
    static Response not_found();
};

// The largest request body a route takes unless it says otherwise
// (RouteDoc::max_body, for the routes that take uploads).
inline constexpr std::uint64_t kDefaultBodyLimit = 1024 * 1024;

struct Request {
    std::string method;     // "GET", "POST", ...
    std::string path;       // decoded path without the query
    std::string raw_query;  // the text after "?", undecoded
    Headers headers;
    std::string body;
    // Set instead of `body` for a body above kDefaultBodyLimit of a route that
    // keeps its large bodies on disk (RouteDoc::spool_body).
    std::shared_ptr<SpooledFile> body_file;
    std::string peer_ip;
    bool peer_loopback = false;
    // Set by the HTTP server on a request whose body is not read yet: the
    // application only fills body_limit (how large a body it takes for this
    // method, path and sign-in) and runs no route.
    bool head_only = false;
    std::uint64_t body_limit = kDefaultBodyLimit;
    // Also filled on a head_only request: a body above kDefaultBodyLimit goes
    // to a temporary file (body_file) instead of memory.
    bool spool_body = false;
    // Set on a head_only request whose route's head check refused it: sent in
    // place of reading a body above kDefaultBodyLimit, and the connection closes.
    std::optional<Response> head_refusal;
    // When the HTTP server had the whole request (unset for requests made in-process).
    std::chrono::steady_clock::time_point received_at{};

    // Filled by the application before the middleware runs.
    std::string scheme = "http";  // "https" when a trusted proxy says the client used it
    bool forwarded = false;       // the request carries proxy forwarding headers
    // Not a plain local request: a peer on the network, or the tunnel client on
    // loopback relaying someone from outside (it adds forwarding headers).
    bool from_outside = false;
    // The client's address: the peer, or the last "X-Forwarded-For" address when
    // the peer is a proxy we trust ("" when the server does not know the peer).
    std::string client_ip;

    // Filled by the middleware and the router.
    std::string correlation_id;
    std::optional<std::string> company_id;  // the request's company (request authentication)
    // The company was proven by a relay signature the gate checked (the check
    // runs once: a second check of the same call would see a replay).
    bool relay_proven = false;
    Json session = Json::object();          // the signed browser session
    Params path_params;                     // "{name}" segments of the matched route
    Json json_body;                         // the checked body of a route with a body schema
    Json query_values = Json::object();     // the checked query fields of the route
    // Set by request authentication when it refuses the request; answered once
    // the correlation layer has the request, so a refusal is logged and carries
    // the correlation id and the security headers like any answer.
    std::optional<Response> refusal;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    // First value of a query parameter, percent-decoded ("+" is a blank).
    std::optional<std::string> query(std::string_view name) const;
    Params query_params() const;
    std::optional<std::string> path_param(std::string_view name) const;
    std::optional<std::string> cookie(std::string_view name) const;
    bool is_https() const { return scheme == "https"; }

    // The body as JSON; nothing when it is not JSON or nests deeper than
    // json_utils::MAX_NESTING (copying or writing such a value would exhaust the stack).
    std::optional<Json> json() const;
    // Form fields of an urlencoded or multipart body (files excluded).
    Params form() const;
    // File parts of a multipart body.
    std::vector<UploadedFile> files() const;
    // Fields and file parts of a multipart body (from body_file when set: its
    // file parts are then files of their own); nothing when it is none.
    std::optional<MultipartBody> multipart() const;
};

using Handler = std::function<Response(Request&)>;

// "application/x-www-form-urlencoded" decoding of one component.
std::string url_decode(std::string_view s, bool plus_is_space = true);
// Percent-encoding of every byte but letters, digits and "-._~" (and the `safe` ones).
std::string url_quote(std::string_view s, std::string_view safe = "/");
Params parse_urlencoded(std::string_view s);

// The parts of a multipart body; nothing when the body does not follow the
// boundary of the content type.
std::optional<MultipartBody> parse_multipart(std::string_view body, std::string_view content_type);
// The same for a body kept on disk, read a piece at a time: file parts are
// written to files of their own, fields (each at most kDefaultBodyLimit) kept
// in memory.
std::optional<MultipartBody> parse_multipart_file(const fs::path& body, std::string_view content_type);

// Cookies of a "Cookie" header, in order.
Params parse_cookies(std::string_view header);

struct CookieOptions {
    std::optional<long long> max_age{};  // seconds; 0 deletes the cookie
    std::string path = "/";
    bool http_only = true;
    bool secure = false;
    std::string same_site = "lax";  // "lax", "strict", "none"
};
// The value of a "Set-Cookie" header.
std::string make_set_cookie(std::string_view name, std::string_view value, const CookieOptions& options);

// Content type of a file by its extension; "application/octet-stream" when unknown.
std::string content_type_for(const fs::path& path);

// The file that a relative name from a request names inside root, or nothing
// when the name is empty, absolute, has "." or ".." segments, backslashes or NUL
// bytes, or resolves (symbolic links followed) outside root.
std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view relative);

// Standard reason phrase of a status code ("OK", "Not Found", ...).
const char* reason_phrase(int status);

}  // namespace server
