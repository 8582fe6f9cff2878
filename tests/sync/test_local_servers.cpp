// The local servers' decisions without a window: which ports they take, which
// health answer counts as ours, the children's command line, the LAN address,
// and the Windows firewall and port-freeing commands as text.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/utils.hpp"
#include "support/http_client.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"
#include "sync/local_servers.hpp"

namespace {

using namespace std::chrono_literals;
namespace ls = local_servers;

// Another program's listener on a port of all interfaces.
class HeldPort {
public:
    // A constructor cannot end a test with ASSERT, so the outcome is kept in ok_ for the test to
    // check. A failed socket call leaves -1 in fd_, bind then fails on it and ok_ becomes false.
    explicit HeldPort(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // Listen runs only after a successful bind, so ok_ is true just when the port is really
        // held.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    // Closing here ties the port to the object's scope; the ports test needs that to find the port
    // free again right after its inner block.
    ~HeldPort() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace

TEST(LocalServerPorts, TakenAndReservedPortsAreSkipped) {
    // A run of five neighbouring ports is asked for because the test goes on to expect base, base
    // + 1 and base + 3 to be free at their turn.
    const int base = test_support::free_port_run(5);
    ASSERT_GT(base, 0);
    EXPECT_EQ(ls::_find_free_port_near(base), base);
    {
        HeldPort held(base);
        ASSERT_TRUE(held.ok());
        EXPECT_FALSE(ls::port_binds(base));
        EXPECT_EQ(ls::_find_free_port_near(base), base + 1);
        // base is held and the next two are reserved by the caller, although they could be bound,
        // so the search ends at base + 3. The last argument of the call after this one limits the
        // attempts to one; the result is then the held base, so a returned port is no proof that
        // it is free.
        EXPECT_EQ(ls::_find_free_port_near(base, {base + 1, base + 2}), base + 3);
        // Nothing free among the attempts: the base itself.
        EXPECT_EQ(ls::_find_free_port_near(base, {}, 1), base);
    }
    EXPECT_TRUE(ls::port_binds(base)) << "a closed listener frees its port at once (address reuse)";
    // These must be refused by range before any bind. Port 0 asks the system for any free port and
    // would succeed, and in 16 bits 65536 turns into 0 and -1 into 65535.
    for (int bad : {0, -1, 65536}) EXPECT_FALSE(ls::port_binds(bad)) << bad;
}

TEST(LocalServerHealth, OnlyOurOwnOkAnswerCounts) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        bool healthy;
    } cases[] = {
        {"ours", 200, R"({"status": "ok", "version": "ba17b9a"})", true},
        {"status in capitals", 200, R"({"status": "OK", "version": "dev"})", true},
        {"no version", 200, R"({"status": "ok"})", true},
        {"foreign version", 200, R"({"status": "ok", "version": "2.0.0"})", false},
        {"foreign version with blanks", 200, R"({"status": "ok", "version": " 2.0.0 "})", false},
        {"not ok", 200, R"({"status": "degraded", "version": "dev"})", false},
        {"error status", 503, R"({"status": "ok"})", false},
        {"not json", 200, "ok", false},
        {"json list", 200, R"(["ok"])", false},
    };
    // Each failing row breaks one condition: "error status" has a good body under 503, and
    // "foreign version" has a good status and body except for its version. A missing version is
    // accepted, so an answer is turned down for a wrong version but not for having none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, gone at the end of the turn, so the reference it holds to c
        // stays valid as long as it can be used.
        test_support::LoopbackHttpServer fake([&c](const test_support::RawRequest& r) {
            // A probe of another path gets 404, which would make the healthy cases fail too and so
            // fixes the path as /health.
            if (r.path() != "/health") return test_support::RawReply{404, "{}"};
            return test_support::RawReply{c.status, c.body};
        });
        EXPECT_EQ(ls::_is_local_server_healthy(fake.port()), c.healthy);
    }
}

