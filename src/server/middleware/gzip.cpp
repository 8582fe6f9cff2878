/*
 * Compresses response bodies after the inner layers have produced them. The checks on the response
 * and on Accept-Encoding come first, so deflate runs only for a body that may be sent packed. A
 * packed body gets Content-Encoding and a Vary entry, which keeps caches from mixing the two
 * forms. If compression fails, the response goes back unchanged.
 */
#include "server/middleware/gzip.hpp"

#include <zlib.h>

#include "core/text/text_utils.hpp"

namespace server::middleware {

namespace {

bool already_compressed(std::string_view content_type) {
    std::string t = text::lower(content_type);
    // SVG is text and still shrinks, so "image/svg+xml" gives false while "image/png" gives true.
    if (t.starts_with("image/")) return !t.starts_with("image/svg");
    for (const char* kind : {"video/", "audio/", "application/zip", "application/gzip", "application/x-gzip",
                             "application/x-7z", "application/x-rar", "font/woff"})
        if (t.starts_with(kind)) return true;
    return false;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
    for (const auto& item : text::split(accept_encoding, ",")) {
        auto parts = text::split(item, ";");
        std::string coding = text::lower(text::trim(parts[0]));
        if (coding != "gzip" && coding != "*") continue;
        // A coding without a quality counts as 1 and an unreadable quality as 0: "br, gzip;q=0.5"
        // is accepted, "gzip;q=0" alone is not.
        double q = 1.0;
        for (size_t i = 1; i < parts.size(); ++i) {
            std::string p = text::trim(parts[i]);
            if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') q = text::parse_double(p.substr(2)).value_or(0);
        }
        if (q > 0) return true;
    }
    return false;
}

std::optional<std::string> gzip_compress(std::string_view data, int level) {
    z_stream zs{};
    // 15 asks for the largest window, and the added 16 makes zlib write a gzip header and trailer
    // instead of its own.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    std::string out;
    // Room for the worst case lets the single Z_FINISH call below complete; any result but
    // Z_STREAM_END is a failure.
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    const size_t written = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    return out;
}

Response GZipMiddleware::operator()(Request& request, const Next& next) const {
    Response r = next(request);
    if (r.file || r.body.size() < minimum_size_ || r.status == 204 || r.status == 304) return r;
    auto accept = request.header("Accept-Encoding");
    if (!accept || !accepts_gzip(*accept)) return r;
    if (r.has_header("Content-Encoding") || already_compressed(r.header("Content-Type").value_or(""))) return r;
    auto packed = gzip_compress(r.body);
    if (!packed) return r;
    r.body = std::move(*packed);
    r.set_header("Content-Encoding", "gzip");
    if (auto vary = r.header("Vary"); vary && !vary->empty()) {
        if (!text::contains(text::lower(*vary), "accept-encoding")) r.set_header("Vary", *vary + ", Accept-Encoding");
    } else {
        r.set_header("Vary", "Accept-Encoding");
    }
    return r;
}

}  // namespace server::middleware
