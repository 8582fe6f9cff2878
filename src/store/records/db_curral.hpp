#pragma once
// The corral records: one CSV per species in the company data folder
// ("CONTROLE_RASTREABILIDADE_<KEY>.csv") beside the global file
// "CONTROLE_RASTREABILIDADE_CURRAL.csv" of records saved without a species; the
// merged record view through which the grid, the documents and the web apps read
// them; every write of a record; the internal copies the web apps read.
//
// Records are addressed by position: "<file base name>|<row>", or a bare row of the
// operation's default file. Ids from a request only ever name the company's own
// record files (see `_parse_id_helper`); `RecordTarget::caminho` is for the program's
// own callers and never comes from a request.
//
// Every read-modify-write holds the store lock (database::csv_lock) from its read
// to its write. After a successful write the cloud link is asked for a debounced
// push: 2.0 s after a save, 0.5 s after an update, a delete or a clear. Saves also
// refresh the species' internal copy, and saves and updates hand the record to the
// owner and farm lists (db_autocomplete).
//
// Callers reach these operations through the store facade (database.hpp).

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_table.hpp"

namespace db_curral {

namespace fs = std::filesystem;

// The record columns in file order.
const std::vector<std::string>& COLUNAS_CSV();

inline constexpr std::string_view ARQUIVO_GERAL = "CONTROLE_RASTREABILIDADE_CURRAL.csv";
inline constexpr std::string_view ARQUIVO_SESSAO_BALANCA = "BALANCA_SESSION_CACHE.csv";
// The view's own columns (never written to a file).
inline constexpr std::string_view COL_SOURCE_FILE = "_SOURCE_FILE";
inline constexpr std::string_view COL_ORIGINAL_IDX = "_ORIGINAL_IDX";

// Answer of a write whose file cannot be resolved (hosted server without a company).
inline constexpr std::string_view SEM_CAMINHO =
    "Caminho do arquivo de dados não definido (empresa não identificada). Entre em contato com o suporte se o "
    "problema persistir.";

// Where an operation works. Empty texts count as not given.
//   caminho     a record file chosen by the program (never from a request)
//   species     a species whose record file is meant
//   company_id  the company (else the current one, else the paired one on the desktop)
struct RecordTarget {
    std::optional<fs::path> caminho = std::nullopt;
    std::optional<std::string> species = std::nullopt;
    config::CompanyArg company_id = std::nullopt;
};

// A record as an operation receives it: a record id "<file>|<row>", or a bare row
// index as a number or as its text. Taken as text; numbers in decimal.
class RecordIndex {
public:
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    RecordIndex(T row) : text_(std::to_string(row)) {}
    RecordIndex(std::string text) : text_(std::move(text)) {}
    RecordIndex(const char* text) : text_(text ? text : "") {}
    RecordIndex(std::string_view text) : text_(text) {}
    // A JSON string or whole number; any other value never addresses a record.
    explicit RecordIndex(const Json& value);

