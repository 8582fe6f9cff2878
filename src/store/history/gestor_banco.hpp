#pragma once
// The history database "banco_rastreabilidade.db": snapshots of the species record
// files, so that earlier days can be looked at, searched, corrected and printed
// again after the record files were cleared for a new day.
//
// Each time the day's documents are generated, and before "ZERAR TUDO" empties
// the files, the desktop copies every species file, whole, into one new row per
// species of the table `historico_lotes`:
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
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// Hash of texts that also looks up string views without a copy.
struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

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

// Snapshot of every species file that holds records, taken before the files are
// emptied: succeeds when each was written (or no file held a record); else false
// with the reasons, "Erro <especie>: <reason>" joined by "; ". Hold the store
// lock across this and the clear, so that no record lands in between.
OpResult salvar_historico_antes_de_zerar(const config::CompanyArg& company_id = std::nullopt);

// Every snapshot row, the last written first; empty when the file or the table is
// missing or anything fails.
std::vector<BackupInfo> listar_backups(const config::CompanyArg& company_id = std::nullopt);

// The records (a JSON array of objects) of the snapshot with that reference and
// species (the species compared without regard to case); nothing when there is
// no such row, the file is missing or anything fails.
std::optional<Json> buscar_dados_backup(std::string_view ts_referencia, std::string_view especie,
                                        const config::CompanyArg& company_id = std::nullopt);

// ---- the history browser's reads ----
//
// The desktop's window "Consulta de Histórico / Backups" lists the dates of one
// species, pages through the records of one snapshot and searches them. Each
// read below opens its own read-only connection and closes it before it
// answers, so every query thread has a connection of its own. Values reach SQL
// only as bound parameters.

inline constexpr std::size_t LIMITE_DATAS = 365;       // dates listed without a search
inline constexpr std::size_t LIMITE_DATAS_BUSCA = 10;  // dates listed for a search
inline constexpr std::size_t TAMANHO_PAGINA = 500;     // matching records per page

// The database the browser reads: "banco_rastreabilidade.db" of BANCO_HISTORICO_DIR
// when it exists there, else the one beside the running executable when that
// exists, else nothing.
std::optional<std::filesystem::path> caminho_banco_consulta();

// What a search text asks for, the text stripped and upper-cased (S below):
//   "G..."  records with a GTA; the rest occurs in the GTA or the brand
//   "S..."  records without a GTA; the rest occurs in the brand
//   "F..."  records of one brand; the rest without leading zeros equals the
//           brand without them, or the brand itself ("F007" finds 7, 07, 007;
//           "F" alone finds the records without a brand)
//   other   free text over the GTA and every field named "...FERRO..." or
//           "...FAZENDA..."; an empty S finds every record.
// A text that begins with G, S or F is always read as that prefix.
struct BuscaHistorico {
    enum class Modo { Todos, ComGta, SemGta, Ferro, Texto };
    Modo modo = Modo::Todos;
    std::string texto;  // S
    std::string resto;  // what follows the prefix (F: without leading zeros); S for free text
    bool vazia() const { return texto.empty(); }
};
BuscaHistorico interpretar_busca(std::string_view digitado);

// The records of one snapshot, parsed once and kept read-only for every page.
// A record is its fields in the order written; field names are kept once per
// snapshot. Values are text (a JSON number or boolean keeps its JSON text; a
// null field counts as absent).
class SnapshotConsulta {
public:
    struct Campo {
        std::uint32_t chave;  // index into the snapshot's names
        std::string_view valor;
    };
    struct Chave {
        std::string nome, maiusculo;
        bool ferro = false, fazenda = false;  // the upper-cased name contains "FERRO" / "FAZENDA"
        int gta = -1;                         // rank among "G.T.A.", "GTA", "G_T_A", "gta"; -1 for other names
    };

    SnapshotConsulta() = default;
    SnapshotConsulta(const SnapshotConsulta&) = delete;
    SnapshotConsulta& operator=(const SnapshotConsulta&) = delete;

    // Parses a snapshot's `dados_json` (a JSON array of objects; elements that are
    // not objects are skipped). Nothing when the text is not such an array.
    static std::shared_ptr<const SnapshotConsulta> ler(std::string dados_json);

