/*
 * Checks how a saved remote choice, a provider with its address, is normalised, loaded and saved
 * as JSON. The text rules are tested alone first, then the functions that work on a file in a
 * temporary folder. Whether the tunnel client is available is passed in as a callable, so both
 * branches run on any machine. load_config writes the file back when normalising moved the choice
 * to another provider, read_config applies the same rules without writing, and read_manual_server
 * gives an address for server providers only.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/text/json_utils.hpp"
#include "support/test_env.hpp"
#include "sync/remote_config.hpp"

namespace fs = std::filesystem;

TEST(RemoteConfig, ServerProvidersAndBases) {
    // Keywords match after trimming and in either case, but only as whole words: "servidores" is
    // not a server.
    for (const char* p : {"Servidor", " server ", "RENDER", "servidor"})
        EXPECT_TRUE(remote_config::is_server_provider(p)) << p;
    for (const char* p : {"Cloudflare", "Localtunnel", "", "servidores"})
        EXPECT_FALSE(remote_config::is_server_provider(p)) << p;
    EXPECT_EQ(remote_config::normalise_base(" meu.servidor.com/ "), "https://meu.servidor.com");
    EXPECT_EQ(remote_config::normalise_base("http://10.0.0.2:8000//"), "http://10.0.0.2:8000");
    EXPECT_EQ(remote_config::normalise_base("HTTPS://X.com"), "HTTPS://X.com");
    EXPECT_EQ(remote_config::normalise_base("  "), "");
}

TEST(RemoteConfig, ReadsTheManualServerOnly) {
    test_support::TestEnv env;
    const fs::path file = env.root() / "remote_config.json";
    struct Case {
        const char* name;
        const char* content;
        const char* base;
    } cases[] = {
        {"value without scheme", R"({"provider": "Servidor", "value": "srv.example/"})", "https://srv.example"},
        {"subdomain when value absent", R"({"provider": "server", "subdomain": "http://a:1"})", "http://a:1"},
        {"tunnel provider", R"({"provider": "Cloudflare", "value": "x.example"})", ""},
        {"empty address", R"({"provider": "Servidor", "value": "  "})", ""},
        {"not an object", R"([1, 2])", ""},
        {"not JSON", "{provider", ""},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file. An unusable file and a provider of another kind both
        // give an empty base, so callers do not have to tell them apart.
        test_support::write_file(file, c.content);
        EXPECT_EQ(remote_config::read_manual_server(file).base, c.base) << c.name;
    }
    fs::remove(file);
    EXPECT_FALSE(remote_config::read_manual_server(file).is_manual());
}

namespace {

// Fixed answers to whether the client is available, which keeps the results independent of what is
// installed on the machine.
const remote_config::CloudflaredAvailable kWithClient = [] { return true; };
const remote_config::CloudflaredAvailable kWithoutClient = [] { return false; };

// Shows the keys as they are on disk, before any normalising, so a test can tell a write-back from
// a value changed only in memory.
Json read_json(const fs::path& file) { return Json::parse(test_support::read_file(file)); }

}  // namespace

// The migrated flag reports a move to another provider, not a change of spelling: "cloudflare"
// becoming "Cloudflare" leaves it false, while falling back to "Localtunnel" for lack of a client
// sets it. A blank provider gives the default even without a client and is not a migration. Only
// the exact "Zrok" is moved; "zrok" is treated as an unknown name and kept.
TEST(RemoteConfig, NormalisingRulesInOrder) {
    struct Case {
        const char* name;
        const char* provider;
        bool client;
        const char* expected;
        bool migrated;
    } cases[] = {
        {"zrok with a client ends as cloudflare", "Zrok", true, "Cloudflare", true},
        {"zrok without a client", "Zrok", false, "Localtunnel", true},
        {"zrok is matched exactly", "zrok", true, "zrok", false},
        {"empty gives the default", "  ", false, "Cloudflare", false},
        {"cloudflare without a client", "CLOUDFLARE", false, "Localtunnel", true},
        {"cloudflare with a client", "cloudflare", true, "Cloudflare", false},
        {"server keyword", " servidor ", false, "Servidor", false},
        {"render", "render", true, "Servidor", false},
        {"localtunnel with a client", "localtunnel", true, "Cloudflare", true},
        {"localtunnel without a client", "LocalTunnel", false, "Localtunnel", false},
        {"unknown stays", " ngrok ", true, "ngrok", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = remote_config::normalize_saved_remote_provider(c.provider, "  abc ",
                                                                      c.client ? kWithClient : kWithoutClient);
        EXPECT_EQ(n.provider, c.expected);
        EXPECT_EQ(n.migrated, c.migrated);
        EXPECT_EQ(n.value, "abc");
    }
    // A lookup that throws counts as no client.
    EXPECT_EQ(remote_config::normalize_saved_remote_provider("cloudflare", "", []() -> bool { throw 1; }).provider,
              "Localtunnel");
}

TEST(RemoteConfig, LoadingMigratesAndWritesBackOnlyThen) {
    test_support::TestEnv env;
    const fs::path file = env.root() / "remote_config.json";
    // The extra api_token key belongs to no field of the choice; it is there to show that the
    // write-back edits the existing object and does not replace it.
    const std::string zrok = R"({"persist_provider": true, "provider": "Zrok", "value": "abc", "api_token": "t"})";

    test_support::write_file(file, zrok);
    auto c = remote_config::load_config(kWithClient, file);
    EXPECT_EQ(c, (remote_config::Choice{true, "Cloudflare", "abc"}));
    Json written = read_json(file);
    EXPECT_EQ(written["provider"], "Cloudflare");
    EXPECT_EQ(written["value"], "abc");
    // The input had no subdomain key. The write-back stores the value under both names.
    EXPECT_EQ(written["subdomain"], "abc");
    EXPECT_EQ(written["api_token"], "t") << "other keys survive the write-back";
    EXPECT_TRUE(test_support::temporaries_in(env.root()).empty());

    // The first load rewrote the file, so the old content has to be put back before each further
    // case.
    test_support::write_file(file, zrok);
    EXPECT_EQ(remote_config::load_config(kWithoutClient, file).provider, "Localtunnel");
    EXPECT_EQ(read_json(file)["provider"], "Localtunnel");

    // The window's reading never writes.
    test_support::write_file(file, zrok);
    EXPECT_EQ(remote_config::read_config(kWithClient, file).provider, "Cloudflare");
    EXPECT_EQ(test_support::read_file(file), zrok);

    for (const char* p : {"render", "SERVER", " servidor "}) {
        SCOPED_TRACE(p);
        // Only subdomain is given here, so the loaded value also proves the fallback to that key.
        const std::string text =
            std::string(R"({"persist_provider": true, "provider": ")") + p + R"(", "subdomain": "srv.example"})";
        test_support::write_file(file, text);
        EXPECT_EQ(remote_config::load_config(kWithClient, file),
                  (remote_config::Choice{true, "Servidor", "srv.example"}));
        // "render" is reported as "Servidor" in memory, yet the file stays byte for byte the same,
        // because a server keyword never counts as migrated.
        EXPECT_EQ(test_support::read_file(file), text) << "no write-back for a server keyword";
    }
}

TEST(RemoteConfig, UnreadableFilesReadAsNothingChosen) {
    test_support::TestEnv env;
    const fs::path file = env.root() / "remote_config.json";
    EXPECT_EQ(remote_config::load_config(kWithClient, file), remote_config::Choice{}) << "missing file";
    // White space differs from a missing or broken file: it yields the default provider, where the
    // others yield an empty Choice.
    test_support::write_file(file, " \n\t ");
    EXPECT_EQ(remote_config::load_config(kWithClient, file), (remote_config::Choice{false, "Cloudflare", ""}))
        << "white space is an empty object";
    for (const char* bad : {R"({"persist_provider": tru)", "[1, 2]", "\"x\""}) {
        SCOPED_TRACE(bad);
        test_support::write_file(file, bad);
        EXPECT_EQ(remote_config::load_config(kWithClient, file), remote_config::Choice{});
        // A file that cannot be understood is left as it was, so its content is not lost to a
        // load.
        EXPECT_EQ(test_support::read_file(file), bad);
    }
}

TEST(RemoteConfig, SavingWritesFourKeysAtomically) {
    test_support::TestEnv env;
    // The folder "pasta" does not exist yet; saving has to create it.
    const fs::path file = env.root() / "pasta" / "remote_config.json";
    auto saved = remote_config::save_config(" localtunnel ", " Meu Sub ", true, kWithoutClient, file);
    EXPECT_EQ(saved, (remote_config::Choice{true, "Localtunnel", "Meu Sub"}));
    // Compared as text to fix the key order, the two-space indent and the final line break, none
    // of which a parsed comparison would notice.
    EXPECT_EQ(test_support::read_file(file),
              "{\n  \"persist_provider\": true,\n  \"provider\": \"Localtunnel\",\n  \"value\": \"Meu Sub\",\n"
              "  \"subdomain\": \"Meu Sub\"\n}\n");

    // With persist_provider false, the provider and address passed in are dropped and stored as
    // empty strings, so nothing of an unsaved choice remains on disk.
    saved = remote_config::save_config("Servidor", "ação.example", false, kWithClient, file);
    EXPECT_FALSE(saved.persist_provider);
    EXPECT_EQ(read_json(file),
              Json::parse(R"({"persist_provider": false, "provider": "", "value": "", "subdomain": ""})"));

    saved = remote_config::save_config("Servidor", "ação.example", true, kWithClient, file);
    EXPECT_NE(test_support::read_file(file).find("ação.example"), std::string::npos) << "non-ASCII kept";

    // Several writers at once: every reader sees one whole file, no temporary stays.
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k)
                remote_config::save_config("Localtunnel", "sub" + std::to_string(i), true, kWithoutClient, file);
        });
    // The file already exists from the save above, so a load that found it absent or half written
    // would show up here. Passing kWithoutClient matters: with a client, "Localtunnel" would
    // migrate and the reader would write as well.
    for (int k = 0; k < 100; ++k) EXPECT_TRUE(remote_config::load_config(kWithoutClient, file).persist_provider);
    // The writers must be finished before the folder is searched, or a temporary still in use
    // would count as left behind.
    for (auto& t : writers) t.join();
    EXPECT_TRUE(test_support::temporaries_in(file.parent_path()).empty());
}

TEST(RemoteConfig, ManualServerFollowsTheSameRules) {
    test_support::TestEnv env;
    const fs::path file = env.root() / "remote_config.json";
    test_support::write_file(file, R"({"provider": " SERVER ", "value": "srv.example/"})");
    const auto s = remote_config::read_manual_server(file);
    // This function reports the keyword in lower case and as "servidor" even when the file says
    // SERVER, unlike load_config, which gives "Servidor".
    EXPECT_EQ(s.provider, "servidor");
    EXPECT_EQ(s.base, "https://srv.example");
    test_support::write_file(file, R"({"provider": "Zrok", "value": "srv.example"})");
    EXPECT_FALSE(remote_config::read_manual_server(file).is_manual());
}
