/*
 * Implements the HTTP values that the server and its handlers exchange: reading requests, building
 * responses, and holding large bodies on disk. Request's accessors parse on demand from the raw
 * query, headers and body, and keep no result, so each call does the work again. Multipart bodies
 * have two parsers with the same grammar, one over a string in memory and one over a file read
 * through a sliding window; which one runs depends on whether the body was spooled. A SpooledFile
 * owns its temporary file and goes through create, append, finish and then reading, with the file
 * deleted when the last owner lets go. Malformed input is mostly reported as an empty optional,
 * not as an exception.
 */
#include "server/web/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/text/text_utils.hpp"

namespace server {

namespace {

// Gives -1 for a character that is not a hexadecimal digit, which url_decode uses to recognise a
// broken escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The cast to unsigned char matters: std::tolower is undefined for a negative value, which a byte
// of UTF-8 text would be where char is signed.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result points into the caller's text and lives no longer than it. Line breaks are trimmed at
// the end only.
std::string_view trim_view(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Parameters of a header value such as `form-data; name="file"; filename="a.csv"`
// (names lower-cased, quoted values unquoted).
Params header_params(std::string_view value) {
    Params out;
    // What comes before the first ";" is the main value, such as "form-data", and is skipped; a
    // header without ";" has no parameters.
    size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        size_t eq = value.find('=', i);
        size_t semi = value.find(';', i);
        // A piece with no "=" of its own is skipped. In "x; flag; b=1" the next "=" after "flag"
        // lies beyond the next ";", so reading goes on from there and finds b.
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            i = semi;
            continue;
        }
        std::string name = lower_ascii(trim_view(value.substr(i, eq - i)));
        size_t j = eq + 1;
        std::string v;
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                // A backslash inside quotes makes the next character literal, so "a\"b" is read as
                // a"b and the inner quote does not end the value.
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                v.push_back(value[j++]);
            }
            // The earlier position may be a ";" inside the quotes, as in filename="a;b.csv", so
            // the search is made again from the closing quote.
            semi = value.find(';', j);
        } else {
            semi = value.find(';', j);
            v = std::string(trim_view(value.substr(j, semi == std::string_view::npos ? std::string_view::npos
                                                                                     : semi - j)));
        }
        out.emplace_back(std::move(name), std::move(v));
        i = semi;
    }
    return out;
}

// The comparison is exact and the first match wins. Names from header_params are already in lower
// case, so ask for those in lower case; names of cookies and path parameters keep their case.
std::optional<std::string> param_of(const Params& params, std::string_view name) {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return std::nullopt;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Files up to this size are answered from memory (and may be compressed).
constexpr std::uintmax_t kInMemoryFileLimit = 4u * 1024 * 1024;

}  // namespace

// Lengths are compared first, which also keeps the index valid for both texts. Used where HTTP
// ignores case, such as header names.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Returns the first header of that name only. Where a header may be repeated, go through the list
// instead, as Request::cookie does.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// A "%" without two hexadecimal digits after it is kept as it is, so "100%" and "%zz" come back
// unchanged. "%2F" gives 2 * 16 + 15 = 47, the "/". The result is raw bytes: it may hold a NUL or
// text that is not UTF-8.
std::string url_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
            } else {
                out.push_back(c);
            }
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". A "/" is escaped too unless `safe` lists
// it, which a caller quoting a whole path needs. The unsigned type keeps both table indexes
// between 0 and 15.
std::string url_quote(std::string_view s, std::string_view safe) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || safe.find(static_cast<char>(c)) !=
                                                                                   std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays part of its name or value.
