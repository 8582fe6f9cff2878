// Reading grid rows back by their ids: the per-file table cache the GTA
// look-ups and the save worker share, the row reader, the ids' file and index,
// the stored row a temporary row became, and opening a temporary row for
// editing or splitting once the save worker has written it.

#include <chrono>
#include <exception>
#include <system_error>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"
#include "store/records/grid_row_lookup.hpp"
#include "store/records/grid_rows.hpp"
#include "ui/edit/ui_ops_edit.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"
#include "ui/save/ui_ops_save.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// The tries are counted down from kTries to 0 with a try at 0 as well, so the last one comes about
// 120 + 30 * 150 = 4620 ms after the request, plus the time the tries themselves take.
constexpr int kFirstTryMs = 120;
constexpr int kRetryMs = 150;
constexpr int kTries = 30;

// Answers false for an empty path and for a path the system cannot query; the error code overload
// keeps such a failure from throwing.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec);
}

// Seconds since the system clock's epoch, used only to compare one reading with another. A file
// whose time cannot be read gives 0.0 instead of an exception.
double mtime_seconds(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return 0.0;
    return std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
}

// One file-name segment: no separator, no drive colon, not "." or "..".
bool is_bare_file_name(std::string_view name) {
    // The name is joined to the program folder afterwards, and joining an absolute path would
    // replace that folder. Refusing separators, colons and the dot names keeps the result directly
    // inside it: "a.csv" passes, "../a.csv" and "C:a.csv" do not.
    if (name.empty() || name == "." || name == "..") return false;
    // Unsigned, so the bytes of accented UTF-8 letters stay above 0x7F and are not taken for
    // control characters.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20) return false;
    return true;
}

bool same_name_ignoring_case(const fs::path& p, std::string_view name) {
    return text::lower(p.filename().string()) == text::lower(name);
}

// Where the file part of a stored row id lies: the program folder, else one of
// the store's fixed files of that name.
std::optional<fs::path> file_of_id(std::string_view name) {
    if (!is_bare_file_name(name)) return std::nullopt;
    // A file in the program folder wins over a fixed file of the same name.
    const fs::path in_program_folder = utils::get_app_path() / std::string(name);
    if (file_exists(in_program_folder)) return in_program_folder;
    std::vector<std::optional<fs::path>> fixed;
    // If one of these look-ups throws, the paths already collected are still searched below.
    try {
        fixed.push_back(config::get_csv_path(config::ESPECIE_BOVINO));
        fixed.push_back(config::get_csv_path(config::ESPECIE_SUINO));
        fixed.push_back(config::globals().BALANCA_ENTRADA_FILE);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    for (const auto& p : fixed)
        if (p && same_name_ignoring_case(*p, name) && file_exists(*p)) return p;
    return std::nullopt;
}

}  // namespace

// ---- the table cache and the row reader ----

std::shared_ptr<const TextTable> _get_df_cached_for_path(MainWindow& w, const fs::path& path) {
    // The modification time is taken before the file is read. A write during the read then leaves
    // the table stored under the older time, and the next call, seeing a newer time, reads again.
    // A failed read is not stored, so it is tried anew on the next call.
    try {
        if (!file_exists(path)) return nullptr;
        const std::string key = path.string();
        const double mtime = mtime_seconds(path);
        if (auto hit = w._edit_df_cache.get(key, mtime); hit && *hit) return *hit;
        auto read = database::safe_read_csv(path);
        if (!read) return nullptr;
        auto table = std::make_shared<const TextTable>(std::move(read.table));
        w._edit_df_cache.put(key, mtime, table);
        return table;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return nullptr;
    }
}

std::optional<Record> _read_csv_row_by_index(MainWindow& w, const fs::path& path, long long index) {
    // Must come before the cast: -1 would turn into a huge unsigned row number.
    if (index < 0) return std::nullopt;
    const auto row = static_cast<std::size_t>(index);
    try {
        // A cached table that is absent or too short is not the final answer. With 12 rows it
        // serves indexes 0 to 11; index 12 goes on to a direct read of the file, which has the
        // last word.
        if (auto table = _get_df_cached_for_path(w, path); table && table->row_count() > row)
            return table->record(row);
        if (!file_exists(path)) return std::nullopt;
        auto direct = grid_row_lookup::read_csv_direct(path);
        if (!direct || direct->row_count() <= row) return std::nullopt;
        return direct->record(row);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return std::nullopt;
    }
}

std::optional<long long> _parse_row_index_value(MainWindow&, std::string_view value) {
    return grid_row_lookup::parse_row_index_value(value);
}

// Path and index are filled independently, so callers must check both. An id whose file is not
// found still returns its index, an id without a usable index returns just the id, and a blank id
// or an exception returns nothing at all.
ResolvedRow _resolve_item_path_and_idx(MainWindow& w, const std::string& iid_in) {
    try {
        std::string iid = text::trim(iid_in);
        if (iid.empty()) return {};
        // Has to precede the split at the bar, since temporary ids contain bars too: "temp|5|2"
        // would otherwise be read as a file called "temp".
        if (grid_rows::is_temp_iid(iid)) {
            auto stored = _resolve_real_iid_from_temp(w, iid);
            if (!stored) return {std::nullopt, std::nullopt, iid};
            iid = *stored;
        }
        const auto bar = iid.find('|');
        if (bar != std::string::npos) {
            const auto index = grid_row_lookup::parse_row_index_value(std::string_view(iid).substr(bar + 1));
            if (!index) return {std::nullopt, std::nullopt, iid};
            return {file_of_id(std::string_view(iid).substr(0, bar)), index, iid};
        }
        const auto index = grid_row_lookup::parse_row_index_value(iid);
        if (!index) return {std::nullopt, std::nullopt, iid};
        // A bare "7" keeps index 7 even when the global file does not exist; only the path is
        // dropped.
        std::optional<fs::path> global = database::_get_company_global_csv_or_global();
        if (global && !file_exists(*global)) global.reset();
        return {global, index, iid};
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return {};
    }
}

