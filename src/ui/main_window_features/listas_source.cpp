/*
 * Reads the owner names, farm names and observation text from the company's files, afresh on each
 * call. Exceptions derived from std::exception are logged and become empty results, so callers
 * need not tell a failed read from an empty file.
 */
#include "ui/main_window_features/listas_source.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>

#include "config.hpp"
#include "database.hpp"
#include "json_utils.hpp"
#include "logging_config.hpp"
#include "text_utils.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> nomes_do_arquivo(const fs::path& path) {
    std::error_code ec;
    // With the error code, a failed check counts as a missing file instead of throwing.
    if (!fs::exists(path, ec)) return {};
    const auto lido = database::safe_read_csv(path);
    if (!lido || lido.table.column_count() == 0) return {};
    // The set drops repeats and sorts by bytes: "Ana" and "ana" stay separate, and "Ávila" comes
    // after "Zeca".
    std::set<std::string> nomes;
    for (const auto& linha : lido.table.rows()) {
        std::string nome = text::trim(linha.front());
        if (!nome.empty()) nomes.insert(std::move(nome));
    }
    return {nomes.begin(), nomes.end()};
}

}  // namespace

void inicializar_csv() {}

std::pair<std::vector<std::string>, std::vector<std::string>> carregar_listas_autocomplete() {
    std::pair<std::vector<std::string>, std::vector<std::string>> listas;
    try {
        listas.first = nomes_do_arquivo(config::get_company_proprietarios_path());
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    // A separate try, so that failing to read the owners still lets the farms load.
    try {
        listas.second = nomes_do_arquivo(config::get_company_fazendas_path());
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return listas;
}

std::string get_latest_general_observation() {
    try {
        const auto texto = json_utils::read_text(config::get_company_obs_temp_path());
        return texto ? text::trim(*texto) : std::string();
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return "";
    }
}

}  // namespace ui
