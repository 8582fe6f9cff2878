// The connection monitor: the online check, the pull and the loop around them.

#include "sync/monitor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"
#include "sync/cloud_link.hpp"

namespace db_server_sync {

namespace fs = std::filesystem;

namespace {

constexpr double kStatusTimeoutS = 10.0;
constexpr double kDownloadTimeoutS = 30.0;
constexpr double kOnlineTimeoutS = 8.0;
// Server times within this of the local file's count as the same time.
constexpr double kSameTimeS = 2.0;
// Times above this are read as milliseconds. Seconds since the epoch stay far below it:
// 1,700,000,000 is kept as it is, while 1,700,000,000,000 is divided by 1000 in the pull.
constexpr double kMillisecondsAbove = 10'000'000'000.0;

// The uploads key their records by the file's absolute, normalised path.
std::string record_key(const fs::path& path) {
    // The error-code overload does not throw on a path failure. The path is then used as given,
    // normalised only.
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    return (ec ? path : abs).lexically_normal().string();
}
double uploads_last_upload_of(const fs::path& path) {
    // 0.0 stands for "never uploaded". Since callers test whether the file's time is greater than
    // this record, a file without a record counts as changed locally and is pushed before it can
    // be replaced.
    const auto records = _last_server_push_mtime();
    const auto it = records.find(record_key(path));
    return it == records.end() ? 0.0 : it->second;
}
void uploads_mark_uploaded(const fs::path& path, double file_time) { _set_last_server_push_mtime(path, file_time); }

// Guards the two hook pointers below, which may be swapped while the monitor thread is using them.
std::mutex g_hooks_mutex;
LastUploadOf g_last_upload_of = &uploads_last_upload_of;
MarkUploaded g_mark_uploaded = &uploads_mark_uploaded;

// Both pointers are copied under one lock, so a caller gets a matching pair. The hooks themselves
// run after the lock is released and may take locks of their own.
std::pair<LastUploadOf, MarkUploaded> upload_record() {
    std::lock_guard lock(g_hooks_mutex);
    return {g_last_upload_of, g_mark_uploaded};
}

auto log() { return logging_config::get_logger("sync"); }

// Modification time in epoch seconds with its fraction. It is 0.0 when the file cannot be read,
// which makes such a file look older than anything on the server.
double file_time(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0.0;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// Splits the time into whole seconds and nanoseconds: 12.25 becomes 12 s and 250,000,000 ns.
// Rounding down with floor keeps the nanosecond part from going negative. Access and modification
// time both get the same value.
bool set_file_time(const fs::path& p, double t) {
    timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(std::floor(t));
    ts[0].tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
    ts[1] = ts[0];
    return ::utimensat(AT_FDCWD, p.c_str(), ts, 0) == 0;
}

std::string company_query() { return "?company_id=" + text::url_quote(_get_local_company_id()); }

// A record file begins with a header line of named columns, not with markup or JSON.
bool reads_as_csv_with_header(const std::string& bytes) {
    // A 200 answer can still carry an error page or a JSON message, and writing that over a record
    // file would lose the herd's data. The test is deliberately shallow: the first line must be
    // non-empty, end in a newline and hold a comma or semicolon. A header without a line break
    // after it is refused.
    std::string_view v = bytes;
    // A UTF-8 byte order mark would otherwise hide a leading '<', '{' or '[' from the check on the
    // first character.
    if (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
    const auto end = v.find('\n');
    if (end == std::string_view::npos || end == 0) return false;
    const std::string header = text::trim(std::string(v.substr(0, end)));
    if (header.empty() || header.front() == '<' || header.front() == '{' || header.front() == '[') return false;
    return header.find(',') != std::string::npos || header.find(';') != std::string::npos;
}

// The bytes go to disk under a temporary name first, so the store lock is held
// only for the re-check and the rename: a save that came in while the
// download ran wins.
bool replace_with_download(const fs::path& path, const std::string& bytes, double server_time) {
    // A failed write throws, and the pull's outer catch turns it into a failed result. The species
    // not yet reached wait for a later pull.
    const auto temp = files::write_temp_beside(path, bytes);
    if (!temp.ok) throw std::runtime_error(temp.message);
    std::error_code ec;
    bool replaced = false;
    // A second name keeps the replaced file's blocks until after the lock:
    // freeing a large file is slow.
    const fs::path replaced_copy = files::temporary_name(path);
    {
        // From here to the end of the block, the existence check, the time comparison and the
        // rename form one step for everyone who takes the store lock. Keep slow work such as
        // network calls or large deletions out of it.
        auto hold = database::csv_lock();
        const bool exists = fs::exists(path);
        const double local = exists ? file_time(path) : 0.0;
        // Checked again under the lock: a save made while the download ran is
        // not uploaded yet, whatever the clocks say.
        const bool saved_meanwhile = exists && local > upload_record().first(path);
        // A missing file is taken whatever its server time. An existing one must have no unsaved
        // upload and be more than 2 s older: with server time 1000, a local time of 997 is
        // replaced and one of 998 is kept.
        if (!exists || (!saved_meanwhile && server_time - local > kSameTimeS)) {
            // Only an aid to speed: if the link cannot be made the rename still goes ahead, and
            // its own outcome overwrites the error code.
            if (exists) fs::create_hard_link(path, replaced_copy, ec);
            fs::rename(temp.path, path, ec);
            if (!ec) {
                // The time only now: a temporary that looks old is swept as abandoned.
                set_file_time(path, server_time);
                replaced = true;
                // The time is read back from disk instead of reusing server_time. The conversion
                // to nanoseconds can shift it slightly, and a record even a little lower than the
                // file's time would make the pulled file look like a local change and send it
                // back.
                upload_record().second(path, file_time(path));
            }
        }
    }
    fs::remove(replaced_copy, ec);
    // When the local file won or the rename failed, the temporary is still there and must go.
    // After a successful rename its name no longer exists, and the folder is synced instead so
    // that the rename itself reaches the disk.
    if (!replaced) fs::remove(temp.path, ec);
    else files::sync_folder(path.parent_path());
    return replaced;
}

}  // namespace

// A null pointer puts the default hook back, so the stored pointers are never null and can be
// called without a check.
void _set_upload_record(LastUploadOf last_upload_of, MarkUploaded mark_uploaded) {
    std::lock_guard lock(g_hooks_mutex);
    g_last_upload_of = last_upload_of ? last_upload_of : &uploads_last_upload_of;
    g_mark_uploaded = mark_uploaded ? mark_uploaded : &uploads_mark_uploaded;
}

bool verificar_servidor_online() {
    const std::string base = config::server_url();
    if (base.empty()) return false;
    // A second try straight after the first keeps one lost request from counting as a failed
    // check. An unreachable server can therefore hold the caller for two timeouts.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto r = http_client::get(base + "/teste_imediato", {}, kOnlineTimeoutS);
        if (r.error.empty() && r.status == 200) return true;
    }
    return false;
}

// Asks the server once for the time of each species file, then downloads those that are missing
// here or newer there. Trouble with one download skips only that species; failure of the status
// request ends the pull. Exceptions become a failed result.
OpResult puxar_dados_do_servidor() {
    try {
        const std::string base = config::server_url();
        const auto headers = _api_headers();
        const auto status =
            http_client::get(base + "/api/active-data/status" + company_query(), headers, kStatusTimeoutS);
        if (!status.error.empty()) return OpResult::failure("Servidor offline ou erro: " + status.error);
        if (status.status != 200) return OpResult::failure("Erro ao consultar status do servidor");
        const auto times = status.json();
        if (!times || !times->is_object()) return OpResult::failure("Servidor offline ou erro: resposta não é JSON");

        std::vector<std::string> updated;
        bool push_needed = false;
        for (const auto& sp : config::load_species()) {
            auto it = times->find(sp);
            // A species the server does not list, or lists without a number, has nothing to
            // compare and is left alone.
            if (it == times->end() || !it->is_number()) continue;
            double server_time = it->get<double>();
            if (server_time > kMillisecondsAbove) server_time /= 1000.0;
            const auto path = config::get_csv_path(sp);
            if (!path) continue;
            const bool exists = fs::exists(*path);
            if (exists) {
                // This first comparison avoids a needless download. It runs without the store
                // lock, so replace_with_download repeats it before touching the file.
                const double local = file_time(*path);
                // Local changes not uploaded yet are never replaced: they go up first.
                if (local > upload_record().first(*path)) {
                    push_needed = true;
                    continue;
                }
                if (server_time - local <= kSameTimeS) continue;
            }
            const auto r =
                http_client::get(base + "/api/active-data/" + text::url_quote(sp) + "/download" + company_query(),
                                 headers, kDownloadTimeoutS);
            if (!r.error.empty()) {
                log()->warn("Erro ao baixar CSV de {}: {}", sp, r.error);
                continue;
            }
            if (r.status != 200) continue;
            // The size limit and the header check both come before any byte reaches the disk.
            if (r.body.size() > kMaxPulledFileBytes || !reads_as_csv_with_header(r.body)) {
                log()->warn("Erro ao baixar CSV de {}: arquivo recebido não é um CSV válido", sp);
                continue;
            }
            if (replace_with_download(*path, r.body, server_time)) updated.push_back(sp);
        }
        // Requested after the loop, so several changed species lead to one request.
        if (push_needed) agendar_envio_servidor(0.5);
        if (updated.empty()) return OpResult::success("Já está atualizado");
        std::string names;
        for (const auto& s : updated) names += (names.empty() ? "" : ", ") + s;
        // act() recognises a pull that changed something by the prefix "Atualizado"; change the
        // wording in both places together.
        return OpResult::success("Atualizado: " + names);
    } catch (const std::exception& e) {
        return OpResult::failure(std::string("Erro na sincronização: ") + e.what());
    }
}

// ---- the monitor loop ----

namespace {

constexpr double kFirstWaitS = 10.0;
constexpr double kPassEveryS = 5.0;
// Going offline takes three failed checks in a row and coming back takes two good ones, so a
// single odd answer does not flip the state.
constexpr int kFailuresToOffline = 3;
constexpr int kSuccessesToOnline = 2;
// A push of everything after an outage, at most this often.
constexpr double kOutagePushEveryS = 120.0;

std::atomic<bool> g_last_sync_ok{true};
std::atomic<bool> g_monitor_allowed{false};

// The process's end stops the loop between passes: its waits wake, and the
// end waits a little for a pass under way, so no pass runs into the
// program's teardown.
struct ProcessEnd {
    // Guards both flags. The one condition variable serves two directions: the exit wakes the
    // sleeping loop, and the finished loop wakes the waiting exit.
    std::mutex mutex;
    std::condition_variable wake;
    bool ending = false;
    bool loop_running = false;
};
ProcessEnd& process_end() {
    static auto* e = new ProcessEnd;  // never destroyed: the loop may outlive main
    return *e;
}
void wait_or_end(double seconds) {
    auto& e = process_end();
    std::unique_lock lock(e.mutex);
    // The predicate ends the wait at once if the end was announced before it began, and sends
    // spurious wake-ups back to waiting.
    e.wake.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return e.ending; });
}
bool process_ending() {
    auto& e = process_end();
    std::lock_guard lock(e.mutex);
    return e.ending;
}
void end_the_loop_at_exit() {
    auto& e = process_end();
    std::unique_lock lock(e.mutex);
    e.ending = true;
    e.wake.notify_all();
    // Bounded at 3 s because a pass may be inside a network call with a longer timeout; the exit
    // then goes on without it.
    e.wake.wait_for(lock, std::chrono::seconds(3), [&] { return !e.loop_running; });
}

double system_clock_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fills only the empty members, so a test can replace one operation and keep the rest. After this
// every member can be called without a null check.
MonitorRuntime with_defaults(MonitorRuntime rt) {
    if (!rt.clock) rt.clock = &system_clock_s;
    if (!rt.sleep) rt.sleep = &wait_or_end;
    if (!rt.stop) rt.stop = &process_ending;
    if (!rt.backup) rt.backup = [] { return maybe_run_daily_backup_async(); };
    if (!rt.online_check) rt.online_check = [] { return verificar_servidor_online(); };
    if (!rt.pull) rt.pull = [] { return puxar_dados_do_servidor(); };
    if (!rt.full_push)
        rt.full_push = [] {
            // Returning without an exception counts as started, so act() falls back to the
            // debounced push only when this call throws.
            enviar_ambas_especies_async();
            return true;
        };
    return rt;
}

// The first record file saved after its last upload asks for the debounced push.
void request_push_of_local_changes() {
    auto species = config::load_species();
    // With no configured species the two standard names are still checked, so local changes are
    // not overlooked.
    if (species.empty()) species = {"Bovino", "Suíno"};
    const auto last_upload_of = upload_record().first;
    for (const auto& sp : species) {
        const auto path = config::get_csv_path(sp);
        if (!path || !fs::exists(*path)) continue;
        if (file_time(*path) > last_upload_of(*path)) {
            agendar_envio_servidor(0.5);
            return;
        }
    }
}

}  // namespace

