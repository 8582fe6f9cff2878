// Password hashes in their three stored forms, the bounds a stored hash must
// keep, the derivation slots, the login guard's sliding window and its bound,
// the throttle's address and e-mail keys, and app passwords at rest.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "admin/services/security.hpp"
#include "support/test_env.hpp"

namespace {

namespace sec = security;

// Python's hashlib.scrypt of "senha-123" over the salt bytes 0..15.
const std::string kSalt = "AAECAwQFBgcICQoLDA0ODw==";
const std::string kKey32 = "RHnvaHIrI9cYKMsaYIjeXsPzmRBXiy2xzvXiF6wujMk=";
// Its first 32 bytes equal the key above: the last step of scrypt is PBKDF2 with SHA-256, which
// puts out blocks of 32 bytes, so a longer key extends a shorter one.
const std::string kKey64 = "RHnvaHIrI9cYKMsaYIjeXsPzmRBXiy2xzvXiF6wujMlOOL4Soffzyk3cWSfgxkAEm+3QQO1r4muM4lBt6Bx/cQ==";
// The same with n 1024, r 1, p 4 and a 16-byte key.
const std::string kKeySmall = "lJDgXwp/jc/q1cUp9riVSg==";

TEST(Security, VerifyPasswordTable) {
    struct Case {
        const char* name;
        std::string hash, password;
        bool expected;
    };
    // The oldest form is a salt and a hex digest joined by one colon. The digest is compared as
    // lower-case text, so the same digits in capitals do not match, and a second colon makes the
    // hash unreadable.
    const std::string legacy = "abc:cbffa31ee1f55faf8ce6d22f687e7ca970c3467f41a399f4e3d260f78930d291";
    // Three pieces mean n 16384, r 8 and p 1, and the stored key's length sets how many bytes are
    // derived. scrypt needs about 128 * n * r bytes: 16 MiB for those values, but 2 GiB for n
    // 2097152. Parameters are accepted only in the order n, r, p, as plain digits with nothing
    // added. A malformed hash gives false, like a wrong password.
    const Case cases[] = {
        {"three pieces, right password", "scrypt$" + kSalt + "$" + kKey32, "senha-123", true},
        {"three pieces, wrong password", "scrypt$" + kSalt + "$" + kKey32, "senha-124", false},
        {"64-byte key derives 64 bytes", "scrypt$" + kSalt + "$" + kKey64, "senha-123", true},
        {"four pieces, current parameters", "scrypt$n=16384,r=8,p=1$" + kSalt + "$" + kKey32, "senha-123", true},
        {"four pieces, other parameters", "scrypt$n=1024,r=1,p=4$" + kSalt + "$" + kKeySmall, "senha-123", true},
        {"parameters of another hash", "scrypt$n=1024,r=1,p=4$" + kSalt + "$" + kKey32, "senha-123", false},
        {"salt without key", "scrypt$" + kSalt, "senha-123", false},
        {"five pieces", "scrypt$n=16384,r=8,p=1$x$" + kSalt + "$" + kKey32, "senha-123", false},
        {"legacy", legacy, "senha-123", true},
        {"legacy, wrong password", legacy, "senha-124", false},
        {"legacy upper-case digest", "abc:CBFFA31EE1F55FAF8CE6D22F687E7CA970C3467F41A399F4E3D260F78930D291",
         "senha-123", false},
        {"legacy with a second colon", "abc:def:x", "senha-123", false},
        {"empty hash", "", "senha-123", false},
        {"n of 2^21 is over 64 MiB", "scrypt$n=2097152,r=8,p=1$" + kSalt + "$" + kKey32, "senha-123", false},
        {"n not a power of 2", "scrypt$n=16383,r=8,p=1$" + kSalt + "$" + kKey32, "senha-123", false},
        {"n below 2^10", "scrypt$n=512,r=8,p=1$" + kSalt + "$" + kKey32, "senha-123", false},
        {"r above 16", "scrypt$n=1024,r=17,p=1$" + kSalt + "$" + kKey32, "senha-123", false},
        {"p above 4", "scrypt$n=1024,r=1,p=5$" + kSalt + "$" + kKey32, "senha-123", false},
        {"parameters out of order", "scrypt$r=8,n=16384,p=1$" + kSalt + "$" + kKey32, "senha-123", false},
        {"parameter with a sign", "scrypt$n=+16384,r=8,p=1$" + kSalt + "$" + kKey32, "senha-123", false},
        {"an extra parameter", "scrypt$n=16384,r=8,p=1,x=1$" + kSalt + "$" + kKey32, "senha-123", false},
        {"key under 16 bytes", "scrypt$" + kSalt + "$AAECAwQFBgcICQoLDA0O", "senha-123", false},
        {"key not Base64", "scrypt$" + kSalt + "$" + kKey32.substr(1), "senha-123", false},
        {"empty salt", "scrypt$$" + kKey32, "senha-123", false},
        {"empty password, valid hash", "scrypt$" + kSalt + "$" + kKey32, "", false},
        {"empty password, legacy hash of it", "abc:" + std::string(64, '0'), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sec::verify_password(c.hash, c.password), c.expected);
    }
}

TEST(Security, HashPasswordFreshSaltCurrentForm) {
    const std::string a = sec::hash_password("senha-123"), b = sec::hash_password("senha-123");
    // The salt is drawn anew on each call, so equal passwords do not give equal hashes, and a hash
    // can be checked only through verify_password.
    EXPECT_NE(a, b);
    for (const auto& h : {a, b}) {
        // With a start position of 0, rfind tests only the beginning of the text, so this is a
        // check of the prefix.
        EXPECT_EQ(h.rfind("scrypt$n=16384,r=8,p=1$", 0), 0u) << h;
        EXPECT_TRUE(sec::verify_password(h, "senha-123"));
        EXPECT_FALSE(sec::verify_password(h, "senha-12"));
    }
    // UTF-8 passwords derive over their bytes.
    EXPECT_TRUE(sec::verify_password(sec::hash_password("ação-ç"), "ação-ç"));
}

TEST(Security, UnknownAccountStillDerivesOnce) {
    // The peak is shared by the whole process and keeps the highest value seen, so it has to be
    // cleared before it can tell anything about the next call.
    sec::reset_scrypt_peak();
    EXPECT_FALSE(sec::verify_password_or_dummy(std::nullopt, "senha-123"));
    // A lookup that returned early would leave the peak at 0 and answer faster for unknown
    // accounts, which would reveal which e-mails exist.
    EXPECT_EQ(sec::scrypt_peak_parallel(), 1) << "the unknown account paid one derivation";
    // An empty stored hash is handled like a missing account and refused for whatever password is
    // given.
    EXPECT_FALSE(sec::verify_password_or_dummy(std::string(), "qualquer"));
    EXPECT_TRUE(sec::verify_password_or_dummy("scrypt$" + kSalt + "$" + kKey32, "senha-123"));
    EXPECT_FALSE(sec::verify_password_or_dummy(std::nullopt, ""));
}

TEST(Security, DerivationsWaitForTheirSlots) {
    test_support::TestEnv env;
    env.set("SCRYPT_MAX_PARALLEL", "2");
    ASSERT_EQ(sec::scrypt_max_parallel(), 2);
    sec::reset_scrypt_peak();
    const std::string hash = "scrypt$" + kSalt + "$" + kKey32;
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { verified += sec::verify_password(hash, "senha-123") ? 1 : 0; });
    for (auto& t : threads) t.join();
    // A thread that finds both slots taken waits instead of failing, so all eight succeed.
    EXPECT_EQ(verified, 8);
    // Equal to 2, not just at most 2: the limit held, and derivations really did overlap.
    EXPECT_EQ(sec::scrypt_peak_parallel(), 2);

