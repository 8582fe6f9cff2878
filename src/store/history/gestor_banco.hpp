#pragma once
// The history database "banco_rastreabilidade.db": snapshots of the species record
// files, so that earlier days can be looked at, searched, corrected and printed
// again after the record files were cleared for a new day.
//
// Each time the day's documents are generated the desktop copies every species
// file, whole, into one new row per species of the table `historico_lotes`:
//
//   ts_referencia     the first record's modification time, "#snapshot-" and the
//                     time of writing "%Y%m%d%H%M%S%f"
//                     ("2025-05-10 08:00:00#snapshot-20250510173005123456")
//   data_lote         the day of that first record ("2025-05-10"; "%d/%m/%Y" when
//                     the record has no timestamp and only its "DATA")
//   especie           the species as the species list names it ("Bovino", "Suíno")
//   dados_json        a JSON array with one object per record, in file order, the
//                     file's columns as keys, every value text, plus "CIDADE_BKP"
//                     (the brand's city of the brand register) when the register
//                     exists; non-ASCII characters written as themselves
//   data_atualizacao  "%Y-%m-%d %H:%M:%S" of the write (the web server's row
//                     changes write "%Y-%m-%dT%H:%M:%S")
//
// Rows are never deleted: a day usually has several snapshots of a species, and
// the current one is the greatest `ts_referencia` of that day and species. A record
// of a snapshot is addressed as "HIST|<species>|<ts_referencia>|<position>".
//
// A table of an older layout (without `ts_referencia`) is never dropped or
// altered: writers refuse it with a message that says so, readers answer empty.
//
// The file travels as a single file (uploaded after each snapshot, copied into
// the daily backup), so it keeps SQLite's rollback journal; see sqlite_db.hpp.
// Company: an explicit id, else the current company; on the desktop the program
// folder; on the hosted server the company folder, and nothing without a company.
//
// Nothing here throws: writers answer (success, message), readers an empty value.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config/config.hpp"
#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_table.hpp"

namespace sqlite_db {
class Database;
}

namespace gestor_banco {

inline constexpr std::string_view TABELA_HISTORICO = "historico_lotes";

// One snapshot row without its records.
struct BackupInfo {
    std::string ts_referencia, data_lote, especie, data_atualizacao;
    Json to_json() const;
};

// Snapshot of one species file. Answers "Lote <data_lote> (<especie>) salvo.",
// or false with "Arquivo <especie> não encontrado.", "CSV <especie> vazio." or
// "Erro <especie>: <reason>" (nothing written). After a snapshot the database is
// handed to the cloud link for a background upload.
OpResult salvar_consulta_historica(const std::string& especie, const config::CompanyArg& company_id = std::nullopt);

// Snapshot of every species of the species list, in list order. Answers
// "<n> espécies salvas no backup." when at least one was written, else false
// with "Nenhum dado novo para backup.".
OpResult salvar_todos_historicos(const config::CompanyArg& company_id = std::nullopt);

// Every snapshot row, the last written first; empty when the file or the table is
// missing or anything fails.
std::vector<BackupInfo> listar_backups(const config::CompanyArg& company_id = std::nullopt);

// The records (a JSON array of objects) of the snapshot with that reference and
// species (the species compared without regard to case); nothing when there is
// no such row, the file is missing or anything fails.
std::optional<Json> buscar_dados_backup(std::string_view ts_referencia, std::string_view especie,
                                        const config::CompanyArg& company_id = std::nullopt);

// ---- the pieces of a snapshot, for the other writers of the table ----

// The table's layout is older than the one above (a column is missing).
class LayoutAntigo : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Creates `historico_lotes` when absent; throws LayoutAntigo when the table
// exists without one of the five columns (it is left as it is), sqlite_db::Error
// when SQLite fails.
void _ensure_historico_table(sqlite_db::Database& db);

// Base time of a snapshot from its first row: "TIMESTAMP_MODIFICACAO", else
// "TIMESTAMP", else "DATA" and "HORA" ("00/00/0000" / "00:00:00" for a missing
// column); trimmed. "" for a table without rows.
std::string _base_time(const TextTable& table);
// The day of a base time: the text up to its first blank.
std::string _data_lote(std::string_view base_time);
// base + "#snapshot-" + local time "%Y%m%d%H%M%S" and six digits of microseconds.
std::string _ts_referencia(std::string_view base_time, std::chrono::system_clock::time_point now);

// Brand to city of a brand register (a JSON array of {"cidade", "ferros"}):
// brands trimmed, cities upper-cased; a brand of several cities takes the last.
// Throws std::runtime_error when the text is not such an array.
std::unordered_map<std::string, std::string> _mapa_ferro_cidade(std::string_view register_text);

}  // namespace gestor_banco
