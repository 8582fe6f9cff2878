#pragma once
// The store facade: the one interface through which the program reaches its
// local corral store. It owns the store lock, the locked CSV primitives and the
// store-wide values, and offers the operations of the store modules under their
// own names (using-declarations below), so one lock and one set of values serve
// the whole process. The cloud link sits above the store: the store announces
// saves to it through the notices it sets (StoreNotices below).
//
// The lock. `csv_lock()` takes one re-entrant lock of the process and, at its
// outermost entry on a thread, an advisory file lock of the data folder
// ("tavernil_store.lock"), released at the outermost exit. The desktop's channel
// servers and upload workers are separate processes working on the same files, so
// a whole read-modify-write held under one guard is one hold across processes:
//
//     auto hold = database::csv_lock();
//     auto read = database::safe_read_csv(path);
//     if (!read) return OpResult::failure(read.error);
//     read.table.add_named_row(cells);
//     return database::safe_to_csv(read.table, path);
//
// The primitives take the lock themselves, so a single read or write needs no guard.
//
// Files. Every whole rewrite goes to a temporary file in the same folder, is
// flushed to disk and then renamed over the target: a crash leaves the old file or
// the new one, never a truncated one. Appends are one write at the end of the file.
// Store files are UTF-8 with CR LF line ends throughout.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/op_result.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_table.hpp"

