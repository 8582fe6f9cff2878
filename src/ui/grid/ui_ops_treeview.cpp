// Loading the record grid: the cached merged record view (re-read only when a
// record file's fingerprint changes), the filters, the order or the city
// groups, the per-load maps the summary and the batch update read, and the
// selection restored after every load.

#include "ui/grid/ui_ops_treeview.hpp"

#include <QFont>
#include <QLabel>
#include <QLineEdit>

#include <chrono>
#include <exception>
#include <unordered_set>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/text/file_fingerprint.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"
#include "store/records/grid_rows.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"
#include "ui/window/ui_ops_interface.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("ui_ops_treeview"); }

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Colour tags win over the rows' "even"/"odd" background; "em_edicao" (configured
// first, by the layout) wins over them all.
void configure_tags(RecordGridModel& model) {
    for (const auto& [word, colour] : utils::COLOR_MAP)
        model.configure_tag_above(std::string(word), {QColor(QString::fromUtf8(colour.data(), colour.size())),
                                                     std::nullopt, std::nullopt},
                                  "odd");
    try {
        model.configure_tag_above("city_header", {QColor("#2c3e50"), QColor("white"), QFont("Arial", 14)}, "odd");
        // The city reads across the whole header row.
        model.set_spanning_tag("city_header", static_cast<int>(grid_rows::C_MUNICIPIO));
    } catch (...) {
    }
}

struct UpdatingSelection {
    explicit UpdatingSelection(MainWindow& w) : w_(w), before_(w._updating_selection) { w._updating_selection = true; }
    ~UpdatingSelection() { w_._updating_selection = before_; }
    MainWindow& w_;
    bool before_;
};

// Every row of the table with its stored texts, the rows of this load with the
// texts they show.
void refresh_row_cache(MainWindow& w, const std::shared_ptr<const grid_rows::RecordView>& view,
                       const std::vector<grid_rows::ShownRow>& shown) {
    auto& cache = w._row_cache_by_iid;
    // Entries put in by hand do not outlive a load.
    if (cache.view() == view && !cache.has_put()) cache.forget_shown();
    else cache.reset(view);
    for (const auto& s : shown) {
        if (!s.source) continue;
        const std::string& total = s.values[grid_rows::C_TOTAL];
        cache.show(*s.source, s.values[grid_rows::C_FERRO], s.values[grid_rows::C_MACHOS],
                   s.values[grid_rows::C_FEMEAS], total);
    }
}

void forget_row_cache(MainWindow& w) { w._row_cache_by_iid.clear(); }

std::string species_filter(MainWindow& w) {
    try {
        return _clean_species(w, w.especie_filtro_var.get());
    } catch (...) {
        return "Todas";
    }
}

std::string gta_mode(MainWindow& w) {
    const std::string mode = text::upper(w.gta_filter_mode);
    return mode.empty() ? "TODOS" : mode;
}

}  // namespace

// ---- the cached table ----

std::optional<std::vector<std::string>> _get_tree_df_cache_key(MainWindow&) {
    try {
        std::vector<fs::path> files;
        std::unordered_set<std::string> taken;
        auto take = [&](const std::optional<fs::path>& p) {
            if (!p || p->empty()) return;
            if (!taken.insert(file_fingerprint::absolute_key(*p)).second) return;
            if (file_exists(*p)) files.push_back(*p);
        };
        std::vector<std::string> species;
        try {
            species = config::load_species();
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        }
        for (const auto& sp : species) {
            try {
                take(config::get_csv_path(sp));
            } catch (const std::exception& e) {
                logging_config::log_ignored(e);
            }
        }
        // The view also reads the global record file: a change to it must reach the grid.
        take(database::_get_company_global_csv_or_global());
        take(config::globals().BALANCA_SESSION_FILE);

        std::vector<std::string> key;
        key.reserve(files.size());
        for (const auto& p : files) key.push_back(file_fingerprint::fingerprint(p));
        return key;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return std::nullopt;
    }
}

