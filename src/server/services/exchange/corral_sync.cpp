/*
 * Turns data sent from the corral into tables and files: species records, scale rows and a zip
 * archive. Records are mapped onto the fixed record columns and written as one CSV per species,
 * while scale rows start from a required header that may grow up to a cap. The archive is unpacked
 * in two passes, first into a private staging folder and then by renames into the data folder. A
 * problem with a single member only adds to the skipped count, whereas a breached size or count
 * cap ends the run before anything is moved into place.
 */
#include "server/services/exchange/corral_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cmath>
#include <random>
#include <set>
#include <unordered_map>

#include "core/text/text_utils.hpp"
#include "server/services/reports/report_files.hpp"
#include "server/web/http.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"

namespace server::exchange::corral_sync {

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("corral_sync");
    return l;
}

// Record columns whose accents or dots a sender may have lost the case of.
constexpr std::array<std::string_view, 7> kCaseFolded = {
    "G.T.A.", "ESPÉCIE", "FÊMEAS", "MUNICÍPIO (ORIGEM)", "PROP. (ORIGEM)", "PROP. (DESTINO)", "OBSERVAÇÕES"};

// The record column an incoming key stands for, or "" when it stands for none.
std::string record_column_of(const std::string& key) {
    // Trimming and uppercasing apply only to the listed names, so " g.t.a. " becomes "G.T.A.".
    // Other keys must equal a record column exactly, case and blanks included.
    const std::string folded = text::upper(text::trim(key));
    for (auto c : kCaseFolded)
        if (folded == c) return std::string(c);
    const auto& cols = database::COLUNAS_CSV();
    return std::find(cols.begin(), cols.end(), key) != cols.end() ? key : "";
}

}  // namespace

std::string cell_text(const Json& value) {
    // Strings are returned before the general dump below, which would wrap them in quotes.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    // JSON cannot express these numbers and the dump would put the word "null" in the cell.
    if (value.is_number_float() && !std::isfinite(value.get<double>())) return "";
    return value.dump();
}

std::string internal_copy_name(std::string_view species) { return "internal_copy_" + std::string(species) + ".csv"; }

bool is_safe_species(std::string_view species) {
    // The species becomes part of a file name, so separators and ".." are refused to keep the file
    // in its folder. A NUL byte is refused because it would cut the path short in system calls.
    return !text::trim(species).empty() && species.find_first_of("/\\") == std::string_view::npos &&
           species.find("..") == std::string_view::npos && species.find('\0') == std::string_view::npos;
}

TextTable records_table(const Json& records) {
    TextTable table(database::COLUNAS_CSV());
    if (!records.is_array()) return table;
    table.reserve_rows(records.size());
    // Each distinct key is resolved once per call, which spares the folding and column search for
    // every further record. Unknown keys are remembered as well, through the empty string.
    std::unordered_map<std::string, std::string> column_of;  // incoming key -> column ("" none)
    for (const auto& rec : records) {
        if (!rec.is_object()) continue;
        // The row is added before its keys are looked at, so a record with no known key still
        // leaves an empty row.
        const std::size_t row = table.add_row({});
        for (const auto& [key, value] : rec.items()) {
            auto it = column_of.find(key);
            if (it == column_of.end()) it = column_of.emplace(key, record_column_of(key)).first;
            if (it->second.empty()) continue;
            // The dereference relies on the returned name being in COLUNAS_CSV, so a name added to
            // kCaseFolded must exist there too. If two keys of one record fold to the same column,
            // the one visited later wins.
            table.set_cell(row, *table.column_index(it->second), cell_text(value));
        }
    }
    return table;
}

std::vector<std::string> write_internal_copies(const Json& species_data, const fs::path& folder) {
    std::vector<std::string> written;
    if (!species_data.is_object()) return written;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Only logged: the loop still runs, and each species then succeeds or fails on its own write.
    if (ec) log().error("Erro ao criar pasta de relatórios " + folder.string() + ": " + ec.message());
    for (const auto& [species, records] : species_data.items()) {
        if (!is_safe_species(species)) {
            log().warning("Espécie ignorada na sincronização: " + species);
            continue;
        }
        // Caught per species, so one failure does not stop the rest, and the returned list names
        // only the species actually written.
        try {
            const auto r = database::safe_to_csv(records_table(records), folder / internal_copy_name(species));
            if (!r.ok) throw std::runtime_error(r.message);
            written.push_back(species);
        } catch (const std::exception& e) {
            log().error("Erro ao sincronizar espécie " + species + ": " + e.what());
        }
    }
    return written;
}

const std::vector<std::string>& required_scale_columns() {
    static const std::vector<std::string> cols = {"DATA", "HORA", "ESPÉCIE", "TOTAL", "MACHOS", "FÊMEAS", "G.T.A."};
    return cols;
}

