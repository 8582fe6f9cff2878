/*
 * Copies a company's data folder to object storage and brings a missing record file or database
 * back from it. A copy starts in _trigger_cloud_sync, which moves the work to a detached thread;
 * _sync_company_to_r2 then checks the id, takes the company's mutex and sets the company context
 * before run_company_copy walks the files. The two restores run on the caller's thread and return
 * the local path whether or not anything was downloaded, so callers must still cope with an absent
 * file. Failures are logged or counted, and a single failed upload does not stop the run.
 */
#include "server/services/r2_sync.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/call_record.hpp"
#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/platform/background.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"

namespace server::r2_sync {

namespace fs = std::filesystem;

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("r2_sync");
    return l;
}

// Holds the restore calls only: the copies do not record themselves. As a function-local static it
// is built on first use, whichever thread gets there first.
CallRecord& calls() {
    static CallRecord c;
    return c;
}
void record(std::string call) { calls().add(std::move(call)); }

std::string backup_folder(const std::string& company) { return "BACKUP_" + company; }

// A file whose existence or size cannot be read counts as missing, the same as one of zero bytes.
bool empty_or_missing(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return true;
    const auto size = fs::file_size(p, ec);
    return ec || size == 0;
}

// One name per file, whichever way the walk reached it.
std::string identity(const fs::path& p) {
    // weakly_canonical resolves links and ".." in the part of the path that exists. If it fails,
    // the absolute path tidied as text stands in, so there is still a key to compare.
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    return ec ? fs::absolute(p).lexically_normal().string() : c.string();
}

std::string lower_ext(const fs::path& p) { return text::lower(p.extension().string()); }

// The extension is lowered before the comparison, so "FOTO.JPG" matches ".jpg".
bool copied_kind(const fs::path& p) {
    const auto& kinds = _SYNC_EXTENSIONS();
    return std::find(kinds.begin(), kinds.end(), lower_ext(p)) != kinds.end();
}