// "a=1&&b&c=x=y" gives a="1", b="" and c="x=y": empty pieces are dropped and only the first "="
// separates. Repeated names are all kept, in order.
Params parse_urlencoded(std::string_view s) {
    Params out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t amp = s.find('&', start);
        std::string_view part = s.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!part.empty()) {
            size_t eq = part.find('=');
            if (eq == std::string_view::npos) out.emplace_back(url_decode(part), "");
            else out.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

namespace {

// What a part's head says of it.
struct PartHead {
    // Optional, because a missing filename and an empty one differ: filename="" still makes the
    // part a file.
    std::optional<std::string> name, filename;
    std::string type;
};

// Lines without a colon and headers other than these two are ignored. A part without a name is
// left for the caller to drop.
PartHead parse_part_head(std::string_view head) {
    PartHead h;
    for (auto& line : text::split(head, "\r\n")) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string_view hname = trim_view(std::string_view(line).substr(0, colon));
        std::string_view hvalue = trim_view(std::string_view(line).substr(colon + 1));
        if (iequals(hname, "Content-Disposition")) {
            auto params = header_params(hvalue);
            h.name = param_of(params, "name");
            h.filename = param_of(params, "filename");
        } else if (iequals(hname, "Content-Type")) {
            h.type = std::string(hvalue);
        }
    }
    return h;
}

// Gives the line that separates parts, "--abc" for boundary=abc, or nothing when the type is not
// multipart/form-data or its boundary is missing or empty.
std::optional<std::string> multipart_delimiter(std::string_view content_type) {
    if (!starts_with_ci(trim_view(content_type), "multipart/form-data")) return std::nullopt;
    auto boundary = param_of(header_params(content_type), "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    return "--" + *boundary;
}

// A window over a file read a piece at a time: `at` is the first byte not
// consumed yet; bytes before it are dropped as the window moves on.
class FileWindow {
public:
    explicit FileWindow(const fs::path& path) : in_(path, std::ios::binary) {}
    bool open() const { return static_cast<bool>(in_); }
    // The view is valid only until the next call of more(), which moves and may reallocate the
    // buffer.
    std::string_view rest() const { return std::string_view(buf_).substr(at_); }
    void consume(std::size_t n) { at_ += n; }
    // Reads one more piece; false at the end of the file.
    bool more() {
        // Dropping what was consumed before reading keeps memory near one piece plus the unread
        // rest, whatever the size of the file.
        if (at_ > 0) {
            buf_.erase(0, at_);
            at_ = 0;
        }
        const std::size_t old = buf_.size();
        buf_.resize(old + kPiece);
        in_.read(buf_.data() + old, static_cast<std::streamsize>(kPiece));
        // The last piece is usually short, so the buffer is cut back to what was read; otherwise
        // zero bytes would pass for file content.
        buf_.resize(old + static_cast<std::size_t>(in_.gcount()));
        return buf_.size() > old;
    }
    // Until `marker` is in the window, hands every byte before it that can no
    // longer be its start to `sink`; consumes the marker. False when the file
    // ends first or the sink refuses.
    template <class Sink>
    bool pass_until(std::string_view marker, Sink&& sink) {
        while (true) {
            const std::string_view r = rest();
            if (const auto at = r.find(marker); at != std::string_view::npos) {
                if (!sink(r.substr(0, at))) return false;
                consume(at + marker.size());
                return true;
            }
            // A marker may be split between two pieces, so the last marker.size() - 1 bytes are
            // held back. With a 7-byte marker and 100 bytes in the window, 94 are handed on and 6
            // wait for the next piece.
            const std::size_t safe = r.size() >= marker.size() ? r.size() - marker.size() + 1 : 0;
            if (!sink(r.substr(0, safe))) return false;
            consume(safe);
            if (!more()) return false;
        }
    }
    // At least `n` bytes in the window, unless the file ends first.
    bool want(std::size_t n) {
        while (rest().size() < n)
            if (!more()) return false;
        return true;
    }

private:
    static constexpr std::size_t kPiece = 256 * 1024;
    std::ifstream in_;
    std::string buf_;
    std::size_t at_ = 0;
};

}  // namespace

// Reads the file once from start to end, with file parts going straight to temporary files of
// their own, so a large upload is never whole in memory. Any break in the format, a body cut short
// or a failed write gives nullopt; the temporary files made until then are deleted as their owners
// go out of scope.
std::optional<MultipartBody> parse_multipart_file(const fs::path& body, std::string_view content_type) {
    const auto delimiter = multipart_delimiter(content_type);
    if (!delimiter) return std::nullopt;
    FileWindow w(body);
    if (!w.open()) return std::nullopt;
    const auto drop = [](std::string_view) { return true; };
    // Text before the first delimiter is discarded. This search leaves out the line break because
    // the body may begin with the delimiter itself.
    if (!w.pass_until(*delimiter, drop)) return std::nullopt;
    // The line break before a delimiter belongs to the delimiter, so it must be part of the marker
    // or each value would end in a stray "\r\n".
    const std::string next_part = "\r\n" + *delimiter;
    // Bounds the memory that a part's headers can take when the blank line that ends them does not
    // come.
    constexpr std::size_t kMaxPartHead = 16 * 1024;
    MultipartBody out;
    while (true) {
        if (!w.want(2)) return std::nullopt;
        if (w.rest().substr(0, 2) == "--") return out;  // closing delimiter
        if (w.rest().substr(0, 2) != "\r\n") return std::nullopt;
        w.consume(2);
        std::string head;
        const bool head_ok = w.pass_until("\r\n\r\n", [&](std::string_view piece) {
            head.append(piece);
            return head.size() <= kMaxPartHead;
        });
        if (!head_ok) return std::nullopt;
        const PartHead h = parse_part_head(head);
        // Both are needed for a file. A part with a filename but no name goes to the other branch,
        // where it is read and dropped.
        if (h.name && h.filename) {
            auto file = SpooledFile::create();
            if (!file) return std::nullopt;
            if (!w.pass_until(next_part, [&](std::string_view piece) { return file->append(piece); }))
                return std::nullopt;
            // Closes the descriptor now, so that a body with many files does not keep one open for
            // each; the content is read later by its path.
            file->finish();
            // The content string stays empty and the last member points to the file.
            // parse_multipart does the reverse, so whoever uses an UploadedFile must handle both.
            out.files.push_back({*h.name, *h.filename, h.type, std::string(), std::move(file)});
        } else {
            std::string value;
            // The part is read even when it has no name, because the window has to reach the next
            // delimiter. A value held in memory may not exceed kDefaultBodyLimit, or the whole
            // body is refused.
            const bool ok = w.pass_until(next_part, [&](std::string_view piece) {
                value.append(piece);
                return value.size() <= kDefaultBodyLimit;
            });
            if (!ok) return std::nullopt;
            if (h.name) out.fields.emplace_back(*h.name, std::move(value));
        }
    }
}

// The counterpart of parse_multipart_file for a body in memory; a change to the accepted format
// must be made in both. File contents are copied out of `body`, so the result does not depend on
// it.
std::optional<MultipartBody> parse_multipart(std::string_view body, std::string_view content_type) {
    if (!starts_with_ci(trim_view(content_type), "multipart/form-data")) return std::nullopt;
    auto boundary = param_of(header_params(content_type), "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    const std::string delimiter = "--" + *boundary;

    MultipartBody out;
    size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += delimiter.size();
    while (true) {
        // `pos` stands just after a delimiter and so is at most body.size(), where substr gives an
        // empty view instead of throwing. A body that ends there matches neither test and is
        // refused.
        if (body.substr(pos, 2) == "--") return out;  // closing delimiter
        if (body.substr(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
        size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return std::nullopt;
        std::string_view head = body.substr(pos, head_end - pos);
        size_t data_start = head_end + 4;
        size_t next = body.find("\r\n" + delimiter, data_start);
        // Each part must be followed by another delimiter, so an upload cut off in the middle is
        // refused and not taken as a shorter file.
        if (next == std::string_view::npos) return std::nullopt;
        std::string_view data = body.substr(data_start, next - data_start);

        const PartHead h = parse_part_head(head);
        if (h.name) {
            if (h.filename) out.files.push_back({*h.name, *h.filename, h.type, std::string(data), nullptr});
            else out.fields.emplace_back(*h.name, std::string(data));
        }
        // Skips the line break and the delimiter: 2 + 5 bytes for "--abc".
        pos = next + 2 + delimiter.size();
    }
}

// Pieces without "=" are skipped and only the first "=" separates, so `a="x y"; b; c=1=2` gives a
// as x y and c as 1=2. Values are not percent-decoded.
Params parse_cookies(std::string_view header) {
    Params out;
    for (auto& piece : text::split(header, ";")) {
        std::string_view p = trim_view(piece);
        if (p.empty()) continue;
        size_t eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view value = trim_view(p.substr(eq + 1));
        // The size test keeps a value that is a single quote from counting as both the opening and
        // the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        out.emplace_back(std::string(trim_view(p.substr(0, eq))), std::string(value));
    }
    return out;
}

// Name and value are written as given, with no quoting or escaping, so the caller encodes what a
// cookie cannot hold. Without max_age the browser keeps the cookie for its session only.
std::string make_set_cookie(std::string_view name, std::string_view value, const CookieOptions& o) {
    std::string out;
    out.append(name).append("=").append(value);
    if (!o.path.empty()) out.append("; Path=").append(o.path);
    if (o.max_age) {
        out.append("; Max-Age=").append(std::to_string(*o.max_age));
        // A zero or negative age deletes the cookie; the date in the past says the same to clients
        // that only understand Expires.
        if (*o.max_age <= 0) out.append("; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
    }
    if (o.http_only) out.append("; HttpOnly");
    if (o.secure) out.append("; Secure");
    if (!o.same_site.empty()) out.append("; SameSite=").append(o.same_site);
    return out;
}

// Decodes the whole query string at each call and returns the first value of the name. For several
// fields, or repeated ones, call query_params once.
std::optional<std::string> Request::query(std::string_view name) const {
    for (auto& [k, v] : parse_urlencoded(raw_query))
        if (k == name) return v;
    return std::nullopt;
}

Params Request::query_params() const { return parse_urlencoded(raw_query); }

std::optional<std::string> Request::path_param(std::string_view name) const { return param_of(path_params, name); }

// Looks through every Cookie header, since a client may split its cookies over several; the first
// match wins.
std::optional<std::string> Request::cookie(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (!iequals(k, "Cookie")) continue;
        if (auto c = param_of(parse_cookies(v), name)) return c;
    }
    return std::nullopt;
}

std::optional<Json> Request::json() const {
    return json_utils::parse(body);
}

// A spooled body is read from its file, any other from `body`. Each call parses again and, for a
// spooled body, writes its file parts out again, so a handler that needs both fields and files
// should call this once and not form() and files().
std::optional<MultipartBody> Request::multipart() const {
    const std::string type = header("Content-Type").value_or("");
    if (body_file) return parse_multipart_file(body_file->path(), type);
    return parse_multipart(body, type);
}

// Every type other than multipart/form-data, even a missing one, is read as URL-encoded. A
// malformed multipart body gives no fields.
Params Request::form() const {
    std::string type = header("Content-Type").value_or("");
    if (starts_with_ci(trim_view(type), "multipart/form-data")) {
        auto parts = multipart();
        return parts ? parts->fields : Params{};
    }
    return parse_urlencoded(body);
}

// A malformed body and one without files both give an empty list; use multipart() to tell them
// apart.
std::vector<UploadedFile> Request::files() const {
    auto parts = multipart();
    // Moved out: a copy would hold every upload twice more for a moment.
    return parts ? std::move(parts->files) : std::vector<UploadedFile>{};
}

// Replaces every header of that name, whatever its case. For one that may appear several times,
// such as Set-Cookie, use add_header, or the earlier ones are lost.
void Response::set_header(std::string name, std::string value) {
    remove_header(name);
    headers.emplace_back(std::move(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

// Lets a later step fill in a header without overriding what the handler chose.
void Response::set_default_header(std::string name, std::string value) {
    if (!has_header(name)) headers.emplace_back(std::move(name), std::move(value));
}

void Response::remove_header(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

Response Response::json(int status, const Json& body) {
    Response r;
    r.status = status;
    // Compact output with UTF-8 left unescaped. With `replace`, invalid UTF-8 becomes the
    // replacement character; the default mode would throw while the answer is being built.
    r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

Response Response::text(int status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

Response Response::html(int status, std::string body) {
    return text(status, std::move(body), "text/html; charset=utf-8");
}

Response Response::redirect(std::string location, int status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Response Response::not_found() { return json(404, {{"detail", "Not Found"}}); }

// Gives 404 for a missing path, a folder or a file that cannot be read at this point. It does not
// check where the path lies; for a name taken from a request, pass the result of resolve_inside.
Response Response::from_file(const fs::path& path, std::string content_type) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return not_found();
    auto size = fs::file_size(path, ec);
    if (ec) return not_found();
    Response r;
    r.headers.emplace_back("Content-Type", content_type.empty() ? content_type_for(path) : std::move(content_type));
    if (size <= kInMemoryFileLimit) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return not_found();
        r.body.resize(size);
        in.read(r.body.data(), static_cast<std::streamsize>(size));
        // The file may have shrunk since its size was taken, so the body is cut to what was really
        // read.
        r.body.resize(static_cast<size_t>(in.gcount()));
    } else {
        // A larger file is not opened here: the body stays empty, and the path and size are left
        // for whoever sends the response.
        r.file = path;
        r.file_size = size;
    }
    return r;
}

// Goes by the last extension only, ignoring case: "FOTO.JPG" is image/jpeg, while "a.tar.gz" is
// looked up as ".gz" and gets the generic binary type. The content is never examined.
std::string content_type_for(const fs::path& path) {
    static const std::vector<std::pair<std::string_view, std::string_view>> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "application/javascript"},
        {".mjs", "application/javascript"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".xml", "application/xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".xls", "application/vnd.ms-excel"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".doc", "application/msword"},
        {".db", "application/octet-stream"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".mp4", "video/mp4"},
    };
    std::string ext = lower_ascii(path.extension().string());
    for (const auto& [e, t] : types)
        if (e == ext) return std::string(t);
    return "application/octet-stream";
}

// Joins a relative path to a root and gives a result only when it lies strictly below that root.
// The text is checked first, then the real location after links are followed; either check alone
// would miss cases. The target need not exist, so the caller still has to test for it.
std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return std::nullopt;
    // A NUL would end the path early in system calls, and the backslash and colon are separators
    // or drive marks on Windows.
    if (relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos ||
        relative.find(':') != std::string_view::npos)
        return std::nullopt;
    fs::path joined;
    for (const auto& segment : text::split(relative, "/")) {
        // Repeated and final slashes are ignored, so "a//b/" means "a/b", while "." and ".." are
        // refused outright and not resolved.
        if (segment.empty()) continue;
        if (segment == "." || segment == "..") return std::nullopt;
        joined /= segment;
    }
    if (joined.empty()) return std::nullopt;

    std::error_code ec;
    // Both sides are made canonical so that they can be compared: a root that is itself reached
    // through a link would otherwise never match its own files.
    fs::path base = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path target = fs::weakly_canonical(base / joined, ec);
    if (ec) return std::nullopt;
    // Compares whole path components, not characters: with the root /srv/files, the target
    // /srv/files2/a differs at the third component and is refused, though its text begins with the
    // root's.
    auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    if (b != base.end()) return std::nullopt;  // outside the root (a link pointing away)
    if (t == target.end()) return std::nullopt;  // the root itself
    return target;
}

// The text for the status line. A status not listed here goes out as "Unknown", so add a case when
// a handler starts to use a new one.
const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

// Takes the folder from UPLOAD_TMP_DIR if set and not empty, then the system's temporary folder,
// then /tmp. The folder is not created; if no file can be made in it the result is null, which
// callers must check.
std::shared_ptr<SpooledFile> SpooledFile::create() {
    std::error_code ec;
    fs::path folder;
    if (const char* set = std::getenv("UPLOAD_TMP_DIR"); set && *set) folder = set;
    else folder = fs::temp_directory_path(ec);
    if (folder.empty() || ec) folder = "/tmp";
    std::string name = (folder / "tavernil-corpo-XXXXXX").string();
    // mkostemp replaces the X's inside `name` itself, so afterwards `name` holds the real path.
    // O_CLOEXEC keeps the descriptor from passing to programs the server starts.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return nullptr;
    return std::shared_ptr<SpooledFile>(new SpooledFile(name, fd));
}

// Whoever needs the path must hold a shared_ptr to this object for as long as it is used, since
// the file goes with the last one. The error code form of remove is used because a destructor must
// not throw.
SpooledFile::~SpooledFile() {
    finish();
    std::error_code ec;
    fs::remove(path_, ec);
}

// Fails once finish() has been called. After a failed write the file may hold part of `bytes`.
bool SpooledFile::append(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        // write may take fewer bytes than asked: if it takes 5000 of 8192, the loop goes round for
        // the other 3192. An interruption by a signal is not an error and is tried again.
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        // Counted after each successful write, so size_ matches what reached the file even when a
        // later write fails.
        size_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

// May be called more than once: the -1 keeps the destructor from closing a number that the system
// may have given to another file since.
void SpooledFile::finish() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Loads everything written so far into memory, so it suits only bodies known to be small enough.
// If the file cannot be opened the result is empty, and if it is shorter than size_ the rest is
// cut off.
std::string SpooledFile::read() const {
    std::ifstream in(path_, std::ios::binary);
    std::string out(static_cast<std::size_t>(size_), '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

}  // namespace server
