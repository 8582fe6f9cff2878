/*
 * Turns a selection of names inside a target folder into one PDF or one ZIP, or a day folder into
 * one PDF, and reports the result as a status, an error text and a path. Names that are not plain
 * are skipped before they are joined to the target, and a selected folder gives only its direct
 * child files. The ZIP path first gathers entries with their archive names and checks the limits,
 * then makes those names unique while filling the archive, and last renames it into place. The
 * functions share no state beyond the file system.
 */
#include "server/services/reports/merge_zip.hpp"

#include <zip.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <set>

#include "core/text/text_utils.hpp"
#include "documents/pdf/pdf_merge.hpp"
#include "server/services/reports/report_files.hpp"

namespace server::reports::merge_zip {

namespace {

namespace rf = report_files;

// Uses the server's local time zone; localtime_r fills the caller's own tm, so concurrent requests
// do not share a buffer. The formatted text must fit in 63 characters plus the terminator.
std::string local_text(std::time_t t, const char* format) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// File times may count from another epoch than the system clock, so they are converted before
// being read as time_t.
std::time_t to_time_t(fs::file_time_type t) {
    return std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(t));
}

// symlink_status does not follow links, so a link to a regular file is refused here. A missing
// path also gives false instead of throwing.
bool real_file(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}
bool real_dir(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Direct child files in the order the folder lists them; links and odd names left out.
std::vector<fs::path> child_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // An error ends the walk without throwing: a folder that cannot be opened gives an empty list,
    // and a failure midway keeps what was found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (rf::is_plain_name(it->path().filename().string()) && real_file(it->path())) out.push_back(it->path());
    return out;
}

// The temporary file sits in the output's own folder so that the final rename stays on one file
// system. Process id and random number keep parallel requests apart.
fs::path temporary_beside(const fs::path& output) {
    std::random_device rd;
    return output.parent_path() /
           ("." + output.filename().string() + "." + std::to_string(::getpid()) + "_" + std::to_string(rd()) + ".tmp");
}

std::optional<std::string> read_date(std::string_view text_in) {
    const std::string t = text::trim(text_in);
    for (const char* format : {"%Y-%m-%d", "%Y_%m_%d", "%Y/%m/%d", "%d-%m-%Y", "%d_%m_%Y", "%d/%m/%Y", "%Y%m%d"}) {
        // A fresh tm for each format, since a failed strptime may leave fields filled.
        std::tm tm{};
        const char* end = strptime(t.c_str(), format, &tm);
        // The whole text must be consumed. "05-03-2024" fails the first format, which takes 05 as
        // the year and 20 as the day and leaves "24"; "%d-%m-%Y" then reads it fully.
        if (end && *end == '\0' && !t.empty()) {
            char buf[16];
            std::strftime(buf, sizeof buf, "%d-%m-%Y", &tm);
            return std::string(buf);
        }
    }
    return std::nullopt;
}

// "name.ext" -> "name_2.ext".
std::string with_suffix(const std::string& name, int n) {
    const auto slash = name.rfind('/');
    const auto dot = name.rfind('.');
    // Only a dot inside the last path part, and not its first character, starts an extension:
    // "CSVS/a.csv" with 2 gives "CSVS/a_2.csv", but "OUTROS/.env" gives "OUTROS/.env_2".
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string suffix = "_" + std::to_string(n);
    return has_ext ? name.substr(0, dot) + suffix + name.substr(dot) : name + suffix;
}

struct Entry {
    fs::path file;
    std::string name;
};

}  // namespace

// Upper case and underscores let "ficha tavernil.pdf" match FICHA_TAVERNIL. The tests run in order
// and the first hit wins, so a PDF naming both DESCIDA and CURRAIS goes to DESCIDA.
std::string bucket_of(std::string_view raw) {
    const std::string n = text::replace_all(text::upper(raw), " ", "_");
    const auto has = [&](std::string_view s) { return text::contains(n, s); };
    const auto ends = [&](std::string_view s) { return std::string_view(n).ends_with(s); };
    if (ends(".PDF")) {
        if (has("TAVERNIL") && !has("FICHA")) return "PLANILHA_CURRAL";
        if (has("FICHA_TAVERNIL")) return "FICHA_TAVERNIL";
        if (has("RASTR")) return "RASTREABILIDADE";
        if (has("DESCIDA")) return "DESCIDA";
        if (has("CURRAIS")) return "CURRAIS";
        return "PDFS";
    }
    for (std::string_view e : {".PNG", ".JPG", ".JPEG", ".GIF", ".WEBP"})
        if (ends(e)) return "IMAGENS";
    if (ends(".CSV")) return "CSVS";
    return "OUTROS";
}

