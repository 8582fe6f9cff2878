#include "admin/services/security.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "core/platform/platform.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text_utils.hpp"
#include "server/web/structured_logging.hpp"

namespace security {

namespace {

const server::structured_logging::StructuredLogger& log() {
    static const server::structured_logging::StructuredLogger l("Tavernil.security");
    return l;
}

struct ScryptParams {
    std::uint64_t n = 16384, r = 8, p = 1;
};

constexpr std::uint64_t kMaxScryptBytes = 64ull * 1024 * 1024;  // 128·n·r
constexpr std::size_t kMinKey = 16, kMaxKey = 64, kMaxSalt = 64;

bool params_in_bounds(const ScryptParams& s) {
    const bool power_of_two = s.n >= 1024 && (s.n & (s.n - 1)) == 0;
    return power_of_two && s.r >= 1 && s.r <= 16 && s.p >= 1 && s.p <= 4 && 128 * s.n * s.r <= kMaxScryptBytes;
}

// ---- derivation slots ----

struct Slots {
    std::mutex m;
    std::condition_variable cv;
    int in_flight = 0;
    int peak = 0;
};
Slots& slots() {
    static Slots s;
    return s;
}

int cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// glibc raises its mmap threshold after a large block is freed, so the next
// derivations' 16 MiB would come from per-thread heaps that keep the memory
// resident after use: a burst of logins on many threads would leave one
// block per thread. A fixed threshold keeps every such block mapped and
// unmapped on its own, so only the derivations running hold memory.
void keep_large_blocks_mapped() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024); });
#endif
}

class SlotHold {
public:
    SlotHold() {
        keep_large_blocks_mapped();
        const int limit = scrypt_max_parallel();
        std::unique_lock lock(slots().m);
        slots().cv.wait(lock, [&] { return slots().in_flight < limit; });
        ++slots().in_flight;
        slots().peak = std::max(slots().peak, slots().in_flight);
    }
    ~SlotHold() {
        {
            std::lock_guard lock(slots().m);
            --slots().in_flight;
        }
        slots().cv.notify_one();
    }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
};

std::optional<std::string> derive(std::string_view password, std::string_view salt, const ScryptParams& s,
                                  std::size_t key_length) {
    // OpenSSL needs B (128·r·p) and V (128·r·(n+2)) below maxmem; a little more for its own use.
    const std::uint64_t maxmem = 128 * s.r * (s.n + 2) + 128 * s.r * s.p + 1024 * 1024;
    std::string key(key_length, '\0');
    SlotHold slot;
    const int ok =
        EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                       salt.size(), s.n, s.r, s.p, maxmem, reinterpret_cast<unsigned char*>(key.data()), key.size());
    if (ok != 1) return std::nullopt;
    return key;
}

// Standard Base64 with padding, nothing else: the decoded bytes must encode
// back to exactly the text.
std::optional<std::string> strict_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string bytes = encoding::base64_decode(text);
    if (encoding::base64_encode(bytes) != text) return std::nullopt;
    return bytes;
}

bool equal_bytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 9 || !text::is_ascii_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    return std::stoull(std::string(s));
}

// "n=<N>,r=<r>,p=<p>", exactly these three in this order.
std::optional<ScryptParams> parse_params(std::string_view text) {
    const auto items = text::split(text, ",");
    if (items.size() != 3) return std::nullopt;
    const char* names[] = {"n=", "r=", "p="};
    std::uint64_t values[3];
    for (int i = 0; i < 3; ++i) {
        std::string_view item = items[i];
        if (item.substr(0, 2) != names[i]) return std::nullopt;
        auto v = decimal(item.substr(2));
        if (!v) return std::nullopt;
        values[i] = *v;
    }
    return ScryptParams{values[0], values[1], values[2]};
}

bool verify_scrypt(std::string_view stored, std::string_view password) {
    const auto pieces = text::split(stored, "$");
    ScryptParams params;
    std::size_t salt_at = 1;
    if (pieces.size() == 4) {
        auto p = parse_params(pieces[1]);
        if (!p) return false;
        params = *p;
        salt_at = 2;
    } else if (pieces.size() != 3) {
        return false;
    }
    if (!params_in_bounds(params)) return false;
    const auto salt = strict_base64(pieces[salt_at]);
    const auto key = strict_base64(pieces[salt_at + 1]);
    if (!salt || !key || salt->size() > kMaxSalt || key->size() < kMinKey || key->size() > kMaxKey) return false;
    const auto derived = derive(password, *salt, params, key->size());
    return derived && equal_bytes(*derived, *key);
}

