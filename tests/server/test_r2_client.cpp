// The storage client's answer checks, listings, addresses, time-outs and log
// lines against the loopback stand-in of the storage API.

#include <gtest/gtest.h>

#include <chrono>

#include "core/config/config.hpp"
#include "server/web/structured_logging.hpp"
#include "support/log_lines.hpp"
#include "support/r2_fake.hpp"
#include "support/test_env.hpp"
#include "sync/r2_service.hpp"

namespace {

using r2_service::CloudflareR2Service;
using test_support::R2Fake;
using test_support::read_file;

// Distinctive enough that finding it anywhere in the log means the token was written there, not
// that a common word matched.
constexpr const char* kToken = "segredo-do-token-r2";

// Sets no global credentials; the tests build their own clients. Faults are switched on in the
// fake, and results are read from return values, request counts and the log file.
class R2Client : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("SERVER_MODE", std::nullopt);
        env.set("R2_API_BASE", fake.base());
        // Cleared so that a value from the machine running the tests cannot shorten or stretch the
        // waits.
        env.set("R2_STALL_TIMEOUT", std::nullopt);
        config::reload();
        log_file = env.root() / "log.jsonl";
        server::structured_logging::configure_structured_logging("INFO", true, log_file.string());
    }
    void TearDown() override { config::reload(); }
    // Reads the file afresh on each call and matches part of a message. Records without a
    // "message" field count as empty text instead of raising an error.
    std::vector<test_support::LogJson> lines_with(const std::string& part) const {
        std::vector<test_support::LogJson> out;
        for (const auto& l : test_support::json_lines(read_file(log_file)))
            if (l.value("message", "").find(part) != std::string::npos) out.push_back(l);
        return out;
    }
    test_support::TestEnv env;
    R2Fake fake{"acc", "bkt", kToken};
    std::filesystem::path log_file;
};

// An empty token leaves the client unset, and each operation then returns its empty result without
// a request.
TEST_F(R2Client, WithoutATokenNothingIsAskedAndEveryOperationIsEmpty) {
    CloudflareR2Service c("acc", "", "bkt");
    EXPECT_FALSE(c.client());
    EXPECT_FALSE(c.put_object("k", "x"));
    EXPECT_FALSE(c.delete_object("k"));
    EXPECT_FALSE(c.read_object_bytes("k"));
    EXPECT_FALSE(c.get_folder_id("F"));
    EXPECT_TRUE(c.list_files().empty());
    EXPECT_EQ(fake.requests(), 0);
    EXPECT_EQ(r2_service::client_for(std::nullopt), nullptr) << "no global credentials";
}

TEST_F(R2Client, APutCountsOnlyWhenItsAnswerSaysStored) {
    // A 2xx status alone does not decide: an envelope with success false and a 204 are both
    // refusals, while a 2xx body that is not JSON is accepted.
    const struct {
        const char* name;
        R2Fake::PutAnswer answer;
        bool stored;
    } cases[] = {
        {"the envelope", R2Fake::PutAnswer::Envelope, true},
        {"2xx without JSON", R2Fake::PutAnswer::PlainOk, true},
        {"2xx with success false", R2Fake::PutAnswer::SuccessFalse, false},
        {"204 to a PUT", R2Fake::PutAnswer::NoContent, false},
    };
    CloudflareR2Service c("acc", kToken, "bkt");
    ASSERT_TRUE(c.client());
    for (const auto& k : cases) {
        fake.put_answer(k.answer);
        // value_or(false) folds "no value" and "false" together. Testing the optional itself would
        // accept one that holds false.
        EXPECT_EQ(c.put_object("a/b c.txt", "x").value_or(false), k.stored) << k.name;
    }
    EXPECT_EQ(fake.keys(), std::vector<std::string>{"a/b c.txt"}) << "the key as given, \"/\" kept";
}

// Absence and failure both give no value to the caller, so the log line is the sole difference
// between them.
TEST_F(R2Client, AMissingObjectIsNoValueWithoutAnErrorLineAndAFailureIsLogged) {
    CloudflareR2Service c("acc", kToken, "bkt");
    ASSERT_TRUE(c.client());
    EXPECT_FALSE(c.read_object_bytes("ausente"));
    EXPECT_TRUE(lines_with("Erro ao ler objeto").empty());
    fake.fail_next_gets(1);
    fake.put("x", "dados");
    EXPECT_FALSE(c.read_object_bytes("x"));
    const auto lines = lines_with("Erro ao ler objeto (x): HTTP 500");
    // Exactly one line: the failure must not be reported twice. The fault covers a single read, so
    // the last read succeeds.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["logger"], "r2_service");
    EXPECT_EQ(c.read_object_bytes("x"), "dados");
}

