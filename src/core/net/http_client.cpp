#include "core/net/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <mutex>

namespace http_client {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string* body = nullptr;
    std::FILE* file = nullptr;
    std::size_t max = 0;
    bool too_large = false;
    bool write_failed = false;
};

size_t on_body(char* p, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    if (s->file) {
        if (std::fwrite(p, 1, len, s->file) != len) {
            s->write_failed = true;
            return 0;
        }
        return len;
    }
    if (s->body->size() + len > s->max) {
        s->too_large = true;
        return 0;
    }
    s->body->append(p, len);
    return len;
}

struct Source {
    const std::string* memory = nullptr;
    std::size_t offset = 0;
    std::FILE* file = nullptr;
};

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
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const std::string line(p, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after a 100 Continue): the headers start again.
        reply->headers.clear();
        const auto first = line.find(' ');
        const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
        reply->reason = second == std::string::npos ? "" : trim(line.substr(second + 1));
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos)
        reply->headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return size * n;
}

struct Handle {
    CURL* c = curl_easy_init();
    curl_slist* headers = nullptr;
    std::FILE* in = nullptr;
    std::FILE* out = nullptr;
    ~Handle() {
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        curl_slist_free_all(headers);
        if (c) curl_easy_cleanup(c);
    }
};

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

std::optional<Json> Reply::json() const { return json_utils::parse(body); }

Reply perform(const Request& request) {
    global_init();
    Reply r;
    Handle h;
    if (!h.c) {
        r.error = "curl indisponível";
        return r;
    }
    for (const auto& [k, v] : request.headers) h.headers = curl_slist_append(h.headers, (k + ": " + v).c_str());
    // Nothing of libcurl's own: no "Expect: 100-continue", no form content type.
    h.headers = curl_slist_append(h.headers, "Expect:");
    bool has_type = false;
    for (const auto& [k, v] : request.headers) has_type = has_type || lower(k) == "content-type";
    if (!has_type) h.headers = curl_slist_append(h.headers, "Content-Type:");

    CURL* c = h.c;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout_seconds * 1000));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);

    Source source{&request.body};
    const bool sends_body = request.upload_file || !request.body.empty() || request.method == "POST" ||
                            request.method == "PUT" || request.method == "PATCH";
    if (request.upload_file) {
        h.in = std::fopen(request.upload_file->c_str(), "rb");
        if (!h.in) {
            r.error = "não foi possível abrir " + request.upload_file->string();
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
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);

    Sink sink{&r.body, nullptr, request.max_body};
    if (request.download_to) {
        h.out = std::fopen(request.download_to->c_str(), "wb");
        if (!h.out) {
            r.error = "não foi possível gravar " + request.download_to->string();
            return r;
        }
        sink.file = h.out;
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(c);
    if (h.out && std::fclose(h.out) != 0) sink.write_failed = true;
    h.out = nullptr;
    if (sink.too_large) r.error = "resposta maior que o limite";
    else if (sink.write_failed) r.error = "falha ao gravar a resposta";
    else if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    if (!r.error.empty()) r.status = r.status ? r.status : 0;
    return r;
}

Reply post_json(const std::string& url, const Json& body, Headers headers, double timeout_seconds) {
    headers.emplace_back("Content-Type", "application/json");
    return perform({.method = "POST",
                    .url = url,
                    .headers = std::move(headers),
                    .body = json_utils::dumps(body),
                    .timeout_seconds = timeout_seconds});
}

}  // namespace http_client
