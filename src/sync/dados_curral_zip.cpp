// The corral-data archive and the sync worker child (see dados_curral_zip.hpp).

#include "sync/dados_curral_zip.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/platform/background.hpp"
#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "sync/cloud_link.hpp"
#include "sync/upload_loop.hpp"

namespace db_server_sync {

using cloud_link_calls::record;
namespace fs = std::filesystem;

// ---- which files the archive takes ----

bool _dados_curral_takes(const std::string& file_name) {
    // Entries are lower case and keep their dot, because the lookup uses the lowered name from its
    // last dot onward.
    static const std::set<std::string> kTaken = {".csv", ".doc", ".docx", ".gif",  ".jpg", ".jpeg", ".pdf",
                                                 ".png", ".txt", ".xls",  ".xlsx", ".zip", ".json"};
    const std::string name = text::lower(file_name);
    // Pairing and remote-access files hold the company's token; keys stay home.
    if (name.ends_with(".json") && (name.starts_with("company_config") || name.starts_with("remote_config")))
        return false;
    // Leading dots (a hidden file's) do not start an extension.
    const std::size_t body = name.find_first_not_of('.');
    // An empty name, or one made of dots alone, has no extension and is taken.
    if (body == std::string::npos) return true;
    const std::size_t dot = name.rfind('.');
    // A name without an extension is taken too: in ".env" the only dot is at 0 and the body starts
    // at 1, so it passes, while ".old.exe" has its last dot at 4 and is judged by ".exe".
    if (dot == std::string::npos || dot < body) return true;
    return kTaken.count(name.substr(dot)) > 0;
}

namespace {

// The path refers to the walk's current directory entry and holds only during the callback;
// whoever needs it later must copy it, as FileSource does.
struct Found {
    const fs::path& path;
    double mtime;
};

// The entry name: the path relative to the root, "/" between folders.
std::string entry_name(const fs::path& path, const fs::path& root) {
    // Works on the text of the paths alone: "a/b.csv" below the root stays "a/b.csv". The same
    // string is the key in the set of unreadable entries, so both must be formed here.
    return path.lexically_relative(root).generic_string();
}

// At present-day epoch values a double resolves about a quarter of a microsecond, so changes
// closer together than that compare equal.
double stat_mtime(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Every regular file below the root the archive takes. No link is followed
// (neither to a folder nor to a file), the top-level "backup" folder is left
// out, and a file whose time cannot be read does not count. The walk gives
// the processor up every `yield_every` files.
template <typename Each>
void walk(const fs::path& root, std::size_t yield_every, Each&& each) {
    // An error ends the walk quietly: a root that cannot be opened yields no files, and a later
    // failure leaves the callers with what was visited so far.
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    std::size_t seen = 0;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& e = *it;
        std::error_code sec;
        const fs::file_status st = e.symlink_status(sec);
        if (sec || fs::is_symlink(st)) continue;
        if (fs::is_directory(st)) {
            // Depth 0 is an entry directly in the root, so "x/backup" is still walked. The
            // recursion must be switched off before the next increment, which is what would enter
            // the folder.
            if (it.depth() == 0 && text::lower(e.path().filename().string()) == "backup")
                it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(st)) continue;
        // Files the filter refuses count as well, so a long run of them also yields. yield_every
        // is a divisor and must not be 0.
        if (++seen % yield_every == 0) std::this_thread::yield();
        if (!_dados_curral_takes(e.path().filename().string())) continue;
        struct stat info {};
        // The entry may have been replaced since its status was read, so its type is checked again
        // along with its time.
        if (::lstat(e.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        each(Found{e.path(), stat_mtime(info)});
    }
}

// The newest file time covered by an archive upload that succeeded, as far as this process knows;
// 0 means none. It is read and written under the mutex.
struct Signature {
    std::mutex mutex;
    double value = 0.0;
};
Signature& signature() {
    static auto* s = new Signature;  // a worker thread may still read it at exit
    return *s;
}

}  // namespace

// Gives 0 when the walk finds no file, which the upload treats as "nothing to compare" rather than
// "unchanged".
double _dados_curral_newest_mtime(const fs::path& root) {
    double newest = 0.0;
    walk(root, 200, [&](const Found& f) { newest = std::max(newest, f.mtime); });
    return newest;
}

double _dados_curral_signature() {
    std::lock_guard lock(signature().mutex);
    return signature().value;
}

// Replaces the value outright, even with a smaller one; the places that merge a result take the
// larger value themselves.
void _set_dados_curral_signature(double value) {
    std::lock_guard lock(signature().mutex);
    signature().value = value;
}

// ---- building the archive ----

namespace {

// A file read by libzip only as the archive is written: nothing is held open
// between the walk and the write, a file that changes meanwhile goes out as
// read, and one that no longer opens is noted so the archive can be built
// again without it.
struct FileSource {
    fs::path path;
    std::string entry;
    time_t mtime;
    // This and the counter below point at locals of _build_dados_curral_zip. They outlive every
    // callback, since zip_close or zip_discard ends the archive before they go out of scope.
    std::set<std::string>* unreadable;
    std::size_t* opened;
    // -1 means not open, which keeps CLOSE and FREE from closing the same descriptor twice.
    int fd = -1;
    zip_error_t error{};
};

// libzip drives the file through these commands. A failing one stores its cause in the state and
// returns -1; libzip then fetches the cause with ZIP_SOURCE_ERROR.
zip_int64_t file_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<FileSource*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            // O_NOFOLLOW refuses a link put in the file's place since the walk, and O_CLOEXEC
            // keeps the descriptor out of child programs started meanwhile.
            s->fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (s->fd < 0) {
                // Noting the entry does two things: the next round leaves it out, and the growth
                // of the set tells the builder that another round is worthwhile.
                s->unreadable->insert(s->entry);
                zip_error_set(&s->error, ZIP_ER_OPEN, errno);
                return -1;
            }
            if (++*s->opened % 50 == 0) std::this_thread::yield();
            return 0;
        case ZIP_SOURCE_READ: {
            for (;;) {
                // A short read is fine, since libzip asks again until it gets 0 at the end of the
                // file.
                const ssize_t n = ::read(s->fd, data, len);
                if (n >= 0) return n;
                // A signal interrupted the read before any data came; that is no fault of the
                // file.
                if (errno == EINTR) continue;
                s->unreadable->insert(s->entry);
                zip_error_set(&s->error, ZIP_ER_READ, errno);
                return -1;
            }
        }
        case ZIP_SOURCE_CLOSE:
            if (s->fd >= 0) ::close(s->fd);
            s->fd = -1;
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->mtime = s->mtime;
            // Only the time is marked valid. The size stays unknown, so libzip reads to the end
            // instead of holding the file to a length measured earlier.
            st->valid |= ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
        // The last command for this state, which owns itself from zip_source_function on. The
        // descriptor is closed here as well in case no CLOSE came before.
        case ZIP_SOURCE_FREE:
            if (s->fd >= 0) ::close(s->fd);
            zip_error_fini(&s->error);
            delete s;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // This list must match the cases above; -1 ends it. Without a seek command the file is
            // read once from front to back.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// Uses the same flags as ZIP_SOURCE_OPEN, so a file that is unreadable from the start is left out
// during the walk and does not cost a whole round.
bool opens(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

// Returns the number of entries in the finished archive, or 0 when there is none to send. The walk
// only registers files; their contents are read inside zip_close, so that is where a vanished file
// shows.
std::size_t _build_dados_curral_zip(const fs::path& root, const fs::path& target) {
    std::set<std::string> unreadable;
    // A file that vanishes between the walk and the write fails the whole
    // write; it is built again without that file, a few times at most.
    for (int round = 0; round < 4; ++round) {
        const std::size_t skipped_before = unreadable.size();
        int err = 0;
        // The target may already exist, as the temporary file does; truncating makes libzip ignore
        // its contents instead of reading them as an archive.
        zip_t* za = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (!za) return 0;
        std::size_t written = 0, opened = 0;
        walk(root, 50, [&](const Found& f) {
            std::string entry = entry_name(f.path, root);
            if (unreadable.count(entry) || !opens(f.path)) return;
            auto* state = new FileSource{f.path, entry, static_cast<time_t>(f.mtime), &unreadable, &opened};
            zip_error_init(&state->error);
            zip_source_t* src = zip_source_function(za, file_source, state);
            // Without a source libzip never took the state over, so it is freed by hand. Once the
            // source exists, ZIP_SOURCE_FREE does that.
            if (!src) {
                zip_error_fini(&state->error);
                delete state;
                return;
            }
            const zip_int64_t index = zip_file_add(za, entry.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            // zip_file_add takes the source only when it succeeds. After a failure it is still
            // ours, and freeing it also deletes the state.
            if (index < 0) {
                zip_source_free(src);
                return;
            }
            const auto i = static_cast<zip_uint64_t>(index);
            (void)zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0);
            (void)zip_file_set_mtime(za, i, static_cast<time_t>(f.mtime), 0);
            ++written;
        });
        if (written == 0) {
            zip_discard(za);
            return 0;
        }
        // Success frees the handle. After a failure it stays valid, which is why its error can be
        // read and it must then be discarded.
        if (zip_close(za) == 0) return written;
        logging_config::get_logger()->debug("DADOS DO CURRAL: zip não gravado: {}", zip_strerror(za));
        zip_discard(za);
        // If "a.pdf" vanished, the set grew from 0 to 1 and the next round skips it. No growth
        // means another cause, such as a full disk, which a repeat would not cure.
        if (unreadable.size() == skipped_before) return 0;  // not a vanished file: give up
    }
    return 0;
}

namespace {

// A temporary "dados_curral_*.zip" in the system's temporary folder, deleted
// with the object.
class TempArchive {
public:
    TempArchive() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/dados_curral_XXXXXX.zip";
        // The 4 is the length of ".zip", which has to stay behind the replaced X's. The call
        // creates the file and so reserves the name; on failure path_ stays empty and ok() is
        // false.
        const int fd = ::mkstemps(templ.data(), 4);
        if (fd < 0) return;
        ::close(fd);
        path_ = templ;
    }
    ~TempArchive() {
        std::error_code ec;
        if (!path_.empty()) fs::remove(path_, ec);
    }
    // A copy would delete the same file a second time, possibly while the other object still uses
    // it.
    TempArchive(const TempArchive&) = delete;
    TempArchive& operator=(const TempArchive&) = delete;
    bool ok() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

constexpr const char* kFailPrefix = "Erro ao enviar DADOS DO CURRAL: ";

}  // namespace

OpResult enviar_dados_curral_para_servidor_zip() {
    record("enviar_dados_curral_para_servidor_zip");
    try {
        const fs::path root = config::globals().DADOS_CURRAL_DIR;
        std::error_code ec;
        if (root.empty() || !fs::is_directory(root, ec))
            return OpResult::failure("Pasta DADOS DO CURRAL não encontrada");
        const upload_loop::Pairing p = upload_loop::paired();
        if (!p.ok()) return OpResult::failure("Servidor central não configurado");

        // Measured before the archive is built: a file changed during the build or the upload gets
        // a later time than the one recorded, and so causes another upload next time.
        const double newest = _dados_curral_newest_mtime(root);
        {
            std::lock_guard lock(signature().mutex);
            // With 1000 recorded, a newest time of 1000 ends here and 1000.5 goes on. A newest
            // time of 0 also goes on, and gets the "no valid files" answer below.
            if (newest > 0 && newest <= signature().value)
                return OpResult::success("Sem alterações em DADOS DO CURRAL");
        }
        TempArchive archive;
        if (!archive.ok()) return OpResult::failure("Falha ao criar arquivo temporário para sincronização");
        const std::size_t written = _build_dados_curral_zip(root, archive.path());
        const auto size = written ? fs::file_size(archive.path(), ec) : 0;
        if (written == 0 || ec || size <= 30)
            return OpResult::success("Sem arquivos válidos em DADOS DO CURRAL para sincronizar");
        // The server refuses it anyway; sending it would only cost the upload.
        if (size > kDadosCurralMaxBytes)
            return OpResult::failure(std::string(kFailPrefix) + "arquivo maior que 150 MB");

        upload_loop::Upload u{.route = "/api/sync/dados-curral-zip",
                              .first_timeout = 180.0,
                              .timeout = 180.0,
                              .ok_text = "DADOS DO CURRAL sincronizado com sucesso",
                              .fail_prefix = kFailPrefix};
        // The request is built from the path, so the archive object must stay in scope until
        // run_upload has returned.
        const fs::path sent = archive.path();
        u.build = [sent](std::string url, http_client::Headers headers, double timeout) {
            return http_client::Request{.method = "POST",
                                        .url = std::move(url),
                                        .headers = std::move(headers),
                                        .form = {upload_loop::file_part(sent, "dados_curral.zip", "application/zip")},
                                        .timeout_seconds = timeout};
        };
        OpResult r = upload_loop::run_upload(u, p);
        // A failed upload leaves the signature alone, so the next call tries again. The larger
        // value is kept because another upload or a worker's result may have raised it meanwhile.
        if (r.ok) {
            std::lock_guard lock(signature().mutex);
            signature().value = std::max(signature().value, newest);
        }
        return r;
    } catch (const std::exception& e) {
        return OpResult::failure(std::string(kFailPrefix) + e.what());
    }
}

// ---- the sync worker ----

namespace {

struct WorkerProgram {
    std::mutex mutex;
    fs::path program;
};
WorkerProgram& worker_program() {
    static auto* w = new WorkerProgram;
    return *w;
}

fs::path next_result_path() {
    static std::atomic<int> n{0};
    fs::path dir = platform::user_program_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The process id separates running programs and the counter separates children of this one, as
    // in "sync_result_4711_2.json".
    return dir / ("sync_result_" + std::to_string(::getpid()) + "_" + std::to_string(++n) + ".json");
}

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);  // read back to the same value
    return buf;
}

}  // namespace

void _set_sync_worker_program(const fs::path& program) {
    std::lock_guard lock(worker_program().mutex);
    worker_program().program = program;
}

fs::path _sync_worker_program() {
    std::lock_guard lock(worker_program().mutex);
    return worker_program().program;
}

// Everything the child needs travels in its environment: what to push, the signature to start from
// and where to leave its result. Without a program, ok stays false and error says why.
SyncWorker _spawn_sync_worker(const std::string& mode) {
    SyncWorker w;
    const fs::path program = _sync_worker_program();
    if (program.empty()) {
        w.error = "nenhum programa de sincronização";
        return w;
    }
    w.result = next_result_path();
    auto started = platform::spawn_process({.argv = {program.string(), "--sync-worker"},
                                            .env = {{"QZV_SYNC_MODE", mode},
                                                    {"QZV_SYNC_SIG", number_text(_dados_curral_signature())},
                                                    {"QZV_SYNC_RESULT", w.result.string()}}});
    w.ok = started.ok;
    w.process = started.process;
    w.error = started.error;
    return w;
}

// Takes over what a child left behind. A missing or malformed file merges nothing, since the parse
// yields a discarded value instead of throwing; the file is removed in either case.
void _merge_sync_worker_result(const fs::path& result) {
    try {
        std::ifstream in(result, std::ios::binary);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            const Json j = Json::parse(text.str(), nullptr, false);
            if (j.is_object() && j.contains("last_push_mtime") && j["last_push_mtime"].is_object())
                for (const auto& [path, mtime] : j["last_push_mtime"].items())
                    if (mtime.is_number()) _set_last_server_push_mtime(path, mtime.get<double>());
            // Another child may have moved the signature on meanwhile: it only grows.
            if (j.is_object() && j.contains("dados_curral_sig") && j["dados_curral_sig"].is_number()) {
                std::lock_guard lock(signature().mutex);
                signature().value = std::max(signature().value, j["dados_curral_sig"].get<double>());
            }
        }
    } catch (...) {}
    std::error_code ec;
    fs::remove(result, ec);
}

// The child's side of _spawn_sync_worker: it adopts the parent's signature, so an unchanged folder
// is not sent again. An absent or unusable value leaves the signature as it was.
void _begin_sync_worker() {
    const char* given = std::getenv("QZV_SYNC_SIG");
    if (!given || !*given) return;
    char* end = nullptr;
    const double v = std::strtod(given, &end);
    // Text without a leading number leaves end at its start; "inf" and "nan" do parse, and are
    // refused by isfinite.
    if (end != given && std::isfinite(v) && v > 0) _set_dados_curral_signature(v);
}

// Writes the object that _merge_sync_worker_result reads, so the key names must agree in both.
// Without QZV_SYNC_RESULT nothing is written.
void _end_sync_worker() {
    const char* where = std::getenv("QZV_SYNC_RESULT");
    if (!where || !*where) return;
    Json mtimes = Json::object();
    for (const auto& [path, mtime] : _last_server_push_mtime()) mtimes[path] = mtime;
    const Json out = {{"last_push_mtime", mtimes}, {"dados_curral_sig", _dados_curral_signature()}};
    const OpResult w = files::write_atomic(where, out.dump());
    if (!w.ok) logging_config::get_logger()->warn("Falha ao gravar resultado do sync-worker: {}", w.message);
}

// Linux schedules threads as tasks of their own: the thread's id lowers it alone.
void _set_sync_thread_low_priority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); }