    env.set("SCRYPT_MAX_PARALLEL", "zero");
    // The floor of 1 is needed because hardware_concurrency may return 0 when the count is not
    // known.
    EXPECT_EQ(sec::scrypt_max_parallel(), std::max(1, static_cast<int>(std::thread::hardware_concurrency())))
        << "an unreadable setting falls back to the cores";
}

TEST(Security, ClientIpIsTheRequestsClientAddress) {
    server::Request r;
    // With no client address set, the requests share the one name unknown.
    EXPECT_EQ(sec::client_ip(r), "unknown");
    r.peer_ip = "10.0.0.9";
    r.headers.emplace_back("X-Forwarded-For", "1.2.3.4");
    r.client_ip = "10.0.0.9";
    EXPECT_EQ(sec::client_ip(r), "10.0.0.9") << "a forwarded header counts only through the web layer's trust";
}

struct FakeClock {
    double t = 1000000;
    sec::LoginGuard::Clock fn() {
        // The function holds a pointer to this clock, so the clock must outlive the guards that
        // use it. Changing t moves time for all of them at once.
        return [this] { return t; };
    }
};

TEST(Security, GuardSlidingWindowPerEmailAndAddress) {
    FakeClock clock;
    sec::LoginGuard guard(5, 900, clock.fn());
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(guard.is_locked({"a@x.com", "10.0.0.1"})) << i;
        guard.record_failure({"a@x.com", "10.0.0.1"});
        // No step after the fifth failure: they lie at 0, 1, 2, 3 and 4 s, and the clock stands at
        // 4.
        if (i < 4) clock.t += 1;
    }
    // The e-mail is trimmed and lower-cased before it becomes a key, so another spelling does not
    // escape the lock.
    EXPECT_TRUE(guard.is_locked({" A@X.COM", "10.0.0.1"}));
    EXPECT_FALSE(guard.is_locked({"a@x.com", "10.0.0.2"}));
    EXPECT_EQ(guard.remaining_seconds({"a@x.com", "10.0.0.2"}), 0);
    // The lock ends when the oldest failure leaves the window: 0 + 900 - 4 = 896.
    EXPECT_EQ(guard.remaining_seconds({"a@x.com", "10.0.0.1"}), 896);
    clock.t -= 4;  // the five at one instant
    sec::LoginGuard same_instant(5, 900, clock.fn());
    for (int i = 0; i < 5; ++i) same_instant.record_failure({"a@x.com", "10.0.0.1"});
    EXPECT_EQ(same_instant.remaining_seconds({"a@x.com", "10.0.0.1"}), 900);
    clock.t += 1;
    EXPECT_EQ(same_instant.remaining_seconds({"a@x.com", "10.0.0.1"}), 899);

    // The first guard: failures at 0..4 s; at 900 s the oldest leaves.
    clock.t += 899;
    // The oldest failure is now exactly 900 s old and already counts as outside the window, which
    // leaves those at 1 to 4 s.
    EXPECT_FALSE(guard.is_locked({"a@x.com", "10.0.0.1"}));
    guard.record_failure({"a@x.com", "10.0.0.1"});
    EXPECT_TRUE(guard.is_locked({"a@x.com", "10.0.0.1"})) << "four left, one more locks again";

    // A success clears four failures; an absent part is skipped.
    sec::LoginGuard fresh(5, 900, clock.fn());
    // The absent middle part adds no empty field or extra separator, so this key equals the
    // two-part key that the reset below uses.
    for (int i = 0; i < 4; ++i) fresh.record_failure({"b@x.com", std::nullopt, "10.0.0.1"});
    EXPECT_EQ(sec::LoginGuard::key({"b@x.com", std::nullopt, "10.0.0.1"}), "b@x.com|10.0.0.1");
    fresh.reset({"b@x.com", "10.0.0.1"});
    EXPECT_EQ(fresh.key_count(), 0u);
    fresh.record_failure({"b@x.com", "10.0.0.1"});
    // Had the reset left the four earlier failures in place, this one would be the fifth and would
    // lock.
    EXPECT_FALSE(fresh.is_locked({"b@x.com", "10.0.0.1"}));
}