    const std::string& text() const { return text_; }
    // False for a value that can never name a record (a JSON list, object, ...).
    bool addressable() const { return addressable_; }

private:
    std::string text_;
    bool addressable_ = true;
};

// What an id names: a file and row, a bare row (no path), or nothing.
struct ParsedId {
    std::optional<fs::path> path;
    std::optional<long long> row;
};

// ---- names and files ----

// Upper case, trimmed, accents removed, blanks and dots to "_", no parentheses,
// runs of "_" as one, no "_" at either end: "MUNICÍPIO (ORIGEM)" -> "MUNICIPIO_ORIGEM".
std::string normalize_col_name(std::string_view name);

// The species' record file for the company (explicit id: that company's file; else
// the current or paired company's); an empty species gives the global file.
// Nothing on the hosted server without a company, or for an unsafe company id.
std::optional<fs::path> _get_company_csv_or_global(std::string_view species,
                                                   const config::CompanyArg& company_id = std::nullopt);
// The global record file: of the named company; else the program folder's on the
// desktop and the current company's on the hosted server (nothing without one).
std::optional<fs::path> _get_company_global_csv_or_global(const config::CompanyArg& company_id = std::nullopt);

// Parses an id. The file part must be one of the company's record files: the file
// of a species of its list, the global file or the day's scale file; anything else
// (another file, a path, "..") parses as nothing, so an id never reaches another
// file of the company folder. A bare row gives no path.
ParsedId _parse_id_helper(const RecordIndex& index, const config::CompanyArg& company_id = std::nullopt);

// The store's start-up call; writes nothing (record files appear at their first save).
void inicializar_csv(const std::optional<fs::path>& caminho = std::nullopt);

// ---- reading ----

// The merged record view: the species files of the company's list in order, the
// global file, then the day's scale rows (of the species when one is asked for);
// with `caminho` that file alone (scale rows only when it is one of those files).
// Column names normalised, or with `ui_format` seven of them in display form
// ("ESPÉCIE", "FÊMEAS", "G.T.A.", "MUNICÍPIO (ORIGEM)", "PROP. (ORIGEM)",
// "PROP. (DESTINO)", "OBSERVAÇÕES"); each row carries `_SOURCE_FILE` and
// `_ORIGINAL_IDX`. Never fails: an empty table (without columns) on error.
TextTable ler_csv(const RecordTarget& target = {}, bool ui_format = false);

// The owner and farm names for the entry form's completion, each sorted by
// character code without repeats: list files merged with the names of the records.
struct ListasAutocomplete {
    std::vector<std::string> proprietarios;
    std::vector<std::string> fazendas;
};
ListasAutocomplete carregar_listas_autocomplete();

// The current general observation ("current_observation.txt"), trimmed; "" when
// missing or unreadable.
std::string get_latest_general_observation();

// ---- internal copies for the web apps ----

// Copies the record file of `species` (else of every species of the company's list)
// over "internal_copy_<species>.csv" in the company data folder, bytes and
// modification time. A species text that is not one safe file-name segment is
// skipped with a warning. Answers "Cópias geradas: <n>".
OpResult save_internal_copy_for_apps(const std::optional<std::string>& species = std::nullopt,
                                     const config::CompanyArg& company_id = std::nullopt);
// The copy to read: "internal_copy_<especie>.csv" (without a species
// "internal_copy_geral.csv"), else the time-stamped copy whose name sorts last.
std::optional<fs::path> get_internal_copy_path(const std::optional<std::string>& especie = std::nullopt,
                                               const config::CompanyArg& company_id = std::nullopt);
// That copy with normalised column names (a repeated name gets ".1", ".2", ...),
// or an empty table.
TextTable ler_internal_copy(const std::optional<std::string>& especie = std::nullopt,
                            const config::CompanyArg& company_id = std::nullopt);
// Deletes every internal copy of the current company's data folder; answers how many.
int cleanup_internal_copies();

// ---- writes ----
// A record or an update is a JSON object of column to value; each value is written
// as its text (database::cell_text).

// Saves a new record by rewriting its file: the file's columns, then the record's
// new keys at the end. Sets "TIMESTAMP_MODIFICACAO" unless the record has the key,
// and "TIMESTAMP_GTA" when "G.T.A." is filled and the stamp is not; the caller's
// object gains those keys. File: caminho; species; the record's "ESPÉCIE" (else
// "ESPECIE"); the global file. Answers "Registro salvo com sucesso".
OpResult salvar_registro(Json& dados, const RecordTarget& target = {});
OpResult salvar_registro(const Json& dados, const RecordTarget& target = {});

// The same save as one appended line when the file's header holds every key of the
// record (else the whole rewrite above). The desktop's path for every typed record.
OpResult salvar_registro_rapido(Json& dados, const RecordTarget& target = {});
OpResult salvar_registro_rapido(const Json& dados, const RecordTarget& target = {});

// Updates the columns of one record that the file has (other keys are ignored; only
// the two timestamp columns are ever added). "TIMESTAMP_MODIFICACAO" is always set;
// "TIMESTAMP_GTA" is set when the GTA goes from empty to filled and cleared when it
// is emptied. File: the id's; caminho; species; the data's "ESPÉCIE" (else
// "ESPECIE"); the global file. Answers "Registro atualizado com sucesso",
// "Índice inválido ou arquivo vazio" or "Arquivo não encontrado".
OpResult atualizar_lote(const RecordIndex& index, const Json& dados, const RecordTarget& target = {});
// Several records, one after the other, with the same data:
// "<n> registros atualizados com sucesso" (with "; erros: ..." when some failed).
OpResult atualizar_lote(const std::vector<RecordIndex>& indices, const Json& dados, const RecordTarget& target = {});
// The same operation under the name used where only some columns change.
OpResult atualizar_parcial(const RecordIndex& index, const Json& dados, const RecordTarget& target = {});
OpResult atualizar_parcial(const std::vector<RecordIndex>& indices, const Json& dados, const RecordTarget& target = {});

// Deletes one record (later rows move up). File: the id's; caminho; species; the
// global file. True when a row was deleted.
bool apagar_registro(const RecordIndex& index, const RecordTarget& target = {});

// Deletes many records, each file rewritten once (positions as read, so ids of one
// file do not shift one another). Bare rows belong to caminho, else the file of
// species, else the global file. Answers "<n> registros apagados com sucesso",
// "Nenhum item selecionado", "Nenhum registro encontrado para apagar", or false with
// "Erro em <file>: <error>" for each file that failed.
OpResult apagar_lote(const std::vector<RecordIndex>& indices, const RecordTarget& target = {});

// Empties record files down to their header line. With caminho or species that one
// file ("Banco de dados limpo e sincronizado."); else the global file and every
// species file of the company ("Todos os bancos de dados foram limpos com
// sucesso.", or false with "Limpeza parcial. Sucesso: ... . Erros: ..." when a file
// failed). Scale files, internal copies and databases are not touched.
OpResult zerar_banco(const RecordTarget& target = {});

}  // namespace db_curral

namespace database {
using db_curral::_get_company_csv_or_global;
using db_curral::_get_company_global_csv_or_global;
using db_curral::_parse_id_helper;
using db_curral::apagar_lote;
using db_curral::apagar_registro;
using db_curral::atualizar_lote;
using db_curral::atualizar_parcial;
using db_curral::carregar_listas_autocomplete;
using db_curral::cleanup_internal_copies;
using db_curral::COLUNAS_CSV;
using db_curral::get_internal_copy_path;
using db_curral::get_latest_general_observation;
using db_curral::inicializar_csv;
using db_curral::ler_csv;
using db_curral::ler_internal_copy;
using db_curral::normalize_col_name;
using db_curral::RecordIndex;
using db_curral::salvar_registro;
using db_curral::salvar_registro_rapido;
using db_curral::save_internal_copy_for_apps;
using db_curral::RecordTarget;
using db_curral::zerar_banco;
}  // namespace database
