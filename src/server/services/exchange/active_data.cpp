/*
 * Reads and replaces a company's species record files on behalf of JSON callers. Reading a file
 * goes through one lookup helper, which in server mode restores from object storage first; the
 * status call instead looks at the local path and consults a storage listing only for what is
 * absent. A save checks the rows, takes the CSV lock, merges the stored header with the new keys,
 * builds the complete table in memory and writes it out. The storage copy is triggered only after
 * a successful write, once the lock has been released.
 */
#include "server/services/exchange/active_data.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/r2_sync.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"

namespace server::exchange::active_data {

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("active_data");
    return l;
}

double epoch_seconds(fs::file_time_type t) {
    // The file clock's epoch depends on the implementation, so the time is moved to the system
    // clock before it is counted from 1970; fractions of a second are kept.
    const auto sys = fs::file_time_type::clock::to_sys(t);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool empty_or_missing(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    // A failed size query counts as missing, which lets callers treat an absent and a zero-byte
    // file alike.
    return ec || size == 0;
}

std::string base_name(const std::string& key) {
    const auto cut = key.find_last_of('/');
    return cut == std::string::npos ? key : key.substr(cut + 1);
}

// The record file here, restored from the company's copy when it is missing or empty.
fs::path local_file(const std::string& species, const std::string& company) {
    // The restore needs a company to look under; without one, even the server falls through to the
    // plain path lookup, which throws when it yields no path.
    if (config::is_server_mode() && !company.empty()) return r2_sync::_ensure_local_csv_from_r2(species, company);
    const auto p = config::get_csv_path(species, company.empty() ? std::nullopt : std::optional(company));
    if (!p) throw std::runtime_error("empresa não identificada");
    return *p;
}

// A count as a whole number: empty or unreadable is 0, decimals are cut.
long long whole(const Json& v) {
    if (v.is_number()) return static_cast<long long>(std::trunc(v.get<double>()));
    if (!v.is_string()) return 0;
    const std::string t = text::trim(v.get<std::string>());
    if (t.empty()) return 0;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // The whole text must be a number: "12.9" gives 12, but "12 kg" gives 0 because parsing stops
    // before the end. "inf" and "nan" parse and are turned to 0 here.
    if (end != t.c_str() + t.size() || !std::isfinite(d)) return 0;
    return static_cast<long long>(std::trunc(d));
}

std::string ferro_text(const Json& row) {
    const auto it = row.find("FERRO");
    if (it == row.end() || it->is_null()) return "";
    // Trimming makes a value of blanks count as absent, so such a row is refused like one without
    // the key.
    return text::trim(database::cell_text(*it));
}

// The refusal of rows the save does not take, if any.
std::optional<Saved> check_rows(const Json& rows) {
    if (!rows.is_array()) return Saved{400, "Envie uma lista de linhas."};
    // Tested before the loop, so an oversized list is refused without walking its rows.
    if (rows.size() > kMaxRows) return Saved{400, "Linhas demais: no máximo " + std::to_string(kMaxRows) + "."};
    for (const auto& row : rows) {
        if (!row.is_object()) return Saved{400, "Envie uma lista de linhas."};
        if (row.size() > kMaxColumns)
            return Saved{400, "Colunas demais: no máximo " + std::to_string(kMaxColumns) + "."};
        for (const auto& [key, value] : row.items())
            if (key.size() > kMaxKeyBytes)
                return Saved{400, "Nome de coluna longo demais: no máximo " + std::to_string(kMaxKeyBytes) + " bytes."};
        if (ferro_text(row).empty()) return Saved{400, kFerroRequired};
    }
    return std::nullopt;
}

// The stored columns in their order, then the rows' new keys as they first appear.
std::vector<std::string> columns_for(const fs::path& file, const Json& rows) {
    std::vector<std::string> columns;
    std::error_code ec;
    if (fs::exists(file, ec) && !empty_or_missing(file)) {
        database::ReadOptions header_only;
        // Zero rows still yields the header, which is all that is needed from a file about to be
        // replaced.
        header_only.max_rows = 0;
        auto read = database::safe_read_csv(file, header_only);
        // Stopping here protects the stored columns: carrying on with an empty list would rewrite
        // the file with only the columns the rows happen to name.
        if (!read.ok) throw std::runtime_error(read.error);
        columns = read.table.columns();
    }
    // With FERRO and MACHOS stored, a row that brings LOTE gives FERRO, MACHOS, LOTE. A stored
    // column that no row mentions stays in the header.
    for (const auto& row : rows)
        for (const auto& [key, value] : row.items())
            if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
    return columns;
}

}  // namespace