bool pending_context(const fs::path& base, const fs::path& target, std::string_view folder_text) {
    const std::string f = text::replace_all(text::upper(text::trim(folder_text)), "\\", "/");
    if (f.starts_with("PENDENCIAS/") || f == "PENDENCIAS") return true;
    std::error_code ec;
    const fs::path pend = fs::weakly_canonical(base / "PENDENCIAS", ec);
    const fs::path t = fs::weakly_canonical(target, ec);
    // Paths are compared part by part: the target is inside when all parts of the pending folder
    // match, so a sibling such as "PENDENCIAS_2" does not count.
    auto [a, b] = std::mismatch(pend.begin(), pend.end(), t.begin(), t.end());
    return a == pend.end();
}

std::string date_label(std::string_view folder_text, const fs::path& target, const std::vector<std::string>& names) {
    if (auto d = read_date(folder_text)) return *d;
    for (const auto& name : names) {
        if (!rf::is_plain_name(name)) continue;
        const fs::path p = target / name;
        std::error_code ec;
        if (real_file(p)) {
            const auto t = fs::last_write_time(p, ec);
            if (!ec) return local_text(to_time_t(t), "%d-%m-%Y");
        } else if (real_dir(p)) {
            auto files = child_files(p);
            // Listing order is unspecified; sorting makes the file that supplies the date the same
            // on each run.
            std::sort(files.begin(), files.end());
            if (!files.empty()) {
                const auto t = fs::last_write_time(files.front(), ec);
                if (!ec) return local_text(to_time_t(t), "%d-%m-%Y");
            }
        }
    }
    return local_text(std::time(nullptr), "%d-%m-%Y");
}

// Backslashes are turned first so that "..\" is caught as "../". For example "\a\..\b.pdf" becomes
// "/a/../b.pdf", then "/a/b.pdf", then "a/b.pdf".
std::string clean_entry_name(std::string_view raw) {
    std::string n = text::replace_all(std::string(raw), "\\", "/");
    n = text::replace_all(n, "../", "");
    n = text::replace_all(n, "..", "");
    while (!n.empty() && n.front() == '/') n.erase(0, 1);
    return n.empty() ? "arquivo" : n;
}

// Keeps the order of the selection, with a folder's PDFs in listing order at its place. A name
// given twice is merged twice.
std::vector<fs::path> collect_pdfs(const fs::path& target, const std::vector<std::string>& names) {
    std::vector<fs::path> pdfs;
    for (const auto& name : names) {
        if (!rf::is_plain_name(name)) continue;
        const fs::path p = target / name;
        if (real_file(p) && rf::is_pdf_name(name)) {
            pdfs.push_back(p);
        } else if (real_dir(p)) {
            for (const auto& child : child_files(p))
                if (rf::is_pdf_name(child.filename().string())) pdfs.push_back(child);
        }
    }
    return pdfs;
}

Outcome merge_selection(const fs::path& target, const std::vector<std::string>& names) {
    const auto pdfs = collect_pdfs(target, names);
    if (pdfs.empty()) return {400, kNoPdf, {}};
    const fs::path out = target / ("selecao_compartilhada_" + local_text(std::time(nullptr), "%H%M%S") + ".pdf");
    const auto r = pdf_merge::merge_pdfs(pdfs, out);
    if (!r.ok) return {500, r.message, {}};
    return {200, "", out};
}

