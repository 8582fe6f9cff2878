/*
 * Looks up, stores and deletes company sessions; look-ups go to the tenant table when the database
 * is enabled, else to the JSON file, while saving and removing here touch the file alone. File
 * work keeps one order: take file_mutex(), then the lock file, then read_sessions(), change the
 * returned object in place and hand it to write_sessions(). That object is the process-wide cache,
 * so a reference to it is good only while both locks are held. Failed look-ups end as "no
 * session", failed saves and removals as false.
 */
#include "server/tenant/session_store.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "server/middleware/database_unavailable.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_work.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/structured_logging.hpp"

namespace server::session_store {

namespace fs = std::filesystem;
using auth_middleware::CompanySession;

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("Tavernil.auth");
    return l;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Threads of this process exclude each other here; processes through the lock file.
std::mutex& file_mutex() {
    static std::mutex m;
    return m;
}

// A missing, non-numeric or unparsable member gives 0. For "expires_at" that means long expired,
// so from_file() drops such an entry instead of keeping it for good.
double number_of(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
        try {
            return std::stod(it->get<std::string>());
        } catch (...) {}
    }
    return 0;
}

// Shared by table rows and file entries. `panel` is true only for a real JSON true; 1 or "true"
// gives false.
CompanySession from_json(const Json& entry) {
    CompanySession s;
    s.company_id = json_utils::get_text(entry, "company_id");
    s.created_at = number_of(entry, "created_at");
    s.expires_at = number_of(entry, "expires_at");
    auto panel = entry.find("panel");
    s.panel = panel != entry.end() && panel->is_boolean() && panel->get<bool>();
    return s;
}