// One run per company at a time.
std::mutex& company_run_mutex(const std::string& company) {
    // This lock covers only the map lookup and is released on return. The caller then locks the
    // company's own mutex, so a long copy for one company does not hold up another.
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> runs;
    std::lock_guard lock(guard);
    // Entries are never erased, which keeps the returned reference valid for the life of the
    // process.
    auto& m = runs[company];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

struct Counts {
    int ok = 0, failed = 0;
    void add(bool good) { good ? ++ok : ++failed; }
};

// A record file: its bytes taken while the store lock is held, sent after.
bool upload_record_file(r2_service::CloudflareR2Service& c, const fs::path& path, const std::string& folder,
                        const std::string& company) {
    std::optional<std::string> bytes;
    {
        auto hold = database::csv_lock();
        bytes = json_utils::read_text(path);
    }
    // A failed read ends here as a failed file, with nothing sent. Below, an empty optional from
    // the client also counts as a failure.
    if (!bytes) return false;
    return c.put_object(r2_service::CloudflareR2Service::object_key(path.filename().string(), folder, company), *bytes)
        .value_or(false);
}

bool upload_database(r2_service::CloudflareR2Service& c, const fs::path& path, const std::string& folder,
                     const std::string& company) {
    // The snapshot has a temporary name in the system's temp folder, so the upload is given the
    // database's real file name explicitly; otherwise the stored object would carry the temporary
    // one.
    const fs::path snapshot = files::temporary_name(fs::temp_directory_path() / path.filename());
    std::error_code ec;
    bool ok = r2_service::sqlite_snapshot(path, snapshot) &&
              c.upload_file(snapshot, folder, company, path.filename().string()).value_or(false);
    // Runs after success and failure alike. The error code absorbs the case where the snapshot was
    // never created.
    fs::remove(snapshot, ec);
    return ok;
}

// Picks the way to read the file by its kind: records need the store lock, databases need a
// snapshot, and the rest go up straight from disk.
bool upload_one(r2_service::CloudflareR2Service& c, const fs::path& path, const std::string& folder,
                const std::string& company) {
    const std::string ext = lower_ext(path);
    if (ext == ".csv") return upload_record_file(c, path, folder, company);
    if (ext == ".db") return upload_database(c, path, folder, company);
    return c.upload_file(path, folder, company).value_or(false);
}

// Expects the caller to hold the company's run mutex and to pass a canonical id. Configuration,
// connection and base folder are checked in that order, and the first one lacking ends the run
// before any file is read.
void run_company_copy(const std::string& id) {
    if (!config::get_r2_config(id)) {
        log().warning("R2 nao configurado para empresa " + id);
        return;
    }
    auto client = _get_r2_client(id);
    if (!client) {
        log().warning("Falha ao conectar ao R2 para empresa " + id);
        return;
    }
    const std::string folder = backup_folder(id);
    if (!client->get_folder_id(folder, id)) {
        log().warning("Falha ao criar pasta " + folder + " no R2");
        return;
    }
    const fs::path root = config::get_company_data_dir(id);
    // Shared by both passes below: a record file sent by the species loop is met again by the
    // walk, where insert answers false and the file is skipped.
    std::set<std::string> sent;
    Counts counts;
    // Record files go first and straight into the base folder, wherever their configured path
    // lies; the walk would put them under their subfolder.
    for (const auto& species : config::load_species(id)) {
        const fs::path csv = config::get_company_csv_path(species, id);
        std::error_code ec;
        // is_regular_file looks through a link to its target, so the link itself needs its own
        // test.
        if (!fs::is_regular_file(csv, ec) || fs::is_symlink(csv, ec)) continue;
        // The file is marked before the upload, so one that fails here is counted once and not
        // tried again by the walk. Two species sharing one record file send it once.
        if (!sent.insert(identity(csv)).second) continue;
        counts.add(upload_record_file(*client, csv, folder, id));
    }
    std::set<std::string> folders_made;
    std::error_code ec;
    // With the error code overloads, a failure to advance ends the loop instead of throwing, and
    // the totals gathered so far are still logged.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        // Links are neither followed nor copied: nothing outside the folder is sent.
        if (it->is_symlink(ec)) {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec) || !copied_kind(p)) continue;
        if (!sent.insert(identity(p)).second) continue;
        // For "fotos/2024/a.jpg" under the root, rel is "fotos/2024" and the target becomes
        // "BACKUP_<id>/fotos/2024". A file directly in the root gives "." and stays in the base
        // folder. generic_string keeps forward slashes on Windows too.
        const fs::path rel = fs::relative(p.parent_path(), root, ec);
        std::string sub = folder;
        if (!rel.empty() && rel != ".") {
            sub += "/" + rel.generic_string();
            // A subfolder is requested once, then remembered. A failed request is not remembered,
            // so the next file in that subfolder asks again; the current file counts as failed.
            if (!folders_made.count(sub) && !client->get_folder_id(sub, id)) {
                counts.add(false);
                continue;
            }
            folders_made.insert(sub);
        }
        counts.add(upload_one(*client, p, sub, id));
    }
    log().info("R2 sync " + id + ": " + std::to_string(counts.ok) + " OK, " + std::to_string(counts.failed) + " erros");
}

}  // namespace

bool sound_sqlite(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The 16 bytes include the closing zero of the signature. The test also turns away an empty
    // file, which SQLite itself would open as a valid empty database.
    char header[16] = {};
    if (!in.read(header, 16) || std::memcmp(header, "SQLite format 3\0", 16) != 0) return false;
    in.close();
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The file comes from outside: its schema may not run code or reach
        // the database's own structure.
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            // quick_check answers one row reading "ok" when it finds nothing wrong, and otherwise
            // rows describing problems, so the first row decides.
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            ok = t && std::string(t) == "ok";
        }
        sqlite3_finalize(st);
    }
    // Needed even when the open failed, as SQLite usually hands back a handle then too. The
    // statement must be finalized first, or the close is refused as busy.
    sqlite3_close(db);
    return ok;
}

// Entries need the leading dot and lower case, because copied_kind compares them with a lowered
// path extension. A database's "-wal" companion has the extension ".db-wal", so the walk passes
// over it.
const std::vector<std::string>& _SYNC_EXTENSIONS() {
    static const std::vector<std::string> kinds = {".db",  ".csv", ".jpg", ".jpeg", ".png",
                                                   ".pdf", ".txt", ".log", ".zip",  ".json"};
    return kinds;
}

std::unique_ptr<r2_service::CloudflareR2Service> _get_r2_client(const std::optional<std::string>& company_id,
                                                                double connect_timeout) {
    return r2_service::client_for(company_id, connect_timeout);
}

