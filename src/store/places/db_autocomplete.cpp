#include "store/places/db_autocomplete.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"

namespace db_autocomplete {

namespace {

// The names a list file holds on disk (see `_read_simple_list_file`).
ListRead read_list_file(const fs::path& path);

class ListWriter;
ListWriter& list_writer();

// The company data folder's list file from its getter; nothing when the hosted
// server has no company or the id is not a safe one.
std::optional<fs::path> company_list(fs::path (*getter)(const config::CompanyArg&),
                                     const config::CompanyArg& company_id) {
    try {
        return getter(company_id);
    } catch (const config::InvalidCompanyId&) {
        return std::nullopt;
    }
}

// The trimmed text of the first of these keys the record holds with a value.
std::vector<std::string> values_of(const Json& registro, std::initializer_list<const char*> keys) {
    std::vector<std::string> out;
    for (const char* k : keys) {
        auto it = registro.find(k);
        if (it == registro.end()) continue;
        std::string v = text::trim(database::cell_text(*it));
        if (!v.empty()) out.push_back(std::move(v));
    }
    return out;
}

// The list files as this process knows them, and their writes off the save
// path. A save that brings a new name adds it to the file's pending list (the
// file's names with every name added since its last write, sorted) and one
// writer thread writes the pending lists a moment later, so a burst of saves
// gives one write per file with the latest list. Until then the reads of this
// process answer the pending list (`_read_simple_list_file`).
//
// Everything here but the writer thread's wake-up is guarded by the store lock,
// which the writer holds from its check of a file to its rename: a file another
// process changed meanwhile is read again and merged, so the file ends exactly
// as the save itself would have written it. A file's names are read again only
// when its stamp (device, inode, size, change times) moved, so a save of a known
// name costs a stat and a binary search, whatever the length of the list.
class ListWriter {
public:
    // The names of the file as `_read_simple_list_file` answers them.
    ListRead read(const fs::path& path) {
        auto hold = database::csv_lock();
        ListState& st = state(path);
        const auto now = stamp_of(path);
        if (st.has_pending && now == st.pending_base) return ListRead{true, st.pending, {}};
        if (auto error = refresh_disk(st, now)) return ListRead{false, {}, *error};
        ListRead out{true, st.on_disk, {}};
        if (st.has_pending) _append_unique_list_values(out.nomes, st.pending);
        return out;
    }

    // Adds the values to the file's list; a list that gains a name is queued for
    // the writer.
    OpResult add(const fs::path& path, const std::vector<std::string>& valores) {
        auto hold = database::csv_lock();
        ListState& st = state(path);
        const auto now = stamp_of(path);
        if (st.has_pending && now == st.pending_base) {
            if (insert_sorted(st.pending, valores)) queue();
            return OpResult::success();
        }
        if (auto error = refresh_disk(st, now)) return OpResult::failure(*error);
        if (!st.has_pending && st.on_disk_sorted && all_listed(st.on_disk, valores)) return OpResult::success();
        std::vector<std::string> list = st.on_disk;
        if (st.has_pending) _append_unique_list_values(list, st.pending);
        const bool changed = _append_unique_list_values(list, valores);
        if (!changed && !st.has_pending) return OpResult::success();
        st.pending = std::move(list);
        st.pending_base = now;
        st.has_pending = true;
        queue();
        return OpResult::success();
    }

    // Writes every pending list now, in the calling thread; the first failure.
    OpResult flush() {
        auto hold = database::csv_lock();
        OpResult first = OpResult::success();
        for (auto& [key, st] : lists_) {
            if (!st.has_pending) continue;
            OpResult w = write_pending(st);
            if (!w) {
                log_failure(st.path, w.message);
                if (first) first = w;
            }
        }
        return first;
    }

    // Flushes and ends the writer thread (a later save writes its list itself).
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        flush();
    }

private:
    struct Stamp {
        dev_t dev;
        ino_t ino;
        off_t size;
        long long mtime_ns, ctime_ns;
        bool operator==(const Stamp&) const = default;
    };
    struct ListState {
        fs::path path;
        bool known = false;                // on_disk holds the file's names as of `stamp`
        std::optional<Stamp> stamp;        // nothing: the file was missing
        std::vector<std::string> on_disk;  // in file order
        bool on_disk_sorted = false;       // sorted, without repeats
        bool has_pending = false;
        std::vector<std::string> pending;   // sorted, without repeats
        std::optional<Stamp> pending_base;  // the file's stamp the pending list holds every name of
    };

