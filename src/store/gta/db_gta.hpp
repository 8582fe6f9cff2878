#pragma once
// The GTA (animal transit guide) of a lot: the stored GTAs and the reuse check.
//
// Stored GTAs. The web server imports GTAs (from a state portal page, a phone or
// the web office) into "gta_guardadas.db" of the company, one row per GTA number
// in the table `gta_guardadas`, so that the desktop's entry form can fill the farm,
// owners, municipality and species as soon as a known number is typed. The row is
// keyed by the number's letters and digits (`gta_norm`): "123.456" and "123456"
// are the same GTA, and the later import replaces every field of the earlier one.
//
// Reuse check. Whether a GTA number was already used on another day within the
// last 30 days, found in the day snapshots of the history database
// ("banco_rastreabilidade.db", see gestor_banco.hpp). The index of every GTA of
// the window is built once and kept in a small cache keyed by the state of the
// history file (modification time, size and SQLite's change counter), the window
// and today's date, so the checks made while a person types are a look-up until
// the next snapshot is written or the day changes. Snapshots outside the window are
// never parsed, and a day written "%d/%m/%Y" counts as the same day in "%Y-%m-%d".
//
// Company: an explicit id, else the current company; on the desktop both
// databases lie in the program folder. On the hosted server without a company
// nothing is read and nothing is stored (never a file shared by every company).
//
// Nothing here throws: failures are the results described with each operation.
// The store facade (database.hpp) offers these operations under its own name.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"

namespace sqlite_db {
class Database;
}

namespace db_gta {

namespace fs = std::filesystem;

// ---- stored GTAs ----

// One row of `gta_guardadas` as its readers see it (`gta_norm` left out); every
// field trimmed text, a null column the empty text.
struct GtaGuardada {
    std::string gta, fazenda, prop_origem, municipio, prop_destino, especie, source_url, importado_em,
        updated_at;
    // The nine fields in this order.
    Json to_json() const;
};

// Stores a GTA from a payload with any of "gta", "fazenda", "prop_origem",
// "municipio", "prop_destino", "especie", "source_url", "importado_em" (other keys
// ignored; values as trimmed text, null as empty). A row with the same key is
// replaced whole, empty values included. "importado_em" left empty becomes the
// current time (ISO 8601, to the second), and "updated_at" is always that time.
// Answers the stored nine fields plus "success": true, or "success": false and
// "error": "Numero da GTA obrigatorio." when the number has no letter or digit,
// else the failure's text (nothing stored).
Json salvar_gta_guardada(const Json& payload, const config::CompanyArg& company_id = std::nullopt);

// The stored GTA of that number, or nothing when it is not stored, the number has
// no letter or digit, the database does not exist (it is not created) or anything
// fails.
std::optional<GtaGuardada> obter_gta_guardada(std::string_view gta,
                                              const config::CompanyArg& company_id = std::nullopt);

// ---- the reuse check ----

// One earlier use of a GTA in a snapshot. `dia` (and `data`, the same) is the
// snapshot's day as "%Y-%m-%d"; the other fields come from the record.
struct UsoGta {
    std::string dia, data, especie, fazenda, prop_origem, prop_destino, municipio, curral, ferro, total, hora;
    Json to_json() const;
};

struct VerificacaoGta {
    std::string gta_norm;       // the check key of the number asked for
    std::vector<UsoGta> usos;   // newest day first; uses of one day in snapshot order
    int total_dias = 0;         // distinct days among `usos`
    bool usado() const { return !usos.empty(); }
    Json to_json() const;       // {"gta_norm", "usos": [...], "total_dias"}
};

inline constexpr int DIAS_PADRAO = 30;

// Earlier uses of the GTA within the window of `dias` days before today (both
// ends included, counted from today), leaving out the reference day. The
// reference day is `data_referencia` as "%d/%m/%Y" (the entry form's date field);
// absent or empty means today; text that is not such a date leaves no day out.
// A number without letters or digits answers at once with an empty key; any
// failure (no history, unreadable file, no company on the hosted server) answers
// no uses with the key filled in.
VerificacaoGta verificar_gta_usado_outro_dia(std::string_view gta,
                                             const std::optional<std::string>& data_referencia = std::nullopt,
                                             int dias = DIAS_PADRAO,
                                             const config::CompanyArg& company_id = std::nullopt);

// ---- keys and paths ----

// Stored-GTA key: trimmed, upper-cased, only letters and digits (Unicode) kept.
// "gta 12.345-6" -> "GTA123456".
std::string _normalize_gta_guardada_key(std::string_view value);
// GTA check key: the same after a trailing ".0" is dropped ("640388.0" -> "640388").
// The entry form uses it to decide whether a GTA is present.
std::string _normalize_gta_check_key(std::string_view value);

// "gta_guardadas.db" of the company; nothing on the hosted server without one
// (or for an id that cannot name a company folder).
std::optional<fs::path> _get_gta_db(const config::CompanyArg& company_id = std::nullopt);
// "banco_rastreabilidade.db" of the company; the empty path when no company
// resolves on the hosted server or the configuration cannot be reached.
fs::path _get_historico_db_path(const config::CompanyArg& company_id = std::nullopt);

// Creates the table `gta_guardadas` and its index when absent (throws
// sqlite_db::Error). Every open of the stored-GTA database runs it.
void _ensure_gta_guardadas_table(sqlite_db::Database& db);

// ---- the usage index and its cache ----

// GTA check key to its uses, in the order found (snapshot order, then record order).
using GtaUsageIndex = std::unordered_map<std::string, std::vector<UsoGta>>;

// What a build of the index read, for tests and benchmarks.
struct UsageIndexStats {
    std::size_t snapshots_total = 0;   // rows of the history table
    std::size_t snapshots_parsed = 0;  // rows whose JSON was parsed (those inside the window)
    std::size_t records_seen = 0;
};

// The index of every GTA used within the window of `dias` days up to today: empty
// when the file or the table is missing or cannot be read.
GtaUsageIndex _build_gta_usage_index(const fs::path& db_path, int dias, UsageIndexStats* stats = nullptr);

// The index of the window for today, from the cache when the history file has not
// changed since it was built. Shared by every thread of the process.
std::shared_ptr<const GtaUsageIndex> _get_gta_usage_cache(const fs::path& db_path, int dias);

inline constexpr std::size_t _GTA_CHECK_CACHE_SIZE = 4;
// Number of indexes the cache holds now, and emptying it (tests, benchmarks).
std::size_t _gta_check_cache_count();
void _clear_gta_check_cache();

// ---- days ----

// A snapshot day or a typed date as "%Y-%m-%d": "2025-05-10" and "10/05/2025"
// (day and month of one or two digits) both give "2025-05-10"; anything else,
// an impossible date included, gives nothing.
std::optional<std::string> _dia_iso(std::string_view text);

}  // namespace db_gta

// The store facade offers these under its own name.
namespace database {
using db_gta::_ensure_gta_guardadas_table;
using db_gta::_get_gta_db;
using db_gta::_normalize_gta_check_key;
using db_gta::_normalize_gta_guardada_key;
using db_gta::obter_gta_guardada;
using db_gta::salvar_gta_guardada;
using db_gta::verificar_gta_usado_outro_dia;
}  // namespace database
