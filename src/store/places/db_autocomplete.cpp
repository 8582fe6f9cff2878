#include "store/places/db_autocomplete.hpp"

#include <algorithm>
#include <set>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"

namespace db_autocomplete {

namespace {

// The company data folder's list file from its getter; nothing when the hosted
// server has no company or the id is not a safe one.
std::optional<fs::path> company_list(fs::path (*getter)(const config::CompanyArg&),
                                     const config::CompanyArg& company_id) {
    try {
        return getter(company_id);
    } catch (const config::InvalidCompanyId&) {
        return std::nullopt;
    }
}

// The trimmed text of the first of these keys the record holds with a value.
std::vector<std::string> values_of(const Json& registro, std::initializer_list<const char*> keys) {
    std::vector<std::string> out;
    for (const char* k : keys) {
        auto it = registro.find(k);
        if (it == registro.end()) continue;
        std::string v = text::trim(database::cell_text(*it));
        if (!v.empty()) out.push_back(std::move(v));
    }
    return out;
}

// Adds the values to one list file; writes it only when a name was added.
OpResult persist_into(const std::optional<fs::path>& path, const std::vector<std::string>& valores) {
    if (!path || valores.empty()) return OpResult::success();
    auto hold = database::csv_lock();
    ListRead read = _read_simple_list_file(*path);
    if (!read) return OpResult::failure(read.error);
    if (!_append_unique_list_values(read.nomes, valores)) return OpResult::success();
    return _write_simple_list_file(*path, read.nomes);
}

}  // namespace

AutocompletePaths _get_autocomplete_paths(const config::CompanyArg& company_id) {
    AutocompletePaths p;
    p.proprietarios = company_list(&config::get_company_proprietarios_path, company_id);
    p.fazendas = company_list(&config::get_company_fazendas_path, company_id);
    if (!config::is_server_mode()) {
        p.proprietarios_antigo = config::globals().ARQUIVO_PROPRIETARIOS;
        p.fazendas_antigo = config::globals().ARQUIVO_FAZENDAS;
    }
    return p;
}

ListRead _read_simple_list_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return ListRead{true, {}, {}};
    if (!fs::is_regular_file(path, ec)) return ListRead{false, {}, path.string() + " não é um arquivo"};
    auto read = database::safe_read_csv(path);
    if (!read) return ListRead{false, {}, read.error};

    ListRead out{true, {}, {}};
    std::set<std::string, std::less<>> seen;
    auto keep = [&](const std::string& raw) {
        std::string nome = text::trim(raw);
        if (!nome.empty() && seen.insert(nome).second) out.nomes.push_back(std::move(nome));
    };
    const TextTable& t = read.table;
    if (t.column_count() == 0) return out;
    std::size_t col = 0;
    if (auto idx = t.column_index(COLUNA_NOME)) {
        col = *idx;
    } else if (t.columns()[0].rfind("Unnamed: ", 0) != 0) {
        keep(t.columns()[0]);  // a plain list: its first line is a name
    }
    for (std::size_t r = 0; r < t.row_count(); ++r) keep(std::string(t.cell(r, col)));
    return out;
}

OpResult _write_simple_list_file(const fs::path& path, const std::vector<std::string>& nomes) {
    TextTable t({COLUNA_NOME});
    t.reserve_rows(nomes.size());
    for (const auto& n : nomes) t.add_row({n});
    // A convenience list: the record that brought a name holds it too (and the
    // form merges the day's records into the lists), and the next save with the
    // name adds it again. A power cut right after the write may take the list
    // back to its previous version, whole; that costs less than forcing the
    // folder to disk on every typed save that brings a new farm.
    files::WriteOptions options;
    options.sync_folder = false;
    return database::safe_to_csv(t, path, options);
}

bool _append_unique_list_values(std::vector<std::string>& lista, const std::vector<std::string>& valores) {
    // The usual case, names already listed in a list already in order: no copy, no sort.
    if (std::adjacent_find(lista.begin(), lista.end(), std::greater_equal<>()) == lista.end() &&
        std::all_of(valores.begin(), valores.end(), [&](const std::string& v) {
            std::string nome = text::trim(v);
            return nome.empty() || std::binary_search(lista.begin(), lista.end(), nome);
        }))
        return false;
    std::vector<std::string> merged = lista;
    for (const auto& v : valores) {
        std::string nome = text::trim(v);
        if (!nome.empty()) merged.push_back(std::move(nome));
    }
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    if (merged == lista) return false;
    lista = std::move(merged);
    return true;
}

OpResult _persist_autocomplete_from_row(const Json& registro, const config::CompanyArg& company_id) {
    try {
        if (!registro.is_object()) return OpResult::failure("registro não é um mapeamento");
        const AutocompletePaths paths = _get_autocomplete_paths(company_id);
        OpResult owners = persist_into(
            paths.proprietarios, values_of(registro, {"PROP. (ORIGEM)", "PROP_ORIGEM", "PROP. (DESTINO)", "PROP_DESTINO"}));
        OpResult farms = persist_into(paths.fazendas, values_of(registro, {"NOME DA FAZENDA", "NOME_DA_FAZENDA"}));
        if (!owners) return owners;
        return farms;
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
}

}  // namespace db_autocomplete