TEST(Security, GuardMapIsBounded) {
    FakeClock clock;
    sec::LoginGuard guard(5, 900, clock.fn());
    for (int i = 0; i < 6000; ++i) guard.record_failure({"velho" + std::to_string(i)});
    // A whole window passes, so the first 6000 keys hold nothing that still counts when the new
    // ones arrive.
    clock.t += 900;
    for (int i = 0; i < 6000; ++i) guard.record_failure({"novo" + std::to_string(i)});
    EXPECT_LE(guard.key_count(), sec::LoginGuard::kSweepAbove) << "expired keys swept past the threshold";
    EXPECT_FALSE(guard.is_locked({"velho1"}));

    // The clock stands still from the last wave on, so what goes first is decided by the order of
    // the calls and not by time. The live keys of that wave leave before these, then the first of
    // these.
    for (std::size_t i = 0; i < sec::LoginGuard::kMaxKeys + 10; ++i) guard.record_failure({"vivo" + std::to_string(i)});
    EXPECT_EQ(guard.key_count(), sec::LoginGuard::kMaxKeys);
    EXPECT_EQ(guard.remaining_seconds({"vivo0"}), 0) << "the least recently failed key went first";
    EXPECT_EQ(guard.remaining_seconds({"vivo" + std::to_string(sec::LoginGuard::kMaxKeys + 9)}), 900);
}

