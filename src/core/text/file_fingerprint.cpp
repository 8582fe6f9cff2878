#include "core/text/file_fingerprint.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

namespace file_fingerprint {

namespace {

std::string hex(const unsigned char* bytes, unsigned int n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

struct DigestCtx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~DigestCtx() { EVP_MD_CTX_free(p); }
};

// MD5 of the sampled bytes; nothing when the file cannot be read.
std::optional<std::string> sample_digest(const fs::path& path, std::uintmax_t size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    DigestCtx ctx;
    if (!ctx.p || EVP_DigestInit_ex(ctx.p, EVP_md5(), nullptr) != 1) return std::nullopt;
    char buf[SAMPLE_BYTES];
    auto take = [&](std::streamoff at) -> bool {
        in.seekg(at);
        in.read(buf, static_cast<std::streamsize>(SAMPLE_BYTES));
        const auto got = in.gcount();
        in.clear();
        return EVP_DigestUpdate(ctx.p, buf, static_cast<std::size_t>(got)) == 1;
    };
    if (!take(0)) return std::nullopt;
    if (size > 2 * SAMPLE_BYTES && !take(static_cast<std::streamoff>(size - SAMPLE_BYTES))) return std::nullopt;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.p, md, &len) != 1) return std::nullopt;
    return hex(md, len);
}

}  // namespace

std::string absolute_key(const fs::path& path) {
    std::error_code ec;
    fs::path a = fs::absolute(path, ec);
    return (ec ? path : a).lexically_normal().string();
}

std::string fingerprint(const fs::path& path) {
    const std::string abs = absolute_key(path);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return abs + "|missing";
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) return abs + "|missing";
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                        .count();
    const auto digest = sample_digest(path, size);
    if (!digest) return abs + "|missing";
    return abs + "|" + std::to_string(ns) + "|" + std::to_string(size) + "|" + *digest;
}

}  // namespace file_fingerprint
