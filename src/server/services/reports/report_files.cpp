/*
 * Resolves, lists, serves and deletes entries of a company's reports folder. A request gets its
 * base folder from guarded_base, and folder or file names sent by the client then pass through the
 * resolvers before a path is used. When the hosted flag is set, store names are left out of the
 * detailed listing and the deletions, but only at the top of the base, so most functions take both
 * the base and the flag. Nothing is cached: each call reads the disk again, and entries that
 * vanish meanwhile are skipped.
 */
#include "server/services/reports/report_files.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <system_error>

#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/web/api_error.hpp"
#include "server/web/http.hpp"

namespace server::reports::report_files {

namespace {

constexpr std::array kListedTypes = {".pdf",  ".csv", ".xlsx", ".xls", ".png", ".jpg",
                                     ".jpeg", ".gif", ".zip",  ".txt", ".doc", ".docx"};
// Narrower than the listed kinds on purpose of use: ".csv" and ".txt" are shown in listings but
// survive the hosted clean-up in delete_top_files, while ".webp" is removed there though listings
// do not show it.
constexpr std::array kDocumentTypes = {".pdf", ".png", ".jpg",  ".jpeg", ".gif", ".webp",
                                       ".zip", ".xls", ".xlsx", ".doc",  ".docx"};

// Endings are ASCII: only the name's last bytes are folded.
bool ends_with_any(std::string_view name, const auto& endings) {
    // The 12-byte tail has to cover the longest ending in use, ".db-journal" with 11 bytes; a
    // longer one added to a table would not match until this number grows. The unsigned char cast
    // below keeps tolower defined for bytes of 0x80 and above.
    std::string low(name.substr(name.size() > 12 ? name.size() - 12 : 0));
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::any_of(std::begin(endings), std::end(endings),
                       [&](std::string_view e) { return std::string_view(low).ends_with(e); });
}

bool starts_with_upper(std::string_view name, std::string_view prefix) {
    return text::upper(name).starts_with(text::upper(prefix));
}

// Entries are examined without following links: a link is never listed,
// counted or descended into.
bool is_real_dir(const fs::directory_entry& e) {
    // When the status cannot be read the type matches neither test, so such an entry counts as
    // neither folder nor file.
    std::error_code ec;
    return e.symlink_status(ec).type() == fs::file_type::directory;
}
bool is_real_file(const fs::directory_entry& e) {
    std::error_code ec;
    return e.symlink_status(ec).type() == fs::file_type::regular;
}

std::string local_time_text(std::time_t tt) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &tm);
    return buf;
}

// Canonical forms are compared, so the same folder reached through a link, a "." or another
// spelling still counts as equal.
bool same_path(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// Holds the finished JSON beside its sort keys. The real time is kept because the date text stops
// at minutes and would tie files written in the same minute.
struct Entry {
    Json json;
    fs::file_time_type mtime;
    bool pendencias = false;
};

// Counts direct children only, without descending, and an unreadable folder gives 0.
int listed_child_count(const fs::path& dir) {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (is_real_file(*it) && is_listed_type(it->path().filename().string())) ++n;
    return n;
}

bool is_pendencias(std::string_view name) { return text::upper(text::trim(name)) == "PENDENCIAS"; }

}  // namespace

// A name belongs to the store by any of three tests: the whole name, a prefix or an ending, each
// in any letter case. "current_observation.txt" needs the exact list because ".txt" is an ordinary
// document ending, "BANCO_RASTREABILIDADE_2.bak" matches by prefix, and "x.JSON" by ending. A new
// store file that fits none of these would show up in hosted listings and could be deleted there.
bool is_store_file(std::string_view raw) {
    const std::string name = text::trim(raw);
    static const std::array kExact = {"banco_rastreabilidade.db",
                                      "gta_guardadas.db",
                                      "CONTROLE_BALANCA_ENTRADA.csv",
                                      "BALANCA_SESSION_CACHE.csv",
                                      "CONTROLE_BALANCA_ENTRADA_WEB.csv",
                                      "CACHE_CONFERENCIA_CAMARAS.csv",
                                      "SUBIDA_CACHE.csv",
                                      "LISTA_PROPRIETARIOS.csv",
                                      "LISTA_FAZENDAS.csv",
                                      "ferros_cidade.csv",
                                      "current_observation.txt",
                                      "current_observation_suino.txt",
                                      "OCORRENCIAS",
                                      "backup"};
    for (std::string_view e : kExact)
        if (text::lower(name) == text::lower(e)) return true;
    static const std::array kPrefixes = {"CONTROLE_RASTREABILIDADE_", "internal_copy_", "meta_extras_",
                                         "banco_rastreabilidade"};
    for (std::string_view p : kPrefixes)
        if (starts_with_upper(name, p)) return true;
    static const std::array kStoreTypes = {".db", ".json", ".lock", ".db-wal", ".db-shm", ".db-journal"};
    return ends_with_any(name, kStoreTypes);
}

