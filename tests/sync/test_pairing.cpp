// The pairing client against a fake hosted server on loopback, and the paired
// company file in a test's own per-user folder.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/platform/platform.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"
#include "sync/pairing.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::LoopbackHttpServer;
using test_support::RawReply;
using test_support::RawRequest;

// Seconds since the Unix epoch as a double, so fractions survive when a test subtracts an interval
// from it.
double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Reads the company file without going through pairing::load_config, so a test sees what is on
// disk, including the encrypted form of the token. A file that cannot be read comes back as a null
// Json.
Json file_as_stored() { return json_utils::read_file(secure_store::company_config_path()).value_or(Json()); }

// The env member is constructed before SetUp runs, so config::reload already sees the test's own
// folders. The pairing-required flag is cleared on both sides, so that a test which sets it cannot
// change the result of the next one.
class Pairing : public ::testing::Test {
protected:
    void SetUp() override {
        config::reload();
        pairing::clear_pairing_required();
    }
    void TearDown() override { pairing::clear_pairing_required(); }
    // Puts plain JSON in place directly, so a test can start from content that apply_pairing would
    // not have produced. The folder may not exist yet in a fresh environment, hence the
    // create_directories.
    void write_config(const Json& j) {
        fs::create_directories(secure_store::company_config_path().parent_path());
        test_support::write_file(secure_store::company_config_path(), j.dump());
    }
    test_support::TestEnv env;
};

}  // namespace

TEST_F(Pairing, RequestAndEveryAnswer) {
    std::atomic<int> calls{0};
    RawRequest last;
    RawReply reply;
    std::mutex m;
    LoopbackHttpServer server([&](const RawRequest& r) {
        // The test swaps reply between calls and reads last at the end while the handler uses
        // both, so both sides take the same mutex.
        std::lock_guard lock(m);
        ++calls;
        last = r;
        return reply;
    });

    // A text in the answer's "error" or "message" key wins over the built-in text for the status;
    // an empty or unparsable body falls back to that text, and 502 gets one with its number in it.
    // With 200 the body must be JSON: a list is refused, but null passes as an answer without an
    // identity.
    struct Case {
        const char* name;
        RawReply reply;
        bool ok;
        const char* message;
    } cases[] = {
        {"409 with its own text", {409, R"({"error": "x"})"}, false, "x"},
        {"409 without a body", {409, ""}, false, pairing::kOtherMachine},
        {"404 message key", {404, R"({"message": "m"})"}, false, "m"},
        {"404 not JSON", {404, "<html>"}, false, pairing::kUnknownToken},
        {"403 without a body", {403, ""}, false, pairing::kInactive},
        {"502 without a body", {502, ""}, false, "Erro 502 ao vincular."},
        {"200 not JSON", {200, "ok"}, false, pairing::kInvalidAnswer},
        {"200 a list", {200, "[1]"}, false, pairing::kInvalidAnswer},
        {"200 null", {200, "null"}, true, ""},
        {"200 the identity", {200, R"({"company_id": "abc-1"})"}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(m);
            reply = c.reply;
        }
        // The trailing slash and the padded values are deliberate: the path checked below has a
        // single slash before "api", and the body carries "TOKEN" and "senha" without their
        // spaces.
        const auto out = pairing::pair(server.base() + "/", " TOKEN ", " senha ", "M-1");
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.message, c.message);
    }
    std::lock_guard lock(m);
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.path(), "/api/desktop/pair");
    EXPECT_EQ(last.header("x-api-token"), "");
    EXPECT_EQ(json_utils::parse(last.body).value_or(Json()),
              Json({{"token", "TOKEN"}, {"password", "senha"}, {"machine_id", "M-1"}}));

    // Two spaces trim to nothing, so they count as a missing token. The call counter shows that
    // both refusals happen before the network is touched.
    const int before = calls;
    EXPECT_EQ(pairing::pair(server.base(), "  ", "senha", "M").message, pairing::kNoToken);
    EXPECT_EQ(pairing::pair(server.base(), "T", "", "M").message, pairing::kNoPassword);
    EXPECT_EQ(calls, before) << "no call without a token or a password";
}