TextTable scale_table(const Json& rows) {
    TextTable table(required_scale_columns());
    if (!rows.is_array()) return table;
    static const std::set<std::string> counts = {"TOTAL", "MACHOS", "FÊMEAS"};
    for (const auto& rec : rows) {
        if (!rec.is_object()) continue;
        const std::size_t row = table.add_row({});
        // Zero stands in only for a count whose key is absent; a count sent as null becomes an
        // empty cell below.
        for (const auto& c : counts)
            if (!rec.contains(c)) table.set_cell(row, *table.column_index(c), "0");
        for (const auto& [key, value] : rec.items()) {
            auto col = table.column_index(key);
            if (!col) {
                // Past these limits only the value is dropped; the row and its other cells stay.
                // Columns that already exist keep filling after the cap is reached.
                if (key.empty() || key.size() > kMaxColumnNameBytes || table.column_count() >= kMaxScaleColumns)
                    continue;
                col = table.add_column(key);
            }
            table.set_cell(row, *col, cell_text(value));
        }
    }
    return table;
}

// ---- the corral-data archive ----

bool allowed_member_extension(std::string_view name) {
    const auto slash = name.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = file.rfind('.');
    // A name without an extension passes, and so does one whose only dot comes first, such as
    // ".notas". Otherwise the last extension decides, so "fotos.tar.gz" is judged by ".gz" and
    // refused.
    if (dot == std::string_view::npos || dot == 0) return true;
    static const std::set<std::string, std::less<>> allowed = {
        ".csv", ".doc", ".docx", ".gif", ".jpg", ".jpeg", ".pdf", ".png", ".txt", ".xls", ".xlsx", ".zip", ".json"};
    return allowed.count(text::lower(file.substr(dot))) > 0;
}

std::string member_target_name(std::string_view name) {
    // Folder entries end in a slash and are dropped here; the folders that files need are created
    // when those files are moved.
    if (name.empty() || name.back() == '/' || name.front() == '/') return "";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == ':' || c == '\\') return "";
    std::string out;
    // Empty and "." steps are removed, so "a//./b.csv" becomes "a/b.csv" and equal targets compare
    // as equal names. A ".." step refuses the whole name instead of being resolved, even in
    // "a/../b.csv".
    for (const auto& step : text::split(name, "/")) {
        if (step.empty() || step == ".") continue;
        if (step == "..") return "";
        out += (out.empty() ? "" : "/") + step;
    }
    if (out.empty() || !allowed_member_extension(out)) return "";
    return out;
}

