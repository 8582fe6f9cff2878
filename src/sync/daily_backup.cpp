// The daily local backup: once per calendar day, copies of the record files,
// the history database and the registers in the folder "backup" of the data
// root. Nothing in that folder is ever deleted.

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/time_utils.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"
#include "sync/cloud_link.hpp"
#include "sync/monitor.hpp"
#include "sync/r2_service.hpp"

namespace db_server_sync {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("sync"); }

// Guarded by database::_DAILY_BACKUP_LOCK.
bool g_backup_running = false;

constexpr const char* kRegisters[] = {"ferros_fechados_principal.json", "remote_config.json", "carros_fechados_tv.json",
                                      "city_order_config.json", "ferros_cidade.json"};

// "name_<ts>.ext": the register's name without extension, the pass's time, its extension.
fs::path stamped(const fs::path& dir, const fs::path& source, const std::string& ts) {
    return dir / (source.stem().string() + "_" + ts + source.extension().string());
}

void keep_time_of(const fs::path& source, const fs::path& copy) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, copy.c_str(), times, 0);
}

// A record file's bytes and times are taken under the store lock, so no copy
// holds half a save; the copy is written after it, so a save never waits for a disk.
void copy_record_file(const fs::path& source, const fs::path& target) {
    std::string bytes;
    struct stat st {};
    {
        auto hold = database::csv_lock();
        std::ifstream in(source, std::ios::binary);
        if (!in || ::stat(source.c_str(), &st) != 0)
            throw std::runtime_error("não foi possível ler " + source.string());
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::runtime_error("não foi possível ler " + source.string());
    }
    if (auto r = files::write_atomic(target, bytes); !r.ok) throw std::runtime_error(r.message);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, target.c_str(), times, 0);
}

// A live SQLite file is copied through SQLite's backup interface, never byte by byte.
bool copy_database(const fs::path& source, const fs::path& target) {
    const fs::path temp = files::temporary_name(target);
    std::error_code ec;
    if (!r2_service::sqlite_snapshot(source, temp)) {
        fs::remove(temp, ec);
        return false;
    }
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    keep_time_of(source, target);  // after the rename: an old-looking temporary is swept as abandoned
    return true;
}

// The remote-access file may hold the local server's shared token: the copy leaves it out.
bool copy_without_token(const fs::path& source, const fs::path& target) {
    auto data = json_utils::read_file(source);
    if (!data || !data->is_object()) return false;  // unreadable: no copy rather than one with a token
    data->erase("api_token");
    if (!files::write_atomic(target, json_utils::dumps(*data, false)).ok) return false;
    keep_time_of(source, target);
    return true;
}

void copy_registers(const fs::path& dir, const std::string& ts) {
    const fs::path app = utils::get_app_path();
    for (const char* name : kRegisters) {
        const fs::path source = app / name;
        std::error_code ec;
        if (!fs::is_regular_file(source, ec)) continue;
        const fs::path target = stamped(dir, source, ts);
        const bool ok = source.filename() == "remote_config.json" ? copy_without_token(source, target)
                                                                  : files::copy_atomic(source, target, true).ok;
        if (!ok) log()->warn("Backup diário: não foi possível copiar {}", source.string());
    }
}

void clear_running() {
    std::lock_guard lock(database::_DAILY_BACKUP_LOCK);
    g_backup_running = false;
}

}  // namespace

fs::path _daily_backup_dir() {
    const auto& g = config::globals();
    const fs::path root = g.DADOS_CURRAL_DIR.empty() ? g.ARQUIVO_CSV.parent_path() : g.DADOS_CURRAL_DIR;
    return root / "backup";
}

bool _daily_backup_running() {
    std::lock_guard lock(database::_DAILY_BACKUP_LOCK);
    return g_backup_running;
}

bool fazer_backup_diario() {
    fs::path dir;
    std::string ts;
    try {
        dir = _daily_backup_dir();
        fs::create_directories(dir);
        ts = time_utils::format_local("%Y%m%d_%H%M%S");
        std::error_code ec;
        const fs::path global = config::globals().ARQUIVO_CSV;
        if (fs::is_regular_file(global, ec)) copy_record_file(global, dir / ("dados_backup_" + ts + ".csv"));
        for (const auto& species : config::load_species()) {
            const auto csv = config::get_csv_path(species);
            if (!csv || !fs::is_regular_file(*csv, ec)) continue;
            copy_record_file(*csv, dir / (species + "_backup_" + ts + ".csv"));
        }
    } catch (const std::exception& e) {
        log()->warn("Erro ao fazer backup: {}", e.what());
        return false;
    }
    // Each of these alone is skipped on an error.
    try {
        std::error_code ec;
        const fs::path db = config::globals().BANCO_HISTORICO_DIR / "banco_rastreabilidade.db";
        if (fs::is_regular_file(db, ec) && !copy_database(db, dir / ("banco_rastreabilidade_" + ts + ".db")))
            log()->warn("Backup diário: não foi possível copiar {}", db.string());
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    try {
        copy_registers(dir, ts);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return true;
}

bool maybe_run_daily_backup_async() {
    std::string today;
    try {
        today = time_utils::format_local("%Y-%m-%d");
    } catch (...) {}
    if (today.size() != 10) return false;
    {
        std::lock_guard lock(database::_DAILY_BACKUP_LOCK);
        if (g_backup_running) return false;
        const auto meta = database::_load_meta_json();
        const auto last = meta.find(std::string(database::_DAILY_BACKUP_META_KEY));
        if (last != meta.end() && last->is_string() && last->get<std::string>() == today) return false;
        g_backup_running = true;
    }
    try {
        std::thread([today] {
            try {
                // A failed pass leaves the date unset: the next monitor pass tries again.
                if (fazer_backup_diario()) {
                    const auto marked = database::_update_meta_json(
                        [&](Json& meta) { meta[std::string(database::_DAILY_BACKUP_META_KEY)] = today; });
                    if (!marked.ok) log()->warn("Backup diário: data não registrada: {}", marked.message);
                }
            } catch (const std::exception& e) {
                logging_config::log_ignored(e);
            }
            clear_running();
        }).detach();
    } catch (...) {
        clear_running();
        return false;
    }
    return true;
}

}  // namespace db_server_sync