    // How long the writer lets a burst of saves gather before it writes.
    static constexpr std::chrono::milliseconds kGather{100};

    static std::optional<Stamp> stamp_of(const fs::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return Stamp{st.st_dev, st.st_ino, st.st_size,
                     static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                     static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
    }

    ListState& state(const fs::path& path) {
        ListState& st = lists_[path.lexically_normal().string()];
        if (st.path.empty()) st.path = path;
        return st;
    }

    // Brings `on_disk` to the file's names (file order), read again only when the
    // stamp moved from `now`; the read's failure text, if any.
    static std::optional<std::string> refresh_disk(ListState& st, const std::optional<Stamp>& now) {
        if (st.known && st.stamp == now) return std::nullopt;
        ListRead r = read_list_file(st.path);
        st.known = r.ok;
        if (!r) return r.error;
        st.stamp = now;
        st.on_disk = std::move(r.nomes);
        st.on_disk_sorted =
            std::adjacent_find(st.on_disk.begin(), st.on_disk.end(), std::greater_equal<>()) == st.on_disk.end();
        return std::nullopt;
    }

    static bool all_listed(const std::vector<std::string>& sorted, const std::vector<std::string>& valores) {
        return std::all_of(valores.begin(), valores.end(), [&](const std::string& v) {
            const std::string nome = text::trim(v);
            return nome.empty() || std::binary_search(sorted.begin(), sorted.end(), nome);
        });
    }

    // Adds the trimmed names to a sorted list without repeats, in place.
    static bool insert_sorted(std::vector<std::string>& sorted, const std::vector<std::string>& valores) {
        bool changed = false;
        for (const auto& v : valores) {
            std::string nome = text::trim(v);
            if (nome.empty()) continue;
            auto at = std::lower_bound(sorted.begin(), sorted.end(), nome);
            if (at != sorted.end() && *at == nome) continue;
            sorted.insert(at, std::move(nome));
            changed = true;
        }
        return changed;
    }

    // The pending list written (merged with the file's names when another
    // process changed the file); the list is no longer pending either way: a
    // failed write is not retried, the records hold the names and the next save
    // or list load hands them over again.
    OpResult write_pending(ListState& st) {
        st.has_pending = false;
        std::vector<std::string> list = std::move(st.pending);
        st.pending.clear();
        // A folder removed since the save (a company or a test folder) is not made again.
        std::error_code ec;
        if (!fs::is_directory(st.path.parent_path(), ec)) return OpResult::success();
        const auto now = stamp_of(st.path);
        if (now != st.pending_base) {
            if (auto error = refresh_disk(st, now)) return OpResult::failure(*error);
            _append_unique_list_values(list, st.on_disk);
            if (st.on_disk_sorted && list == st.on_disk) return OpResult::success();
        }
        OpResult w = _write_simple_list_file(st.path, list);
        if (!w) {
            st.known = false;
            return w;
        }
        st.on_disk = std::move(list);
        st.on_disk_sorted = true;
        st.stamp = stamp_of(st.path);
        st.known = st.stamp.has_value();
        return w;
    }

    // Called under the store lock: wakes the writer (started by the first call).
    void queue() {
        bool late = false;
        {
            std::lock_guard lock(mutex_);
            late = stopping_;
            dirty_ = true;
            if (!late && !thread_.joinable()) start();
            wake_.notify_one();
        }
        if (late) flush();  // the process is ending: nobody else will write it
    }

    // The first queued list starts the thread and the flush at exit. Here, under
    // the store lock, the lock and the logger exist already, so they outlive the
    // exit handler (handlers run before the objects made earlier are destroyed);
    // the writer itself is never destroyed.
    void start() {
        logger_ = logging_config::get_logger("db_autocomplete");
        thread_ = std::thread([this] { run(); });
        std::atexit([] { list_writer().stop(); });
    }

    void log_failure(const fs::path& path, const std::string& message) {
        if (logger_) logger_->warn("Lista de autocompletar {} não gravada: {}", path.filename().string(), message);
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || dirty_; });
            if (stopping_) return;
            wake_.wait_for(lock, kGather, [&] { return stopping_; });
            if (stopping_) return;
            dirty_ = false;
            lock.unlock();
            flush();
            lock.lock();
        }
    }

    std::map<std::string, ListState> lists_;  // under the store lock
    std::mutex mutex_;                        // the writer thread's wake-up
    std::condition_variable wake_;
    bool dirty_ = false;
    bool stopping_ = false;
    std::thread thread_;
    decltype(logging_config::get_logger("")) logger_;
};

