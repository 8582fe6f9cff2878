/*
 * Reads and writes the store's files under one lock and keeps the set of store paths, the goal
 * file and the hooks told of a save. csv_lock joins a recursive mutex for threads with an advisory
 * file lock for processes, and the table functions hold it across all their retries. Reads go
 * through read_with_retries, which tries encodings and parsers in turn; whole-file writes go
 * through files::write_atomic, and appends through append_once. Paths and hooks have mutexes of
 * their own, separate from the store lock.
 */
#include "store/database.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/logging_config.hpp"
#include "core/text/files.hpp"

namespace database {

namespace {

auto log() { return logging_config::get_logger("database"); }

std::string errno_text(int err) { return std::strerror(err); }

// ---------------------------------------------------------------- the lock

std::recursive_mutex& store_mutex() {
    static std::recursive_mutex m;
    return m;
}
// Both guarded by store_mutex(): only the thread holding it touches them.
int g_depth = 0;
// Stays -1 while no file lock is held, also inside a guard whose attempt to take it failed.
int g_lock_fd = -1;
// The process that last swept the store folders at its first lock (a forked
// child is a new process and sweeps again).
pid_t g_swept_by = 0;

// Opens the lock file and takes its exclusive advisory lock; -1 when that is not
// possible (logged once), in which case the process lock alone protects the store.
int take_file_lock() noexcept {
    // One flag serves both warnings, so a lock that keeps failing is logged a single time per
    // process. It needs no atomic, since the guard's constructor calls this with the store mutex
    // held.
    static bool warned = false;
    try {
        fs::path dir = store_lock_path();
        std::error_code ec;
        fs::create_directories(dir, ec);
        fs::path file = dir / std::string(STORE_LOCK_FILE);
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (!warned) log()->warn("Não foi possível abrir o arquivo de trava {}: {}", file.string(), errno_text(errno));
            warned = true;
            return -1;
        }
        // flock blocks until the other holder lets go. A signal can interrupt that wait with
        // EINTR, which is no failure, so the call is repeated.
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            if (!warned) log()->warn("Não foi possível travar {}: {}", file.string(), errno_text(errno));
            warned = true;
            ::close(fd);
            return -1;
        }
        return fd;
    } catch (...) {
        return -1;
    }
}

void release_file_lock(int fd) noexcept {
    // Accepts the -1 of a failed take_file_lock, so the guard's destructor need not know whether
    // the file lock was had.
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// ---------------------------------------------------------------- file helpers

// The file's bytes; with `header_only`, only as far as the end of its first record.
std::optional<std::string> read_bytes(const fs::path& path, bool header_only, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "não foi possível abrir " + path.string() + ": " + errno_text(errno);
        return std::nullopt;
    }
    struct stat st {};
    // Opening a folder for reading succeeds on Linux, so it is turned away here with a message of
    // its own.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        error = "não foi possível ler " + path.string() + ": " + (S_ISDIR(st.st_mode) ? "é uma pasta" : errno_text(errno));
        ::close(fd);
        return std::nullopt;
    }
    // The whole file in one read (one byte more to see the end); a file that grows
    // meanwhile still reads whole.
    std::string out(header_only ? 64 * 1024 : static_cast<std::size_t>(st.st_size) + 1, '\0');
    // Bytes before used are file content and the rest is padding, cut off by the resize at the
    // end. The loop ends at a read of zero, not at the size fstat gave.
    std::size_t used = 0;
    for (;;) {
        // A full buffer is doubled before reading, because a read into no room would return 0 and
        // look like the end of the file.
        if (used == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "falha ao ler " + path.string() + ": " + errno_text(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (header_only) {
            // Looks at everything read so far, so a header longer than one read is found once
            // enough of it has arrived. If the file ends first, all its bytes are returned.
            if (auto len = text_table::first_record_length(std::string_view(out.data(), used))) {
                used = *len;
                break;
            }
        }
    }
    ::close(fd);
    out.resize(used);
    return out;
}

// "<name>.<pid>_<thread>_<n>.tmp": three runs of digits joined by "_" before ".tmp".
bool digits_then(std::string_view& s, char sep) {
    std::size_t k = 0;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    // Needs at least one digit with the separator right after it. The view moves forward only on
    // success: "12_34_5" with '_' leaves "34_5".
    if (k == 0 || k == s.size() || s[k] != sep) return false;
    s.remove_prefix(k + 1);
    return true;
}

// Deletes old writer temporaries in the folder and in subfolders down to depth levels below it.
// What cannot be examined is passed over, since a sweep is housekeeping and must not fail the work
// that set it off.
void sweep_folder(const fs::path& folder, int depth, fs::file_time_type now, std::size_t& removed) {
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::directory_entry& entry = *it;
        std::error_code kind;
        // Asked first because is_directory follows links: a link could otherwise lead the sweep
        // out of the store or round in a circle.
        if (entry.is_symlink(kind)) continue;
        if (entry.is_directory(kind)) {
            if (depth > 0) sweep_folder(entry.path(), depth - 1, now, removed);
            continue;
        }
        if (!entry.is_regular_file(kind) || !is_writer_temporary(entry.path().filename().string())) continue;
        const auto written = entry.last_write_time(kind);
        if (kind) continue;
        const auto age = now - written;
        // A young temporary may belong to a writer still at work, so it stays. A time in the
        // future gives a negative age and is kept as well.
        if (age < STALE_TEMP_AGE) continue;
        std::error_code gone;
        // remove answers false without an error when the file is already gone, so neither message
        // is logged then.
        if (fs::remove(entry.path(), gone)) {
            ++removed;
            log()->warn("Arquivo temporário abandonado removido: {}", entry.path().string());
        } else if (gone) {
            log()->warn("Não foi possível remover o arquivo temporário {}: {}", entry.path().string(), gone.message());
        }
    }
}