    // Parses `dados_json` record by record without keeping the text, handing each
    // record's number to `visitar` as soon as it is read; stops early when
    // `visitar` answers false. Answers false when the text is not an array of
    // records (the records visited so far were visited).
    static bool percorrer(std::string_view dados_json,
                          const std::function<bool(const SnapshotConsulta&, std::size_t)>& visitar);

    std::size_t size() const { return registros_.size(); }
    bool empty() const { return registros_.empty(); }
    std::span<const Campo> campos(std::size_t registro) const;
    const std::vector<Chave>& chaves() const { return chaves_; }
    // The index of a field name written exactly so, or nothing.
    std::optional<std::uint32_t> chave(std::string_view nome) const;
    // The record's value of that field, or nothing when it lacks it.
    std::optional<std::string_view> valor(std::size_t registro, std::uint32_t chave) const;
    std::optional<std::string_view> valor(std::size_t registro, std::string_view nome) const;
    // The value of the first field whose upper-cased name is `maiusculo`.
    std::optional<std::string_view> valor_sem_caixa(std::size_t registro, std::string_view maiusculo) const;

private:
    friend class LeitorSnapshot;
    struct Registro {
        std::uint32_t inicio, fim;  // range in campos_
    };
    std::string texto_;                      // the JSON text the values point into (when kept)
    std::deque<std::string> decodificados_;  // values that held escapes, decoded
    std::vector<Chave> chaves_;
    std::unordered_map<std::string, std::uint32_t, text_hash, std::equal_to<>> indice_;
    std::vector<Campo> campos_;
    std::vector<Registro> registros_;
};

// Whether a record of the snapshot matches the search.
bool registro_corresponde(const SnapshotConsulta& snapshot, std::size_t registro, const BuscaHistorico& busca);

// One page: up to `tamanho` matching records from `inicio` on. `mais` tells
// whether a later record matches too; `proxima` is then that record's place,
// else the end of the snapshot.
struct PaginaConsulta {
    std::vector<std::size_t> registros;
    std::size_t proxima = 0;
    bool mais = false;
};
PaginaConsulta pagina_consulta(const SnapshotConsulta& snapshot, std::size_t inicio, const BuscaHistorico& busca,
                               std::size_t tamanho = TAMANHO_PAGINA);

// The spellings under which a typed day may be stored in `data_lote`: a valid
// "DD/MM/YYYY" or "YYYY-MM-DD" gives both "YYYY-MM-DD" and "DD/MM/YYYY" (a
// snapshot whose first record had no timestamp stores the latter); any other
// text only itself.
std::vector<std::string> grafias_da_data(std::string_view digitada);

// A date of the list and the snapshot reference found for it.
struct DataConsulta {
    std::string data_lote, ts_referencia;
    bool operator==(const DataConsulta&) const = default;
};
// `ok` false with the reason when the file could not be read (locked past the
// busy time-out, damaged, not a database); a missing file or table is no
// failure and lists nothing.
struct ResultadoDatas {
    bool ok = true;
    std::string erro;
    std::vector<DataConsulta> datas;
};

// The dates of the species (compared without regard to case), newest first:
//  - a date and no search: the newest snapshot of that day (`data` in any of
//    its spellings), one date;
//  - neither: per day the newest snapshot, at most LIMITE_DATAS days;
//  - a search: walking the snapshots newest first (of that day only when a date
//    is given), each day once, the first snapshot of it holding a matching
//    record; the walk stops once LIMITE_DATAS_BUSCA days are found.
ResultadoDatas listar_datas_consulta(const std::filesystem::path& db_path, std::string_view especie,
                                     const BuscaHistorico& busca, std::string_view data);

// The records of a snapshot: the one with that reference and species, or, with
// an empty reference, the newest of that day and species. An empty snapshot when
// there is no such row or its data cannot be read; `ok` false when the file
// could not be read.
struct ResultadoSnapshot {
    bool ok = true;
    std::string erro;
    std::shared_ptr<const SnapshotConsulta> snapshot;
};
ResultadoSnapshot ler_snapshot_consulta(const std::filesystem::path& db_path, std::string_view especie,
                                        std::string_view data, std::string_view ts_referencia);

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