TEST_F(Pairing, NoServerIsNoConnectionAndTooLargeAnAnswerIsAFailure) {
    int port = 0;
    {
        // Starting a server and letting it go out of scope yields a port that was just free, so
        // the connection attempt finds no listener.
        LoopbackHttpServer gone([](const RawRequest&) { return RawReply{}; });
        port = gone.port();
    }
    const auto out = pairing::pair("http://127.0.0.1:" + std::to_string(port), "T", "S", "M");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, pairing::kNoConnection);

    // 70 KiB of spaces before "{}" is still valid JSON, so the failure can only come from the size
    // of the answer and not from parsing it.
    LoopbackHttpServer big([](const RawRequest&) { return RawReply{200, std::string(70 * 1024, ' ') + "{}"}; });
    const auto large = pairing::pair(big.base(), "T", "S", "M");
    EXPECT_FALSE(large.ok);
    EXPECT_TRUE(large.message.starts_with("Erro ao conectar: ")) << large.message;
}

TEST_F(Pairing, ApplyWritesTheIdentityAndKeepsTheRest) {
    write_config({{"company_uuid", "OLD"},
                  {"company_razao_social", "Antiga"},
                  {"r2_bucket", "b"},
                  {"installed_at", "2020-01-01T00:00:00.000001"}});
    // With a CNPJ in the answer, that number becomes company_id and the server's own id moves to
    // company_uuid, trimmed and in capitals: " abc-1 " is stored as "ABC-1". Keys the answer does
    // not mention, such as r2_bucket and the old installed_at, must survive.
    auto out = pairing::apply_pairing({{"company_id", " abc-1 "}, {"cnpj", "12.345.678/0001-90"}}, "TOKEN1",
                                      "http://srv.example/");
    ASSERT_TRUE(out.ok) << out.message;
    Json cfg = pairing::load_config();
    EXPECT_EQ(cfg["company_id"], "12.345.678/0001-90");
    EXPECT_EQ(cfg["company_uuid"], "ABC-1");
    EXPECT_EQ(cfg["api_token"], "TOKEN1");
    EXPECT_EQ(cfg["server_url"], "http://srv.example");
    EXPECT_EQ(cfg["r2_bucket"], "b");
    EXPECT_EQ(cfg["installed_at"], "2020-01-01T00:00:00.000001");
    EXPECT_EQ(cfg["machine_id"], pairing::get_machine_id());
    // Pairing also counts as a token check. The 60 seconds only leave room for a slow run.
    EXPECT_NEAR(pairing::get_last_token_check(), now_s(), 60);
    const std::string stored = file_as_stored()["api_token"];
    EXPECT_TRUE(stored.starts_with("enc:")) << "never in the clear on disk";

    // Without a CNPJ the server's id itself becomes company_id, and nome_fantasia fills two name
    // keys.
    out = pairing::apply_pairing({{"company_id", "abc-2"}, {"nome_fantasia", "Frigo"}}, "TOKEN2", "http://srv.example");
    ASSERT_TRUE(out.ok);
    cfg = pairing::load_config();
    EXPECT_EQ(cfg["company_id"], "ABC-2");
    EXPECT_EQ(cfg["company_uuid"], "ABC-1") << "no CNPJ: the older id stays";
    EXPECT_EQ(cfg["company_name"], "Frigo");
    EXPECT_EQ(cfg["company_nome_fantasia"], "Frigo");
    EXPECT_EQ(cfg["company_razao_social"], "Antiga");
    // The returned value equals what load_config gives, so a caller need not read the file again
    // after pairing.
    EXPECT_EQ(out.value, cfg);
}

TEST_F(Pairing, FirstPairingStampsLocalTimeWithMicroseconds) {
    ASSERT_TRUE(pairing::apply_pairing({{"company_id", "abc"}}, "T", "http://s").ok);
    const std::string at = pairing::load_config()["installed_at"];
    // regex_match needs the whole string to fit, so a zone suffix or a shorter fraction would fail
    // here.
    EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})"))) << at;
}

TEST_F(Pairing, AnswerIdThatIsNoSafeFolderNameIsRefused) {
    write_config({{"company_id", "KEEP"}});
    // The second answer has a good company_id and a bad CNPJ, so both are checked and not just the
    // first. Comparing the whole file afterwards shows that a refusal writes nothing, neither the
    // token nor the server address.
    for (const Json& answer : {Json({{"company_id", "../X"}}), Json({{"company_id", "a"}, {"cnpj", "../X"}}),
                               Json({{"company_id", "a/b"}})}) {
        SCOPED_TRACE(answer.dump());
        const auto out = pairing::apply_pairing(answer, "T", "http://s");
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.message, pairing::kInvalidAnswer);
        EXPECT_EQ(file_as_stored(), Json({{"company_id", "KEEP"}}));
    }
}