// ---- temporary rows ----

std::optional<std::string> _resolve_real_iid_from_temp(MainWindow& w, const std::string& temp_iid) {
    try {
        // A lot still queued or kept in the pending list is in no file yet: any
        // stored row that matches it is an earlier lot of the same brand.
        if (const auto* salvando = w.find_feature_state<SalvamentoUiState>();
            salvando && (salvando->linhas_a_gravar.count(temp_iid) || salvando->linhas_nao_salvas.count(temp_iid)))
            return std::nullopt;
        std::vector<std::string> values;
        std::string especie;
        // The recorded entry supplies both texts and species. The grid row is the fallback and
        // supplies texts alone, so the species then comes from the form's current choice.
        if (auto it = w._temp_row_meta.find(temp_iid); it != w._temp_row_meta.end()) {
            values = it->second.values;
            especie = it->second.especie;
        } else if (w.treeview_dados) {
            if (const GridRow* row = w.treeview_dados->grid_model()->find(temp_iid)) values = row->values;
        }
        // Also ends the search when neither source knew the id, as the list is then empty.
        if (values.size() < grid_rows::CELL_COUNT) return std::nullopt;
        if (especie.empty()) especie = _clean_species(w, w.especie_selecionada_var.get());
        if (especie.empty()) return std::nullopt;
        const auto path = config::get_csv_path(especie);
        if (!path || !file_exists(*path)) return std::nullopt;

        // Bypasses the shared table cache, so each try looks at the file as it is now.
        const auto table = grid_row_lookup::read_csv_direct(*path);
        if (!table || table->empty()) return std::nullopt;
        const std::size_t n = table->row_count();
        // Only the tail of the file is searched. The comparison guards the unsigned subtraction:
        // with a limit of 200, 1000 rows would start at 800, and 50 rows at 0 instead of wrapping
        // round.
        const std::size_t first = n > grid_row_lookup::TEMP_SEARCH_ROWS ? n - grid_row_lookup::TEMP_SEARCH_ROWS : 0;
        const auto row = grid_row_lookup::match_temp_row(values, *table, first);
        if (!row) return std::nullopt;
        // The row number goes into the id unchanged, so it has to count from the start of the
        // table, not from the first row searched.
        return grid_rows::stored_iid(path->filename().string(), std::to_string(*row));
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return std::nullopt;
    }
}

void _schedule_open_edit_for_temp(MainWindow& w, const std::string& temp_iid) {
    if (!w.janela_principal || !w.timers.owner_alive()) return;
    if (auto it = w._temp_edit_after_ids.find(temp_iid); it != w._temp_edit_after_ids.end()) {
        w.timers.cancel(it->second);
        w._temp_edit_after_ids.erase(it);
    }
    // The callback owns a copy of the id but only a reference to the window, which must outlive
    // the timer.
    const TimerId id = w.timers.after(kFirstTryMs, [&w, temp_iid] { _attempt_open_edit_for_temp(w, temp_iid, kTries); });
    if (id) w._temp_edit_after_ids[temp_iid] = id;
}

void _attempt_open_edit_for_temp(MainWindow& w, const std::string& temp_iid, int tries_left) {
    if (const auto stored = _resolve_real_iid_from_temp(w, temp_iid)) {
        w._temp_edit_after_ids.erase(temp_iid);
        carregar_para_edicao(w, *stored);
        // Assigned after the load, so the temporary id stands even if loading sets this field
        // itself.
        w._editing_temp_iid = temp_iid;
        return;
    }
    if (tries_left <= 0) {
        w._temp_edit_after_ids.erase(temp_iid);
        return;
    }
    const TimerId id =
        w.timers.after(kRetryMs, [&w, temp_iid, tries_left] { _attempt_open_edit_for_temp(w, temp_iid, tries_left - 1); });
    // Each retry replaces the stored timer id, so a new request for the row cancels the try now
    // pending and not one that has already run.
    if (id) w._temp_edit_after_ids[temp_iid] = id;
    else w._temp_edit_after_ids.erase(temp_iid);
}

void _schedule_open_desmembramento_for_temp(MainWindow& w, const std::string& temp_iid) {
    if (!w.janela_principal || !w.timers.owner_alive()) return;
    // The timer id is not kept, so this chain runs until the row resolves or the tries run out.
    w.timers.after(kFirstTryMs, [&w, temp_iid] { _attempt_open_desmembramento_for_temp(w, temp_iid, kTries); });
}

void _attempt_open_desmembramento_for_temp(MainWindow& w, const std::string& temp_iid, int tries_left) {
    if (const auto stored = _resolve_real_iid_from_temp(w, temp_iid)) {
        abrir_janela_desmembramento(w, *stored);
        return;
    }
    if (tries_left <= 0) return;
    w.timers.after(kRetryMs,
                   [&w, temp_iid, tries_left] { _attempt_open_desmembramento_for_temp(w, temp_iid, tries_left - 1); });
}

}  // namespace ui