void WorkerSlot::finish(std::int64_t pid) {
    std::lock_guard lock(mutex_);
    // The stored child is cleared only if it is the one that ended. The thread fallback passes -1,
    // as it has no child.
    if (pid >= 0 && child_.valid() && child_.pid() == pid) child_ = {};
    active_ = false;
}

bool WorkerSlot::active() {
    std::lock_guard lock(mutex_);
    return active_;
}

// Claims the slot under the lock but starts the child outside it, so active() need not wait for a
// process to start. on_thread runs only when no child starts.
void WorkerSlot::start(std::function<void()> on_thread) {
    {
        std::lock_guard lock(mutex_);
        // Only a program that can run its own worker uploads in the background
        // (the desktop names itself as it starts); a library user does not.
        if (_sync_worker_program().empty()) return;
        if (active_) return;
        // Covers a child left without a waiter: active_ is already false then, but the process may
        // still be pushing.
        if (child_.valid() && child_.alive()) return;
        child_ = {};
        // Set before the lock is released, so a second start arriving during the spawn returns at
        // once.
        active_ = true;
    }
    SyncWorker w = _spawn_sync_worker(mode_);
    if (w.ok) {
        {
            std::lock_guard lock(mutex_);
            // Stored before the waiter exists, so that finish can find and clear it however soon
            // the child ends.
            child_ = w.process;
        }
        try {
            // The detached thread keeps using this slot, so the slot must live as long as the
            // process, as archive_slot arranges.
            std::thread([this, child = w.process, result = w.result] {
                // Waits in steps of one second to notice the program's exit. It then returns
                // without merging, and the child runs on by itself.
                while (!child.wait_for(std::chrono::seconds(1)))
                    if (background::exiting()) return;
                // Merged before the slot is freed, so the next child starts from the raised
                // signature.
                _merge_sync_worker_result(result);
                finish(child.pid());
            }).detach();
        } catch (const std::exception&) {
            // No waiter: the stored child still guards the slot until it ends.
            std::lock_guard lock(mutex_);
            active_ = false;
        }
        return;
    }
    logging_config::get_logger()->debug("sync-worker {} não iniciou ({}); envio em thread", mode_, w.error);
    try {
        std::thread([this, job = std::move(on_thread)] {
            background::Job running;
            _set_sync_thread_low_priority();
            try {
                // An exception that left the thread would end the process, and one that skipped
                // finish would block the slot for good.
                job();
            } catch (...) {}
            finish(-1);
        }).detach();
    } catch (const std::exception&) {
        // No thread either: the claim is given back, otherwise every later start would be turned
        // away.
        finish(-1);
    }
}

namespace {
WorkerSlot& archive_slot() {
    static auto* s = new WorkerSlot("dados");  // a waiter may still use it at exit
    return *s;
}
}  // namespace

bool _dados_curral_push_active() { return archive_slot().active(); }

void enviar_dados_curral_para_servidor_zip_async() {
    record("enviar_dados_curral_para_servidor_zip_async");
    try {
        if (config::is_server_mode() || !upload_loop::paired().ok()) return;
        // The function given here serves only the thread fallback; a child learns its task from
        // the slot's mode, "dados".
        archive_slot().start([] { (void)enviar_dados_curral_para_servidor_zip(); });
    } catch (...) {}
}

}  // namespace db_server_sync
