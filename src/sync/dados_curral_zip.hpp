#pragma once
// The corral-data archive "dados_curral.zip" (every file of DADOS DO CURRAL the
// hosted server keeps, Deflate, entry times as ZIP stores them) and the sync
// worker: a "--sync-worker" child of the program that runs the heavy uploads
// at below-normal priority.
//
//     db_server_sync::enviar_dados_curral_para_servidor_zip_async();  // in a "dados" child
//
// The archive leaves out the top-level "backup" folder (its files arrive by
// their own uploads), every link, the pairing and remote-access files and any
// key; past 150 MB it is not sent. Its change signature is the newest
// modification time among the files it took at the last successful upload:
// an unchanged folder is not sent again.
//
// Hand-over with a child: the desktop passes its signature in QZV_SYNC_SIG and
// a per-user file path in QZV_SYNC_RESULT; the child leaves there
// {"last_push_mtime": {path: mtime}, "dados_curral_sig": n} (written whole), and
// the desktop's waiter merges it and deletes it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/op_result.hpp"
#include "core/platform/process.hpp"

namespace db_server_sync {

// The declarations of cloud_link.hpp, repeated for readers of this header.
OpResult enviar_dados_curral_para_servidor_zip();
void enviar_dados_curral_para_servidor_zip_async();

inline constexpr std::uint64_t kDadosCurralMaxBytes = 157'286'400;  // what the hosted server accepts

// Whether the archive takes a file of this name (its extension, lower-cased,
// empty or a document, picture, sheet or data one; never a pairing,
// remote-access or key file).
bool _dados_curral_takes(const std::string& file_name);
// The newest modification time (epoch seconds) among the files the archive
// under `root` would take; 0 when there is none.
double _dados_curral_newest_mtime(const std::filesystem::path& root);

// Writes the archive of every file under `root` the archive takes into
// `target` (replacing it); a file that cannot be read is left out. Answers how
// many files it holds; with none, no archive is left behind.
std::size_t _build_dados_curral_zip(const std::filesystem::path& root, const std::filesystem::path& target);

// The signature, read and written under its lock; it starts at 0.
double _dados_curral_signature();
void _set_dados_curral_signature(double signature);

// ---- the sync worker ----

// The program a worker child runs (the desktop names itself as it starts);
// unset, no background upload starts a child or a thread.
void _set_sync_worker_program(const std::filesystem::path& program);
std::filesystem::path _sync_worker_program();

struct SyncWorker {
    bool ok = false;
    platform::ChildProcess process;
    std::filesystem::path result;  // where the child leaves its hand-over
    std::string error;             // why it did not start
};
// Starts "<program> --sync-worker" with QZV_SYNC_MODE = mode, this process's
// folder and environment, its streams on the null device.
SyncWorker _spawn_sync_worker(const std::string& mode);
// Brings a child's hand-over into this process, then deletes the file.
void _merge_sync_worker_result(const std::filesystem::path& result);
// In the child: takes the desktop's signature (QZV_SYNC_SIG) before the job,
// and leaves the hand-over (QZV_SYNC_RESULT) after it.
void _begin_sync_worker();
void _end_sync_worker();
// Below-normal priority for the calling thread alone; errors are ignored.
void _set_sync_thread_low_priority();

// One background job kind: at most one runs at a time, in a worker child of
// its mode, else on a below-normal thread.
class WorkerSlot {
public:
    explicit WorkerSlot(std::string mode) : mode_(std::move(mode)) {}
    // Starts the job unless one still runs or no worker program is named;
    // `on_thread` is the same job for a child that does not start.
    void start(std::function<void()> on_thread);
    bool active();

private:
    void finish(std::int64_t pid);
    std::string mode_;
    std::mutex mutex_;
    bool active_ = false;
    platform::ChildProcess child_;
};

// Whether a background archive upload runs now.
bool _dados_curral_push_active();

}  // namespace db_server_sync
