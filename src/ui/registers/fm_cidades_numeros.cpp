#include "ui/registers/fm_cidades_numeros.hpp"

#include <chrono>
#include <exception>
#include <system_error>

#include "core/config/config.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// Modification time in seconds since the epoch; nothing when it cannot be read.
std::optional<double> mtime_of(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    const auto since = t.time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

}  // namespace

void abrir_janela_numeros_cidades(MainWindow&, QWidget*) {}

fs::path _city_numbers_config_path(MainWindow&) {
    try {
        return config::get_company_city_order_config_path();
    } catch (const std::exception&) {
    }
    try {
        const auto& configured = config::globals().CITY_ORDER_CONFIG;
        if (!configured.empty()) return configured;
    } catch (const std::exception&) {
    }
    return fs::path("city_order_config.json");
}

Json _get_city_numbers_map(MainWindow& w) {
    try {
        const fs::path path = _city_numbers_config_path(w);
        const auto mtime = mtime_of(path);
        if (mtime && *mtime != 0.0 && w._city_numbers_cache && *mtime == w._city_numbers_cache_mtime)
            return *w._city_numbers_cache;
        Json mapa = Json::object();
        if (mtime) {
            if (const auto doc = json_utils::read_file(path); doc && doc->is_object()) {
                if (auto it = doc->find("city_numbers"); it != doc->end())
                    mapa = city_numbers::mapa_numeros_salvos(*it);
            }
        }
        w._city_numbers_cache = mapa;
        w._city_numbers_cache_mtime = mtime.value_or(0.0);
        return mapa;
    } catch (const std::exception&) {
        return Json::object();
    }
}

const city_numbers::TabelaCanonica& _get_municipios_numerados_canon(MainWindow&) {
    return city_numbers::tabela_canonica();
}

std::optional<std::string> _numero_por_cidade_runtime(MainWindow& w, const std::string& cidade) {
    try {
        return city_numbers::numero_por_cidade(cidade, _get_city_numbers_map(w), _get_municipios_numerados_canon(w));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> _cidade_por_numero_runtime(MainWindow& w, const std::string& numero) {
    try {
        return city_numbers::cidade_por_numero(numero, _get_city_numbers_map(w), _get_municipios_numerados_canon(w));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace ui