Response download(const fs::path& file, std::string_view name) {
    Response r = Response::from_file(file);
    // The plain form holds printable ASCII only, so a line break in the name cannot split the
    // header. Each byte of 0x80 or above becomes one "_", so "ç", two bytes in UTF-8, turns into
    // "__"; filename* carries the real name.
    std::string plain;
    for (unsigned char c : name)
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') plain += static_cast<char>(c);
        else if (c >= 0x80) plain += '_';
    r.set_header("Content-Disposition",
                 "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + url_quote(name, ""));
    return r;
}

bool is_listed_type(std::string_view name) { return ends_with_any(name, kListedTypes); }

bool is_pdf_name(std::string_view name) { return text::lower(name).ends_with(".pdf"); }

// ".." is refused anywhere, so "a..pdf" fails too. A single "." passes, and a caller that must not
// touch the folder itself has to test for it, as delete_selected does.
bool is_plain_name(std::string_view name) {
    return !name.empty() && !text::contains(name, "..") && !text::contains(name, "/") && !text::contains(name, "\\");
}

std::optional<fs::path> _resolve_relatorios_folder(const fs::path& base, std::string_view folder) {
    std::error_code ec;
    const fs::path abs_base = fs::weakly_canonical(fs::absolute(base, ec), ec);
    if (ec) return std::nullopt;
    std::vector<std::string> kept;
    for (auto& segment : text::split(text::replace_all(text::trim(folder), "\\", "/"), "/")) {
        // Empty segments are dropped, so a leading slash does not make the path absolute:
        // "/2025-03-07//x/." becomes "2025-03-07/x" under the base.
        if (segment.empty() || segment == ".") continue;
        // Any ".." ends the lookup, even "a/..", which would have stayed inside.
        if (segment == "..") return std::nullopt;
        kept.push_back(segment);
    }
    if (kept.empty()) return abs_base;
    return resolve_inside(abs_base, text::join(kept, "/"));
}

std::optional<fs::path> _resolve_latest_folder(const fs::path& base) {
    std::error_code ec;
    const fs::path abs_base = fs::absolute(base, ec);
    if (ec || !fs::is_directory(abs_base, ec)) return std::nullopt;
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (fs::directory_iterator it(abs_base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A folder's time moves when entries are added, removed or renamed directly in it, not
        // when an existing file is rewritten, so "latest" means the folder whose entries changed
        // last.
        if (name.starts_with(".") || text::upper(name) == "LOG_GERADOS" || !is_real_dir(*it)) continue;
        std::error_code tec;
        const auto t = it->last_write_time(tec);
        if (tec) continue;
        // The strict comparison keeps the first of two equal times, in whatever order the
        // directory yields them.
        if (!best || t > best_time) best = it->path(), best_time = t;
    }
    // An interrupted scan gives nothing instead of a guess, since a newer folder may not have been
    // reached.
    if (ec) return std::nullopt;
    return best;
}

fs::path _safe_join_file(const fs::path& folder, std::string_view filename) {
    const std::string trimmed = text::trim(filename);
    std::string name = text::replace_all(trimmed, "\\", "/");
    // The directory part is cut off before the checks, so "../x.pdf" is read as "x.pdf", while
    // "x/" leaves an empty name and throws.
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (name.empty() || name == "." || text::contains(name, "..")) throw ApiError(400, kBadFile);
    auto inside = resolve_inside(folder, name);
    if (!inside) throw ApiError(400, kBadFile);
    return *inside;
}

// Only the top level is covered: the same name inside a day folder is an ordinary file and is not
// hidden.
bool hidden_store_file(const fs::path& base, const fs::path& file, bool hosted) {
    return hosted && same_path(file.parent_path(), base) && is_store_file(file.filename().string());
}

Json list_files(const fs::path& base, const std::optional<std::string>& folder, bool hosted) {
    std::error_code ec;
    std::optional<fs::path> target;
    // An empty folder name is not the same as none: "" lists the base, while a missing value asks
    // for the newest sub-folder and falls back to the base when there is none.
    if (folder) {
        target = _resolve_relatorios_folder(base, *folder);
    } else {
        target = _resolve_latest_folder(base);
        if (!target) target = _resolve_relatorios_folder(base, "");
    }
    if (!target || !fs::is_directory(*target, ec)) return Json::array();
    const bool at_base = same_path(*target, base);

    std::vector<Entry> dirs, files;
    for (fs::directory_iterator it(*target, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (at_base && hosted && is_store_file(name)) continue;
        // One lstat per entry: its kind (links are neither), size and time.
        struct stat st {};
        // An entry removed between the directory read and this call is skipped without failing the
        // listing.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        // Seconds and nanoseconds are joined and moved to the file clock so that Entry can hold
        // the same time type that list_folders gets from last_write_time.
        const auto mtime = fs::file_time_type::clock::from_sys(
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
        const std::string date = local_time_text(st.st_mtime);
        if (S_ISDIR(st.st_mode)) {
            Json j = Json::object();
            j["type"] = "directory";
            j["name"] = name;
            j["filename"] = name;
            // The number of listed files directly inside, so a folder holding only sub-folders or
            // other kinds shows 0.
            j["files"] = listed_child_count(it->path());
            j["size"] = 0;
            j["date"] = date;
            dirs.push_back({std::move(j), mtime, is_pendencias(name)});
        } else if (S_ISREG(st.st_mode) && is_listed_type(name)) {
            Json j = Json::object();
            j["type"] = "file";
            j["name"] = name;
            j["filename"] = name;
            j["size"] = static_cast<std::uintmax_t>(st.st_size);
            j["date"] = date;
            files.push_back({std::move(j), mtime});
        }
    }
    const auto newest = [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; };
    // "PENDENCIAS" leads only at the base; deeper down a folder of that name is sorted by time
    // like the rest. Folders are put out before files whatever their times.
    std::stable_sort(dirs.begin(), dirs.end(), [&](const Entry& a, const Entry& b) {
        if (at_base && a.pendencias != b.pendencias) return a.pendencias;
        return newest(a, b);
    });
    std::stable_sort(files.begin(), files.end(), newest);
    Json out = Json::array();
    for (auto& e : dirs) out.push_back(std::move(e.json));
    for (auto& e : files) out.push_back(std::move(e.json));
    return out;
}

// Unlike list_files this gives bare names, leaves out dot folders, and puts "PENDENCIAS" first at
// whichever folder it is called on.
Json list_folders(const fs::path& base) {
    std::error_code ec;
    std::vector<Entry> dirs;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") || !is_real_dir(*it)) continue;
        std::error_code tec;
        const auto mtime = it->last_write_time(tec);
        if (!tec) dirs.push_back({Json(name), mtime, is_pendencias(name)});
    }
    std::stable_sort(dirs.begin(), dirs.end(), [](const Entry& a, const Entry& b) {
        if (a.pendencias != b.pendencias) return a.pendencias;
        return a.mtime > b.mtime;
    });
    Json out = Json::array();
    for (auto& e : dirs) out.push_back(std::move(e.json));
    return out;
}

int delete_selected(const fs::path& base, const fs::path& folder, const std::vector<std::string>& names, bool hosted) {
    const bool at_base = same_path(folder, base);
    int removed = 0;
    for (const auto& name : names) {
        // "." would name the folder itself, and remove_all would then empty it.
        if (!is_plain_name(name) || name == ".") continue;
        if (at_base && hosted && is_store_file(name)) continue;
        const fs::path p = folder / name;
        std::error_code ec;
        // The type is read without following links, so a link to a folder takes the plain remove
        // branch and its target keeps its content.
        const auto type = fs::symlink_status(p, ec).type();
        if (ec || type == fs::file_type::not_found) continue;
        if (type == fs::file_type::directory) {
            fs::remove_all(p, ec);
        } else {
            fs::remove(p, ec);  // a link goes, never what it points to
        }
        // A folder counts as one, however much it held. A name given twice counts once, because
        // the second pass no longer finds it.
        if (!ec) ++removed;
    }
    return removed;
}

std::optional<int> delete_top_files(const fs::path& base, bool hosted) {
    std::error_code ec;
    if (!fs::is_directory(base, ec)) return std::nullopt;
    int removed = 0;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_real_file(*it)) continue;
        const std::string name = it->path().filename().string();
        // Off the hosted server every regular file goes, whatever its kind. On it a file must be a
        // document and must not carry a store name.
        if (hosted && (is_store_file(name) || !ends_with_any(name, kDocumentTypes))) continue;
        std::error_code rec;
        // A file that cannot be removed is left out of the count and does not stop the others.
        if (fs::remove(it->path(), rec)) ++removed;
    }
    // A broken scan throws even though some files may already be gone, so the caller does not take
    // a partial count for a full one.
    if (ec) throw std::runtime_error(ec.message());
    return removed;
}

std::optional<fs::path> guarded_base(Request& request) {
    // Stands outside the try below, so a refusal reaches the caller as an error and is not
    // mistaken for a company without a folder.
    company_access::require_company_access(request, std::nullopt);
    // An empty id is treated like a missing one, and the company is then looked up from the
    // request.
    auto company = request.company_id && !request.company_id->empty()
                       ? request.company_id
                       : company_access::_get_company_id_from_request(&request);
    try {
        return config::get_company_reports_dir(company);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace server::reports::report_files
