/*
 * Exercises saving and loading of the company configuration on real files and checks what lands on
 * disk, what comes back and what gets logged. A save turns the company token and the storage token
 * into "enc:" texts sealed with the key file, and a load opens them again. stored() reads the raw
 * JSON between the two, so a test can compare both sides. The key on disk at load time decides the
 * outcome, so tests replace or create it before they load. Other tests cover failed saves, savers
 * running in parallel, sealed texts in the wrong field and file modes.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "core/config/secure_store.hpp"
#include "core/logging_config.hpp"
#include "support/read_only_file.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace secure_store;
using test_support::read_file;
using test_support::write_file;

namespace {

// Collects what the program logs while it lives (nothing goes to files or the console).
class LogCapture {
public:
    // Logging has to be configured before the logger is fetched, because the cast below relies on
    // the logger's first sink being the distributing one. Adding a string sink there captures the
    // lines without replacing the logger.
    LogCapture() {
        logging_config::configure_logging("Tavernil", "DEBUG", false, false);
        auto log = logging_config::get_logger("secure_store");
        dist_ = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(log->sinks().front());
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        dist_->add_sink(sink_);
    }
    // Detaches the sink before the members go away; otherwise the logger would keep writing into a
    // destroyed stream.
    ~LogCapture() { dist_->remove_sink(sink_); }
    std::string text() const { return out_.str(); }

private:
    // Declared before sink_, which keeps a reference to it: members are destroyed in reverse
    // order, so the stream outlives this object's hold on the sink.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The comparison is exact, so a missing owner bit fails just as an extra group, other or set-id
// bit does.
bool owner_only(const fs::path& p) {
    return (fs::status(p).permissions() & fs::perms::mask) == (fs::perms::owner_read | fs::perms::owner_write);
}

// Reads the file as it stands, with tokens still sealed, and reads it anew on each call. The file
// must exist and parse, since the result is dereferenced unchecked.
Json stored() { return *json_utils::read_file(company_config_path()); }

// Carries a token at two depths, a non-ASCII name and a fractional number, so a single round trip
// covers both sealed fields and the plain values around them.
const Json paired = {
    {"company_id", "12345678000190"},
    {"company_name", "Frigorífico São João"},
    {"api_token", "tok-0123456789abcdef"},
    {"server_url", "https://exemplo.test"},
    {"last_token_check", 1717171717.5},
    {"r2_config", {{"account_id", "acc"}, {"api_token", "r2-segredo"}, {"bucket_name", "balde"}}},
};

}  // namespace

TEST(SecureStore, SavedFileProtectsTokensAndLoadsBack) {
    test_support::TestEnv env;
    ASSERT_TRUE(save_company_config(paired));

    const std::string text = read_file(company_config_path());
    // Pins the written spelling too, with one space after the colon, and shows that fields other
    // than the tokens stay readable.
    EXPECT_NE(text.find("\"company_id\": \"12345678000190\""), std::string::npos);
    EXPECT_NE(text.find("Frigorífico São João"), std::string::npos);  // non-ASCII kept
    EXPECT_EQ(text.find("tok-0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text.find("r2-segredo"), std::string::npos);
    // get<std::string>() copies each text out, so nothing here refers into the temporary objects
    // that stored() returns.
    for (const std::string& token :
         {stored()["api_token"].get<std::string>(), stored()["r2_config"]["api_token"].get<std::string>()}) {
        ASSERT_EQ(token.rfind("enc:", 0), 0u) << token;
        const std::string raw = base64_decode(token.substr(4));
        // Two header bytes, a 12-byte nonce and a 16-byte tag make 30 bytes before any sealed
        // text, so a shorter value could not hold all three.
        ASSERT_GE(raw.size(), 2u + 12 + 16);
        EXPECT_EQ(raw[0], 'x');
        // The second byte tells the forms apart: 2 is what a save writes now, 1 is what
        // seal_unbound builds.
        EXPECT_EQ(raw[1], '\x02');
    }
    EXPECT_TRUE(owner_only(company_config_path()));
    EXPECT_TRUE(owner_only(key_path()));
    // A finished save must leave no temporary file beside the real one.
    EXPECT_TRUE(test_support::temporaries_in(company_config_path().parent_path()).empty());

    EXPECT_EQ(load_company_config(), paired);

    // The file becomes exactly the mapping given: no merge with what it held.
    const Json two = {{"company_id", "ABC12"}, {"api_token", "novo"}};
    ASSERT_TRUE(save_company_config(two));
    // The count catches leftovers: had the save merged, company_name, server_url and the rest of
    // the first mapping would still be there.
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(load_company_config(), two);
}

TEST(SecureStore, PlainAndEmptyValues) {
    test_support::TestEnv env;
    write_file(company_config_path(),
               R"({"company_id": "ABC12", "api_token": "plain-tok", "r2_config": {"account_id": "a", "api_token": "p2"}})");
    // Values without the "enc:" prefix are handed over as they are, so a configuration written by
    // hand loads before it has ever been sealed.
    Json loaded = load_company_config();
    EXPECT_EQ(loaded["api_token"], "plain-tok");
    EXPECT_EQ(loaded["r2_config"]["api_token"], "p2");
    ASSERT_TRUE(save_company_config(loaded));  // the next save protects them
    EXPECT_EQ(stored()["api_token"].get<std::string>().rfind("enc:", 0), 0u);
    // Sealing changes the file but not the loaded view, which must equal the mapping read from the
    // plain text.
    EXPECT_EQ(load_company_config(), loaded);

    // An empty token is written empty; a mapping without "r2_config" stays without it.
    ASSERT_TRUE(save_company_config({{"company_id", "ABC12"}, {"api_token", ""}}));
    // Compares the raw file, so an added "r2_config" or a sealed form of the empty token would
    // show up as a difference.
    EXPECT_EQ(stored(), (Json{{"company_id", "ABC12"}, {"api_token", ""}}));
}

TEST(SecureStore, ValuesThatCannotBeUnprotectedLoadAsMissingWithoutTheirText) {
    test_support::TestEnv env;
    ASSERT_TRUE(save_company_config(paired));
    const std::string protected_token = stored()["api_token"];
    // Another user's (or another machine's) key.
    write_file(key_path(), std::string(32, '\x5a'));

    LogCapture log;
    // Both tokens were sealed with the previous key, so neither opens now. Each is dropped on its
    // own while company_id, which was never sealed, still loads.
    Json loaded = load_company_config();
    EXPECT_FALSE(loaded.contains("api_token"));
    EXPECT_FALSE(loaded["r2_config"].contains("api_token"));
    EXPECT_EQ(loaded["company_id"], "12345678000190");
    const std::string lines = log.text();
    EXPECT_NE(lines.find("tratado como ausente"), std::string::npos) << lines;
    // Sixteen base64 characters stand for the first 12 raw bytes, the two header bytes and ten
    // more, which is enough to recognise the sealed text if it were logged.
    EXPECT_EQ(lines.find(protected_token.substr(4, 16)), std::string::npos);
    EXPECT_EQ(lines.find("tok-0123456789abcdef"), std::string::npos);

    // Damaged texts, other kinds and the built-in-key form are never taken as tokens.
    const std::string tampered = protected_token.substr(0, protected_token.size() - 6) + "AAAA==";
    // Decodes to four bytes, "x" followed by 0x1f, 0x22 and 0x33. That is far below the 30 a
    // sealed value needs, and 0x1f is neither version 1 nor version 2.
    const std::string legacy_xor = "enc:" + base64_encode(std::string("x") + "\x1f\x22\x33");
    // Covers an empty body, characters outside base64, a sealed text with a changed end, the short
    // value above and a body whose first byte is "d" instead of "x".
    for (const std::string& bad : {std::string("enc:"), std::string("enc:!!!"), tampered, legacy_xor,
                                  "enc:" + base64_encode("d" + std::string(40, '\x01'))}) {
        // The two calls differ in how they report failure: try_decrypt_secret gives nullopt, while
        // decrypt_secret folds it into an empty string that looks the same as an empty token.
        EXPECT_EQ(try_decrypt_secret(bad, COMPANY_TOKEN_FIELD), std::nullopt) << bad;
        EXPECT_EQ(decrypt_secret(bad, COMPANY_TOKEN_FIELD), "") << bad;
    }
    // The decoded body must stay out of the log as well, not just its base64 text.
    EXPECT_EQ(log.text().find("\x1f\x22\x33"), std::string::npos);
}

TEST(SecureStore, ProtectRoundTrips) {
    test_support::TestEnv env;
    // Empty text is the one input here that comes back unsealed, which keeps an empty token empty
    // in the file.
    EXPECT_EQ(encrypt_secret("", COMPANY_TOKEN_FIELD), "");
    // "enc:abc" is a plain value that happens to carry the prefix. It must be sealed like the
    // others, because taking it as already sealed would make it unreadable on the way back.
    for (const std::string& v : {std::string("a"), std::string("ção ✓"), std::string("enc:abc"), std::string(1000, 'z')}) {
        auto sealed = encrypt_secret(v, COMPANY_TOKEN_FIELD);
        ASSERT_TRUE(sealed) << v;
        EXPECT_NE(*sealed, v);
        EXPECT_EQ(decrypt_secret(*sealed, COMPANY_TOKEN_FIELD), v);
        EXPECT_NE(encrypt_secret(v, COMPANY_TOKEN_FIELD), sealed) << "a fresh nonce per value";
    }
    // Text without the prefix passes through unchanged, and that is how plain tokens in a file get
    // loaded.
    EXPECT_EQ(decrypt_secret("sem prefixo", COMPANY_TOKEN_FIELD), "sem prefixo");
    // The decoder skips a line break inside the text. The encoder fills the last group, so the two
    // bytes of "ab" give three characters and one "=".
    EXPECT_EQ(base64_decode("YW\nJj"), "abc");
    EXPECT_EQ(base64_encode("ab"), "YWI=");
}

TEST(SecureStore, ReadCandidates) {
    test_support::TestEnv env;
    const fs::path second = env.app_dir() / "company_config.json";
    // The order matters: the per-user path is tried first and the one in the program folder
    // second.
    EXPECT_EQ(_company_config_paths(), (std::vector<fs::path>{company_config_path(), second}));
    EXPECT_EQ(load_company_config(), Json::object());  // neither exists

    write_file(second, R"({"company_id": "DO_PROGRAMA"})");
    // An array, broken JSON and an empty file each count as unusable, so the search moves on to
    // the second candidate.
    for (const char* first : {"[1, 2]", "{quebrado", ""}) {
        write_file(company_config_path(), first);
        EXPECT_EQ(load_company_config()["company_id"], "DO_PROGRAMA") << first;
    }
    write_file(company_config_path(), "null");
    // JSON null parses, and unlike the three contents above it ends the search: the result is an
    // empty object although the second file names a company.
    EXPECT_EQ(load_company_config(), Json::object());
}

TEST(SecureStore, FailedSaveKeepsTheEarlierFile) {
    test_support::TestEnv env;
    ASSERT_TRUE(save_company_config({{"company_id", "ANTES"}}));
    {
        // Nothing new can be made beside the file, its temporary included.
        test_support::PastaSomenteLeitura trava(company_config_path().parent_path());
        // Permission bits do not bind every user, root for one, so the failure cannot be provoked
        // there. The skip leaves the whole test, including the checks after this block.
        if (!trava.travado()) GTEST_SKIP() << "este sistema não deixa a pasta somente leitura";
        LogCapture log;
        EXPECT_FALSE(save_company_config({{"company_id", "DEPOIS"}, {"api_token", "t"}}));
        EXPECT_NE(log.text().find("Falha ao salvar company_config seguro"), std::string::npos);
    }
    // Read after the guard's scope has ended. The earlier mapping must be whole, since the failed
    // save had no chance to touch it.
    EXPECT_EQ(load_company_config()["company_id"], "ANTES");
    EXPECT_TRUE(test_support::temporaries_in(company_config_path().parent_path()).empty());
}

// The token check, the pairing watchdog and the web logins may save at the same
// moment: every save succeeds and the file is always one whole mapping.
TEST(SecureStore, SavesAtTheSameTimeNeverMixTheFile) {
    test_support::TestEnv env;
    // Saving a token also makes the key file, so the key already exists when the threads start.
    ASSERT_TRUE(save_company_config({{"company_id", "INICIO"}, {"api_token", "t0"}}));
    std::vector<Json> configs;
    // Each mapping gets its own filler letter, "a" to "f", repeated 300000 times. The size
    // stretches each write, and the letter makes a blend of two mappings differ from all six.
    for (int i = 0; i < 6; ++i)
        configs.push_back({{"company_id", "EMP" + std::to_string(i)},
                           {"api_token", "tok-" + std::to_string(i)},
                           {"observacao", std::string(300000, static_cast<char>('a' + i))}});
    // Counted atomically because gtest assertions stay in the main thread, which reads the total
    // after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Each thread holds a reference to an element of configs, so the vector must not grow or go
    // away before the joins below.
    for (const Json& cfg : configs)
        threads.emplace_back([&cfg, &failures] {
            for (int n = 0; n < 10; ++n)
                if (!save_company_config(cfg)) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Which save comes last is open, so any of the six is accepted, but it must match in full. A
    // torn file would fail to parse, and a mixed one would equal none of them.
    const Json loaded = load_company_config();
    EXPECT_NE(std::find(configs.begin(), configs.end(), loaded), configs.end())
        << loaded.dump().substr(0, 200);
}

// A damaged company file nested ever deeper is read as missing: the desktop asks
// to be paired again instead of crashing at every start.
TEST(SecureStore, ACompanyFileNestedDeepReadsAsMissing) {
    test_support::TestEnv env;
    // The brackets balance, so the text is well-formed JSON and depth alone is the problem. A
    // reader that recurses once per level could exhaust the stack here.
    const int depth = 100000;
    write_file(company_config_path(), R"({"company_id": )" + std::string(depth, '[') + std::string(depth, ']') +
                                          R"(, "api_token": "t"})");
    EXPECT_EQ(load_company_config(), Json::object());
}

// The desktop and its channel servers (separate processes; their web logins write
// the file too) may save at the same moment: still one whole mapping, no failure.
TEST(SecureStore, SavesFromSeveralProcessesNeverMixTheFile) {
    test_support::TestEnv env;
    ASSERT_TRUE(save_company_config({{"company_id", "INICIO"}, {"api_token", "t0"}}));
    std::vector<Json> configs;
    for (int i = 0; i < 4; ++i)
        configs.push_back({{"company_id", "EMP" + std::to_string(i)},
                           {"api_token", "tok-" + std::to_string(i)},
                           {"observacao", std::string(300000, static_cast<char>('a' + i))}});
    std::vector<pid_t> children;
    for (const Json& cfg : configs) {
        // Each child starts with a copy of configs and of the environment, so locks held in memory
        // do not reach across the savers; only the files are shared.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must end through _exit: returning would run the remaining tests and the
        // TestEnv destructor a second time. Its failure count is at most 10, which fits the eight
        // bits of an exit status.
        if (pid == 0) {
            int failures = 0;
            for (int n = 0; n < 10; ++n)
                if (!save_company_config(cfg)) ++failures;
            ::_exit(failures);
        }
        children.push_back(pid);
    }
    // All children are awaited before the file is read, so no save is still running then.
    // WIFEXITED is checked as well because a child killed by a signal has no meaningful exit
    // status.
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "saves that failed in one process";
    }
    const Json loaded = load_company_config();
    EXPECT_NE(std::find(configs.begin(), configs.end(), loaded), configs.end())
        << loaded.dump().substr(0, 200);
}

namespace {

// A value as the earlier version sealed it: only the kind and version bytes
// authenticated, no field.
std::string seal_unbound(const std::string& plain) {
    // The key is used as the raw bytes of the file, so something must have been sealed earlier in
    // the test for it to exist.
    const std::string key = read_file(key_path());
    const std::string header = "x\x01";
    const std::string nonce(12, '\x07');
    // GCM adds no padding, so the sealed text is exactly as long as the plain text and this buffer
    // needs no slack.
    std::string cipher(plain.size(), '\0');
    unsigned char tag[16];
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // The cipher is chosen first, then the nonce length, then key and nonce together, because the
    // length has to be set before the nonce is taken in.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, u(key), u(nonce));
    // A null output buffer makes this call authenticate the two header bytes without encrypting
    // them. It must come before the plain text.
    EVP_EncryptUpdate(ctx, nullptr, &len, u(header), 2);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len, u(plain),
                      static_cast<int>(plain.size()));
    // Has no bytes left to write in GCM, hence the null output, but it completes the tag, which
    // can be fetched only afterwards.
    EVP_EncryptFinal_ex(ctx, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    // Header, nonce, sealed text, tag: "r2-segredo" gives 2 + 12 + 10 + 16 = 40 bytes before
    // base64.
    return "enc:" + base64_encode(header + nonce + cipher + std::string(reinterpret_cast<char*>(tag), 16));
}

// Returns the bits as a number, so an expectation can be written in octal, such as 0600u.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); }

}  // namespace

// The storage token's protected text pasted under the company token (or the
// other way round) must not load as that token.
TEST(SecureStore, AValueMovedToAnotherFieldDoesNotLoad) {
    test_support::TestEnv env;
    ASSERT_TRUE(save_company_config(paired));
    Json file = stored();
    // Both texts are copied out before either field is assigned; otherwise the second assignment
    // would put the same text back.
    const std::string storage = file["r2_config"]["api_token"];
    const std::string company = file["api_token"];
    file["api_token"] = storage;
    file["r2_config"]["api_token"] = company;
    write_file(company_config_path(), file.dump());

    LogCapture log;
    const Json loaded = load_company_config();
    EXPECT_FALSE(loaded.contains("api_token")) << loaded.dump();
    EXPECT_FALSE(loaded["r2_config"].contains("api_token")) << loaded.dump();
    // The same text opens under its own field and fails under the other, so the field name is part
    // of what is authenticated and the text itself is undamaged.
    EXPECT_EQ(decrypt_secret(storage, COMPANY_TOKEN_FIELD), "");
    EXPECT_EQ(decrypt_secret(storage, STORAGE_TOKEN_FIELD), "r2-segredo");
    EXPECT_NE(log.text().find("tratado como ausente"), std::string::npos);
}

// Files sealed by the earlier version keep loading, and the next save seals
// them in the bound form.
TEST(SecureStore, UnboundValuesStillLoadAndAreSealedAgainOnSave) {
    test_support::TestEnv env;
    ASSERT_TRUE(save_company_config({{"company_id", "ABC12"}}));
    ASSERT_TRUE(encrypt_secret("x", COMPANY_TOKEN_FIELD));  // makes the key
    Json file = paired;
    file["api_token"] = seal_unbound("tok-0123456789abcdef");
    file["r2_config"]["api_token"] = seal_unbound("r2-segredo");
    // Written directly instead of through save_company_config, which would seal the values again
    // and remove the older form under test.
    write_file(company_config_path(), file.dump());

    const Json loaded = load_company_config();
    // Version 1 carries no field, so it has to open without one being checked, and both tokens
    // come back as plain text.
    EXPECT_EQ(loaded, paired);
    ASSERT_TRUE(save_company_config(loaded));
    for (const std::string& token :
         {stored()["api_token"].get<std::string>(), stored()["r2_config"]["api_token"].get<std::string>()})
        EXPECT_EQ(base64_decode(token.substr(4))[1], '\x02');
    EXPECT_EQ(load_company_config(), paired);
}

TEST(SecureStore, PerUserFolderAndKeyFileStayPrivate) {
    test_support::TestEnv env;
    // With the mask cleared, nothing narrows the modes from outside, so the save itself has to ask
    // for 0700 and 0600. The mask belongs to the whole process and is restored before the
    // assertion that could leave the test.
    const mode_t before = ::umask(0);
    const bool saved = save_company_config(paired);
    ::umask(before);
    ASSERT_TRUE(saved);
    EXPECT_EQ(mode_of(company_config_path().parent_path()), 0700u);
    EXPECT_EQ(mode_of(key_path()), 0600u);

    // A key file given to others (a restore, a copy) is narrowed before use.
    fs::permissions(key_path(), static_cast<fs::perms>(0644));
    LogCapture log;
    // Wide permissions are repaired, not refused: the load still returns both tokens, and the new
    // mode and the log line are visible afterwards.
    EXPECT_EQ(load_company_config(), paired);
    EXPECT_EQ(mode_of(key_path()), 0600u);
    EXPECT_NE(log.text().find("permissões corrigidas para 600"), std::string::npos) << log.text();
}
