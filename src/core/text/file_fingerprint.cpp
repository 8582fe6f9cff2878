#include "core/text/file_fingerprint.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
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

// The digest, fetched once: an implicit fetch on every use costs more than
// hashing the samples.
const EVP_MD* md5() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md ? md : EVP_md5();
}

struct DigestCtx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~DigestCtx() { EVP_MD_CTX_free(p); }
};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// MD5 of the sampled bytes of an open file; nothing when it cannot be read.
std::optional<std::string> sample_digest(int fd, std::uintmax_t size) {
    DigestCtx ctx;
    if (!ctx.p || EVP_DigestInit_ex(ctx.p, md5(), nullptr) != 1) return std::nullopt;
    char buf[SAMPLE_BYTES];
    auto take = [&](off_t at) -> bool {
        std::size_t got = 0;
        while (got < SAMPLE_BYTES) {
            const ssize_t n = ::pread(fd, buf + got, SAMPLE_BYTES - got, at + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return EVP_DigestUpdate(ctx.p, buf, got) == 1;
    };
    if (!take(0)) return std::nullopt;
    if (size > 2 * SAMPLE_BYTES && !take(static_cast<off_t>(size - SAMPLE_BYTES))) return std::nullopt;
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
    // One open and one status of the open file: size, time and sampled bytes
    // all come from the same file even when it is being replaced.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return abs + "|missing";
    const auto ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    const auto digest = sample_digest(file.fd, size);
    if (!digest) return abs + "|missing";
    return abs + "|" + std::to_string(ns) + "|" + std::to_string(size) + "|" + *digest;
}

}  // namespace file_fingerprint