bool _last_sync_ok() { return g_last_sync_ok.load(); }
void _set_last_sync_ok(bool ok) { g_last_sync_ok.store(ok); }
void _allow_connection_monitor(bool allowed) { g_monitor_allowed.store(allowed); }

ConnectionMonitor::ConnectionMonitor(MonitorRuntime runtime) : rt_(with_defaults(std::move(runtime))) {}

void ConnectionMonitor::pass() {
    try {
        // A backup that throws must not cost the pass its online check and pull, so it has a
        // handler of its own.
        try {
            rt_.backup();
        } catch (...) {}
        const bool ok = rt_.online_check();
        // The first check decides the state at once, without waiting for a streak. A failed one
        // also clears the sync flag, so the first contact later is treated as the end of an
        // outage.
        if (online_ == Online::Unknown) {
            online_ = ok ? Online::Yes : Online::No;
            if (!ok) _set_last_sync_ok(false);
        }
        // Each result resets the opposite counter, so both count consecutive checks. From online,
        // two failures leave failures_ at 2 and the state unchanged; the third switches to
        // offline.
        successes_ = ok ? successes_ + 1 : 0;
        failures_ = ok ? 0 : failures_ + 1;
        if (online_ == Online::Yes && failures_ >= kFailuresToOffline) {
            online_ = Online::No;
            // The exchange returns the old value, so the loss is logged only if the flag had not
            // been cleared already.
            if (g_last_sync_ok.exchange(false))
                log()->debug("Conexão com o servidor perdida. O sistema sincronizará automaticamente ao voltar.");
        } else if (online_ == Online::No && successes_ >= kSuccessesToOnline) {
            online_ = Online::Yes;
        }
        // Up to two failed checks in a row still count as online.
        if (ok || online_ == Online::Yes) act();
    } catch (const std::exception& e) {
        log()->warn("Erro no loop de monitoramento: {}", logging_config::error_repr(e));
    } catch (...) {
        log()->warn("Erro no loop de monitoramento: erro desconhecido");
    }
}

