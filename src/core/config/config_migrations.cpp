// One-time data migrations of the desktop.

#include "core/config/config_migrations.hpp"

#include <regex>
#include <system_error>
#include <vector>

#include "core/logging_config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"

namespace config {

namespace {

auto log() { return logging_config::get_logger("config"); }

// Paths that both exist are compared by the file system itself, so links and other spellings of
// one folder match. When equivalent() fails, as it does when neither exists, the resolved
// spellings decide. An empty ca means the path could not be resolved, and two such failures must
// not pass for the same folder.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    fs::path ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
    fs::path cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
    return !ca.empty() && ca == cb;
}

// Compares whole path elements after resolving links, so /tmp/app lies under /tmp while /tmpx/app
// does not. The root counts as under itself. A path that cannot be resolved gives false.
bool is_under(const fs::path& p, const fs::path& root) {
    std::error_code ec;
    fs::path cp = fs::weakly_canonical(p, ec);
    if (ec) return false;
    fs::path cr = fs::weakly_canonical(root, ec);
    if (ec || cr.empty()) return false;
    auto pi = cp.begin();
    for (auto ri = cr.begin(); ri != cr.end(); ++ri, ++pi) {
        // An empty element, such as a trailing slash leaves, names no folder and is not compared.
        if (ri->empty()) continue;
        if (pi == cp.end() || *pi != *ri) return false;
    }
    return true;
}

bool inside_build_tree(const fs::path& dir) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    for (;;) {
        if (fs::exists(p / "CMakeCache.txt", ec)) return true;
        // The root of a drive is its own parent, so without the second test the climb would never
        // end.
        if (!p.has_parent_path() || p.parent_path() == p) return false;
        p = p.parent_path();
    }
}

bool exists_entry(const fs::path& p) {
    std::error_code ec;
    // Looks at the entry itself and not at what it points to, so a link with a missing target
    // still counts as present and its name is not reused.
    return fs::exists(fs::symlink_status(p, ec));
}

// A rename, or across drives a copy followed by removing the original. The copy
// is made under a temporary name beside the target and renamed into place once
// whole, so a process that stops halfway never leaves a short copy under the real
// name (the next start copies again; the original is still in place).
void move_entry(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // On POSIX a rename silently replaces an existing file, so callers must check the target with
    // exists_entry first.
    fs::rename(from, to, ec);
    if (!ec) return;
    // Only a move to another file system goes on to the copy; any other failure is thrown with the
    // source untouched.
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("rename", from, to, ec);
    // For "dados.db" the copy grows as "dados.db.migrando" in the target's own folder, so the
    // final rename stays within one file system.
    const fs::path partial = to.parent_path() / (to.filename().string() + ".migrando");
    std::error_code ignored;
    fs::remove_all(partial, ignored);  // left by a move that was stopped
    try {
        // Links are recreated as links; following them would copy data from outside the folder.
        fs::copy(from, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::rename(partial, to);
    } catch (...) {
        fs::remove_all(partial, ignored);
        throw;
    }
    // Reached only once the copy stands under its real name, because every failure above leaves by
    // the throw.
    fs::remove_all(from);
}

// Checks the shape only: 0000-99-99 passes, while a name with anything before or after the digits
// does not.
bool is_day_folder_name(const std::string& name) {
    static const std::regex day(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}$)");
    return std::regex_match(name, day);
}

// Folders move unless listed here, while files stay unless their extension is listed. Both tests
// ignore case: "Dados.CSV" moves, "foto.png" stays, and so does a folder called "Backup". A file
// named just ".json" has no extension for std::filesystem, so it stays too.
bool kept_on_desktop(const fs::directory_entry& entry) {
    std::error_code ec;
    const std::string name = entry.path().filename().string();
    if (entry.is_directory(ec)) {
        if (is_day_folder_name(name)) return true;
        const std::string up = text::upper(name);
        return up == "MODELOSPDF" || up == "BACKUP" || up == "RELATORIOS";
    }
    const std::string ext = text::lower(entry.path().extension().string());
    return !(ext == ".csv" || ext == ".db" || ext == ".json" || ext == ".txt");
}

// Best effort: without the marker the move is only tried again at the next start.
void write_marker(const fs::path& target) { (void)files::write_atomic(target / _MIGRATION_MARKER, "ok"); }

// Takes the whole listing before the caller moves anything, since it is unspecified whether an
// open directory iterator notices entries that come or go. Throws when the folder cannot be read.
std::vector<fs::directory_entry> list_dir(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e);
    return out;
}

// A failure is logged and goes no further, so one locked or unreadable entry does not keep the
// rest from moving.
void move_logged(const fs::path& from, const fs::path& to) {
    try {
        move_entry(from, to);
    } catch (const std::exception& e) {
        log()->warn("Falha ao migrar {}: {}", from.string(), e.what());
    }
}

}  // namespace

bool is_installed_program_folder(const fs::path& program_dir, const fs::path& install_dir) {
    std::error_code ec;
    if (program_dir.empty() || !fs::is_directory(program_dir, ec)) return false;
    // Tested before the install folder, so a build tree is refused even when both paths name the
    // same place.
    if (inside_build_tree(program_dir)) return false;
    if (!install_dir.empty() && same_folder(program_dir, install_dir)) return true;
    if (fs::exists(program_dir / INSTALLER_MARKER, ec)) {
        fs::path tmp = fs::temp_directory_path(ec);
        // When the system names no temporary folder there is nothing to compare with, and the
        // installer's file alone decides.
        return ec || !is_under(program_dir, tmp);
    }
    return false;
}

