/*
 * Judges a request by the host in its Origin, or in its Referer when there is no Origin, against
 * the hosts this server answers to. Both sides go through host_of, so scheme and port play no
 * part. The public host is shared by the process, guarded by a reader-writer lock and replaceable
 * while requests run.
 */
#include "server/web/request_origin.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"
#include "server/web/server_config.hpp"

namespace server::request_origin {

namespace {

std::shared_mutex& public_mutex() {
    static std::shared_mutex m;
    return m;
}
std::string& public_host() {
    static std::string h =
        host_of(platform::get_env("PUBLIC_URL").value_or(std::string(server_config::DEFAULT_PUBLIC_URL)));
    return h;
}

}  // namespace

std::string host_of(std::string_view s) {
    if (const auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
    s = s.substr(0, s.find_first_of("/?#"));
    if (const auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
    if (s.starts_with('[')) {
        const auto close = s.find(']');
        return close == std::string_view::npos ? "" : text::lower(s.substr(0, close + 1));
    }
    return text::lower(s.substr(0, s.find(':')));
}

void set_public_url(std::string_view url) {
    std::string h = host_of(url);
    std::unique_lock lock(public_mutex());
    public_host() = std::move(h);
}

RequestOrigin request_origin(const Request& request) {
    std::string public_h;
    {
        std::shared_lock lock(public_mutex());
        public_h = public_host();
    }
    const std::string own = host_of(request.header("Host").value_or(""));
    const std::string forwarded = [&] {
        const std::string v = request.header("X-Forwarded-Host").value_or("");
        return host_of(text::trim(std::string_view(v).substr(0, v.find(','))));
    }();
    const auto judged = [&](std::string_view url) {
        const std::string h = host_of(url);
        // An empty host is foreign even when our own headers are empty too.
        const bool ours = !h.empty() && (h == own || h == forwarded || h == public_h);
        return ours ? RequestOrigin::Same : RequestOrigin::Foreign;
    };
    if (const auto origin = request.header("Origin")) return judged(*origin);
    if (const auto referer = request.header("Referer")) return judged(*referer);
    return RequestOrigin::Unsaid;
}

bool is_safe_method(std::string_view method) {
    const std::string m = text::lower(method);
    return m == "get" || m == "head" || m == "options";
}

}  // namespace server::request_origin