TEST_F(R2Client, AFailedPutLeavesItsLineInTheLogFileWithTheKeyAndWithoutTheSecret) {
    CloudflareR2Service c("acc", kToken, "bkt");
    ASSERT_TRUE(c.client());
    fake.fail_next_puts(1);
    EXPECT_FALSE(c.put_object("MODELOS/M1/fundo.png", "png"));
    const auto lines = lines_with("MODELOS/M1/fundo.png");
    ASSERT_EQ(lines.size(), 1u) << read_file(log_file);
    EXPECT_EQ(lines[0]["level"], "ERROR");
    // Searches the raw text of the file, so a token in any field is found, not just in the
    // message.
    EXPECT_EQ(read_file(log_file).find(kToken), std::string::npos);
}

TEST_F(R2Client, ListingsKeepFoldersApartAndEndOnATruncatedPageWithoutCursor) {
    // "Abc" is also the start of "AbcD/1". A listing by bare prefix would mix the two folders, so
    // it must match up to the slash.
    for (const char* k : {"Abc/", "Abc/1", "Abc/2", "Abc/3", "AbcD/", "AbcD/1"}) fake.put(k, "");
    CloudflareR2Service c("acc", kToken, "bkt");
    ASSERT_TRUE(c.client());
    EXPECT_EQ(c.list_files("Abc"), (std::vector<std::string>{"Abc/", "Abc/1", "Abc/2", "Abc/3"}))
        << "every page through the cursor";
    EXPECT_EQ(c.list_files("AbcD"), (std::vector<std::string>{"AbcD/", "AbcD/1"}));

    // The page claims that more follows but gives no cursor. Asking again would fetch the same
    // first page without end, so the client must stop after one request with the two keys it has.
    fake.truncate_without_cursor(true);
    const int before = fake.requests();
    EXPECT_EQ(c.list_files("Abc").size(), 2u) << "one page, then the listing ends";
    EXPECT_EQ(fake.requests() - before, 1);
}

// Unencoded, the slash in "a/b" would split the account into two path segments; it must become
// a%2Fb, and the space in "b k" %20.
TEST_F(R2Client, AccountAndBucketAreOneEncodedSegmentEach) {
    R2Fake odd{"a/b", "b k", kToken};
    // No config::reload() follows, so this also needs the client to read the base address when it
    // is built.
    env.set("R2_API_BASE", odd.base());
    CloudflareR2Service c("a/b", kToken, "b k");
    EXPECT_NE(c.base_url().find("/accounts/a%2Fb/r2/buckets/b%20k"), std::string::npos) << c.base_url();
    EXPECT_TRUE(c.client());
}

TEST_F(R2Client, ASilentServiceFreesTheProbeAfterTheStallTime) {
    env.set("R2_STALL_TIMEOUT", "1");
    fake.silent(true);
    // The probe runs inside the constructor, so the clock is read around that one statement. With
    // a stall time of 1 second, the limit of 3 leaves room for a slow machine.
    const auto start = std::chrono::steady_clock::now();
    CloudflareR2Service c("acc", kToken, "bkt");
    const auto took = std::chrono::steady_clock::now() - start;
    // The service answers again before the checks, so a failed check does not leave it silent.
    fake.silent(false);
    EXPECT_FALSE(c.client());
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(lines_with("Erro ao conectar ao Cloudflare R2").size(), 1u);
}

// Fractions of a second are accepted. Text that is not a number and a negative value both fall
// back to the default instead of giving a zero or endless wait.
TEST(R2Settings, TimeOutsComeFromTheSettingsAndNonsenseKeepsTheDefault) {
    test_support::TestEnv env;
    env.set("R2_CONNECT_TIMEOUT", "2.5");
    env.set("R2_STALL_TIMEOUT", "abc");
    EXPECT_EQ(r2_service::connect_timeout_setting(), 2.5);
    EXPECT_EQ(r2_service::stall_timeout_setting(), r2_service::DEFAULT_STALL_TIMEOUT);
    env.set("R2_STALL_TIMEOUT", "-1");
    EXPECT_EQ(r2_service::stall_timeout_setting(), r2_service::DEFAULT_STALL_TIMEOUT);
}

}  // namespace