// The folders of the store's files: the program or data folder with the company
// folders below it.
void sweep_store_folders() noexcept {
    try {
        // Depth 2 covers the base folder, its subfolders and theirs. The nested csv_lock this
        // takes finds the depth above zero, so it neither locks the file again nor starts another
        // sweep.
        sweep_stale_temporaries(store_lock_path(), 2);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

// A file's bytes in memory of their own: anonymous pages asked for as huge
// pages, so reading a large record file costs a few page faults instead of one
// per 4 KiB (the cells of the table point into these bytes for its life).
struct FileBytes {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
};

// Owns one mapping and unmaps it when the last holder lets go. FileBytes holds it as a shared
// pointer to void, which still runs this destructor.
struct MappedBytes {
    void* base = nullptr;
    std::size_t size = 0;
    ~MappedBytes() {
        if (base) ::munmap(base, size);
    }
};

// Gives the bytes along with the owner that keeps them alive; the view is valid only as long as
// some copy of that owner exists. Files under 2 MiB become a string, larger ones a mapping, and
// when the mapping fails or proves too small the string way takes over.
std::optional<FileBytes> read_whole_file(const fs::path& path, std::string& error) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size < kHuge) {  // small files (and errors, reported the usual way) as a string
        auto read = read_bytes(path, false, error);
        if (!read) return std::nullopt;
        auto owned = std::make_shared<const std::string>(std::move(*read));
        // Taken after the string has reached its shared home: a short string keeps its characters
        // inside the object, so a view made before the move would dangle. Moving the pointer
        // afterwards does not move the string.
        const std::string_view view(*owned);
        return FileBytes{std::move(owned), view};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "não foi possível abrir " + path.string() + ": " + errno_text(errno);
        return std::nullopt;
    }
    // Room for the file as it is and some growth; a file that outgrows it is read again as a string.
    auto mapped = std::make_shared<MappedBytes>();
    // Rounds down to whole 2 MiB pages after adding an eighth and one page: 3 MiB gives 5.375, so
    // 4 MiB. The result is always larger than the file's size, which leaves room for the read that
    // reports its end.
    mapped->size = (static_cast<std::size_t>(size) + size / 8 + kHuge) / kHuge * kHuge;
    void* base = ::mmap(nullptr, mapped->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // base is still null here, so the destructor of mapped will not try to unmap anything.
    if (base == MAP_FAILED) {
        ::close(fd);
        mapped->base = nullptr;
        auto read = read_bytes(path, false, error);
        if (!read) return std::nullopt;
        auto owned = std::make_shared<const std::string>(std::move(*read));
        const std::string_view view(*owned);
        return FileBytes{std::move(owned), view};
    }
    mapped->base = base;
    ::madvise(base, mapped->size, MADV_HUGEPAGE);
    char* out = static_cast<char*>(base);
    std::size_t used = 0;
    for (;;) {
        // Checked before reading, since asking for zero bytes would return 0 and pass a cut file
        // off as complete. The rerun opens the file anew from its start.
        if (used == mapped->size) {  // grew past the room: the ordinary read
            ::close(fd);
            auto read = read_bytes(path, false, error);
            if (!read) return std::nullopt;
            auto owned = std::make_shared<const std::string>(std::move(*read));
            const std::string_view view(*owned);
            return FileBytes{std::move(owned), view};
        }
        ssize_t n = ::read(fd, out + used, mapped->size - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "falha ao ler " + path.string() + ": " + errno_text(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const std::string_view view(out, used);
    // The view covers the bytes read, not the whole mapping, whose tail is zeros.
    return FileBytes{std::move(mapped), view};
}

void pause_between_attempts() { std::this_thread::sleep_for(std::chrono::milliseconds(CSV_PAUSE_MS)); }

// One append attempt: the header for a new or empty file, the line end a last line
// lacks, then the rows, in one write; a failed write is cut back off the file.
OpResult append_once(const fs::path& path, const TextTable& rows, const std::string& body) {
    // The caller must hold csv_lock: the size taken below decides both the header and where a
    // failed write is cut. The columns of a file with content are not compared with those of rows,
    // so the caller has to match their order.
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return OpResult::failure("não foi possível criar a pasta de " + path.string() + ": " + ec.message());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return OpResult::failure("não foi possível abrir " + path.string() + ": " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return OpResult::failure("não foi possível ler " + path.string() + ": " + errno_text(err));
    }
    std::string out;
    // Covers the file that open has just created as well as an empty one that was already there.
    if (st.st_size == 0) {
        text_table::append_csv_line(out, rows.columns());
    } else {
        char last = 0;
        if (::pread(fd, &last, 1, st.st_size - 1) != 1) {
            int err = errno;
            ::close(fd);
            return OpResult::failure("falha ao ler " + path.string() + ": " + errno_text(err));
        }
        // A file ending in a lone '\r' gets just the '\n' that completes the pair; one ending in
        // any other character gets a whole line end. Without this the first new row would join the
        // last old one.
        if (last == '\r') out += '\n';
        else if (last != '\n') out += text_table::LINE_END;
    }
    out += body;
    // The data must reach the disk before success is reported, so a failed fdatasync counts as a
    // failed write.
    if (!files::write_all(fd, out) || ::fdatasync(fd) != 0) {
        // Saved first because ftruncate and close may overwrite errno. The cut to the old size
        // removes a half-written tail, so that a retry does not add the rows after a part of
        // themselves.
        int err = errno;
        if (::ftruncate(fd, st.st_size) != 0) { /* the error below is what the caller needs */ }
        ::close(fd);
        return OpResult::failure("falha ao gravar " + path.string() + ": " + errno_text(err));
    }
    if (::close(fd) != 0) return OpResult::failure("falha ao gravar " + path.string() + ": " + errno_text(errno));
    return OpResult::success();
}

// ---------------------------------------------------------------- values

std::mutex& values_mutex() {
    static std::mutex m;
    return m;
}
// Every set of values ever computed, the newest last. A reload adds one and
// never frees the older ones: a worker still reading its reference (a poll
// started before the reload) reads a complete, unchanging object.
std::vector<std::unique_ptr<const Values>>& values_slot() {
    static std::vector<std::unique_ptr<const Values>> v;
    return v;
}

// A species whose path cannot be worked out leaves its field empty, so the other paths are still
// computed.
std::optional<fs::path> record_file_now(std::string_view species) {
    try {
        return config::get_csv_path(species);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return std::nullopt;
    }
}

Values compute_values() {
    const config::Globals& g = config::globals();
    Values v;
    v.SERVER_URL = config::server_url();
    v.RENDER_SERVER_URL = v.SERVER_URL;
    // The program folder is taken from where ARQUIVO_CSV lies, so the files built on it follow
    // when that path changes.
    const fs::path program = g.ARQUIVO_CSV.parent_path();
    v.META_FILE = program / "meta_diaria.json";
    v.SUBIDA_CACHE_FILE = program / "SUBIDA_CACHE.csv";
    v.GTA_GUARDADAS_DB = (config::is_server_mode() ? g.DADOS_CURRAL_DIR : program) / "gta_guardadas.db";
    v.BOVINOS_FILE = record_file_now("Bovino");
    v.SUINOS_FILE = record_file_now("Suíno");
    v.ARQUIVO_CSV = g.ARQUIVO_CSV;
    v.ARQUIVO_FAZENDAS = g.ARQUIVO_FAZENDAS;
    v.ARQUIVO_PROPRIETARIOS = g.ARQUIVO_PROPRIETARIOS;
    v.BALANCA_ENTRADA_FILE = g.BALANCA_ENTRADA_FILE;
    v.BALANCA_ENTRADA_WEB_FILE = g.BALANCA_ENTRADA_WEB_FILE;
    v.BALANCA_SESSION_FILE = g.BALANCA_SESSION_FILE;
    v.DADOS_CURRAL_DIR = g.DADOS_CURRAL_DIR;
    v.OBS_TEMP_FILE = g.OBS_TEMP_FILE;
    return v;
}

// Turns an exception from config into nothing plus a message, so the goal file functions below can
// answer without throwing.
std::optional<fs::path> meta_path(const config::CompanyArg& company_id, std::string& error) {
    try {
        return config::get_company_meta_path(company_id);
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace

// ---------------------------------------------------------------- crash leftovers

bool is_writer_temporary(std::string_view name) {
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    // the "<pid>_<thread>_<n>" after the last dot of the file's own name
    const auto dot = name.rfind('.');
    // The dot must have a name before it: "a.csv.12_34_5.tmp" passes and ".12_34_5.tmp" does not.
    // Strictness matters here, because the sweep deletes what this accepts.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view tail = name.substr(dot + 1);
    // Two runs are eaten with their "_": "12_34_5" shrinks to "34_5" and then "5". What is left
    // must be digits to the end, which the loop checks.
    if (!digits_then(tail, '_') || !digits_then(tail, '_') || tail.empty()) return false;
    for (char c : tail)
        if (c < '0' || c > '9') return false;
    return true;
}

std::size_t sweep_stale_temporaries(const fs::path& folder, int depth) {
    // Holding the store lock keeps other users of csv_lock from writing during the sweep. Called
    // from within a guard, it just nests.
    auto hold = csv_lock();
    std::size_t removed = 0;
    sweep_folder(folder, depth, fs::file_time_type::clock::now(), removed);
    return removed;
}

// ---------------------------------------------------------------- the lock

fs::path store_lock_path() { return config::_data_base(); }

// The mutex comes first, as it guards the depth and the descriptor. Only the outermost guard of a
// thread takes the file lock; nested ones raise the count, so a function holding the lock may call
// another that takes it.
CsvLockGuard::CsvLockGuard() {
    store_mutex().lock();
    if (g_depth++ == 0) {
        g_lock_fd = take_file_lock();
        // The sweep waits until the file lock has been tried, so that with the lock held it does
        // not run beside another process's store work.
        if (g_swept_by != ::getpid()) {
            g_swept_by = ::getpid();
            sweep_store_folders();
        }
    }
}

// Undoes the constructor in reverse. The file lock goes while the mutex is still held, so no other
// thread can see or replace the descriptor halfway.
CsvLockGuard::~CsvLockGuard() {
    if (--g_depth == 0) {
        release_file_lock(g_lock_fd);
        g_lock_fd = -1;
    }
    store_mutex().unlock();
}

// The guard is built directly in the caller's variable. It must be given a name: an unnamed one
// would unlock at the end of its statement.
CsvLockGuard csv_lock() { return CsvLockGuard(); }

// ---------------------------------------------------------------- primitives

namespace {

// What one parse attempt answers to the retry loop below.
enum class Attempt { Done, Failed, GiveUp };

// The passes of a read: up to ten, 0.1 s apart, each trying the encodings and
// within each the parsers in order until `parse` (text, its owner, parser)
// answers Done; GiveUp ends the read at once. Answers whether a parse was Done.
template <class Parse>
bool read_with_retries(const fs::path& path, const ReadOptions& options, std::string& last_error, Parse&& parse) {
    // UTF-8 reading drops a byte-order mark, so "utf-8-sig" and "utf-8" read alike
    // and one UTF-8 attempt stands for them.
    std::vector<text_table::Encoding> encodings;
    // Latin-1 comes last because any byte is a character in it; tried first, it would accept UTF-8
    // text and garble its accents.
    if (options.encoding) encodings = {*options.encoding};
    else encodings = {text_table::Encoding::Utf8, text_table::Encoding::Latin1};
    std::vector<text_table::Parser> parsers;
    if (options.parser) parsers = {*options.parser};
    else parsers = {text_table::Parser::Fast, text_table::Parser::Tolerant};
    const bool header_only = options.max_rows == 0u;

    // The file is read anew in each pass, so a file caught in mid-change can come right. With no
    // options set, a pass makes up to four parses, two encodings by two parsers. The caller's lock
    // stays held through the pauses.
    for (int pass = 1; pass <= CSV_ATTEMPTS; ++pass) {
        std::string io_error;
        // The table keeps the bytes it was read from: its cells point into them.
        std::optional<FileBytes> file;
        if (header_only) {
            if (auto read = read_bytes(path, true, io_error)) {
                auto owned = std::make_shared<const std::string>(std::move(*read));
                const std::string_view view(*owned);
                file = FileBytes{std::move(owned), view};
            }
        } else {
            file = read_whole_file(path, io_error);
        }
        // An unreadable file skips the encoding loop and goes to the pause, so a missing file also
        // uses up every pass before the read fails.
        if (!file) last_error = io_error;
        for (std::size_t e = 0; file && e < encodings.size(); ++e) {
            std::shared_ptr<const void> text = file->owner;
            std::optional<std::string_view> decoded;
            if (encodings[e] == text_table::Encoding::Latin1) {
                auto converted = std::make_shared<const std::string>(*text_table::decode(file->bytes, encodings[e]));
                decoded = std::string_view(*converted);
                // The cells must point into the converted text, not the file's bytes, so the owner
                // handed to parse changes with it.
                text = std::move(converted);
            } else {
                decoded = text_table::utf8_text(file->bytes);
            }
            if (!decoded) {
                last_error = "o arquivo não está em " + std::string(text_table::encoding_name(encodings[e]));
                continue;
            }
            for (auto parser : parsers) {
                switch (parse(*decoded, text, parser)) {
                    case Attempt::Done: return true;
                    case Attempt::GiveUp: return false;
                    // Leaves the switch alone, so the next parser gets the same text.
                    case Attempt::Failed: break;
                }
            }
        }
        if (pass < CSV_ATTEMPTS) pause_between_attempts();
    }
    log()->warn("Erro persistente ao ler CSV {}: {}", path.string(), last_error);
    return false;
}

}  // namespace

ReadResult safe_read_csv(const fs::path& path, const ReadOptions& options) {
    auto hold = csv_lock();
    ReadResult out;
    std::string last_error;
    // The callback records its error in last_error, the variable read_with_retries also writes and
    // logs, so the last failure of either kind is what the caller gets.
    const bool ok =
        read_with_retries(path, options, last_error, [&](std::string_view text, const auto& owner, auto parser) {
            auto parsed = text_table::parse(text, owner, {parser, options.bad_lines, options.max_rows});
            if (!parsed.ok) {
                last_error = parsed.error;
                return Attempt::Failed;
            }
            // Rows with too many fields do not fail the read; the warning tells what became of
            // them.
            if (!parsed.long_lines.empty()) {
                std::string lines;
                for (std::size_t l : parsed.long_lines) lines += (lines.empty() ? "" : ", ") + std::to_string(l);
                bool skipped = options.bad_lines == text_table::BadLines::Skip;
                log()->warn("CSV {}: linha(s) {} com mais campos que o cabeçalho; {}", path.string(), lines,
                            skipped ? "linhas ignoradas" : "campos extras guardados nas colunas _EXTRA_");
            }
            out.table = std::move(parsed.table);
            return Attempt::Done;
        });
    // A fresh result, so a failed read hands out no table.
    if (!ok) return ReadResult{false, {}, last_error};
    out.ok = true;
    return out;
}

text_table::IntoResult safe_read_csv_into(const fs::path& path, const text_table::ParseInto& into) {
    auto hold = csv_lock();
    text_table::IntoResult out;
    std::string last_error;
    const bool ok = read_with_retries(path, {}, last_error, [&](std::string_view text, const auto& owner, auto parser) {
        // Every attempt gets the same `into`, so it must bear starting over after a parse that
        // failed.
        auto r = text_table::parse_into(text, owner, {parser, std::nullopt, std::nullopt}, into);
        if (r.ok) return Attempt::Done;
        last_error = r.error;
        if (!r.needs_own_table) return Attempt::Failed;
        // GiveUp ends the read without further passes and without the closing warning; the flag
        // tells the caller this apart from an ordinary failure.
        out.needs_own_table = true;
        return Attempt::GiveUp;
    });
    out.ok = ok;
    if (!ok) out.error = last_error;
    return out;
}

OpResult write_file_atomic(const fs::path& path, std::string_view bytes) { return files::write_atomic(path, bytes); }

OpResult safe_to_csv(const TextTable& table, const fs::path& path) { return safe_to_csv(table, path, {}); }

OpResult safe_to_csv(const TextTable& table, const fs::path& path, const files::WriteOptions& options) {
    auto hold = csv_lock();
    // Turned into text once, before the loop, so each attempt writes the same bytes.
    const std::string text = text_table::to_csv(table);
    OpResult last;
    for (int attempt = 1; attempt <= CSV_ATTEMPTS; ++attempt) {
        last = files::write_atomic(path, text, options);
        if (last.ok) return last;
        // Done after the first failure alone: clearing abandoned temporaries beside the target can
        // free disk space before the next try.
        if (attempt == 1 && path.has_parent_path()) sweep_stale_temporaries(path.parent_path());
        if (attempt < CSV_ATTEMPTS) pause_between_attempts();
    }
    log()->warn("Erro persistente ao salvar CSV {}: {}", path.string(), last.message);
    return last;
}

OpResult append_csv_rows(const fs::path& path, const TextTable& rows) {
    auto hold = csv_lock();
    std::string body;
    // The rows become text once; the header is left to append_once, which looks at the file anew
    // in each attempt.
    for (std::size_t r = 0; r < rows.row_count(); ++r) text_table::append_csv_row(body, rows, r);
    OpResult last;
    for (int attempt = 1; attempt <= CSV_ATTEMPTS; ++attempt) {
        last = append_once(path, rows, body);
        if (last.ok) return last;
        if (attempt < CSV_ATTEMPTS) pause_between_attempts();
    }
    log()->warn("Erro persistente ao salvar CSV {}: {}", path.string(), last.message);
    return last;
}

std::optional<FileSnapshot> snapshot_file(const fs::path& path, std::string* error) {
    std::error_code ec;
    // An absent file gives a snapshot without bytes, while a failed read gives no snapshot at all.
    // The two must stay distinct, because restore_file deletes the file when the bytes are absent.
    if (!fs::exists(path, ec)) return FileSnapshot{path, std::nullopt};
    std::string err;
    auto bytes = read_bytes(path, false, err);
    if (!bytes) {
        if (error) *error = err;
        return std::nullopt;
    }
    return FileSnapshot{path, std::move(bytes)};
}

OpResult restore_file(const FileSnapshot& snapshot) {
    if (snapshot.bytes) return write_file_atomic(snapshot.path, *snapshot.bytes);
    std::error_code ec;
    // Removing a file that is already gone sets no error, so restoring an absent file twice still
    // succeeds.
    fs::remove(snapshot.path, ec);
    if (ec) return OpResult::failure("não foi possível remover " + snapshot.path.string() + ": " + ec.message());
    return OpResult::success();
}

std::string cell_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::null:
        case Json::value_t::discarded: return "";
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_float: {
            double d = value.get<double>();
            // Spelled out because the library's dump writes NaN and the infinities as "null".
            if (std::isnan(d)) return "nan";
            if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
            return value.dump();
        }
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return value.dump();
        // Lists and objects are left, and go into the cell as JSON text.
        default: return json_utils::dumps(value);
    }
}

// ---------------------------------------------------------------- values

const Values& values() {
    std::lock_guard lock(values_mutex());
    auto& slot = values_slot();
    if (slot.empty()) slot.push_back(std::make_unique<const Values>(compute_values()));
    // The reference outlives the lock: growing the vector moves the pointers, not the objects they
    // own, and none is freed on a reload.
    return *slot.back();
}

void reload_values() {
    std::lock_guard lock(values_mutex());
    // Code that keeps an earlier reference goes on seeing the old paths until it calls values()
    // again.
    values_slot().push_back(std::make_unique<const Values>(compute_values()));
}

std::mutex _DAILY_BACKUP_LOCK;

// ---------------------------------------------------------------- goal file

Json _load_meta_json(const config::CompanyArg& company_id) {
    std::string error;
    auto path = meta_path(company_id, error);
    // A path that cannot be found, an unreadable file and JSON that is no object all give the same
    // empty object, so a caller cannot tell them from an empty goal file.
    if (!path) return Json::object();
    auto hold = csv_lock();
    auto data = json_utils::read_file(*path);
    return data && data->is_object() ? *data : Json::object();
}

OpResult _save_meta_json(const Json& data, const config::CompanyArg& company_id) {
    std::string error;
    auto path = meta_path(company_id, error);
    if (!path) return OpResult::failure(error);
    auto hold = csv_lock();
    return write_file_atomic(*path, json_utils::dumps(data, false));
}

OpResult _update_meta_json(const std::function<void(Json&)>& change, const config::CompanyArg& company_id,
                           bool ensure_ascii) {
    std::string error;
    auto path = meta_path(company_id, error);
    if (!path) return OpResult::failure(error);
    // Held from the read to the write, so a change saved by another lock holder cannot slip in
    // between and be lost.
    auto hold = csv_lock();
    Json data = Json::object();
    std::error_code ec;
    if (fs::exists(*path, ec)) {
        auto read = json_utils::read_file(*path);
        if (read && read->is_object()) {
            data = std::move(*read);
        } else {
            // Unreadable content is moved aside under this name before a new file takes its place;
            // a rename replaces an earlier ".bad", so one copy is kept.
            const fs::path aside = path->string() + ".bad";
            fs::rename(*path, aside, ec);
            if (ec)
                log()->warn("Meta diária ilegível em {}; não foi possível guardá-la em {}: {}", path->string(),
                               aside.string(), ec.message());
            else
                log()->warn("Meta diária ilegível em {}; guardada em {}", path->string(), aside.string());
        }
    }
    // The change works on the copy in memory, so if it throws nothing is written.
    try {
        change(data);
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
    return write_file_atomic(*path, json_utils::dumps(data, ensure_ascii));
}

// ---- what the cloud link must hear of the store ----

namespace {

struct Notices {
    std::mutex mutex;
    StoreNotices notices;
};
Notices& notices() {
    static Notices* n = new Notices;  // never destroyed: a late save still finds it
    return *n;
}

}  // namespace

void set_store_notices(StoreNotices given) {
    std::lock_guard lock(notices().mutex);
    notices().notices = std::move(given);
}

void notify_records_saved(double delay) {
    std::function<void(double)> fn;
    {
        std::lock_guard lock(notices().mutex);
        // The hook is copied under the lock and called after it is released, so it may run long,
        // or call set_store_notices itself, without a deadlock.
        fn = notices().notices.records_saved;
    }
    if (fn) fn(delay);
}

void notify_history_saved(const fs::path& database_file) {
    std::function<void(const fs::path&)> fn;
    {
        std::lock_guard lock(notices().mutex);
        fn = notices().notices.history_saved;
    }
    // No hook set is the normal state before set_store_notices and makes the notice a no-op.
    if (fn) fn(database_file);
}

}  // namespace database
