// The grid's city grouping (with the brand-to-city map it groups by), the GTA
// filter modes and clearing the searches.

#include <QLineEdit>
#include <QPushButton>

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/registers/registro_ferros.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/main_window.hpp"
#include "ui/registers/fm_ferros.hpp"
#include "ui/window/ui_ops_interface.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// The mode texts the filter accepts, in upper case.
constexpr std::array<const char*, 3> kGtaModes = {"TODOS", "COM GTA", "SEM GTA"};

// The comparison is exact, so on_gta_filter_change trims and upper-cases its value before asking.
bool is_gta_mode(const std::string& mode) {
    for (const char* m : kGtaModes)
        if (mode == m) return true;
    return false;
}

// The number counts from the file clock's own epoch, so it serves for comparing two results of
// this function and not as a date. A failed read gives 0.0, which _get_ferro_city_map takes as
// "time unknown".
double file_mtime_seconds(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return 0.0;
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Nothing when the file cannot be read or is not JSON; an empty map when its top
// level is not a list. Cities by their key, brands as the register reader gives them.
std::optional<std::map<std::string, std::string>> parse_register(const fs::path& path) {
    const registro_ferros::LeituraRegistro lido = registro_ferros::ler_registro_ferros_arquivo(path);
    if (!lido.ok) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& entrada : lido.entradas) {
        // An entry whose brands did not come as a list adds nothing to the map.
        if (!entrada.ferros_em_lista) continue;
        std::string city = entrada.cidade ? utils::normalize_city_name(*entrada.cidade) : std::string();
        // Brands without a usable city still get an entry, under CIDADE_NAO_MAPEADA.
        if (city.empty()) city = CIDADE_NAO_MAPEADA;
        for (const std::string& ferro : entrada.ferros) out[ferro] = city;  // the last occurrence wins
    }
    return out;
}

}  // namespace

std::string brand_key(std::string_view brand) { return registro_ferros::texto_do_ferro(brand); }

// ---- city grouping ----

void _update_cidades_tabela_button(MainWindow& w) {
    try {
        if (!w.btn_toggle_cidades_tabela) return;
        w.btn_toggle_cidades_tabela->setText(w._table_city_mode ? "CIDADES" : "ORDEM DE ENTRADA");
    } catch (...) {
    }
}

void toggle_cidades_tabela(MainWindow& w) {
    w._table_city_mode = !w._table_city_mode;
    // The flag has to be flipped first, since the caption is chosen from it.
    _update_cidades_tabela_button(w);
    try {
        filtrar_treeview(w);
    } catch (...) {
        // When filtering throws, the rows are loaded instead; the mode stays switched even if that
        // fails too.
        try {
            carregar_dados_treeview(w);
        } catch (...) {
        }
    }
}

std::map<std::string, std::string> _get_ferro_city_map(MainWindow& w) {
    // Storing 0.0 as the time keeps the empty map from being reused: the cache test in the
    // function asks for a time other than 0.0, so the next call tries the file again.
    auto cache_empty = [&w] {
        w._ferro_city_map = std::map<std::string, std::string>{};
        w._ferro_city_map_mtime = 0.0;
        return *w._ferro_city_map;
    };
    fs::path path;
    try {
        path = get_json_path(w);
    } catch (...) {
        return cache_empty();
    }
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) return cache_empty();
    try {
        // The time is taken before the file is parsed. If the file is written during the parse,
        // the stored time is the older one and the next call reads it again.
        const double mtime = file_mtime_seconds(path);
        if (w._ferro_city_map && mtime != 0.0 && mtime == w._ferro_city_map_mtime) return *w._ferro_city_map;
        auto parsed = parse_register(path);
        // An unreadable register replaces the former map with an empty one, so old cities are not
        // kept.
        if (!parsed) return cache_empty();
        w._ferro_city_map = std::move(*parsed);
        w._ferro_city_map_mtime = mtime;
        return *w._ferro_city_map;
    } catch (...) {
        return cache_empty();
    }
}

std::string _get_city_for_row(MainWindow&, const Record& row, const std::map<std::string, std::string>& city_map) {
    try {
        const std::string brand = brand_key(record_get(row, "FERRO"));
        std::string city;
        if (!brand.empty() && !city_map.empty()) {
            if (auto it = city_map.find(brand); it != city_map.end()) city = it->second;
        }
        // A brand that is empty or not in the map leaves the city empty here, and the row goes to
        // CIDADE_NAO_MAPEADA.
        city = utils::normalize_city_name(city);
        return city.empty() ? CIDADE_NAO_MAPEADA : city;
    } catch (...) {
        return CIDADE_NAO_MAPEADA;
    }
}

// ---- GTA filter and searches ----

void on_gta_filter_change(MainWindow& w, const std::optional<std::string>& value) {
    std::string mode = "TODOS";
    try {
        if (value) mode = text::upper(text::trim(*value));
        if (!is_gta_mode(mode)) mode = "TODOS";
    } catch (...) {
        mode = "TODOS";
    }
    w.gta_filter_mode = mode;
    try {
        filtrar_treeview(w);
    } catch (...) {
    }
}

void toggle_filtro_sem_gta(MainWindow& w) {
    std::string current = text::upper(w.gta_filter_mode);
    if (current.empty()) current = "TODOS";
    std::string next = "TODOS";
    if (current == "TODOS") next = "SEM GTA";
    else if (current == "SEM GTA") next = "COM GTA";
    try {
        w.gta_filter_var.set(next);
    } catch (...) {
    }
    on_gta_filter_change(w, next);
}

// Empties the two search fields and filters again; the GTA mode stays as it is.
void limpar_filtros(MainWindow& w) {
    if (w.entrada_busca_ferro) w.entrada_busca_ferro->clear();
    if (w.entrada_busca_curral) w.entrada_busca_curral->clear();
    filtrar_treeview(w);
}

}  // namespace ui