std::string sha256_hex(std::string_view data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool verify_legacy(std::string_view stored, std::string_view password) {
    const auto pieces = text::split(stored, ":");
    if (pieces.size() != 2) return false;
    return equal_bytes(sha256_hex(pieces[0] + std::string(password)), pieces[1]);
}

// A hash of random bytes nobody ever typed: what an unknown account is checked against.
const std::string& dummy_hash() {
    static const std::string h =
        "scrypt$n=16384,r=8,p=1$GqkCSAWFmkqzSxOy+3tDvQ==$"
        "xXqgR3rQVK1Wecj6KTdQ6ru0EvuB4iBunQa/TuyACds=";
    return h;
}

std::string_view trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// Lower case of a key part; e-mails and addresses are nearly always ASCII,
// which needs no case table.
void append_folded(std::string& out, std::string_view part) {
    if (std::all_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : part) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return;
    }
    out += text::lower(part);
}

double system_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int env_limit(const char* name, int fallback) {
    auto v = text::parse_int(platform::get_env(name).value_or(""));
    return v && *v > 0 && *v <= 1000000 ? static_cast<int>(*v) : fallback;
}

std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

}  // namespace

// ---- hashes ----

std::string hash_password(std::string_view password) {
    unsigned char salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) {
        log().error("Gerador aleatório indisponível para o hash de senha");
        return "";
    }
    const std::string salt_bytes(reinterpret_cast<const char*>(salt), sizeof salt);
    const auto key = derive(password, salt_bytes, ScryptParams{}, 32);
    if (!key) {
        log().error("Falha ao derivar o hash de senha");
        return "";
    }
    return std::string(SCRYPT_PREFIX) + std::string(SCRYPT_PARAMS) + "$" + encoding::base64_encode(salt_bytes) + "$" +
           encoding::base64_encode(*key);
}

bool verify_password(std::string_view stored_hash, std::string_view password) {
    try {
        if (stored_hash.empty() || password.empty()) return false;
        if (stored_hash.substr(0, SCRYPT_PREFIX.size()) == SCRYPT_PREFIX) return verify_scrypt(stored_hash, password);
        return verify_legacy(stored_hash, password);
    } catch (...) {
        return false;
    }
}

bool verify_password_or_dummy(const std::optional<std::string>& stored_hash, std::string_view password) {
    if (password.empty()) return false;
    if (!stored_hash || stored_hash->empty()) {
        verify_password(dummy_hash(), password);
        return false;
    }
    return verify_password(*stored_hash, password);
}

bool is_scrypt_hash(std::string_view stored) { return stored.substr(0, SCRYPT_PREFIX.size()) == SCRYPT_PREFIX; }

int scrypt_max_parallel() { return env_limit("SCRYPT_MAX_PARALLEL", cores()); }

int scrypt_peak_parallel() {
    std::lock_guard lock(slots().m);
    return slots().peak;
}

void reset_scrypt_peak() {
    std::lock_guard lock(slots().m);
    slots().peak = slots().in_flight;
}

std::string client_ip(const server::Request& request) {
    const std::string ip = text::trim(request.client_ip);
    return ip.empty() ? "unknown" : ip;
}

// ---- LoginGuard ----

LoginGuard::LoginGuard(int max_attempts, double window_seconds, Clock clock)
    : max_attempts_(std::max(1, max_attempts)), window_(window_seconds), clock_(std::move(clock)) {}

double LoginGuard::now() const { return clock_ ? clock_() : system_now(); }

std::string LoginGuard::key(Parts parts) {
    std::string k;
    bool first = true;
    for (const auto& p : parts) {
        if (!p) continue;
        if (!first) k += '|';
        append_folded(k, trimmed(*p));
        first = false;
    }
    return k;
}

void LoginGuard::erase(Map::iterator it) {
    by_age_.erase(it->second.age);
    keys_.erase(it);
}

LoginGuard::Map::iterator LoginGuard::prune(const std::string& k, double t) {
    auto it = keys_.find(k);
    if (it == keys_.end()) return it;
    auto& f = it->second.failures;
    f.erase(f.begin(), std::find_if(f.begin(), f.end(), [&](double at) { return t - at < window_; }));
    if (f.empty()) {
        erase(it);
        return keys_.end();
    }
    return it;
}

// Keys nobody uses again would otherwise stay until the process ends.
void LoginGuard::bound(double t) {
    if (keys_.size() > kSweepAbove) {
        while (!by_age_.empty()) {
            auto it = keys_.find(*by_age_.front());
            if (t - it->second.failures.back() < window_) break;
            erase(it);
        }
    }
    while (keys_.size() > kMaxKeys) erase(keys_.find(*by_age_.front()));
}

bool LoginGuard::is_locked(Parts parts) {
    const std::string k = key(parts);
    std::lock_guard lock(mutex_);
    auto it = prune(k, now());
    return it != keys_.end() && static_cast<int>(it->second.failures.size()) >= max_attempts_;
}

long LoginGuard::remaining_seconds(Parts parts) {
    const std::string k = key(parts);
    std::lock_guard lock(mutex_);
    const double t = now();
    auto it = prune(k, t);
    if (it == keys_.end()) return 0;
    const double left = window_ - (t - it->second.failures.front());
    return left <= 0 ? 0 : static_cast<long>(left);
}

