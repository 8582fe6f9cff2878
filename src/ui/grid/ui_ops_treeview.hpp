#pragma once
// The record grid: loading it from the record files with its filters and city
// grouping, its row ids, the mouse and selection handlers, the species switch of
// the form and the grid, reading a stored row back by its id, and finding the
// stored row a temporary row became.
//
// Row ids (grid_rows.hpp): a stored row is "<file base name>|<0-based row>", a
// row shown before the save worker wrote it "temp|<ns>|<seq>", a city header
// "city|<city>".
//
// For the save path and the editing features:
//  - a temporary row: `adicionar_linha_temporaria(w, values, tags, at_top)` gives
//    it its id and its _temp_row_meta entry and inserts it;
//  - a reload that keeps the searches: `filtrar_treeview(w)` (it reads both
//    search entries), or `carregar_dados_treeview(w, ferro, curral)` with the
//    texts the caller read; both are synchronous, so the caller may tag,
//    reselect or open rows as soon as they return;
//  - a stored row by id: `_resolve_item_path_and_idx(w, id)` then
//    `_read_csv_row_by_index(w, path, index)`; a temporary id is resolved first.
// UI thread only, except `_get_df_cached_for_path`, which worker threads may call.

#include <QMouseEvent>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"

class TextTable;

namespace grid_rows {
struct RecordView;
}

namespace ui {

class MainWindow;

// ---- loading ----

// Reloads the grid with the texts of both search entries (trimmed).
void filtrar_treeview(MainWindow& w);
// Refills the grid from the cached record table with the species, GTA, brand
// and corral filters, newest first or grouped by city; restores the selection.
// An empty term means no search.
void carregar_dados_treeview(MainWindow& w, const std::string& termo_ferro = "",
                             const std::string& termo_curral = "");
// The fingerprints of the files the merged record view reads (species files,
// global file, the day's scale file), or nothing when they cannot be taken.
std::optional<std::vector<std::string>> _get_tree_df_cache_key(MainWindow& w);
// The cached record table; the files are read only when their fingerprints changed.
std::shared_ptr<const grid_rows::RecordView> _get_cached_tree_df(MainWindow& w);
// Drops the cached record table (the save path calls it for every queued save).
void _invalidate_tree_df_cache(MainWindow& w);

// ---- temporary rows ----

// A new temporary row id: "temp|<ns now>|<_temp_iid_seq + 1>".
std::string novo_temp_iid(MainWindow& w);
// Shows a row of eleven display texts under a new temporary id, at the top of
// the grid or at its end, and records its _temp_row_meta entry with the form's
// species; answers the id ("" when there is no grid).
std::string adicionar_linha_temporaria(MainWindow& w, const std::vector<std::string>& values,
                                       const std::vector<std::string>& tags, bool no_topo);

// ---- row events ----

// Handlers answering true have handled the event fully: the grid's own handling
// does not run.
void on_treeview_select(MainWindow& w);
bool on_treeview_click_override(MainWindow& w, QMouseEvent& event);
bool on_treeview_double_click(MainWindow& w, QMouseEvent& event);
// Switches the form, the grid's columns and its species filter to a species
// (a display or selector text); reloads the grid unless `skip_reload`.
void on_especie_change(MainWindow& w, const std::string& especie, bool skip_reload = false);

// ---- reading rows back ----

// The table of a record file, cached by its modification time (shared with the
// GTA look-ups and the save worker; any thread); nothing for an empty path, a
// missing file or a read failure.
std::shared_ptr<const TextTable> _get_df_cached_for_path(MainWindow& w, const std::filesystem::path& path);
// The data row at a 0-based index as column -> text; nothing when the file has
// no such row.
std::optional<Record> _read_csv_row_by_index(MainWindow& w, const std::filesystem::path& path, long long index);
// A row index as ids carry it ("3", "3,0", 3.0); nothing when it is none.
std::optional<long long> _parse_row_index_value(MainWindow& w, std::string_view value);

struct ResolvedRow {
    std::optional<std::filesystem::path> path;  // the record file, when it exists
    std::optional<long long> index;
    std::optional<std::string> iid;  // the id resolved (a temporary id's stored id)
};
// What a grid row id names. "<file>|<row>" takes a bare file name only, looked
// for in the program folder, then as the cattle, pig or scale entry file by
// name; a bare row names a row of the global record file; a temporary id is
// resolved to its stored row first.
ResolvedRow _resolve_item_path_and_idx(MainWindow& w, const std::string& iid);
// The stored row id a temporary row became, or nothing (yet).
std::optional<std::string> _resolve_real_iid_from_temp(MainWindow& w, const std::string& temp_iid);

// ---- opening a temporary row once it is stored ----

// Opens the record for editing as soon as the temporary row resolves: tries
// after 120 ms, then every 150 ms, 31 tries in all; a second request for the
// same row replaces the pending one.
void _schedule_open_edit_for_temp(MainWindow& w, const std::string& temp_iid);
void _attempt_open_edit_for_temp(MainWindow& w, const std::string& temp_iid, int tries_left);
// The same for the lot split window (requests are not merged).
void _schedule_open_desmembramento_for_temp(MainWindow& w, const std::string& temp_iid);
void _attempt_open_desmembramento_for_temp(MainWindow& w, const std::string& temp_iid, int tries_left);

}  // namespace ui