Outcome zip_selection(const fs::path& base, const fs::path& target, std::string_view folder_text,
                      const std::vector<std::string>& names, bool hosted) {
    const bool pending = pending_context(base, target, folder_text);
    std::vector<Entry> entries;
    std::uintmax_t bytes = 0;
    const auto add = [&](const fs::path& file, const std::string& name) {
        std::error_code ec;
        bytes += fs::file_size(file, ec);
        entries.push_back({file, name});
    };
    for (const auto& name : names) {
        if (!rf::is_plain_name(name)) continue;
        const fs::path p = target / name;
        if (rf::hidden_store_file(base, p, hosted)) continue;
        if (real_file(p)) {
            add(p, pending ? "pendencias/pdfs/" + name : bucket_of(name) + "/" + name);
        } else if (real_dir(p)) {
            for (const auto& child : child_files(p)) {
                const std::string c = child.filename().string();
                // The kind comes from the child's own name, and the folder is kept below it:
                // "descida.pdf" in "05-03" becomes "DESCIDA/05-03/descida.pdf". Pending entries
                // drop the folder, so equal names can meet and are told apart further down.
                add(child, pending ? "pendencias/pdfs/" + c : bucket_of(c) + "/" + name + "/" + c);
            }
        }
        // Checked after each selected name, before any archive is opened, so a refusal leaves
        // nothing to clean up. The bytes are the sizes before compression.
        if (entries.size() > kMaxZipEntries || bytes > kMaxZipBytes) return {400, kTooLarge, {}};
    }

    const fs::path out = target / ("documentos curral (" + date_label(folder_text, target, names) + ").zip");
    const fs::path tmp = temporary_beside(out);
    int err = 0;
    zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (!za) return {500, "Falha ao gerar ZIP", {}};
    std::set<std::string> used;
    for (const auto& e : entries) {
        const std::string clean = clean_entry_name(e.name);
        std::string unique = clean;
        // Names are compared in lower case because some systems extract "A.pdf" and "a.pdf" to the
        // same file. The suffix is always put on the clean name, giving "a_2.pdf" and then
        // "a_3.pdf", not "a_2_3.pdf".
        for (int n = 2; used.count(text::lower(unique)); ++n) unique = with_suffix(clean, n);
        used.insert(text::lower(unique));
        // The file is read when the archive is closed, in pieces: memory stays small.
        zip_source_t* src = zip_source_file(za, e.file.c_str(), 0, 0);
        if (!src) continue;
        const zip_int64_t idx = zip_file_add(za, unique.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            // The archive owns the source only once the add succeeds; after a failed add it must
            // be freed here.
            zip_source_free(src);
            continue;
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    }
    if (entries.empty()) {
        // An empty archive is not written by libzip: keep the answer a real (empty) ZIP.
        zip_discard(za);
        static const unsigned char kEmptyZip[22] = {0x50, 0x4b, 0x05, 0x06};
        FILE* f = std::fopen(tmp.c_str(), "wb");
        if (!f) return {500, "Falha ao gerar ZIP", {}};
        std::fwrite(kEmptyZip, 1, sizeof kEmptyZip, f);
        std::fclose(f);
    } else if (zip_close(za) != 0) {
        // A failed zip_close leaves the archive handle open, so it still has to be discarded.
        zip_discard(za);
        std::error_code ec;
        fs::remove(tmp, ec);
        return {500, "Falha ao gerar ZIP", {}};
    }
    std::error_code ec;
    // The rename replaces an earlier ZIP of the same label.
    fs::rename(tmp, out, ec);
    if (ec || !fs::exists(out, ec)) {
        fs::remove(tmp, ec);
        return {500, "Falha ao gerar ZIP", {}};
    }
    return {200, "", out};
}

Outcome merge_day_folder(const fs::path& target, const std::string& folder_name) {
    std::vector<fs::path> pdfs;
    for (const auto& f : child_files(target / folder_name))
        if (rf::is_pdf_name(f.filename().string())) pdfs.push_back(f);
    if (pdfs.empty()) return {404, kNoPdf, {}};
    // Byte order of the names decides the page order, so "10.pdf" comes before "2.pdf".
    std::sort(pdfs.begin(), pdfs.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    // Written beside the day folder, not in it, so a repeated merge does not take in its own
    // earlier result.
    const fs::path out = target / (folder_name + "_completo.pdf");
    const auto r = pdf_merge::merge_pdfs(pdfs, out);
    std::error_code ec;
    if (!r.ok || !fs::exists(out, ec)) return {500, "Falha ao gerar PDF mesclado", {}};
    return {200, "", out};
}

}  // namespace server::reports::merge_zip