// The parsed file, kept while the file on disk is the one it was read from
// (the atomic writer replaces the file, so a write by any process gives a new
// inode): a session look-up on every request must not parse the whole file.
struct FileId {
    // An inode number can be used again once the replaced file is gone, so size and time are
    // compared as well.
    std::uintmax_t inode = 0, size = 0;
    long long mtime_ns = 0;
    bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id() {
    struct stat st {};
    // A file that cannot be examined has no id, and without one the cache never counts as current.
    if (::stat(sessions_file().c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uintmax_t>(st.st_ino), static_cast<std::uintmax_t>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}
// Guarded by file_mutex(). An empty `id` means the content may differ from the disk and must be
// read again.
struct Cache {
    std::optional<FileId> id;
    std::filesystem::path path;
    Json sessions = Json::object();
};
Cache& cache() {
    static Cache c;
    return c;
}

// The file's sessions; callers hold file_mutex() and the file lock.
Json& read_sessions() {
    Cache& c = cache();
    // Taken before the read: should the file be replaced in between, the older id fails to match
    // next time and the file is read again, rather than old content passing as new.
    const auto id = file_id();
    if (id && c.id && *id == *c.id && c.path == sessions_file()) return c.sessions;
    auto j = json_utils::read_file(sessions_file());
    // A file that is missing, unparsable or not an object counts as holding no sessions.
    c.sessions = j && j->is_object() ? std::move(*j) : Json::object();
    c.id = id;
    c.path = sessions_file();
    return c.sessions;
}

bool write_sessions(const Json& sessions) {
    // A power cut may bring back the previous file (whole): the sessions
    // written since then log in again. Not worth a folder sync per login.
    const auto r = files::write_atomic(sessions_file(), json_utils::dumps_indented(sessions, 2),
                                       {.mode = 0600, .sync_folder = false});
    if (!r.ok) log().error("Erro ao salvar sessions.json: " + r.message);
    Cache& c = cache();
    // Callers that changed the cached object in place pass that same object; the address test
    // spares copying it onto itself.
    if (&sessions != &c.sessions) c.sessions = sessions;
    // Unwritten, the cache is not what the file holds: read it again next time.
    c.id = r.ok ? file_id() : std::nullopt;
    c.path = sessions_file();
    return r.ok;
}

// Digests the table did not know lately, oldest first; a full list forgets its
// oldest (one query more for it, no harm).
class UnknownDigests {
public:
    bool known_unknown(const std::string& digest) {
        std::lock_guard lock(mutex_);
        // Expiring first keeps an answer from outliving kUnknownSeconds even when nothing new is
        // remembered.
        expire(std::chrono::steady_clock::now());
        return until_.contains(digest);
    }
    void remember(const std::string& digest) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        expire(now);
        while (until_.size() >= kMaxUnknown && !order_.empty()) {
            until_.erase(order_.front().second);
            order_.pop_front();
        }
        const auto until = now + std::chrono::seconds(kUnknownSeconds);
        // A digest already listed gets a later time in the map but no second queue entry, so it
        // still leaves at its first time. That keeps one queue entry for each digest in the map.
        if (until_.insert_or_assign(digest, until).second) order_.emplace_back(until, digest);
    }

private:
    // The caller holds mutex_. Each entry is queued at "now" plus the same constant, so the queue
    // is sorted by time and the walk can stop at the first entry still valid.
    void expire(std::chrono::steady_clock::time_point now) {
        while (!order_.empty() && order_.front().first <= now) {
            until_.erase(order_.front().second);
            order_.pop_front();
        }
    }
    std::mutex mutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> until_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
};

UnknownDigests& unknown_digests() {
    static UnknownDigests u;
    return u;
}

// Writers of new sessions that arrive while a write is under way are written
// together by the next one: a burst of logins costs a few file writes, not
// one whole-file write each.
struct PendingSave {
    std::string digest;
    Json entry;
    // `done` and `ok` are read and written under SaveQueue::mutex.
    bool done = false;
    bool ok = false;
};
struct SaveQueue {
    std::mutex mutex;
    std::condition_variable cv;
    // Points into the stacks of threads inside save_file_session(); they stay valid because none
    // of those threads leaves before its `done` is set.
    std::vector<PendingSave*> waiting;
    bool writing = false;
};
SaveQueue& save_queue() {
    static SaveQueue q;
    return q;
}

// Runs without the queue's mutex and gives one result for the whole batch; of two entries with the
// same digest the later wins. Errors become false here because an exception reaching
// save_file_session() would leave `writing` set and the other savers waiting.
bool write_batch(const std::vector<PendingSave*>& batch) {
    try {
        std::lock_guard guard(file_mutex());
        // A separate "sessions.json.lock" is locked because each write replaces sessions.json
        // itself: a lock on the old file would not exclude a process that opens the new one.
        platform::ExclusiveFileLock lock(fs::path(sessions_file()) += ".lock");
        Json& sessions = read_sessions();
        for (const auto* p : batch) sessions[p->digest] = p->entry;
        return write_sessions(sessions);
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao salvar sessions.json: ") + e.what());
        return false;
    }
}

std::optional<CompanySession> from_database(std::string_view token) {
    const std::string digest = tenant_secrets::session_digest(token);
    if (unknown_digests().known_unknown(digest)) return std::nullopt;
    // The job owns a copy of the token, so it does not depend on the caller's buffer. The outer
    // optional is empty when no answer came, the inner one when the table has no such session;
    // only the second may be remembered as unknown.
    auto row = db_work::run<std::optional<Json>>([t = std::string(token)] { return db_auth::get_session_db(t); });
    // No answer: nothing is learnt about the token (the request is answered 503).
    if (!row || database_unavailable::noted()) return std::nullopt;
    if (!*row || !(*row)->is_object()) {
        unknown_digests().remember(digest);
        return std::nullopt;
    }
    return from_json(**row);
}

std::optional<CompanySession> from_file(std::string_view token) {
    const std::string digest = tenant_secrets::session_digest(token);
    const double now = now_seconds();
    std::lock_guard guard(file_mutex());
    platform::ExclusiveFileLock lock(fs::path(sessions_file()) += ".lock");
    Json& sessions = read_sessions();
    std::optional<CompanySession> found;
    bool purged = false;
    for (auto it = sessions.begin(); it != sessions.end();) {
        // An entry expires at its exact second: with now = 1000, 1000 is dropped and 1000.5 stays.
        // The walk goes on after a hit so that the whole file is purged in one pass.
        if (!it->is_object() || number_of(*it, "expires_at") <= now) {
            it = sessions.erase(it);
            purged = true;
            continue;
        }
        if (it.key() == digest) found = from_json(*it);
        ++it;
    }
    // The result is ignored on purpose of the look-up: a session found is valid even if the purge
    // could not be saved, and the expired entries are dropped again next time.
    if (purged) write_sessions(sessions);
    return found;
}

}  // namespace

fs::path sessions_file() { return config::get_license_dir() / "sessions.json"; }

std::optional<CompanySession> find_session(std::string_view token) {
    if (token.empty()) return std::nullopt;
    try {
        auto s = db_auth::db_enabled() ? from_database(token) : from_file(token);
        // A session that names no company identifies nobody, so it counts as none.
        if (s && s->company_id.empty()) return std::nullopt;
        return s;
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao ler sessão: ") + e.what());
    } catch (...) {}
    return std::nullopt;
}

std::optional<CompanySession> get_session_from_request(const Request& request) {
    auto token = request.cookie("session_token");
    if (!token) return std::nullopt;
    return find_session(*token);
}

// Blocks until the entry is on disk or its write has failed. Say A is writing while B and C
// arrive: both queue up and sleep, then whichever wakes first writes both entries at once, and the
// other finds its `done` already set.
bool save_file_session(std::string_view token, const CompanySession& session) {
    PendingSave mine{tenant_secrets::session_digest(token),
                     {{"company_id", session.company_id},
                      {"created_at", session.created_at},
                      {"expires_at", session.expires_at},
                      {"panel", session.panel}}};
    SaveQueue& q = save_queue();
    std::unique_lock lk(q.mutex);
    q.waiting.push_back(&mine);
    while (!mine.done) {
        if (q.writing) {
            q.cv.wait(lk);
            continue;
        }
        // This thread writes everything waiting, its own entry among them.
        q.writing = true;
        std::vector<PendingSave*> batch;
        // The swap empties the list under the mutex, so savers arriving during the write gather
        // for the next batch.
        batch.swap(q.waiting);
        // Held during the write, the mutex would keep others from queueing and no batch could
        // form.
        lk.unlock();
        const bool ok = write_batch(batch);
        lk.lock();
        for (auto* p : batch) {
            p->ok = ok;
            p->done = true;
        }
        q.writing = false;
        q.cv.notify_all();
    }
    return mine.ok;
}

bool remove_file_session(std::string_view token) {
    try {
        std::lock_guard guard(file_mutex());
        platform::ExclusiveFileLock lock(fs::path(sessions_file()) += ".lock");
        Json& sessions = read_sessions();
        if (sessions.erase(tenant_secrets::session_digest(token)) == 0) return true;
        return write_sessions(sessions);
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao salvar sessions.json: ") + e.what());
        return false;
    }
}

bool remove_company_file_sessions(const std::optional<std::string>& company_id) {
    try {
        // Both sides are compared in canonical form, so two spellings of one id match. A missing
        // `company_id` selects everyone, which an empty text does not.
        const std::string wanted = company_id ? company_context::canonical_company_id(*company_id) : "";
        std::lock_guard guard(file_mutex());
        platform::ExclusiveFileLock lock(fs::path(sessions_file()) += ".lock");
        Json& sessions = read_sessions();
        bool changed = false;
        for (auto it = sessions.begin(); it != sessions.end();) {
            // Entries that are not objects belong to no company and go with any removal.
            const bool theirs =
                !company_id || !it->is_object() ||
                company_context::canonical_company_id(json_utils::get_text(*it, "company_id")) == wanted;
            if (!theirs) {
                ++it;
                continue;
            }
            it = sessions.erase(it);
            changed = true;
        }
        return !changed || write_sessions(sessions);
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao salvar sessions.json: ") + e.what());
        return false;
    }
}

}  // namespace server::session_store
