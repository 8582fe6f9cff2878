// The development hosted server script on a copy of the tree: a fresh user
// starts it, pairs with it (a real server and the real pairing), pairs again
// without a second company, and stops it.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config/secure_store.hpp"
#include "core/text/json_utils.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace test_support;

TEST(DevHostedScript, StartPairAgainAndStop) {
    TestEnv env;
    // The script works in the tree it lies in, so a copy here keeps its build/dev-hosted folder
    // inside the test's own directory and out of the source tree.
    const fs::path tree = env.root() / "arvore";
    fs::create_directories(tree / "scripts");
    fs::copy_file(fs::path(TAVERNIL_SOURCE_DIR) / "scripts" / "dev-hosted.sh", tree / "scripts" / "dev-hosted.sh");
    const std::string script = (tree / "scripts" / "dev-hosted.sh").string();
    const std::map<std::string, std::string> vars = {{"TAVERNIL_EXE", TAVERNIL_EXE}, {"SERVER_URL", ""}};
    // Stops the server on each way out of the test, including a failed ASSERT, which returns
    // early. It is declared after env and therefore destroyed before it, while the script and the
    // server's folder still exist.
    struct Stop {
        std::string script;
        std::map<std::string, std::string> vars;
        ~Stop() { run_process("/bin/bash", {script, "stop"}, vars, 30); }
    } stop{script, vars};

    auto r = run_process("/bin/bash", {script, "start"}, vars, 60);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path dir = tree / "build" / "dev-hosted";
    // The mask drops bits beyond the permission bits, and the comparison is exact: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(fs::status(dir / "credentials.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The file's text may end in a newline, which would spoil the address compared below: "8765\n"
    // has to become "8765".
    std::string port = read_file(dir / "port");
    while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
    for (int round = 0; round < 2; ++round) {
        r = run_process("/bin/bash", {script, "pair"}, vars, 60);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Desktop vinculado à empresa Frigorífico de Desenvolvimento (FRIGODEV)."),
                  std::string::npos)
            << r.out;
        // Reads the pairing through the desktop's own store, so it checks what the program would
        // find at its next start.
        const Json cfg = secure_store::load_company_config();
        EXPECT_EQ(cfg.value("company_id", ""), "FRIGODEV");
        EXPECT_EQ(cfg.value("server_url", ""), "http://127.0.0.1:" + port);
    }
    const auto companies = json_utils::read_file(dir / "data" / "companies.json");
    ASSERT_TRUE(companies && companies->is_array());
    // Two rounds of pairing must still leave one company: the second reuses the entry.
    EXPECT_EQ(companies->size(), 1u);
}
