#pragma once
// The connection monitor: the online check, the pull of the species record
// files that are newer on the hosted server, the loop that runs them every 5 s
// with the push check and the push after an outage, and the daily local
// backup. (The operations themselves are declared in sync/cloud_link.hpp.)

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/op_result.hpp"

namespace db_server_sync {

// A download larger than this is refused: the local file stays.
inline constexpr std::uintmax_t kMaxPulledFileBytes = 64ull * 1024 * 1024;

// The last-upload record of a record file: the file's time (epoch seconds)
// when it was last uploaded, 0 when never; and its update. The pull never
// overwrites a file whose changes were not uploaded yet, and marks what it
// pulled as uploaded so it is not pushed back. Unset (nullptr), these are the
// uploads' own records (_last_server_push_mtime); tests put their own.
using LastUploadOf = double (*)(const std::filesystem::path& csv_path);
using MarkUploaded = void (*)(const std::filesystem::path& csv_path, double file_time);
void _set_upload_record(LastUploadOf last_upload_of, MarkUploaded mark_uploaded);

// ---- the monitor loop ----

// What one monitor works with; every member left empty is the real one.
struct MonitorRuntime {
    std::function<double()> clock;              // epoch seconds
    std::function<void(double seconds)> sleep;  // the waits between passes
    std::function<bool()> stop;                 // true ends the loop (tests); never, by default
    std::function<bool()> backup;               // maybe_run_daily_backup_async
    std::function<bool()> online_check;         // verificar_servidor_online
    std::function<OpResult()> pull;             // puxar_dados_do_servidor
    std::function<bool()> full_push;            // enviar_ambas_especies_async; false: not started
};

// The monitor's own state and one pass of its loop.
class ConnectionMonitor {
public:
    enum class Online { Unknown, Yes, No };

    explicit ConnectionMonitor(MonitorRuntime runtime = {});
    // One pass: backup, check, hysteresis, then (online or this check
    // answered) the pull, the push check and the push after an outage.
    // Nothing escapes it.
    void pass();
    // 10 s, then passes 5 s apart until `stop` answers true.
    void run();
    Online online() const { return online_; }

private:
    void act();
    MonitorRuntime rt_;
    Online online_ = Online::Unknown;
    int successes_ = 0;
    int failures_ = 0;
    double last_outage_push_ = 0.0;
};

// The process-wide last-sync flag: true at start, false while the server is
// known to be unreachable.
bool _last_sync_ok();
void _set_last_sync_ok(bool ok);

// Only a program that allows it runs the monitor (the desktop does as it
// starts); elsewhere (a test program, a library user) iniciar_monitoramento_conexao
// only records its call.
void _allow_connection_monitor(bool allowed);

// ---- the daily backup ----

// "backup" inside the data root ("DADOS DO CURRAL"), else beside the global record file.
std::filesystem::path _daily_backup_dir();
// Whether a backup pass runs now.
bool _daily_backup_running();

}  // namespace db_server_sync