namespace database {

namespace fs = std::filesystem;

// ---- the store lock ----

// Holds the store lock for its lifetime (see above). Not copyable, not movable:
// bind it to a local (`auto hold = database::csv_lock();`).
class CsvLockGuard {
public:
    CsvLockGuard();
    ~CsvLockGuard();
    CsvLockGuard(const CsvLockGuard&) = delete;
    CsvLockGuard& operator=(const CsvLockGuard&) = delete;
};

[[nodiscard]] CsvLockGuard csv_lock();

// Name of the advisory lock file in the data folder (ends in ".lock", which no
// data sweep takes).
inline constexpr std::string_view STORE_LOCK_FILE = "tavernil_store.lock";
// The folder whose lock file the guard takes: the program folder on the desktop,
// the data root on the hosted server.
fs::path store_lock_path();

// ---- temporary files left by a crash ----

// A whole rewrite that is killed between writing its temporary file and renaming
// it leaves that file ("<name>.<pid>_<thread>_<n>.tmp", core/text/files.hpp)
// beside the target. The store removes those older than STALE_TEMP_AGE, holding
// the store lock: in the store folders at the first store lock of each process,
// and in the target's folder after a failed write. A younger one may belong to a
// writer still at work and stays.
inline constexpr std::chrono::minutes STALE_TEMP_AGE{5};
// The sweep of one folder and its subfolders down to `depth` levels (symbolic
// links not followed); each file removed is logged. Answers how many went.
std::size_t sweep_stale_temporaries(const fs::path& folder, int depth = 0);
// True for a name of the atomic writer's temporary files.
bool is_writer_temporary(std::string_view file_name);

// ---- CSV primitives ----

// What the table reader is asked for. Nothing set: every encoding (UTF-8, UTF-8
// with byte-order mark, Latin-1) and both parsers are tried in order, the fast
// parser failing on over-long lines and the tolerant one keeping their extra
// cells under "_EXTRA_1", "_EXTRA_2", ... (logged with the file and line).
struct ReadOptions {
    std::optional<text_table::Encoding> encoding;
    std::optional<text_table::Parser> parser;
    std::optional<text_table::BadLines> bad_lines;
    // 0: the header alone (only the file's first record is read from disk).
    std::optional<std::size_t> max_rows;
};

using text_table::ReadResult;

inline constexpr int CSV_ATTEMPTS = 10;
inline constexpr int CSV_PAUSE_MS = 100;

// Reads a CSV file into a text table, holding the store lock. Up to ten passes
// 0.1 s apart, each trying the encodings and parsers in order; after the tenth
// failed pass logs "Erro persistente ao ler CSV <path>: <error>" and answers the
// error. A missing file is not tested here: it costs the ten passes; callers test
// that the file exists first. An empty file reads as a table without columns.
ReadResult safe_read_csv(const fs::path& path, const ReadOptions& options = {});

// The rows of a file straight into a table that gathers several files (the merged
// record view, text_table::parse_into), with the encodings, parsers, passes and
// warning of safe_read_csv; `dest` is left as it was by a read that fails. A file
// with a line longer than its header answers `needs_own_table` at once (no
// warning): read it with safe_read_csv.
text_table::IntoResult safe_read_csv_into(const fs::path& path, const text_table::ParseInto& into);

// Writes the table in the store CSV form, holding the store lock: creates the
// folder with its parents, writes a temporary file beside the target, flushes it
// and renames it over the target. Up to ten attempts 0.1 s apart; after the tenth
// failure logs "Erro persistente ao salvar CSV <path>: <error>" and answers the error.
OpResult safe_to_csv(const TextTable& table, const fs::path& path);
// The same with the atomic writer's options (a file the program can rebuild
// skips the folder sync).
OpResult safe_to_csv(const TextTable& table, const fs::path& path, const files::WriteOptions& options);

// The one append of the store, holding the store lock: when the file is missing or
// empty it is created with the table's header line; then the table's rows are
// appended in one write. The rows' cells must follow the file's header order (read
// it with `max_rows = 0`). A last line that lacks its line end is ended first, so
// two records are never glued. Same retries and warning as `safe_to_csv`.
OpResult append_csv_rows(const fs::path& path, const TextTable& rows);

// The bytes of a file as they are now (nothing when it does not exist), so that a
// writer can put them back when a later step of the same change fails.
struct FileSnapshot {
    fs::path path;
    std::optional<std::string> bytes;
};
// Fails when the file exists but cannot be read.
std::optional<FileSnapshot> snapshot_file(const fs::path& path, std::string* error = nullptr);
// Writes the snapshot's bytes back atomically, or removes the file when it did not exist.
OpResult restore_file(const FileSnapshot& snapshot);

// Replaces the file with the bytes through the one atomic writer
// (core/text/files.hpp). Creates the folder. No store lock, no retries.
OpResult write_file_atomic(const fs::path& path, std::string_view bytes);

// The text a value takes in a store cell: strings as they are, null as the empty
// text, booleans "True"/"False", numbers in their shortest form ("12", "2.5",
// "10.0"), anything else as compact JSON.
std::string cell_text(const Json& value);

// ---- store-wide values ----

// Fixed the first time they are asked for, for the life of the process.
struct Values {
    std::string SERVER_URL;
    std::string RENDER_SERVER_URL;  // the same address, older name
    double RENDER_PUSH_DELAY_SECONDS = 2.0;
    fs::path META_FILE;          // program folder / "meta_diaria.json"
    fs::path SUBIDA_CACHE_FILE;  // program folder / "SUBIDA_CACHE.csv"
    fs::path GTA_GUARDADAS_DB;   // hosted server: data root; desktop: program folder
    std::optional<fs::path> BOVINOS_FILE;  // record file of "Bovino" at that moment
    std::optional<fs::path> SUINOS_FILE;   // record file of "Suíno" at that moment
    // Passed on from the configuration.
    fs::path ARQUIVO_CSV, ARQUIVO_FAZENDAS, ARQUIVO_PROPRIETARIOS;
    fs::path BALANCA_ENTRADA_FILE, BALANCA_ENTRADA_WEB_FILE, BALANCA_SESSION_FILE;
    fs::path DADOS_CURRAL_DIR, OBS_TEMP_FILE;
};
const Values& values();
// Computes the values again (tests that change the environment).
void reload_values();

inline constexpr std::string_view _DAILY_BACKUP_META_KEY = "_last_daily_backup_date";

// The plain lock that only the cloud link's once-a-day backup takes.
extern std::mutex _DAILY_BACKUP_LOCK;

using config::get_csv_path;
using config::is_server_mode;

// ---- the daily goal file "meta_diaria.json" ----

// The whole goal file of the company (an empty object when it is missing, not
// JSON or not an object).
Json _load_meta_json(const config::CompanyArg& company_id = std::nullopt);
// Writes the whole object back atomically (UTF-8, non-ASCII kept), every key kept.
OpResult _save_meta_json(const Json& data, const config::CompanyArg& company_id = std::nullopt);
// Read-modify-write of the goal file under the store lock from the read to the
// write. A file that does not read as a JSON object is kept aside as
// "meta_diaria.json.bad" (logged) and the change starts from an empty object.
// The goal writes of the store and the cloud link's daily-backup mark both go
// through here, so neither loses the other's keys.
OpResult _update_meta_json(const std::function<void(Json&)>& change,
                           const config::CompanyArg& company_id = std::nullopt, bool ensure_ascii = false);

// ---- what the cloud link must hear of the store ----
// The cloud link sets these as it starts; unset (a process without it), the
// store announces to nobody. Each may be called from any thread.
struct StoreNotices {
    // A record was saved: a push of the store's files, `delay` seconds after the last request.
    std::function<void(double delay)> records_saved;
    // A snapshot went into this history database: an upload of it.
    std::function<void(const fs::path& database_file)> history_saved;
};
void set_store_notices(StoreNotices notices);
void notify_records_saved(double delay);
void notify_history_saved(const fs::path& database_file);

}  // namespace database

// ---- the store modules, under the facade ----
#include "store/places/db_autocomplete.hpp"
#include "store/records/db_curral.hpp"
#include "store/scale/db_balanca.hpp"

namespace database {
using db_balanca::adicionar_balanca_entrada;
using db_balanca::adicionar_balanca_visualizador;
using db_balanca::corrigir_balanca_entrada;
using db_balanca::get_daily_goal;
using db_balanca::get_daily_total;
using db_balanca::ler_subida_cache;
using db_balanca::registrar_subida_batch;
using db_balanca::salvar_subida_cache;
using db_balanca::set_daily_total;
}  // namespace database
#include "store/gta/db_gta.hpp"
#include "store/history/gestor_banco.hpp"