TEST_F(Pairing, RepairingFlagRemovesTheTokenOnly) {
    ASSERT_TRUE(pairing::apply_pairing({{"company_id", "abc"}}, "T", "http://s").ok);
    EXPECT_FALSE(pairing::is_pairing_required());
    // Marking takes the token out of the stored file as well as raising the flag, while the
    // company's identity stays for the next pairing.
    pairing::mark_pairing_required();
    EXPECT_TRUE(pairing::is_pairing_required());
    const Json cfg = pairing::load_config();
    EXPECT_FALSE(cfg.contains("api_token"));
    EXPECT_EQ(cfg["company_id"], "ABC");
    ASSERT_TRUE(pairing::apply_pairing({{"company_id", "abc"}}, "T", "http://s").ok);
    EXPECT_FALSE(pairing::is_pairing_required()) << "a pairing clears the flag";
}

TEST_F(Pairing, TokenCheckIsDueAfterSevenDays) {
    EXPECT_TRUE(pairing::token_check_due()) << "never checked";
    // A value that is not a number reads as 0, the same as never checked, so damaged content leads
    // to a new check instead of an error.
    write_config({{"last_token_check", "yesterday"}});
    EXPECT_EQ(pairing::get_last_token_check(), 0);
    pairing::set_last_token_check(now_s() - pairing::TOKEN_CHECK_INTERVAL_SECS);
    EXPECT_TRUE(pairing::token_check_due());
    // Ten minutes short of the interval, so that a slow run cannot push the check over the limit.
    pairing::set_last_token_check(now_s() - pairing::TOKEN_CHECK_INTERVAL_SECS + 600);
    EXPECT_FALSE(pairing::token_check_due());
}

TEST_F(Pairing, MachineIdIsKeptAndCutAtSixtyFourCharacters) {
    const std::string first = pairing::get_machine_id();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(pairing::get_machine_id(), first);
    const fs::path file = platform::user_program_dir() / "machine_id";
    // The id is read from its file again on each call, so replacing the content changes the
    // answer.
    test_support::write_file(file, std::string(80, 'a'));
    EXPECT_EQ(pairing::get_machine_id(), std::string(64, 'a'));
    std::string wide;
    // Each "é" takes two bytes in UTF-8, so 64 characters are 128 bytes. A cut at 64 bytes would
    // keep only 32 of them.
    for (int i = 0; i < 80; ++i) wide += "é";
    test_support::write_file(file, wide);
    EXPECT_EQ(pairing::get_machine_id(), wide.substr(0, 128)) << "characters, not bytes";
}

TEST_F(Pairing, TwoProcessesNeverBringBackARemovedToken) {
    ASSERT_TRUE(pairing::apply_pairing({{"company_id", "abc"}}, "T", "http://s").ok);
    constexpr int kRounds = 1000;
    const pid_t checker = fork();
    ASSERT_GE(checker, 0);
    if (checker == 0) {
        // Each call reads the whole file, changes one key and writes it back. If that were not
        // exclusive between processes, a copy read before the revocation could be written after
        // it, token included.
        for (int i = 0; i < kRounds; ++i) pairing::set_last_token_check(i);
        // _exit ends the child at once, without running the fixture's teardown or destructors,
        // which belong to the parent.
        _exit(0);
    }
    const pid_t marker = fork();
    ASSERT_GE(marker, 0);
    if (marker == 0) {
        int returned = 0;
        for (int i = 0; i < kRounds; ++i) {
            // A pairing puts the token back and the file holds it a while (the
            // other process reads it); then a revocation takes it away, and
            // the other process's late bookkeeping must not bring it back.
            pairing::update_config([](Json& cfg) {
                cfg["api_token"] = "T";
                return true;
            });
            usleep(300);
            pairing::mark_pairing_required();
            // This pause lets a late write from the other process land before the token is looked
            // for.
            usleep(300);
            if (pairing::load_config().contains("api_token")) ++returned;
        }
        _exit(returned == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(checker, &status, 0), checker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(waitpid(marker, &status, 0), marker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a removed token came back";
    // Read only after both children have ended: the marker's last round removed the token, and no
    // later write by the checker may have restored it.
    EXPECT_FALSE(pairing::load_config().contains("api_token"));
}