TEST(Security, ThrottleAddsAddressAndEmailKeys) {
    FakeClock clock;
    sec::LoginGuard attempts(5, 900, clock.fn());
    // Three limits apply to one attempt: 5 failures for its own key, 30 for the address and 20 for
    // the e-mail, all over 900 s.
    sec::LoginThrottle throttle(attempts, 30, 20, 900, clock.fn());
    // A new e-mail each time keeps the attempt and e-mail keys at one failure, so only the
    // address's count can reach its limit.
    for (int i = 0; i < 30; ++i) {
        const sec::LoginAttempt a{std::nullopt, "u" + std::to_string(i) + "@x.com", "10.0.0.1"};
        ASSERT_FALSE(throttle.is_locked(a)) << i;
        throttle.record_failure(a);
        clock.t += 1;
    }
    EXPECT_TRUE(throttle.is_locked({std::nullopt, "u31@x.com", "10.0.0.1"})) << "the 31st e-mail from one address";
    EXPECT_FALSE(throttle.is_locked({std::nullopt, "u31@x.com", "10.0.0.2"}));
    // The first failure was at 0 s and the clock is now at 30: 900 - 30 = 870.
    EXPECT_EQ(throttle.remaining_seconds({std::nullopt, "u31@x.com", "10.0.0.1"}), 870);
    // The address locks; the e-mail's newer failures do not: the address decides the wait.
    sec::LoginGuard attempts_b(5, 900, clock.fn());
    sec::LoginThrottle mixed(attempts_b, 3, 20, 900, clock.fn());
    const sec::LoginAttempt b{std::nullopt, "b@x.com", "10.9.0.1"};
    // Three failures reach this throttle's address limit of 3, though the e-mail differs from the
    // one asked about later.
    for (int i = 0; i < 3; ++i) mixed.record_failure({std::nullopt, "z@x.com", "10.9.0.1"});
    clock.t += 100;
    // Four failures from another address stay under the limit of 5 for the attempt and of 20 for
    // the e-mail, so neither locks.
    for (int i = 0; i < 4; ++i) mixed.record_failure({std::nullopt, "b@x.com", "10.9.0.2"});
    EXPECT_TRUE(mixed.is_locked(b));
    EXPECT_EQ(mixed.remaining_seconds(b), 800) << "not the e-mail key's 900: it does not lock";

    sec::LoginGuard attempts2(5, 900, clock.fn());
    sec::LoginThrottle by_email(attempts2, 30, 20, 900, clock.fn());
    // Each address fails once, so neither an address nor an attempt key comes near its limit; only
    // the e-mail reaches 20.
    for (int i = 0; i < 20; ++i) by_email.record_failure({std::nullopt, "alvo@x.com", "10.1.0." + std::to_string(i)});
    EXPECT_TRUE(by_email.is_locked({std::nullopt, " ALVO@x.com", "10.2.0.1"})) << "one e-mail from many addresses";
    EXPECT_FALSE(by_email.is_locked({"admin", "alvo@x.com", "10.2.0.1"})) << "the operator's scope counts apart";

    // A success resets the attempt's own key only.
    sec::LoginGuard attempts3(5, 900, clock.fn());
    sec::LoginThrottle one(attempts3, 30, 20, 900, clock.fn());
    const sec::LoginAttempt a{std::nullopt, "c@x.com", "10.0.0.3"};
    for (int i = 0; i < 5; ++i) one.record_failure(a);
    EXPECT_TRUE(one.is_locked(a));
    one.reset(a);
    EXPECT_FALSE(one.is_locked(a));
    // The wait counts from the oldest failure kept, even below the limit, so 900 here shows that
    // the five failures are still held against the address.
    EXPECT_EQ(one.address_guard().remaining_seconds({"10.0.0.3"}), 900);
    // The e-mail guard's key starts with the scope, absent here, which is what keeps an operator's
    // failures apart from a company user's.
    EXPECT_EQ(one.email_guard().remaining_seconds({std::nullopt, "c@x.com"}), 900);
}