ListWriter& list_writer() {
    static ListWriter* writer = new ListWriter;  // never destroyed: see start()
    return *writer;
}

// Adds the values to one list file; the file is written (off this thread) only
// when a name was added.
OpResult persist_into(const std::optional<fs::path>& path, const std::vector<std::string>& valores) {
    if (!path || valores.empty()) return OpResult::success();
    return list_writer().add(*path, valores);
}

}  // namespace

AutocompletePaths _get_autocomplete_paths(const config::CompanyArg& company_id) {
    AutocompletePaths p;
    p.proprietarios = company_list(&config::get_company_proprietarios_path, company_id);
    p.fazendas = company_list(&config::get_company_fazendas_path, company_id);
    if (!config::is_server_mode()) {
        p.proprietarios_antigo = config::globals().ARQUIVO_PROPRIETARIOS;
        p.fazendas_antigo = config::globals().ARQUIVO_FAZENDAS;
    }
    return p;
}

ListRead _read_simple_list_file(const fs::path& path) { return list_writer().read(path); }

OpResult flush_autocomplete_lists() { return list_writer().flush(); }

namespace {

ListRead read_list_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return ListRead{true, {}, {}};
    if (!fs::is_regular_file(path, ec)) return ListRead{false, {}, path.string() + " não é um arquivo"};
    auto read = database::safe_read_csv(path);
    if (!read) return ListRead{false, {}, read.error};

    ListRead out{true, {}, {}};
    std::set<std::string, std::less<>> seen;
    auto keep = [&](const std::string& raw) {
        std::string nome = text::trim(raw);
        if (!nome.empty() && seen.insert(nome).second) out.nomes.push_back(std::move(nome));
    };
    const TextTable& t = read.table;
    if (t.column_count() == 0) return out;
    std::size_t col = 0;
    if (auto idx = t.column_index(COLUNA_NOME)) {
        col = *idx;
    } else if (t.columns()[0].rfind("Unnamed: ", 0) != 0) {
        keep(t.columns()[0]);  // a plain list: its first line is a name
    }
    for (std::size_t r = 0; r < t.row_count(); ++r) keep(std::string(t.cell(r, col)));
    return out;
}

}  // namespace

OpResult _write_simple_list_file(const fs::path& path, const std::vector<std::string>& nomes) {
    TextTable t({COLUNA_NOME});
    t.reserve_rows(nomes.size());
    for (const auto& n : nomes) t.add_row({n});
    // A convenience list: the record that brought a name holds it too (and the
    // form merges the day's records into the lists), and the next save with the
    // name adds it again. A power cut right after the write may take the list
    // back to its previous version, whole; that costs less than forcing the
    // folder to disk on every typed save that brings a new farm.
    files::WriteOptions options;
    options.sync_folder = false;
    return database::safe_to_csv(t, path, options);
}

bool _append_unique_list_values(std::vector<std::string>& lista, const std::vector<std::string>& valores) {
    // The usual case, names already listed in a list already in order: no copy, no sort.
    if (std::adjacent_find(lista.begin(), lista.end(), std::greater_equal<>()) == lista.end() &&
        std::all_of(valores.begin(), valores.end(), [&](const std::string& v) {
            std::string nome = text::trim(v);
            return nome.empty() || std::binary_search(lista.begin(), lista.end(), nome);
        }))
        return false;
    std::vector<std::string> merged = lista;
    for (const auto& v : valores) {
        std::string nome = text::trim(v);
        if (!nome.empty()) merged.push_back(std::move(nome));
    }
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    if (merged == lista) return false;
    lista = std::move(merged);
    return true;
}

OpResult _persist_autocomplete_from_row(const Json& registro, const config::CompanyArg& company_id) {
    try {
        if (!registro.is_object()) return OpResult::failure("registro não é um mapeamento");
        const AutocompletePaths paths = _get_autocomplete_paths(company_id);
        OpResult owners = persist_into(
            paths.proprietarios, values_of(registro, {"PROP. (ORIGEM)", "PROP_ORIGEM", "PROP. (DESTINO)", "PROP_DESTINO"}));
        OpResult farms = persist_into(paths.fazendas, values_of(registro, {"NOME DA FAZENDA", "NOME_DA_FAZENDA"}));
        if (!owners) return owners;
        return farms;
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
}

}  // namespace db_autocomplete
