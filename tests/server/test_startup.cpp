// The start-up sequence as a server runs it: its lines in order, the tenant
// database it prepares, the desktop's tunnel watchdog, the hosted restore on a
// background thread, the task queue, and the start that fails when the
// configured PostgreSQL is unreachable.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "admin/services/task_queue.hpp"
#include "core/config/config.hpp"
#include "live_server.hpp"
#include "server/startup.hpp"
#include "server/tenant/tenant_fixture.hpp"
#include "sync/cloud_link.hpp"

namespace {

using tenant_test::Backend;
using tenant_test::Database;

// The messages of one logger, in order.
std::vector<std::string> startup_lines(const Database& db) { return db.messages("startup"); }

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Position of the first line containing the text. When there is none it is lines.size(), which
// callers must test for before using it as an index.
size_t index_of(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
}

// The server logs to the file of the Database fixture; without this, messages() and logged() would
// not see its lines.
server::AppOptions options_for(const Database& db, bool hosted) {
    auto o = test_server::options(hosted);
    o.settings.log_file = db.log_file.string();
    return o;
}

TEST(Startup, HostedOnSqliteRunsEveryStepInOrder) {
    Database db(Backend::Sqlite);
    db.env.set("SERVER_MODE", "1");
    db.env.set("REDIS_URL", std::nullopt);
    db.env.set("CELERY_BROKER_URL", std::nullopt);
    // The folders follow this test's variables, not what an earlier test loaded.
    config::reload();
    {
        // The inner scope ends the server before the log and the tenant database are examined.
        test_server::LiveServer server(server::build_app(options_for(db, true)));
        ASSERT_TRUE(server.ready());
    }
    const auto all = db.messages();
    const std::vector<std::string> in_order = {
        "Iniciando servidor... Verificando integridade dos dados.",
        "Using SQLite fallback (no DATABASE_URL or forced)",
        "Database initialized (SQLite)",
        "Migration status: {\"current\": 4, \"head\": 4, \"pending\": false}",
        "TENANT_SECRET_KEY is not set",
        "Neon indisponível no startup: armazenamento de histórico externo ausente",
        "Background tasks disabled (no broker).",
        "Feature flags inicializadas.",
    };
    size_t last = 0;
    // Each text must be found at or after the place of the one before it. The assertion on at
    // comes first because a missing text yields all.size(), which would otherwise pass the order
    // check.
    for (const auto& line : in_order) {
        const size_t at = index_of(all, line);
        ASSERT_LT(at, all.size()) << line;
        EXPECT_GE(at, last) << line;
        last = at;
    }
    // The hosted registry folder is the data root.
    const auto file = config::get_license_dir() / "tenant.db";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    soci::session s(soci::sqlite3, "db=\"" + file.string() + "\"");
    long long ix = 0, named = 0;
    // An underscore matches any single character in LIKE, so it is escaped to count just the names
    // that really begin with ix_.
    s << "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'ix\\_%' ESCAPE '\\'", soci::into(ix);
    s << "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('companies_email_key', "
         "'feature_flags_name_key', 'usuarios_empresa_cpf_key')",
        soci::into(named);
    EXPECT_EQ(ix, 22);
    EXPECT_EQ(named, 3);
}

TEST(Startup, DesktopStartsTheTunnelWatchdogOnTheServersPortUnlessDisabled) {
    // The words on, 1, true and yes switch the watchdog off, with case and outer spaces ignored as
    // " TRUE " shows. An unset or empty variable and 0, false or no leave it running.
    struct Case {
        const char* name;
        std::optional<std::string> disable;
        bool started;
    } cases[] = {{"unset", std::nullopt, true},
                 {"on", "on", false},
                 {"empty", "", true},
                 {"1", "1", false},
                 {"TRUE", " TRUE ", false},
                 {"yes", "yes", false},
                 {"0", "0", true},
                 {"false", "false", true},
                 {"no", "no", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Database db(Backend::Sqlite);
        db.env.set("DESKTOP_DISABLE_TUNNEL_WATCHDOG", c.disable);
        // The recorder outlives a single case, so a start_watchdog left from the previous one
        // would be counted here.
        cloud_link_calls::clear();
        test_server::LiveServer server(server::build_app(options_for(db, false)));
        ASSERT_TRUE(server.ready());
        bool seen = false;
        for (const auto& call : cloud_link_calls::recorded()) {
            // rfind with position 0 is a test for "begins with": anything but 0 means that this is
            // some other call.
            if (call.rfind("start_watchdog", 0) != 0) continue;
            seen = true;
            // The port is the one the server of this case listens on, so the watchdog has to be
            // told the real port.
            EXPECT_EQ(call, "start_watchdog(" + std::to_string(server.port()) + ")");
        }
        EXPECT_EQ(seen, c.started);
    }
}

TEST(Startup, TheHostedServerNeverStartsTheWatchdog) {
    Database db(Backend::Sqlite);
    db.env.set("SERVER_MODE", "1");
    cloud_link_calls::clear();
    // Runs the sequence directly, without a server; the empty Steps leaves the built-in steps in
    // place.
    server::startup::lifespan(true, {});
    for (const auto& call : cloud_link_calls::recorded()) EXPECT_NE(call.rfind("start_watchdog", 0), 0u) << call;
}

// Whether a worker starts depends on three things: a broker address, the embedded flag and, for
// REDIS_URL, the hosted mode. The desktop row with CELERY_BROKER_URL shows that this variable
// counts there too.
TEST(Startup, TaskQueueFollowsTheBrokerSettings) {
    struct Case {
        const char* name;
        bool hosted;
        std::optional<std::string> redis, celery, embedded;
        const char* line;
        bool worker;
    } cases[] = {
        {"no broker", true, std::nullopt, std::nullopt, "1", "Background tasks disabled (no broker).", false},
        {"desktop ignores REDIS_URL", false, "redis://127.0.0.1:9", std::nullopt, "1",
         "Background tasks disabled (no broker).", false},
        {"broker without the embedded flag", true, "redis://127.0.0.1:9", std::nullopt, std::nullopt,
         "Broker set: run the worker separately on queues default,pdf,sync,notifications,webhooks,backup.", false},
        {"embedded worker", false, std::nullopt, "redis://127.0.0.1:9", "Yes", "Embedded task-queue worker", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Database db(Backend::Sqlite);
        db.env.set("SERVER_MODE", c.hosted ? "1" : "");
        db.env.set("REDIS_URL", c.redis);
        db.env.set("CELERY_BROKER_URL", c.celery);
        db.env.set("EMBEDDED_CELERY", c.embedded);
        // Atomic because the worker step runs on a thread of its own.
        std::atomic<int> worker_calls{0};
        server::startup::Steps steps;
        // Takes the place of the real worker: it checks the arguments, counts the call and throws,
        // so no broker is contacted and the failure path is tested as well.
        steps.start_worker = [&](const std::vector<std::string>& queues, const std::string& level, int threads) {
            EXPECT_EQ(queues, task_queue::QUEUES());
            EXPECT_EQ(level, "info");
            EXPECT_EQ(threads, 4);
            ++worker_calls;
            throw std::runtime_error("no task modules available");
        };
        server::startup::lifespan(c.hosted, steps);
        if (c.worker) {
            // lifespan does not wait for the worker, so the log is polled for up to 200 times 10
            // ms, two seconds. The wait also keeps the locals captured by the step alive until it
            // has used them.
            for (int i = 0; i < 200 && !db.logged("Embedded task-queue worker failed: no task modules available"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(db.logged("Embedded task-queue worker failed: no task modules available"));
        }
        EXPECT_EQ(worker_calls, c.worker ? 1 : 0);
        EXPECT_TRUE(contains(startup_lines(db), c.line));
    }
}

TEST(Startup, AStepThatFailsIsLoggedAndTheNextOneRuns) {
    Database db(Backend::Sqlite);
    // Not a number, so preparing the database fails; the three steps below are made to fail by
    // throwing.
    db.env.set("DB_POOL_SIZE", "dez");
    server::startup::Steps steps;
    steps.load_desktop_base = []() -> bool { throw std::runtime_error("arquivo corrompido"); };
    steps.start_watchdog = [](int, const std::vector<int>&) { throw std::runtime_error("porta ocupada"); };
    steps.init_flags = [] { throw std::runtime_error("tabela ausente"); };
    // Must return normally: each failure is caught where it happens, and the later steps still
    // leave their lines in the log.
    server::startup::lifespan(false, steps);
    const auto lines = startup_lines(db);
    EXPECT_TRUE(contains(lines, "Database initialization failed: "));
    EXPECT_FALSE(contains(lines, "arquivo corrompido"));  // the registry's failure stays silent
    EXPECT_TRUE(contains(lines, "Falha ao iniciar watchdog do túnel: porta ocupada"));
    EXPECT_TRUE(contains(lines, "Falha ao inicializar feature flags: tabela ausente"));
    // The success line belongs after init_flags, which threw.
    EXPECT_FALSE(contains(lines, "Feature flags inicializadas."));
    // The database is then made ready at its first use, with the default pool.
    EXPECT_TRUE(server::db_models::get_engine());
}

TEST(Startup, AnUnreachablePostgresFailsTheStart) {
    Database db(Backend::Sqlite);
    db.env.set("DATABASE_URL", "postgresql://x@127.0.0.1:9/none");
    // Limits the attempts to connect to one second, so that the test does not wait for the default
    // time.
    db.env.set("DB_START_TIMEOUT", "1");
    // Unlike the failures in the test above, this one leaves lifespan as an exception.
    EXPECT_THROW(server::startup::lifespan(true, {}), server::FatalStartupError);
    EXPECT_TRUE(db.logged("Failed to create PostgreSQL engine: "));
    // A configured PostgreSQL is not quietly replaced by SQLite, and the sequence ends before the
    // feature flags.
    EXPECT_FALSE(db.logged("Using SQLite fallback"));
    EXPECT_FALSE(db.logged("Feature flags inicializadas."));

    // run_app_blocking hands the failure to its caller instead of serving.
    auto app = server::build_app(options_for(db, true));
    EXPECT_THROW(server::run_app_blocking(app, "127.0.0.1", test_support::free_port(), false),
                 server::FatalStartupError);
}

// A loopback peer that accepts connections and never answers.
class SilentStore {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back. accept
    // is never called: the kernel completes connections from the listen queue by itself, so
    // clients connect and then wait.
    SilentStore() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 512);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentStore() { ::close(fd_); }
    int port() const { return port_; }

    // Connects and waits `seconds` for an answer that never comes, then throws
    // like a storage client whose time-out ran out.
    void call(double seconds) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Splits the seconds into whole seconds and microseconds: 1.5 becomes 1 and 500000. recv
        // gives up after this time.
        timeval tv{static_cast<long>(seconds), static_cast<long>((seconds - static_cast<long>(seconds)) * 1e6)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        char b;
        ::recv(fd, &b, 1, 0);
        ::close(fd);
        // Thrown whatever recv returned, so call never returns normally.
        throw std::runtime_error("Read timed out");
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// companies.json with `n` companies, each with object-storage settings.
void write_registry(const Database& db, int n, int store_port) {
    // For n = 3 the list holds EMP0, EMP1, EMP2 and then SEM_R2, whose empty settings give the
    // restore nothing to work with.
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
        list.push_back({{"company_id", "EMP" + std::to_string(i)},
                        {"r2_config", {{"endpoint", "http://127.0.0.1:" + std::to_string(store_port)}}}});
    list.push_back({{"company_id", "SEM_R2"}, {"r2_config", ""}});
    test_support::write_file(config::get_license_dir() / "companies.json", list.dump());
}

TEST(Startup, HealthAnswersBeforeAnyRestoreOfAHangingStoreFails) {
    Database db(Backend::Sqlite);
    db.env.set("SERVER_MODE", "1");
    SilentStore store;
    write_registry(db, 100, store.port());
    // Set and read on different threads, hence atomic; calls is shared in the same way.
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    auto options = options_for(db, true);
    options.startup_steps.restore_db = [&](const std::string& company) -> std::filesystem::path {
        ++calls;
        // Once stop is set the remaining companies fail at once. Otherwise a hundred of them at
        // one second each would far outlast the ten seconds allowed below.
        if (stop) throw std::runtime_error("parado");
        store.call(1.0);
        // Not reached, as store.call throws.
        return company;
    };
    {
        test_server::LiveServer server(server::build_app(options));
        ASSERT_TRUE(server.ready());
        EXPECT_EQ(test_support::http_get(server.url("/health")).status, 200);
        // The first restore needs a full second to fail, so no failure may be logged by the time
        // the health check has been answered.
        EXPECT_FALSE(db.logged("Falha ao restaurar dados da empresa"));
        // The restore goes on behind the server, company after company.
        for (int i = 0; i < 300 && !db.logged("Falha ao restaurar dados da empresa EMP1: Read timed out"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(db.logged("Falha ao restaurar dados da empresa EMP0: Read timed out"));
        EXPECT_TRUE(db.logged("Falha ao restaurar dados da empresa EMP1: Read timed out"));
        stop = true;
    }
    // The restore thread uses store, stop and calls by reference, so it has to finish before they
    // go out of scope.
    EXPECT_TRUE(server::startup::wait_for_restore(std::chrono::seconds(10)));
    EXPECT_LE(calls, 100);  // SEM_R2 has no settings: never asked
    EXPECT_FALSE(db.logged("SEM_R2"));
}

TEST(Startup, ACompanyWhoseRestoreFailsDoesNotStopTheOthers) {
    Database db(Backend::Sqlite);
    db.env.set("SERVER_MODE", "1");
    write_registry(db, 3, 9);
    SilentStore listening;  // stands for the server the restore waits for
    // No server is started in this test, so PORT points to a socket that accepts connections;
    // without one the restore would not get past its wait.
    db.env.set("PORT", std::to_string(listening.port()));
    std::vector<std::string> restored;
    std::mutex m;
    server::startup::Steps steps;
    steps.restore_db = [&](const std::string& company) -> std::filesystem::path {
        // Thrown before anything is recorded, so EMP1 must be absent from the result altogether.
        if (company == "EMP1") throw std::runtime_error("bucket inexistente");
        std::lock_guard lock(m);
        restored.push_back(company);
        return company;
    };
    steps.restore_csv = [&](const std::string& species, const std::string& company) -> std::filesystem::path {
        std::lock_guard lock(m);
        restored.push_back(company + "/" + species);
        return company;
    };
    server::startup::lifespan(true, steps);
    // After this wait the background thread no longer writes to restored, which is why it is read
    // below without the lock.
    ASSERT_TRUE(server::startup::wait_for_restore(std::chrono::seconds(10)));
    // Companies keep the registry's order, and each has its database restored before Bovino and
    // Suíno. The failed database of EMP1 also skips its two species.
    EXPECT_EQ(restored,
              (std::vector<std::string>{"EMP0", "EMP0/Bovino", "EMP0/Suíno", "EMP2", "EMP2/Bovino", "EMP2/Suíno"}));
    EXPECT_TRUE(db.logged("Dados da empresa EMP0 restaurados do R2."));
    EXPECT_TRUE(db.logged("Falha ao restaurar dados da empresa EMP1: bucket inexistente"));
    EXPECT_TRUE(db.logged("Dados da empresa EMP2 restaurados do R2."));
}

TEST(Startup, AnUnreadableRegistryIsLogged) {
    Database db(Backend::Sqlite);
    db.env.set("SERVER_MODE", "1");
    test_support::write_file(config::get_license_dir() / "companies.json", "{não é json");
    SilentStore listening;
    db.env.set("PORT", std::to_string(listening.port()));
    // The broken file must not make the start fail: it is read on the background thread, which the
    // next line waits for before the log is searched.
    server::startup::lifespan(true, {});
    ASSERT_TRUE(server::startup::wait_for_restore(std::chrono::seconds(10)));
    // Only the fixed beginning is compared, since the parser's own message follows it.
    EXPECT_TRUE(db.logged("Falha ao ler companies.json no startup: "));
}

}  // namespace
