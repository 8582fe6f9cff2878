/*
 * Builds one set of operations, defaults overlaid with the caller's, and runs the start-up steps
 * with it in a fixed order on the calling thread. The tenant database comes first and can end the
 * sequence with FatalStartupError; failures in later steps are mostly turned into log lines. A
 * desktop start gets the tunnel watchdog, a hosted start gets the restore instead. The restore and
 * the embedded worker run on detached threads, so these hold copies of what they use. Restores
 * share a pair of generation counters, through which a newer start stops an older restore and
 * wait_for_restore learns that the latest one has ended.
 */
#include "server/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "admin/services/feature_flags.hpp"
#include "admin/services/redis_broker.hpp"
#include "admin/services/task_queue.hpp"
#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"
#include "server/main.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/services/r2_sync.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/app.hpp"
#include "server/web/structured_logging.hpp"
#include "sync/cloud_link.hpp"

namespace server::startup {

namespace {

namespace sl = structured_logging;

const sl::StructuredLogger& log() {
    static const sl::StructuredLogger l("startup");
    return l;
}

// Text of white space alone gives "", because the first search then finds nothing and the result
// of the second is not used.
std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    const auto e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A whole number from the environment, `fallback` when unset; throws on any other text.
int env_int(const char* name, int fallback) {
    // Blank text counts as unset. std::stoi stops at the first character it cannot use, so the
    // count of characters read is compared with the length: "12abc" reads 2 of 5 and throws
    // instead of passing as 12. Text with no leading number, or one too large for int, throws from
    // std::stoi itself.
    auto v = platform::get_env(name);
    if (!v || trim(*v).empty()) return fallback;
    const std::string text = trim(*v);
    size_t used = 0;
    const int n = std::stoi(text, &used);
    if (used != text.size()) throw std::invalid_argument(std::string(name) + ": not a whole number: " + text);
    return n;
}

// ---- 1. tenant database ----

void tenant_database(bool hosted) {
    try {
        // The settings are read inside the try, so a bad number is logged and the start goes on
        // without db_models::initialize having been called.
        const int pool_size = env_int("DB_POOL_SIZE", 10);
        const int max_overflow = env_int("DB_MAX_OVERFLOW", 20);
        // At least one pooled connection is required, while an overflow of 0 is allowed.
        if (pool_size < 1 || max_overflow < 0) throw std::invalid_argument("DB_POOL_SIZE/DB_MAX_OVERFLOW out of range");
        const bool force_sqlite = sl::env_flag(platform::get_env("FORCE_SQLITE"));
        switch (db_models::initialize(pool_size, max_overflow, force_sqlite)) {
            case db_models::InitOutcome::Ready:
                // Both engines: a database made by an older program gets its revisions too.
                if (db_models::run_migrations())
                    log().info("Migration status: " + json_utils::dumps(db_models::check_migration_status()));
                else log().warning("Schema migrations did not run; the tables stay as they are");
                break;
            case db_models::InitOutcome::DatabaseUnavailable:
                throw FatalStartupError("Database unavailable at start-up; not falling back to SQLite.");
            case db_models::InitOutcome::TablesFailed: log().error("Failed to initialize database"); break;
        }
    } catch (const FatalStartupError&) {
        // This handler stands before the general one so that the fatal error reaches the server's
        // caller instead of ending as a log line.
        throw;
    } catch (const std::exception& e) {
        log().error(std::string("Database initialization failed: ") + e.what());
    }
    // The key is examined whether or not the database came up, unless the start has already
    // failed. A key problem is only logged; the warning about the key file is for hosted servers
    // with no such problem.
    if (auto problem = tenant_secrets::key_problem()) log().error(*problem);
    else if (hosted && !tenant_secrets::key_from_environment())
        log().warning("TENANT_SECRET_KEY is not set: tokens are sealed with the key file " +
                      tenant_secrets::key_file_path().string() +
                      "; a deployment whose disk is not kept must set TENANT_SECRET_KEY");
}

// The port this start listens on: the one the server chose, else the setting
// (a start-up run outside the server, as in tests).
int server_port() {
    if (const int chosen = chosen_port(); chosen > 0) return chosen;
    return env_int("PORT", 8000);
}

// ---- 3. tunnel watchdog (desktop) ----

// Only a clear yes skips it: "0" or "false" leave the watchdog on.
bool watchdog_disabled() {
    const auto v = platform::get_env("DESKTOP_DISABLE_TUNNEL_WATCHDOG");
    if (!v) return false;
    const std::string flag = text::lower(trim(*v));
    return flag == "1" || flag == "true" || flag == "yes" || flag == "on";
}

void tunnel_watchdog(const Steps& steps) {
    if (watchdog_disabled()) return;
    try {
        // The port is worked out inside the try, so an unreadable PORT costs the watchdog and
        // leaves a warning, but does not stop the start.
        steps.start_watchdog(server_port(), {});
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao iniciar watchdog do túnel: ") + e.what());
    }
}

// ---- 5. restore from object storage (hosted, background) ----

struct RestoreState {
    // Guards both counters. They are compared with each other, so they must be read under one
    // lock.
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;   // generation of the latest restore started
    int finished = 0;  // generation of the latest restore that ended
};

// Never destroyed: a detached restore thread may still signal it while the
// process exits.
RestoreState& restore_state() {
    static RestoreState& s = *new RestoreState;
    return s;
}

// With restore 1 running, a second start raises `started` to 2 and this becomes true for
// generation 1. Generations only grow, so a superseded restore never becomes current again.
bool superseded(int generation) {
    std::lock_guard lock(restore_state().mutex);
    return restore_state().started != generation;
}

// True once something accepts connections on the loopback port (or after `limit`).
void wait_until_listening(int port, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Without a socket there is nothing to probe with, so the wait ends early and the caller
        // goes on as if the limit had passed.
        if (fd < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connection is only a probe: it is closed at once and no data is sent. A refused
        // attempt is repeated after 20 ms with a new socket.
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Null, blank text and an empty object or list all count as no configuration, and such a company
// is skipped by the restore. The contents are not checked here.
bool has_r2_config(const Json& record) {
    auto it = record.find("r2_config");
    if (it == record.end() || it->is_null()) return false;
    if (it->is_string()) return !trim(it->get<std::string>()).empty();
    return !it->empty();
}

void restore_companies(const Steps& steps, int generation, const std::filesystem::path& registry) {
    std::error_code ec;
    // A missing registry is normal on a new installation and ends the restore silently; one that
    // exists but cannot be used leaves a warning.
    if (!std::filesystem::exists(registry, ec)) return;
    auto companies = json_utils::read_file(registry);
    if (!companies || !companies->is_array()) {
        log().warning("Falha ao ler companies.json no startup: " +
                      std::string(companies ? "não é uma lista de empresas" : "arquivo ilegível ou JSON inválido"));
        return;
    }
    for (const auto& record : *companies) {
        // A newer start of this process took over (tests start many servers).
        if (superseded(generation)) return;
        if (!record.is_object()) continue;
        const std::string id = trim(json_utils::get_text(record, "company_id"));
        if (id.empty() || !has_r2_config(record)) continue;
        // Each company has its own try. If one species fails, the remaining species of that
        // company are skipped, but the next company is still restored.
        try {
            steps.restore_db(id);
            for (const auto& species : config::load_species(id)) steps.restore_csv(species, id);
            log().info("Dados da empresa " + id + " restaurados do R2.");
        } catch (const std::exception& e) {
            log().warning("Falha ao restaurar dados da empresa " + id + ": " + e.what());
        }
    }
}

void start_restore(const Steps& steps) {
    int generation = 0;
    {
        std::lock_guard lock(restore_state().mutex);
        // The generation is taken on the calling thread, before the new thread exists. A
        // wait_for_restore called right after this function therefore already sees an unfinished
        // restore.
        generation = ++restore_state().started;
    }
    // An unreadable PORT leaves 8000 here. The port is used just for the listening probe, so a
    // wrong one delays the restore by up to the limit and does not prevent it.
    int port = 8000;
    try {
        port = server_port();
    } catch (...) {}
    // The registry of this start, whatever the folders are by the time the server listens.
    const auto registry = config::get_license_dir() / "companies.json";
    // Everything is captured by value, since the detached thread outlives this call and the
    // caller's `steps`.
    std::thread([steps, generation, port, registry] {
        try {
            wait_until_listening(port, std::chrono::seconds(5));
            restore_companies(steps, generation, registry);
        } catch (const std::exception& e) {
            log().error(std::string("Erro durante a restauração de startup: ") + e.what());
        } catch (...) {
            log().error("Erro durante a restauração de startup: erro desconhecido");
        }
        // Reached after success and after either handler, so a failed restore also releases its
        // waiters.
        std::lock_guard lock(restore_state().mutex);
        // An older restore may end after a newer one: if 2 has finished and 1 ends later, the
        // maximum keeps 2 instead of going back to 1.
        restore_state().finished = std::max(restore_state().finished, generation);
        restore_state().changed.notify_all();
    }).detach();
}

// ---- 6. background task queue ----

void task_queue_step(bool hosted, const Steps& steps) {
    std::string queues;
    for (const auto& q : task_queue::QUEUES()) queues += (queues.empty() ? "" : ",") + q;
    if (!task_queue::broker_configured(hosted)) {
        // Read anyway, so that senders see the queue inert; nothing connects.
        (void)task_queue::init_celery();
        log().info("Background tasks disabled (no broker).");
        return;
    }
    const auto app = task_queue::init_celery();
    // Log lines carry the result of mask_address, not the broker address itself.
    const std::string broker = task_queue::redis::mask_address(app->broker_url);
    // env_flag takes "1", "true" and "yes" but not "on", unlike watchdog_disabled. With no such
    // value this process starts no worker and just logs how to run one.
    if (!sl::env_flag(platform::get_env("EMBEDDED_CELERY"))) {
        log().info("Broker set: run the worker separately on queues " + queues + ".",
                   Json{{"broker", broker}, {"worker", "tavernil --task-worker"}});
        return;
    }
    // Copied out because the thread must not refer to `steps`, which belongs to the caller and may
    // be gone while the worker still runs.
    auto start_worker = steps.start_worker;
    std::thread([start_worker] {
        try {
            start_worker(task_queue::QUEUES(), "info", 4);
        } catch (const std::exception& e) {
            log().warning(std::string("Embedded task-queue worker failed: ") + e.what());
        } catch (...) {
            log().warning("Embedded task-queue worker failed");
        }
    }).detach();
    log().info("Embedded task-queue worker started on queues " + queues + ".", Json{{"broker", broker}});
}

// Runs one step and logs whatever it throws, with `what` as the prefix, so that the next step
// still runs; FatalStartupError alone is passed on. It covers the calling thread only: the threads
// started by the steps catch their own exceptions.
template <class F>
void isolated(const char* what, F&& step) {
    try {
        step();
    } catch (const FatalStartupError&) {
        throw;
    } catch (const std::exception& e) {
        log().error(std::string(what) + e.what());
    } catch (...) {
        log().error(std::string(what) + "erro desconhecido");
    }
}

}  // namespace

Steps default_steps() {
    Steps s;
    s.load_desktop_base = desktop_relay::_try_load_desktop_base_file;
    s.start_watchdog = tunnel_manager::start_watchdog;
    s.restore_db = r2_sync::_ensure_local_db_from_r2;
    s.restore_csv = r2_sync::_ensure_local_csv_from_r2;
    s.start_worker = task_queue::start_embedded_worker;
    s.init_flags = feature_flags::init_default_flags;
    return s;
}

void lifespan(bool hosted, const Steps& given) {
    Steps steps = default_steps();
    // An empty std::function counts as not given, so a test can replace one operation and keep the
    // defaults for the rest.
    if (given.load_desktop_base) steps.load_desktop_base = given.load_desktop_base;
    if (given.start_watchdog) steps.start_watchdog = given.start_watchdog;
    if (given.restore_db) steps.restore_db = given.restore_db;
    if (given.restore_csv) steps.restore_csv = given.restore_csv;
    if (given.start_worker) steps.start_worker = given.start_worker;
    if (given.init_flags) steps.init_flags = given.init_flags;

    log().info("Iniciando servidor... Verificando integridade dos dados.");
    // Called without `isolated`, as it has its own handlers. It comes before any thread is
    // started, so a fatal failure leaves no background work behind.
    tenant_database(hosted);
    try {
        steps.load_desktop_base();
    } catch (...) {
        // The registry fills again at the desktops' next registrations.
    }
    if (!hosted) tunnel_watchdog(steps);
    // The server history store in PostgreSQL is not part of this program.
    log().warning("Neon indisponível no startup: armazenamento de histórico externo ausente");
    if (hosted) isolated("Erro durante a restauração de startup: ", [&] { start_restore(steps); });
    isolated("Falha ao iniciar a fila de tarefas: ", [&] { task_queue_step(hosted, steps); });
    try {
        steps.init_flags();
        log().info("Feature flags inicializadas.");
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao inicializar feature flags: ") + e.what());
    }
}

void lifespan() { lifespan(config::is_server_mode(), Steps{}); }

bool wait_for_restore(std::chrono::milliseconds timeout) {
    auto& st = restore_state();
    std::unique_lock lock(st.mutex);
    // Before any restore both counters are 0 and the wait returns true at once. The condition
    // reads `started` anew at each check, so a restore started during the wait must end too,
    // within the same timeout.
    return st.changed.wait_for(lock, timeout, [&] { return st.finished >= st.started; });
}

}  // namespace server::startup