TEST(Security, CreationGuardCountsEveryCall) {
    const std::string address = "192.0.2." + std::to_string(::testing::UnitTest::GetInstance()->random_seed() % 200);
    // The guard is shared by the whole process, so the key is cleared before the count and again
    // at the end, or earlier calls would use up the ten.
    sec::creation_guard().reset({"create-company", address});
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(sec::creation_allowed(address)) << i;
    // Asking is itself counted, with no separate call to record it: ten calls pass and the
    // eleventh is refused.
    EXPECT_FALSE(sec::creation_allowed(address));
    // This guard is given no fake clock, so the bound leaves some slack for the time the calls
    // take.
    EXPECT_GT(sec::creation_guard().remaining_seconds({"create-company", address}), 3590);
    sec::creation_guard().reset({"create-company", address});
}

TEST(Security, AppPasswordsHashedAtRest) {
    // Values are trimmed before they are tested for being empty, so the one made of two blanks is
    // dropped like the empty one.
    const auto stored = sec::hash_app_passwords({{"escritorio", " senha-esc "}, {"resumo", "  "}, {"balanca", ""}});
    ASSERT_TRUE(stored);
    const Json j = Json::parse(*stored);
    ASSERT_EQ(j.size(), 1u) << "empty values dropped";
    EXPECT_TRUE(sec::is_scrypt_hash(j["escritorio"].get<std::string>()));
    EXPECT_EQ(stored->find("senha-esc"), std::string::npos);

    // The typed password is trimmed as the stored one was, so a stray blank at either end does not
    // matter.
    EXPECT_TRUE(sec::app_password_matches(*stored, "escritorio", "senha-esc "));
    EXPECT_FALSE(sec::app_password_matches(*stored, "escritorio", "senha"));
    // An app whose value was dropped has no password, and that matches nothing, not even an empty
    // entry.
    EXPECT_FALSE(sec::app_password_matches(*stored, "resumo", ""));
    EXPECT_FALSE(sec::app_password_matches(*stored, "resumo", "x"));

    // A hash already stored is kept, not hashed again.
    EXPECT_EQ(*sec::hash_app_passwords(*stored), *stored);
    // With nothing to keep, the stored text is empty and not an empty JSON object.
    EXPECT_EQ(*sec::hash_app_passwords(Json::object()), "");

    // An older file's plain values still match (object or text), never when empty.
    const Json old = {{"resumo", "velha "}, {"tv", ""}};
    EXPECT_TRUE(sec::app_password_matches(old, "resumo", " velha"));
    EXPECT_TRUE(sec::app_password_matches(old.dump(), "resumo", "velha"));
    EXPECT_FALSE(sec::app_password_matches(old, "resumo", "velh"));
    // Trimmed, the blank equals the stored empty value, and it is still refused: an app with an
    // empty password cannot be opened by leaving the field blank.
    EXPECT_FALSE(sec::app_password_matches(old, "tv", " "));
    // Text that does not parse as JSON gives a plain refusal and no exception.
    EXPECT_FALSE(sec::app_password_matches("não é json", "resumo", "velha"));
}

}  // namespace