namespace {

// A folder of its own inside the data folder (same file system, so a member
// moves into place by a rename), removed with what is left in it.
class Staging {
public:
    explicit Staging(const fs::path& folder) {
        std::random_device rd;
        // A name already in use makes create_directory return false, so an existing folder is
        // never adopted; another random suffix is tried, up to eight times.
        for (int attempt = 0; attempt < 8 && path_.empty(); ++attempt) {
            const fs::path p = folder / (".dados_curral_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(p, ec) && !ec) path_ = p;
        }
        if (path_.empty()) throw std::runtime_error("pasta temporária não criada em " + folder.string());
    }
    ~Staging() {
        std::error_code ec;
        // Runs on every way out of the unpacking, exceptions included. Members already renamed
        // into place are no longer in this folder and survive. The error code form keeps the
        // destructor from throwing.
        fs::remove_all(path_, ec);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct ZipCloser {
    // Discarding releases the archive without writing anything back, which suits one opened
    // read-only.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A link, a device or any other special file the archive claims to hold.
bool is_special_member(zip_t* za, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // A member whose attributes cannot be read is treated as special and left out.
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return true;
    // The upper attribute bits hold a file mode only for entries made on Unix.
    if (opsys != ZIP_OPSYS_UNIX) return false;
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    // A type of zero means none was recorded and passes as a plain file. Mode 0100644 passes too,
    // while 0120777, a symbolic link, is refused.
    return (mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFREG;
}

struct Member {
    std::string name;  // below the data folder
    fs::path staged;
};

// The archive's real bytes ran past the whole-archive cap.
struct TotalExceeded {};

// Streams one member into its staged file, counting real bytes. False when
// the member is skipped (more than kMaxMemberBytes, a read or write error).
bool stage_member(zip_t* za, zip_uint64_t index, const fs::path& target, std::uint64_t& total, time_t mtime) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return false;
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, index, 0));
    if (!in) return false;
    // O_NOFOLLOW makes the open fail if the last path step is a link, so the data cannot be
    // written through it.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // One buffer of 1 MiB per thread, reused across members and calls.
    static thread_local std::vector<char> buffer(1 << 20);
    std::uint64_t size = 0;
    bool ok = true;
    while (true) {
        const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // Both counters grow by the bytes actually unpacked, not by the sizes the archive
        // declares. The total also keeps the bytes of members that end up skipped, so they still
        // use up the overall cap.
        size += static_cast<std::uint64_t>(n);
        total += static_cast<std::uint64_t>(n);
        if (total > kMaxTotalBytes) {
            ::close(fd);
            throw TotalExceeded{};
        }
        if (size > kMaxMemberBytes) {
            ok = false;
            break;
        }
        // A write may accept fewer bytes than asked, so the rest is offered again until the block
        // is done.
        for (zip_int64_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    if (ok) {
        // Set after the last write, which would otherwise move the modification time to now.
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ::futimens(fd, times);
    }
    // The close stands first so that it also runs after a failure; an error it reports fails the
    // member as well.
    ok = ::close(fd) == 0 && ok;
    if (!ok) fs::remove(target, ec);
    return ok;
}

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // Copied before the error is finalised, because the text belongs to the error object.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

}  // namespace

Unpacked unpack_archive(std::string_view zip_bytes, const fs::path& folder) {
    Unpacked out;
    if (zip_bytes.empty()) {
        out.outcome = Unpacked::Outcome::Empty;
        return out;
    }
    if (zip_bytes.size() > kMaxUploadBytes) {
        out.outcome = Unpacked::Outcome::TooLarge;
        return out;
    }
    try {
        zip_error_t error;
        zip_error_init(&error);
        // The zero argument leaves ownership with the caller: the archive reads straight from
        // these bytes, which must stay valid until it is closed.
        zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
        if (!src) throw std::runtime_error(zip_error_strerror(&error));
        std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &error));
        if (!za) {
            // A failed open leaves the source to be freed here; after a successful one the archive
            // owns it.
            zip_source_free(src);
            const std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw std::runtime_error("arquivo não é um ZIP válido: " + text);
        }
        zip_error_fini(&error);
        const zip_int64_t count = zip_get_num_entries(za.get(), 0);
        if (count < 0) throw std::runtime_error(zip_error_text(ZIP_ER_INCONS));
        // Checked before the data folder is created, so an archive with too many entries leaves no
        // trace on disk.
        if (static_cast<std::uint64_t>(count) > kMaxMembers) {
            out.outcome = Unpacked::Outcome::TooLarge;
            return out;
        }
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw std::runtime_error("pasta da empresa não criada: " + ec.message());
        Staging staging(folder);

        // First every member into the staging folder, so that a cap breached
        // late leaves the data folder as it was.
        std::vector<Member> staged;
        std::set<std::string> names;
        std::uint64_t total = 0;
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
            const char* raw = zip_get_name(za.get(), i, ZIP_FL_ENC_GUESS);
            const std::string name = member_target_name(raw ? raw : "");
            // Only the first step of the path is tested against the store files: "a/b.csv" is
            // judged by "a", and a name without a slash by itself.
            const std::string top = name.substr(0, name.find('/'));
            if (name.empty() || reports::report_files::is_store_file(top) || is_special_member(za.get(), i)) {
                ++out.skipped;
                continue;
            }
            zip_stat_t st;
            zip_stat_init(&st);
            const time_t mtime =
                zip_stat_index(za.get(), i, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME) ? st.mtime : ::time(nullptr);
            // A later member of the same name replaces an earlier one, as files do.
            const fs::path target = staging.path() / std::to_string(i);
            if (!stage_member(za.get(), i, target, total, mtime)) {
                ++out.skipped;
                continue;
            }
            // Done only once the later member is staged, so one that fails leaves the earlier one
            // in force. The replaced file stays in staging until cleanup and counts neither as
            // written nor as skipped.
            if (!names.insert(name).second) std::erase_if(staged, [&](const Member& m) { return m.name == name; });
            staged.push_back({name, target});
        }

        // Then into place, each checked against the data folder as it is now
        // (a folder of the path may be a link that points away).
        for (const auto& m : staged) {
            const auto dest = server::resolve_inside(folder, m.name);
            std::error_code mec;
            // The destination is resolved again after its folders are created, so the rename
            // relies on a check of the path as it then stands.
            if (!dest || (fs::create_directories(dest->parent_path(), mec), mec) ||
                !server::resolve_inside(folder, m.name)) {
                ++out.skipped;
                continue;
            }
            // A folder is not replaced by a file. The status is taken without following links, so
            // a link to a folder passes this test and the rename replaces the link itself.
            if (fs::is_directory(fs::symlink_status(*dest, mec))) {
                ++out.skipped;
                continue;
            }
            // Staging lies in the same file system, so this replaces an existing file in one step,
            // without a half-written state.
            fs::rename(m.staged, *dest, mec);
            if (mec) {
                log().warning("Membro do zip não gravado " + m.name + ": " + mec.message());
                ++out.skipped;
                continue;
            }
            ++out.written;
        }
        out.outcome = Unpacked::Outcome::Written;
    } catch (const TotalExceeded&) {
        // This type is not a standard exception and needs its own handler. It is thrown only while
        // staging, so no member has been moved yet.
        out.outcome = Unpacked::Outcome::TooLarge;
    } catch (const std::exception& e) {
        // The counts gathered so far stay in the result next to the error text.
        out.outcome = Unpacked::Outcome::Failed;
        out.error = e.what();
    }
    return out;
}

}  // namespace server::exchange::corral_sync