// Pulls first, then asks for a push of local changes. If the sync flag is down, it also starts the
// push of everything that follows an outage. It can run on the first good check, before online_ is
// back to Yes.
void ConnectionMonitor::act() {
    const auto pulled = rt_.pull();
    if (!pulled.ok) log()->warn("Erro ao puxar dados do servidor central: {}", pulled.message);
    else if (pulled.message.starts_with("Atualizado")) log()->debug("{}", pulled.message);
    request_push_of_local_changes();
    if (_last_sync_ok()) return;
    const double now = rt_.clock();
    // last_outage_push_ starts at 0, so with an epoch clock the first outage qualifies at once.
    // With a push at 1000, a recovery at 1100 starts no full push and one at 1120 does.
    if (now - last_outage_push_ >= kOutagePushEveryS) {
        bool started = false;
        try {
            started = rt_.full_push();
        } catch (...) {}
        if (!started) agendar_envio_servidor(0.5);
        // Set even when the full push did not start, so a failing start is not repeated for every
        // short outage.
        last_outage_push_ = now;
    }
    _set_last_sync_ok(true);
}

void ConnectionMonitor::run() {
    // The desktop's start-up has the first seconds to itself.
    rt_.sleep(kFirstWaitS);
    // Tested after each wait, so an end announced during the wait, even the first one, lets no
    // further pass begin.
    while (!rt_.stop()) {
        pass();
        rt_.sleep(kPassEveryS);
    }
}

