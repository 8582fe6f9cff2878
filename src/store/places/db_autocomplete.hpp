#pragma once
// The owner and farm lists that the entry form offers as it completes a typed
// name: "LISTA_PROPRIETARIOS.csv" and "LISTA_FAZENDAS.csv" in the company data
// folder. Each is a one-column CSV in the store form, header "NOME", one name a
// line; a plain list of names without that header is read too (its first line
// is then a name).
//
// Saves and updates hand their record to `_persist_autocomplete_from_row`, which
// adds the record's owners and farm to the lists; the list files are written a
// moment later by one writer thread (a burst of saves gives one write with the
// latest list), and until then the reads of this process see the new names from
// memory. `flush_autocomplete_lists` writes them at once; the writer flushes at
// a clean exit of the process. The store's
// `carregar_listas_autocomplete` (db_curral) merges the lists with the names found
// in the records. Nothing here is required for a record to be saved: callers log
// or ignore these failures and the lists then come from the records alone.
//
// Callers reach these operations through the store facade (database.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"

namespace db_autocomplete {

namespace fs = std::filesystem;

// The column of a list file.
inline constexpr const char* COLUNA_NOME = "NOME";

// The four list files, in this order: the company data folder's owners and farms
// files, then the older owners and farms files of the program folder
// (`ARQUIVO_PROPRIETARIOS`, `ARQUIVO_FAZENDAS`). On the hosted server the company
// files are those of the company (explicit, else current; nothing without one) and
// the older ones are nothing: a program-folder list would mix every company's names.
struct AutocompletePaths {
    std::optional<fs::path> proprietarios;
    std::optional<fs::path> fazendas;
    std::optional<fs::path> proprietarios_antigo;
    std::optional<fs::path> fazendas_antigo;
};
AutocompletePaths _get_autocomplete_paths(const config::CompanyArg& company_id = std::nullopt);

// The names of a list file, trimmed, without empty names or repeats, in file order.
// A missing file is an empty list; a file that cannot be read is a failure. With
// names still waiting for the writer, the list the file will hold: the merged
// names, sorted.
struct ListRead {
    bool ok = false;
    std::vector<std::string> nomes;
    std::string error;
    explicit operator bool() const { return ok; }
};
ListRead _read_simple_list_file(const fs::path& path);

// Replaces the file's list with these names, in the order given (atomic write).
OpResult _write_simple_list_file(const fs::path& path, const std::vector<std::string>& nomes);

// Adds the trimmed non-empty values to the list, keeps it without repeats and
// sorted by character code. True when the list changed.
bool _append_unique_list_values(std::vector<std::string>& lista, const std::vector<std::string>& valores);

// Adds the record's owners ("PROP. (ORIGEM)", "PROP. (DESTINO)", or their view
// names) and farm ("NOME DA FAZENDA" or "NOME_DA_FAZENDA") to the company's list
// files, under the store lock; a list file is written (by the writer thread) only
// when it gains a name.
OpResult _persist_autocomplete_from_row(const Json& registro, const config::CompanyArg& company_id = std::nullopt);

// Writes every list still waiting for the writer now, in the calling thread, and
// answers the first failure (each failure is logged too). Call without the store
// lock held by another thread that waits on this one.
OpResult flush_autocomplete_lists();

}  // namespace db_autocomplete

namespace database {
using db_autocomplete::_append_unique_list_values;
using db_autocomplete::_get_autocomplete_paths;
using db_autocomplete::_persist_autocomplete_from_row;
using db_autocomplete::_read_simple_list_file;
using db_autocomplete::_write_simple_list_file;
using db_autocomplete::flush_autocomplete_lists;
}  // namespace database
