// The desktop's local servers as real processes: channel servers started from
// the program itself in "--server-only", reused, restarted and stopped; and the
// desktop program serving the phones' scale entry on its own port and on a
// channel server's, with nothing left listening after its close.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "store/database.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"
#include "sync/local_servers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace test_support;
namespace fs = std::filesystem;
namespace ls = local_servers;

// A listener of another program on a port of all interfaces.
class HeldPort {
public:
    // Binding can fail because the port is already in use, so callers must ask ok() before they
    // rely on holding it.
    explicit HeldPort(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // Listening is tried only after a successful bind. Nobody calls accept: the kernel
        // completes connections into the backlog of 4, which is enough for accepts() to succeed
        // against this listener.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    ~HeldPort() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A connection is the whole test: a free port refuses it, and nothing is sent or read.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A process that is gone or a zombie no longer runs.
bool runs(std::int64_t pid) {
    // The entry in /proc disappears once the process has been reaped, and then no line can be
    // read.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program's name stands in parentheses and may itself contain spaces or a ")", so the last
    // one is searched. The state letter follows after a space: in "12 (a) b) S 7" it is the S.
    auto close = line.rfind(')');
    // The length is checked before the letter is read, so a cut line counts as not running.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Reads by stream, as files in /proc report no useful size, and in binary, which keeps the zero
// bytes between entries. A process that has gone gives an empty text.
std::string proc_text(std::int64_t pid, const char* what) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Linux shows here the environment a process was started with, so this tells what its parent
// handed over. A missing variable and an empty one both give "".
std::string environ_value(std::int64_t pid, const std::string& name) {
    const std::string all = proc_text(pid, "environ");
    std::size_t at = 0;
    while (at < all.size()) {
        // Entries are separated by zero bytes. In "A=1", zero, "B=2", zero, the first ends at 3
        // and the next begins at 4.
        const std::size_t end = all.find('\0', at);
        const std::string entry = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The "=" belongs to the comparison, so a longer name with the same beginning does not
        // match. For "B=2" the value starts at 2, after the name and the sign.
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

// The processes whose parent is `parent`.
std::vector<std::int64_t> children_of(std::int64_t parent) {
    std::vector<std::int64_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Process folders in /proc have names of digits alone; the rest is skipped, which also
        // keeps stoll from throwing on it.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = proc_text(std::stoll(name), "stat");
        const auto close = stat.rfind(')');
        // A process may end between the listing and this read, which leaves an empty text without
        // a ")".
        if (close == std::string::npos) continue;
        // After the name come the state and the parent's number: "12 (x) S 7" yields "S" and 7.
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long long ppid = 0;
        rest >> state >> ppid;
        // Zombies are left out, in agreement with runs(): they keep their parent but no longer
        // serve.
        if (ppid == parent && state != "Z") out.push_back(std::stoll(name));
    }
    return out;
}

ls::ChannelLaunch program() { return {.executable = TAVERNIL_EXE, .session_secret = "chave-compartilhada"}; }

}  // namespace

TEST(ChannelServers, ARealChildIsStartedReusedRestartedAndStopped) {
    TestEnv env;
    // Removed from the environment so that the key found in the child can only come from the
    // launch settings.
    env.set("SESSION_SECRET", std::nullopt);
    const int port = test_support::free_port();
    ASSERT_GT(port, 0);
    ls::ChannelProcessTable table;
    ASSERT_TRUE(ls::start_channel_server(table, " Consulta ", port, program()));
    // Started as " Consulta " and found as "consulta": the table's keys are trimmed and in lower
    // case.
    const auto first = table.get("consulta");
    ASSERT_TRUE(first && first->alive());
    EXPECT_TRUE(ls::_is_local_server_healthy(port));
    // Its own group, its channel on the command line, the desktop's session key.
    EXPECT_EQ(::getpgid(static_cast<pid_t>(first->pid())), first->pid());
    // The command line separates arguments by zero bytes, so the length is given explicitly: 9 for
    // "--channel", 1 for the zero and 8 for "consulta" make 18. Without it the text would end at
    // the zero.
    EXPECT_NE(proc_text(first->pid(), "cmdline").find(std::string("--channel\0consulta", 18)), std::string::npos);
    EXPECT_EQ(environ_value(first->pid(), "SESSION_SECRET"), "chave-compartilhada");
    EXPECT_EQ(environ_value(first->pid(), "DESKTOP_DISABLE_TUNNEL_WATCHDOG"), "1");

    // A live, healthy child is reused.
    ASSERT_TRUE(ls::start_channel_server(table, "consulta", port, program()));
    // The same process number shows that no second child was started.
    EXPECT_EQ(table.get("consulta")->pid(), first->pid());
    // "app" runs in the desktop itself.
    EXPECT_TRUE(ls::start_channel_server(table, "APP", port + 1, program()));
    // The call for "app" succeeds without adding a process, so one is still the count.
    EXPECT_EQ(table.pids().size(), 1u);

    // A killed child is started again.
    ::kill(static_cast<pid_t>(first->pid()), SIGKILL);
    // The signal works asynchronously. Without this wait the next start could still find the old
    // child alive and reuse it.
    ASSERT_TRUE(first->wait_for(5s));
    ASSERT_TRUE(ls::start_channel_server(table, "consulta", port, program()));
    const auto second = table.get("consulta");
    ASSERT_TRUE(second && second->alive());
    EXPECT_NE(second->pid(), first->pid());

    ls::stop_channel_servers(table);
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(runs(second->pid()));
    // A successful bind also covers a descendant that might have kept the socket open after the
    // child itself ended.
    EXPECT_TRUE(ls::port_binds(port)) << "no child keeps the port";
}

TEST(ChannelServers, AChildThatEndsAtOnceFailsWithoutWaitingTheFullTime) {
    TestEnv env;
    const int port = test_support::free_port();
    ls::ChannelProcessTable table;
    const auto start = std::chrono::steady_clock::now();
    // This program exits at once, so it never becomes healthy.
    EXPECT_FALSE(ls::start_channel_server(table, "docs", port, {.executable = "/bin/false"}));
    // Start has to notice the child's end while it waits for health; the 2 s bound fails if it
    // sits out its full waiting time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ls::stop_channel_servers(table);
}

TEST(ChannelServers, AnotherProgramsListenerOnTheChannelPortIsLeftAlone) {
    TestEnv env;
    const int port = test_support::free_port();
    HeldPort other(port);
    ASSERT_TRUE(other.ok());
    ls::ChannelProcessTable table;
    // The child binds exactly its port: it cannot, and ends.
    EXPECT_FALSE(ls::start_channel_server(table, "arquivos", port, program()));
    // The failed child stays in the table as an ended process, so get() still returns an entry
    // here.
    EXPECT_FALSE(table.get("arquivos")->alive());
    EXPECT_TRUE(accepts(port)) << "the other program still listens";
    ls::stop_channel_servers(table);
    // Stopping must go by the table's own children, not by whoever holds the port.
    EXPECT_TRUE(accepts(port));
}

TEST(DesktopLocalServers, ThePhonesReachTheDesktopAndItsChannelServersUntilItCloses) {
    TestEnv env;
    env.set("SESSION_SECRET", std::nullopt);
    write_file(env.local_app_data() / "Tavernil" / "company_config.json",
               R"({"company_id": "PLANTA", "company_name": "Frigorífico Planta", "api_token": "token-da-planta"})");
    // Port 8000 is taken, by this test or by another program: the desktop moves up.
    HeldPort held(8000);
    const fs::path logs = env.local_app_data() / "Tavernil" / "logs";
    auto log_text = [&] {
        std::string all;
        std::error_code ec;
        if (fs::is_directory(logs, ec))
            for (const auto& e : fs::directory_iterator(logs, ec))
                if (e.path().extension() == ".log") all += read_file(e.path());
        return all;
    };
    auto desktop = start_process(TAVERNIL_EXE, {}, {{"QT_QPA_PLATFORM", "offscreen"}}, env.root().string());
    // The desktop logs its four chosen ports in one line, and the captures hand them over in this
    // order.
    const std::regex ports_line(R"(Servidores locais: app (\d+), consulta (\d+), docs (\d+), arquivos (\d+))");
    std::smatch m;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The log goes into a named variable because the match keeps iterators into the searched text;
    // a temporary would leave them dangling. The search after the loop uses the same variable.
    while (!std::regex_search(text = log_text(), m, ports_line) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(std::regex_search(text, m, ports_line)) << read_file(desktop.err_path);
    const int app = std::stoi(m[1]);
    const std::vector<int> channels{std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
    EXPECT_NE(text.find("Healthcheck OK"), std::string::npos);
    // Whoever holds port 8000, it is taken, so the desktop's own port must be a higher one.
    EXPECT_GT(app, 8000);
    std::set<int> distinct{app};
    for (int p : channels) {
        EXPECT_GT(p, app);
        distinct.insert(p);
    }
    EXPECT_EQ(distinct.size(), 4u);

    // The three channel servers answer as soon as their start has been waited for.
    std::vector<std::int64_t> kids;
    // Up to 150 tries of 100 ms, about 15 s, for the three children to appear.
    for (int i = 0; i < 150 && kids.size() < 3; ++i) {
        kids = children_of(desktop.pid);
        std::this_thread::sleep_for(100ms);
    }
    for (int p : distinct) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(wait_for_http("http://127.0.0.1:" + std::to_string(p) + "/health", 15000));
        EXPECT_TRUE(ls::_is_local_server_healthy(p));
    }
    // An ASSERT, since the lines below take the first child by index.
    ASSERT_EQ(kids.size(), 3u);
    // One session key on every port.
    const std::string key = environ_value(kids[0], "SESSION_SECRET");
    EXPECT_EQ(key.size(), 64u);
    // With a common key, a session opened on one port can be recognised on the others.
    for (auto pid : kids) EXPECT_EQ(environ_value(pid, "SESSION_SECRET"), key);

    // A phone's scale entry, on the desktop's own port and on a channel server's.
    const std::string body = R"({"DATA": "27/12/2026", "HORA": "10:00:00", "FERRO": "640", "ESPÉCIE": "Bovino",
                                 "MACHOS": "0", "FÊMEAS": "0", "TOTAL": "12", "confirm_unknown_ferro": true})";
    // The same entry goes once to the desktop itself and once to a channel server, which is a
    // separate process.
    for (int p : {app, channels[0]}) {
        SCOPED_TRACE(p);
        auto r = http_request("POST", "http://127.0.0.1:" + std::to_string(p) + "/api/balanca/insert?company_id=PLANTA",
                              body, {"Content-Type: application/json", "X-API-Token: token-da-planta"});
        EXPECT_EQ(r.status, 200) << r.body;
    }
    // One row per request: both processes write to the same file, neither overwrites the other's
    // row, and the two equal entries are not merged.
    EXPECT_EQ(database::safe_read_csv(env.app_dir() / "CONTROLE_BALANCA_ENTRADA.csv").table.row_count(), 2u);

    ::kill(desktop.pid, SIGTERM);
    auto result = wait_process(desktop, 60);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The children must end with the desktop, not live on as orphans that hold their ports.
    for (auto pid : kids) EXPECT_FALSE(runs(pid)) << pid;
    for (int p : distinct) EXPECT_TRUE(ls::port_binds(p)) << "port " << p << " still taken after the close";
    // Checked only when the test holds port 8000 itself, because another owner could close it at
    // any time.
    if (held.ok()) {
        EXPECT_TRUE(accepts(8000)) << "another program's listener survives";
    }
}