void LoginGuard::record_failure(Parts parts) {
    const std::string k = key(parts);
    std::lock_guard lock(mutex_);
    const double t = now();
    auto it = prune(k, t);
    if (it == keys_.end()) {
        it = keys_.try_emplace(k).first;
        it->second.age = by_age_.insert(by_age_.end(), &it->first);
    } else {
        by_age_.splice(by_age_.end(), by_age_, it->second.age);
    }
    auto& f = it->second.failures;
    // Only the newest max_attempts decide the lock; older ones would only understate the wait.
    if (static_cast<int>(f.size()) >= max_attempts_) f.erase(f.begin());
    f.push_back(t);
    bound(t);
}

void LoginGuard::reset(Parts parts) {
    const std::string k = key(parts);
    std::lock_guard lock(mutex_);
    if (auto it = keys_.find(k); it != keys_.end()) erase(it);
}

std::size_t LoginGuard::key_count() {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

LoginGuard& login_guard() {
    static LoginGuard g(5, 900);
    return g;
}

LoginGuard& creation_guard() {
    static LoginGuard g(10, 3600);
    return g;
}

bool creation_allowed(std::string_view address) {
    if (creation_guard().is_locked({"create-company", address})) return false;
    creation_guard().record_failure({"create-company", address});
    return true;
}

// ---- LoginThrottle ----

LoginThrottle::LoginThrottle(LoginGuard& attempt_guard, int max_per_address, int max_per_email, double window_seconds,
                             LoginGuard::Clock clock)
    : attempt_(attempt_guard),
      address_(max_per_address, window_seconds, clock),
      email_(max_per_email, window_seconds, clock) {}

bool LoginThrottle::is_locked(const LoginAttempt& a) {
    return attempt_.is_locked({a.scope, a.email, a.address}) || address_.is_locked({a.address}) ||
           email_.is_locked({a.scope, a.email});
}

long LoginThrottle::remaining_seconds(const LoginAttempt& a) {
    // The wait until every lock has cleared: a key that does not lock holds nobody up.
    long wait = 0;
    bool locked = false;
    auto consider = [&](LoginGuard& g, LoginGuard::Parts parts) {
        if (!g.is_locked(parts)) return;
        locked = true;
        wait = std::max(wait, g.remaining_seconds(parts));
    };
    consider(attempt_, {a.scope, a.email, a.address});
    consider(address_, {a.address});
    consider(email_, {a.scope, a.email});
    return locked ? wait : attempt_.remaining_seconds({a.scope, a.email, a.address});
}

void LoginThrottle::record_failure(const LoginAttempt& a) {
    attempt_.record_failure({a.scope, a.email, a.address});
    address_.record_failure({a.address});
    email_.record_failure({a.scope, a.email});
}

void LoginThrottle::reset(const LoginAttempt& a) { attempt_.reset({a.scope, a.email, a.address}); }

LoginThrottle& login_throttle() {
    static LoginThrottle t(login_guard(), env_limit("LOGIN_MAX_FAILURES_PER_ADDRESS", 30),
                           env_limit("LOGIN_MAX_FAILURES_PER_EMAIL", 20));
    return t;
}

// ---- app passwords ----

Json app_passwords_object(const Json& stored) {
    if (stored.is_object()) return stored;
    if (!stored.is_string()) return Json::object();
    auto j = json_utils::parse(stored.get<std::string>());
    return j && j->is_object() ? *j : Json::object();
}

std::optional<std::string> hash_app_passwords(const Json& passwords) {
    Json out = Json::object();
    const Json given = app_passwords_object(passwords);
    for (auto it = given.begin(); it != given.end(); ++it) {
        const std::string value = text::trim(text_of(it.value()));
        if (value.empty()) continue;
        if (is_scrypt_hash(value)) {
            out[it.key()] = value;
            continue;
        }
        const std::string hashed = hash_password(value);
        // Never drop a password (the app would open without one) nor keep it plain.
        if (hashed.empty()) return std::nullopt;
        out[it.key()] = hashed;
    }
    return out.empty() ? std::string() : json_utils::dumps(out);
}

bool app_password_matches(const Json& stored, std::string_view slug, std::string_view typed) {
    try {
        const std::string given = text::trim(typed);
        if (given.empty() || slug.empty()) return false;
        const Json all = app_passwords_object(stored);
        auto it = all.find(std::string(slug));
        if (it == all.end()) return false;
        const std::string value = text::trim(text_of(*it));
        if (value.empty()) return false;
        if (is_scrypt_hash(value)) return verify_password(value, given);
        // An older file keeps the password itself: compare digests, so neither
        // the contents nor the length shows in the time taken.
        unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), a);
        SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), b);
        return CRYPTO_memcmp(a, b, sizeof a) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace security