Json status(const std::string& company) {
    try {
        Json out = Json::object();
        std::unique_ptr<r2_service::CloudflareR2Service> client;
        // Unset means storage was not asked yet; set but empty means it was asked and gave
        // nothing. The distinction keeps the listing to one per call, even when the client or
        // folder is unavailable.
        std::optional<std::vector<std::string>> stored;  // base names in the company's copy, once asked
        for (const auto& sp : config::load_species(company)) {
            const fs::path file = config::get_company_csv_path(sp, company);
            std::error_code ec;
            const auto mtime = fs::last_write_time(file, ec);
            if (!ec) {
                out[sp] = epoch_seconds(mtime);
                continue;
            }
            // Outside server mode a missing file is simply left out of the answer.
            if (!config::is_server_mode()) continue;
            if (!stored) {
                stored.emplace();
                client = r2_sync::_get_r2_client(company);
                const std::string folder = "BACKUP_" + company;
                if (client && client->get_folder_id(folder, company))
                    for (const auto& key : client->list_files(folder, company)) stored->push_back(base_name(key));
            }
            // Newer than anything the desktop has: it downloads the file, which
            // restores it here first.
            if (std::find(stored->begin(), stored->end(), file.filename().string()) != stored->end())
                out[sp] = now_seconds();
        }
        return out;
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao ler o estado dos dados ativos: ") + e.what());
        return Json::object();
    }
}

Json species(const std::string& company) {
    try {
        return Json(config::load_species(company));
    } catch (const std::exception&) {
        return Json({config::ESPECIE_BOVINO, config::ESPECIE_SUINO});
    }
}

std::optional<fs::path> record_file(const std::string& species, const std::string& company) {
    const fs::path p = local_file(species, company);
    std::error_code ec;
    // A directory or other special file at that path also counts as nothing to hand out.
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return p;
}

Json rows(const std::string& species, const std::string& company) {
    try {
        const fs::path file = local_file(species, company);
        // Having no records yet is a normal state, so it answers without a log entry; a file that
        // exists but cannot be read is logged below.
        if (empty_or_missing(file)) return Json::array();
        auto read = database::safe_read_csv(file);
        if (!read.ok) throw std::runtime_error(read.error);
        const auto& table = read.table;
        const auto& columns = table.columns();
        Json out = Json::array();
        for (std::size_t r = 0; r < table.row_count(); ++r) {
            Json row = Json::object();
            for (std::size_t c = 0; c < columns.size(); ++c) row[columns[c]] = table.cell(r, c).str();
            out.push_back(std::move(row));
        }
        return out;
    } catch (const std::exception& e) {
        log().error("Erro ao ler CSV de " + species + ": " + e.what());
        return Json::array();
    }
}

Saved save_all(const std::string& species, const std::string& company, const Json& rows) {
    // Refusals come before the lock and before any file access, so a refused save leaves the
    // stored file untouched.
    if (auto refused = check_rows(rows)) return *refused;
    try {
        const auto target = config::get_csv_path(species, company.empty() ? std::nullopt : std::optional(company));
        if (!target) return Saved{400, "Empresa não identificada"};
        // Held from reading the stored header until the write is done, so another holder of the
        // lock cannot change the columns in between. It is released at the end of the try block,
        // before the storage copy is triggered.
        auto hold = database::csv_lock();
        const auto columns = columns_for(*target, rows);
        // Checked again because the merged list can pass the limit when no single row does: 60
        // stored columns plus 5 new keys make 65.
        if (columns.size() > kMaxColumns)
            return Saved{400, "Colunas demais: no máximo " + std::to_string(kMaxColumns) + "."};
        TextTable table(columns);
        table.reserve_rows(rows.size());
        for (const auto& row : rows) {
            TextTable::NamedCells cells;
            for (const auto& [key, value] : row.items()) cells.emplace_back(key, database::cell_text(value));
            const std::size_t at = table.add_named_row(cells);
            const bool femeas = row.contains("FÊMEAS");
            if (row.contains("MACHOS") || femeas || row.contains("FEMEAS")) {
                // The total is computed from the counts, not taken from the sender: MACHOS "3" and
                // FÊMEAS "4.7" give 3 + 4 = 7. FÊMEAS wins whenever its key is present, even if
                // empty. The presence test also guards the lookup, since indexing a constant
                // object needs an existing key.
                const long long total =
                    whole(row.value("MACHOS", Json())) + whole(femeas ? row["FÊMEAS"] : row.value("FEMEAS", Json()));
                table.set(at, "TOTAL", std::to_string(total));
            }
        }
        if (auto r = database::safe_to_csv(table, *target); !r) throw std::runtime_error(r.message);
    } catch (const std::exception& e) {
        log().error("Erro ao salvar CSV de " + species + ": " + e.what());
        return Saved{500, e.what()};
    }
    // Reached only after a successful write, because the failure paths above return first.
    r2_sync::_trigger_cloud_sync(company.empty() ? std::nullopt : std::optional(company));
    return {};
}

}  // namespace server::exchange::active_data
