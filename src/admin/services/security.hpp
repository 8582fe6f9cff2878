#pragma once
// Password hashes, the client address of a login and the in-memory throttle of
// failed logins, shared by every login of the hosted administration.
//
// Stored hash forms (all verified by verify_password):
//   "scrypt$n=16384,r=8,p=1$<salt>$<key>"  written now: its parameters travel
//                                           with it (Base64 salt and key);
//   "scrypt$<salt>$<key>"                   older: N 16,384, r 8, p 1;
//   "<salt>:<sha256 hex of salt + password>" oldest, verified, never written.
// Every derivation waits for one of SCRYPT_MAX_PARALLEL slots (default: the
// machine's cores), so a burst of logins cannot take 16 MiB per thread at once.
//
// Nothing here logs a password, a hash or a key.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text/json_utils.hpp"
#include "server/web/http.hpp"

namespace security {

inline constexpr std::string_view SCRYPT_PREFIX = "scrypt$";
inline constexpr std::string_view SCRYPT_PARAMS = "n=16384,r=8,p=1";

// A new hash of the password in the current form (fresh 16-byte salt), or ""
// when the random source or the derivation fails (logged): "" never verifies.
std::string hash_password(std::string_view password);

// True when the password matches the stored hash in one of the forms above;
// false for an empty password, an empty or malformed hash, parameters out of
// bounds (n a power of 2 from 2^10, r 1..16, p 1..4, 128·n·r at most 64 MiB,
// key 16..64 bytes) or a failing derivation. Keys compare in constant time.
bool verify_password(std::string_view stored_hash, std::string_view password);

// A login whose account has no usable hash (unknown e-mail, no master
// password) still pays one derivation, against a fixed hash nobody's password
// matches, so it answers in a wrong password's time. Nothing stored or empty:
// that derivation and false; else verify_password.
bool verify_password_or_dummy(const std::optional<std::string>& stored_hash, std::string_view password);

// True when the text is one of the scrypt forms (not checked further).
bool is_scrypt_hash(std::string_view stored);

// The limit of derivations at once (SCRYPT_MAX_PARALLEL, read at each
// derivation; default and fallback the number of cores) and the most that ran
// at once since the last reset_scrypt_peak().
int scrypt_max_parallel();
int scrypt_peak_parallel();
void reset_scrypt_peak();

// The client address of a login: the request's client address (the peer, or
// the forwarded address a trusted proxy added), "unknown" when there is none.
std::string client_ip(const server::Request& request);

// The failures of one key inside a sliding window; locked at max_attempts.
// Keys are built from parts: an absent part is skipped, the others trimmed and
// lower-cased, joined by "|". Every operation takes the guard's mutex for its
// whole prune-read-change sequence. Past 10,000 keys the expired ones are
// swept; past 100,000 the key whose last failure is oldest is dropped.
class LoginGuard {
public:
    using Clock = std::function<double()>;  // epoch seconds
    using Parts = std::initializer_list<std::optional<std::string_view>>;

    static constexpr std::size_t kSweepAbove = 10000;
    static constexpr std::size_t kMaxKeys = 100000;

    explicit LoginGuard(int max_attempts = 5, double window_seconds = 900, Clock clock = {});
    LoginGuard(const LoginGuard&) = delete;
    LoginGuard& operator=(const LoginGuard&) = delete;

    static std::string key(Parts parts);

    bool is_locked(Parts parts);
    // 0 without failures; else the window minus the age of the oldest failure
    // kept, truncated, never below 0.
    long remaining_seconds(Parts parts);
    void record_failure(Parts parts);
    void reset(Parts parts);

    int max_attempts() const { return max_attempts_; }
    double window_seconds() const { return window_; }
    std::size_t key_count();

private:
    struct Entry {
        std::vector<double> failures;  // oldest first, at most max_attempts
        std::list<const std::string*>::iterator age;
    };
    using Map = std::unordered_map<std::string, Entry>;

    double now() const;
    Map::iterator prune(const std::string& k, double now);
    void erase(Map::iterator it);
    void bound(double now);

    int max_attempts_;
    double window_;
    Clock clock_;
    std::mutex mutex_;
    Map keys_;
    std::list<const std::string*> by_age_;  // least recently failed first
};

// The one guard of every login (5 failures in 900 s), and the operator's
// company-creation guard (10 calls per address in 3,600 s).
LoginGuard& login_guard();
LoginGuard& creation_guard();
// One company creation from the address: false while its guard is locked,
// else the call is counted and true.
bool creation_allowed(std::string_view address);

// A login attempt as the throttle keys it. `scope` sets apart logins with a
// key of their own ("admin" for the operator); companies leave it out.
struct LoginAttempt {
    std::optional<std::string> scope;
    std::string email;    // as typed
    std::string address;  // client_ip
};

// Every login's throttle: the attempt's own key (scope, e-mail, address) in
// login_guard, plus the address alone (LOGIN_MAX_FAILURES_PER_ADDRESS, 30 in
// 900 s) and the e-mail alone (LOGIN_MAX_FAILURES_PER_EMAIL, 20 in 900 s), so
// neither many e-mails from one address nor one e-mail from many addresses
// gets unlimited tries. Locked when any key is; a success resets only the
// attempt's own key.
class LoginThrottle {
public:
    LoginThrottle(LoginGuard& attempt_guard, int max_per_address, int max_per_email, double window_seconds = 900,
                  LoginGuard::Clock clock = {});

    bool is_locked(const LoginAttempt& a);
    // The largest wait of the keys that lock (so the wait until the attempt
    // is heard again); without a lock, the attempt key's own count.
    long remaining_seconds(const LoginAttempt& a);
    void record_failure(const LoginAttempt& a);
    void reset(const LoginAttempt& a);

    LoginGuard& attempt_guard() { return attempt_; }
    LoginGuard& address_guard() { return address_; }
    LoginGuard& email_guard() { return email_; }

private:
    LoginGuard& attempt_;
    LoginGuard address_;
    LoginGuard email_;
};

LoginThrottle& login_throttle();

// App passwords at rest: the company's "app_passwords" JSON text {slug: hash}.
// From an object (or its JSON text) of slug to typed password: values trimmed,
// empty ones dropped, plain values hashed, values already hashed kept; "" when
// none is left. Nothing when a hash cannot be made (nothing is then stored).
std::optional<std::string> hash_app_passwords(const Json& passwords);
// True when the typed password (trimmed, never empty) matches the slug's
// stored value: a hash through verify_password, an older file's plain value
// in constant time. `stored` is the JSON text or the object.
bool app_password_matches(const Json& stored, std::string_view slug, std::string_view typed);
// The stored object of the app passwords ({} when absent or unreadable).
Json app_passwords_object(const Json& stored);

}  // namespace security