void loop_monitoramento_sincronizacao() {
    ConnectionMonitor monitor;
    monitor.run();
}

void iniciar_monitoramento_conexao() {
    cloud_link_calls::record("iniciar_monitoramento_conexao");
    static std::mutex start_mutex;
    static bool started = false;
    std::lock_guard lock(start_mutex);
    // A call made before the monitor is allowed leaves `started` false, so a later call can still
    // start it.
    if (started || !g_monitor_allowed.load()) return;
    try {
        {
            // Set before the thread exists. If the thread set it itself, an early exit could read
            // false and not wait for it.
            std::lock_guard end_lock(process_end().mutex);
            process_end().loop_running = true;
        }
        std::thread([] {
            try {
                loop_monitoramento_sincronizacao();
            } catch (...) {}
            // Reached even when the loop throws, so the exit does not sit out its full wait for a
            // loop that is gone.
            auto& e = process_end();
            std::lock_guard end_lock(e.mutex);
            e.loop_running = false;
            e.wake.notify_all();
        }).detach();
        // Only set once the thread was created: after a failed start the handler below clears
        // loop_running, and the next call may try again.
        started = true;
        std::atexit(&end_the_loop_at_exit);
    } catch (const std::exception& e) {
        std::lock_guard end_lock(process_end().mutex);
        process_end().loop_running = false;
        log()->warn("Erro ao iniciar o monitoramento de conexão: {}", logging_config::error_repr(e));
    }
}

}  // namespace db_server_sync