// A local file with any content wins: the storage is not even contacted. The call is recorded
// before that test, so restores that had nothing to do are listed as well.
fs::path _ensure_local_csv_from_r2(const std::string& species, const std::string& company_id) {
    record("_ensure_local_csv_from_r2(" + species + ", " + company_id + ")");
    const fs::path path = config::get_company_csv_path(species, company_id);
    try {
        if (!empty_or_missing(path)) return path;
        auto client = _get_r2_client(company_id, STARTUP_CONNECT_TIMEOUT_SECONDS);
        if (!client) return path;
        const std::string folder = backup_folder(company_id);
        if (!client->get_folder_id(folder, company_id)) return path;
        const std::string name = path.filename().string();
        // The store's writers never meet a half-restored file: the rename is atomic.
        bool ok = client->download_file(name, path, folder, company_id, [&](const fs::path& temp) {
            // The local file is tested again because a writer may have filled it during the
            // download; its rows then win. An empty download is refused as well.
            auto hold = database::csv_lock();
            return empty_or_missing(path) && !empty_or_missing(temp);
        });
        if (ok) log().info("CSV " + name + " restaurado do R2 para " + path.string());
        else log().warning("Falha ao restaurar " + name + " do R2");
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao restaurar do R2: ") + e.what());
    }
    return path;
}

fs::path _ensure_local_db_from_r2(const std::string& company_id) {
    record("_ensure_local_db_from_r2(" + company_id + ")");
    const fs::path path = config::get_company_db_path(company_id);
    try {
        if (!empty_or_missing(path)) return path;
        auto client = _get_r2_client(company_id, STARTUP_CONNECT_TIMEOUT_SECONDS);
        if (!client) return path;
        const std::string folder = backup_folder(company_id);
        if (!client->get_folder_id(folder, company_id)) return path;
        bool ok = client->download_file(path.filename().string(), path, folder, company_id, [&](const fs::path& temp) {
            // The second test keeps a database created while the download ran. Checking the
            // temporary file means a damaged one is refused before it takes the real name.
            return empty_or_missing(path) && sound_sqlite(temp);
        });
        if (ok) log().info("Banco SQLite restaurado do R2 para " + path.string());
        else log().warning("Falha ao restaurar banco do R2");
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao restaurar banco do R2: ") + e.what());
    }
    return path;
}

void _sync_company_to_r2(const std::string& company_id) {
    // Declared outside the try so that the handlers can name the company.
    std::string id;
    try {
        // The mutex is chosen by the canonical id, so different spellings of one company wait for
        // each other instead of running side by side.
        id = company_context::canonical_company_id(company_id);
        if (id.empty() || !company_context::is_safe_company_id(id)) return;
        std::lock_guard run(company_run_mutex(id));
        company_context::CompanyContext scope(id);
        run_company_copy(id);
    } catch (const std::exception& e) {
        log().error("Erro no backup da empresa " + id + ": " + e.what());
    } catch (...) {
        // This runs on a detached thread, where an escaping exception of any type would end the
        // whole process.
        log().error("Erro no backup da empresa " + id + ": erro desconhecido");
    }
}

void _sync_global_to_r2() {
    try {
        // The empty key belongs to the global copy. It cannot clash with a company's, since
        // _sync_company_to_r2 turns away empty ids.
        std::lock_guard run(company_run_mutex(""));
        auto client = _get_r2_client(std::nullopt);
        if (!client) return;
        client->backup_all_csvs();
        client->backup_all_pdfs();
    } catch (const std::exception& e) {
        log().error(std::string("Erro no backup global: ") + e.what());
    } catch (...) {
        log().error("Erro no backup global: erro desconhecido");
    }
}

void _trigger_cloud_sync(const std::optional<std::string>& company_id) {
    try {
        // An id of only spaces counts as no company and takes the global path below.
        const std::string id = company_id ? text::trim(*company_id) : "";
        if (!id.empty()) {
            // The id is captured by value because the thread outlives this call and its argument.
            std::thread([id] {
                background::Job running;
                _sync_company_to_r2(id);
            }).detach();
            return;
        }
        // One global folder for every company's files: the hosted server copies per company only.
        if (config::is_server_mode()) {
            log().warning("Sync global R2 desativado: use a cópia por empresa.");
            return;
        }
        if (!config::get_r2_config(std::nullopt)) {
            log().warning("R2 nao configurado para sync global");
            return;
        }
        std::thread([] {
            background::Job running;
            _sync_global_to_r2();
        }).detach();
    } catch (const std::exception& e) {
        // Starting a thread can itself throw when the system has none to give; the caller then
        // sees a log line, not an exception.
        log().error(std::string("Erro ao preparar sincronizacao: ") + e.what());
    }
}

std::vector<std::string> recorded_calls() { return calls().all(); }

}  // namespace server::r2_sync