TEST(LocalServerHealth, NoServerOrASilentOneIsUnhealthyWithinItsTime) {
    int closed = 0;
    {
        test_support::LoopbackHttpServer gone([](const test_support::RawRequest&) { return test_support::RawReply{}; });
        // The port is read while the server lives and used after it is gone, which gives a number
        // that was valid a moment ago and now has no listener.
        closed = gone.port();
    }
    EXPECT_FALSE(ls::_is_local_server_healthy(closed));
    // The late answer is a healthy one, so a false result can come only from the time limit.
    test_support::LoopbackHttpServer slow([](const test_support::RawRequest&) {
        std::this_thread::sleep_for(1500ms);
        return test_support::RawReply{200, R"({"status": "ok"})"};
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ls::_is_local_server_healthy(slow.port(), 0.3));
    // The limit asked for is 0.3 s and the answer takes 1.5 s. A bound of 1.2 s leaves room for a
    // slow machine and still proves that the call did not wait for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

TEST(ChannelServerCommand, OwnProgramInServerModeOnItsPortWithTheDesktopsSessionKey) {
    test_support::TestEnv env;
    // Cleared first, because a key already in the environment would take the place of the one
    // passed in, as the end of the test shows.
    env.set("SESSION_SECRET", std::nullopt);
    auto c = ls::_build_server_only_command(8002, "docs", "/opt/tavernil/tavernil", "chave-da-sessao");
    EXPECT_EQ(c.argv, (std::vector<std::string>{"/opt/tavernil/tavernil", "--server-only", "--port", "8002",
                                                "--channel", "docs"}));
    // The whole map is compared, so an extra variable fails the test as well as a missing one. The
    // port and the channel are handed over twice, as arguments and in the environment, and must
    // agree.
    EXPECT_EQ(c.env, (std::map<std::string, std::string>{{"PORT", "8002"},
                                                         {"DESKTOP_SERVER_CHANNEL", "docs"},
                                                         {"DESKTOP_DISABLE_TUNNEL_WATCHDOG", "1"},
                                                         {"SESSION_SECRET", "chave-da-sessao"}}));
    EXPECT_EQ(c.working_dir, utils::get_app_path());
    // Without an executable: this very program.
    EXPECT_EQ(ls::_build_server_only_command(8001, "consulta").argv.front(),
              std::filesystem::read_symlink("/proc/self/exe").string());
    // A key set in the environment reaches the child by inheritance, unchanged.
    env.set("SESSION_SECRET", "definida");
    // The key passed in is left out of the child's variables when the environment has one, so the
    // environment's value wins and is not overwritten.
    EXPECT_EQ(ls::_build_server_only_command(8002, "docs", {}, "chave-da-sessao").env.count("SESSION_SECRET"), 0u);
}

TEST(LocalAddress, OutboundAndPrivateAddresses) {
    in_addr a{};
    // The address depends on the machine, so just its form is checked: inet_pton returns 1 for a
    // well-formed IPv4 address.
    const std::string ip = ls::get_local_ip();
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    const std::string best = ls::get_best_local_ip();
    EXPECT_TRUE(best == "127.0.0.1" || ls::is_private_ipv4(best)) << best;
    struct Case {
        const char* ip;
        bool is_private;
    } cases[] = {{"10.1.2.3", true},     {"172.16.0.1", true},  {"172.31.255.255", true},
                 {"172.32.0.1", false},  {"172.15.9.9", false}, {"192.168.0.10", true},
                 {"192.169.0.1", false}, {"127.0.0.1", false},  {"192.0.2.2", false},
                 {"8.8.8.8", false},     {"", false},           {"10.0.0", false}};
    for (const auto& c : cases) EXPECT_EQ(ls::is_private_ipv4(c.ip), c.is_private) << c.ip;
}

TEST(WindowsFirewall, TheRuleIsAddedOnlyWhenShowRuleFindsNone) {
    std::vector<std::vector<std::string>> asked;
    // Builds a runner that notes each command and answers the "show" query with the given exit
    // code and anything else with 0. The verb is at index 3 of the argument list, so the order of
    // the arguments matters here.
    auto runner = [&asked](int show_answer) {
        return [&asked, show_answer](const std::vector<std::string>& argv) {
            asked.push_back(argv);
            return argv[3] == "show" ? show_answer : 0;
        };
    };
    const std::vector<std::string> show{"netsh", "advfirewall", "firewall", "show", "rule", "name=Tavernil_8000"};
    const std::vector<std::string> add{"netsh",        "advfirewall",        "firewall",        "add",
                                       "rule",         "name=Tavernil_8000", "dir=in",          "action=allow",
                                       "protocol=TCP", "localport=8000",     "profile=private", "enable=yes"};
    // Exit code 1 from show means no such rule, so add follows. The returned list tells what the
    // function says it ran and asked tells what reached the runner; both must hold two commands.
    EXPECT_EQ(ls::_ensure_firewall_port_with(8000, runner(1)), (std::vector<std::vector<std::string>>{show, add}));
    EXPECT_EQ(asked.size(), 2u);
    asked.clear();
    EXPECT_EQ(ls::_ensure_firewall_port_with(8000, runner(0)), (std::vector<std::vector<std::string>>{show}));
    EXPECT_EQ(asked.size(), 1u) << "an existing rule is not added twice";
    // A runner that fails leaves the port alone and raises nothing.
    EXPECT_NO_THROW(ls::_ensure_firewall_port_with(
        8001, [](const std::vector<std::string>&) -> int { throw std::runtime_error("netsh ausente"); }));
    // Index 5 is the rule's name and index 9 its port. They must carry the same number, since the
    // later show query finds the rule by name alone.
    for (int p : {8001, 8002, 8003}) {
        EXPECT_EQ(ls::_firewall_add_rule_argv(p)[5], "name=Tavernil_" + std::to_string(p));
        EXPECT_EQ(ls::_firewall_add_rule_argv(p)[9], "localport=" + std::to_string(p));
    }
}

TEST(WindowsPortFreeing, OnlyEarlierInstancesOfThisProgramAreStopped) {
    const std::filesystem::path own = "C:/Users/op/AppData/Local/Tavernil/Tavernil.exe";
    // Each row that is kept fails one condition: the image, the port range of 8000 to 8006, or the
    // process id. An unknown image counts as not ours, so a process is stopped only when it is
    // known to be this program.
    const std::vector<ls::Listener> table{
        {8000, 4100, own},                                                // an earlier desktop: stopped
        {8001, 5200, "C:/Program Files/Outro/servidor.exe"},              // another program: kept
        {8002, 4300, "c:/users/op/appdata/local/tavernil/TAVERNIL.EXE"},  // our image, other case: stopped
        {8003, 4100, own},                                                // the same earlier desktop: once
        {8004, 777, own},                                                 // this process: kept
        {8005, 901, own},                                                 // its own channel server: kept
        {8007, 4400, own},                                                // above the seven ports: kept
        {7999, 4500, own},                                                // below the app port: kept
        {8006, 4600, ""},                                                 // image unknown: kept
    };
    // 777 is the running process and {901} the ids to spare. The remaining matches come in table
    // order, 4100, 4300 and 4100 again, and the repeat is dropped, so no process is stopped twice.
    EXPECT_EQ(ls::_stale_listener_pids(table, 8000, own, 777, {901}), (std::vector<std::int64_t>{4100, 4300}));
    // /F ends the process by force and /T also ends the processes it started.
    EXPECT_EQ(ls::_taskkill_argv(4100), (std::vector<std::string>{"taskkill", "/F", "/T", "/PID", "4100"}));
}