std::shared_ptr<const grid_rows::RecordView> _get_cached_tree_df(MainWindow& w) {
    // The key is taken before the files are read: a write during the read leaves
    // a key that no longer matches, so the next load reads again.
    const auto key = _get_tree_df_cache_key(w);
    try {
        if (key && w._tree_df_cache_key && *key == *w._tree_df_cache_key && w._tree_df_cache) return w._tree_df_cache;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    auto view = std::make_shared<const grid_rows::RecordView>(grid_rows::prepare(database::ler_csv({}, true)));
    w._tree_df_cache = view;
    w._tree_df_cache_key = key;
    return view;
}

void _invalidate_tree_df_cache(MainWindow& w) {
    w._tree_df_cache_key.reset();
    w._tree_df_cache.reset();
}

// ---- loading ----

void filtrar_treeview(MainWindow& w) {
    auto text_of = [](QLineEdit* e) { return e ? text::trim(e->text().toStdString()) : std::string(); };
    const std::string ferro = text_of(w.entrada_busca_ferro);
    const std::string curral = text_of(w.entrada_busca_curral);
    w._tree_page_index = 0;
    carregar_dados_treeview(w, ferro, curral);
}

void carregar_dados_treeview(MainWindow& w, const std::string& termo_ferro, const std::string& termo_curral) {
    RecordGrid* grid = w.treeview_dados.data();
    if (!grid) return;
    RecordGridModel* model = grid->grid_model();

    // 1-3. Tags, the maps of this load, the species filter and the columns shown.
    configure_tags(*model);
    w._row_curral_target_by_iid.clear();
    const std::string especie = species_filter(w);
    std::vector<std::string> columns = config::COLUNAS_EXIBICAO();
    if (!grid_rows::shows_marca(especie)) std::erase(columns, std::string("MARCA"));
    const std::vector<std::string> shown_before = grid->displayed_columns();
    grid->set_displayed_columns(columns);
    // A column hidden or shown again hands its width over to the others: the
    // widths were last shared out among the columns shown before.
    if (grid->displayed_columns() != shown_before) _rebalance_tree_columns(w);
    w._tree_page_index = 0;
    if (w.lbl_tree_limit) w.lbl_tree_limit->setText("");

    // 4. The cached table; nothing to show without records.
    std::shared_ptr<const grid_rows::RecordView> view;
    try {
        view = _get_cached_tree_df(w);
    } catch (const std::exception& e) {
        log()->warn("Erro ao carregar registros da tabela: {}", e.what());
    }
    if (!view || view->empty()) {
        model->clear();
        forget_row_cache(w);
        return;
    }

    // 6-10. Filters and order.
    grid_rows::Filters filters;
    filters.especie = especie;
    filters.gta_mode = gta_mode(w);
    filters.termo_ferro = termo_ferro;
    filters.termo_curral = termo_curral;
    const bool city_mode = w._table_city_mode;
    const bool searches_city = !text::trim(termo_curral).empty();
    grid_rows::BrandCityMap cities;
    if (city_mode || searches_city) cities = _get_ferro_city_map(w);
    const std::vector<std::size_t> order = grid_rows::filter_rows(*view, filters, cities);

    // 12. The rows, in list or city mode.
    std::vector<grid_rows::ShownRow> shown =
        city_mode ? grid_rows::render_city_rows(*view, grid_rows::group_by_city(*view, order, cities), termo_curral)
                  : grid_rows::render_rows(*view, order, termo_curral);
    // 5. The row cache covers every row of the table, shown rows with their shown values.
    try {
        refresh_row_cache(w, view, shown);
    } catch (...) {
        forget_row_cache(w);
    }
    auto& targets = w._row_curral_target_by_iid;
    targets.reset(view);
    std::vector<GridRow> rows;
    rows.reserve(shown.size());
    for (auto& s : shown) {
        if (s.source) targets.set(*s.source, s.target);
        rows.push_back(GridRow{std::move(s.iid), std::move(s.values), std::move(s.tags)});
    }
    model->set_rows(std::move(rows));

    // 13. The kept selection, where its rows are in this load.
    std::vector<std::string> keep;
    for (const auto& iid : w.persistent_selection)
        if (model->exists(iid)) keep.push_back(iid);
    if (!keep.empty()) {
        UpdatingSelection guard(w);
        grid->select_iids(keep);
    }
}

// ---- temporary rows ----

std::string novo_temp_iid(MainWindow& w) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return grid_rows::temp_iid(ns, ++w._temp_iid_seq);
}

std::string adicionar_linha_temporaria(MainWindow& w, const std::vector<std::string>& values,
                                       const std::vector<std::string>& tags, bool no_topo) {
    RecordGrid* grid = w.treeview_dados.data();
    if (!grid) return "";
    const std::string iid = novo_temp_iid(w);
    RecordGridModel* model = grid->grid_model();
    model->insert(no_topo ? 0 : model->size(), GridRow{iid, values, tags});
    w._temp_row_meta[iid] = TempRowMeta{values, _clean_species(w, w.especie_selecionada_var.get())};
    return iid;
}

}  // namespace ui
