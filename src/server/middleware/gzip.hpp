#pragma once
// Layer 7: gzip for answers of at least `minimum_size` bytes when the client
// accepts it. Already-compressed kinds (images, archives, media), streamed
// files and answers that carry their own encoding go out as they are.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/web/app.hpp"

namespace server::middleware {

// True when "Accept-Encoding" offers gzip (or "*") with a quality above zero.
bool accepts_gzip(std::string_view accept_encoding);

// The gzip member of the data; nothing when compression fails.
std::optional<std::string> gzip_compress(std::string_view data, int level = 6);

class GZipMiddleware {
public:
    explicit GZipMiddleware(std::size_t minimum_size = 800) : minimum_size_(minimum_size) {}
    Response operator()(Request& request, const Next& next) const;

private:
    std::size_t minimum_size_;
};

}  // namespace server::middleware