int _move_desktop_data(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    // Without a Desktop folder there is nothing to move; the marker still goes in, so later starts
    // end at the marker test.
    if (!fs::is_directory(source, ec)) {
        write_marker(target);
        return 0;
    }
    int moved = 0;
    std::vector<fs::directory_entry> entries;
    try {
        entries = list_dir(source);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    for (const auto& entry : entries) {
        const fs::path name = entry.path().filename();
        if (kept_on_desktop(entry)) continue;
        if (exists_entry(target / name)) continue;  // nothing is ever overwritten
        try {
            move_entry(entry.path(), target / name);
            // Counts finished moves only; entries that stayed, were already present or failed are
            // not in the answer.
            ++moved;
        } catch (const std::exception& e) {
            log()->warn("Migração: falha ao mover {}: {}", name.string(), e.what());
        }
    }
    write_marker(target);
    if (moved > 0) log()->info("Migração: {} item(ns) de dados movidos para a pasta do instalador.", moved);
    return moved;
}

void _migrate_desktop_data_once() {
    try {
        // The first use of the configuration in every process: its ".env" is read
        // here, while the working folder is still the one the process started in.
        ensure_loaded();
        if (is_server_mode()) return;
        const fs::path source = platform::desktop_dir() / "DADOS DO CURRAL";
        const fs::path target = utils::get_app_path();
        if (!is_installed_program_folder(target, platform::user_program_dir())) return;
        // With both paths on one folder, each entry would be its own target.
        if (same_folder(source, target)) return;
        std::error_code ec;
        if (fs::exists(target / _MIGRATION_MARKER, ec)) return;
        _move_desktop_data(source, target);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

// Upper case and trimming match what migrate_desktop_company_folder_to_root does to folder names
// before looking them up. Blank values are left out, and a missing or unreadable file gives an
// empty set, which makes that caller do nothing.
std::set<std::string> _resolve_paired_company_identifiers() {
    std::set<std::string> ids;
    try {
        auto cfg = json_utils::read_file(platform::user_program_dir() / "company_config.json");
        if (!cfg || !cfg->is_object()) return ids;
        for (const char* key : {"company_id", "company_uuid"}) {
            std::string v = text::upper(text::trim(json_utils::get_text(*cfg, key)));
            if (!v.empty()) ids.insert(v);
        }
    } catch (...) {
        // A failure between the two keys must not leave half an answer, so whatever was collected
        // is dropped.
        ids.clear();
    }
    return ids;
}

// Merges two levels deep. An entry the root lacks moves whole; a folder present on both sides has
// its direct children moved one by one; anything that clashes stays in the company folder.
void _merge_dir_into(const fs::path& company_dir, const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(company_dir, ec)) return;
    std::vector<fs::directory_entry> entries;
    try {
        entries = list_dir(company_dir);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    for (const auto& entry : entries) {
        const fs::path name = entry.path().filename();
        const fs::path there = root / name;
        if (!exists_entry(there)) {
            move_logged(entry.path(), there);
            continue;
        }
        // The name is taken. Only two folders can be merged; a file against a file, or a file
        // against a folder, is left where it is.
        if (!entry.is_directory(ec) || !fs::is_directory(there, ec)) continue;
        std::vector<fs::directory_entry> subs;
        try {
            subs = list_dir(entry.path());
        } catch (const std::exception& e) {
            log()->warn("Falha ao migrar {}: {}", entry.path().string(), e.what());
        }
        for (const auto& sub : subs) {
            const fs::path target = there / sub.path().filename();
            // No descent below this level: if both sides have "fotos/lote1", the old "lote1" stays
            // whole.
            if (!exists_entry(target)) move_logged(sub.path(), target);
        }
    }
    bool empty = true;
    try {
        empty = fs::is_empty(company_dir);
    } catch (...) {
    }
    // fs::remove never deletes a folder that still has entries, so nothing is lost even when
    // is_empty threw and the flag kept its initial true.
    if (empty) fs::remove(company_dir, ec);
}

void _merge_dir_into_root(const fs::path& company_dir) { _merge_dir_into(company_dir, globals().DADOS_CURRAL_DIR); }

// Keeps no marker: each call lists the root again, so an entry that failed to move earlier gets
// another try.
void migrate_desktop_company_folder_to_root() {
    try {
        if (is_server_mode()) return;
        const auto ids = _resolve_paired_company_identifiers();
        if (ids.empty()) return;
        const fs::path root = globals().DADOS_CURRAL_DIR;
        std::vector<fs::directory_entry> entries;
        try {
            entries = list_dir(root);
        } catch (...) {
            return;
        }
        for (const auto& entry : entries) {
            std::error_code ec;
            // A link named like the company is not its old folder: its target is left alone.
            if (!fs::is_directory(entry.symlink_status(ec))) continue;
            // A folder "abc12" matches the identifier "ABC12". Other folders in the root are not
            // touched.
            if (ids.count(text::upper(text::trim(entry.path().filename().string())))) _merge_dir_into(entry.path(), root);
        }
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

}  // namespace config
