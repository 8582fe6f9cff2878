/*
 * Sends one blocking HTTP request through a curl handle created and freed within the call. Curl
 * passes the answer's bytes to on_body, which gathers them in the reply. The status is read only
 * after a successful transfer, so on failure it stays 0 while the body may hold what had already
 * arrived.
 */
#include "server/web/outgoing_http.hpp"

#include <curl/curl.h>

namespace server::outgoing_http {

namespace {

// Answers above this size are cut off: nothing the server asks for is that large.
constexpr size_t kMaxBody = 32u * 1024 * 1024;

// Returning fewer bytes than were offered makes curl abort, so an answer over the cap ends as a
// transport error, not as a shortened success.
size_t on_body(char* p, size_t size, size_t n, void* user) {
    auto* out = static_cast<std::string*>(user);
    if (out->size() + size * n > kMaxBody) return 0;
    out->append(p, size * n);
    return size * n;
}

}  // namespace

Reply request(const std::string& method, const std::string& url,
              const std::vector<std::pair<std::string, std::string>>& headers, double timeout_seconds,
              const std::string& body) {
    Reply r;
    CURL* c = curl_easy_init();
    if (!c) {
        r.error = "curl indisponível";
        return r;
    }
    // Curl keeps pointers to this list and to the body without copying them, so both must outlive
    // curl_easy_perform.
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty() || method == "POST" || method == "PUT") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_seconds * 1000));
    // Keeps curl from using signals for timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    else curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return r;
}

}  // namespace server::outgoing_http
